#include "modem/openmodem.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "common/io.h"
#include "common/properties.h"
#include "common/tty.h"
#include "common/unique_fd.h"
#include "modem/attachments.h"
#include "modem/relay.h"

namespace {

constexpr size_t kRelayBuffer = 256;
// A console read longer than this is no AT command line: it ends the relay.
constexpr ssize_t kLongestRead = 253;
constexpr const char* kEndMarker = "closemodem";
constexpr const char* kPortBridge = "port-bridge";
constexpr int kPortRun = 32;  // port reads in a row before the console is looked at again

// The service that otherwise owns the modem ports is given them back on every way out; the
// caller's errno survives, so the loop's error line still names the cause.
void restart_port_bridge(void) {
    int saved = errno;
    property_set("ctl.start", kPortBridge);
    errno = saved;
}

bool from_console(PortRelay* r, char* data, size_t length) {
    if (length > static_cast<size_t>(kLongestRead)) return true;
    size_t send = modem_first_line(data, length);
    if (r->port_up) far_end_write(r->name, r->port, r->port_path, &r->port_stuck, data, send);
    return false;
}

bool port_failed(PortRelay* r, ssize_t length) {
    // The far end is gone: the station still ends the relay with its end word.
    fprintf(stderr, "openmodem: %s gone (%s), relay goes on without it\n", r->port_path,
            length == 0 ? "end of file" : strerror(errno));
    return false;
}

}  // namespace

size_t modem_first_line(char* data, size_t length) {
    for (size_t i = 0; i < length; i++) {
        if (data[i] == '\r' || data[i] == '\n' || data[i] == '\0') {
            data[i] = '\r';
            return i + 1;
        }
    }
    return length;
}

int cmd_openmodem(int argc, char** argv) {
    property_set("ctl.stop", kPortBridge);
    const ModemAttachment* at = pick_attachment(argc, argv);
    if (at == nullptr) {
        restart_port_bridge();
        errno = EINVAL;
        return -1;
    }
    if (wait_for_modem(at->type, at->at_tries) < 0) {
        restart_port_bridge();
        return -1;
    }
    UniqueFd port(open_modem_port(at->at_port, O_RDWR));
    if (!port.ok()) {
        restart_port_bridge();
        return -1;
    }
    int result;
    {
        // Raw before "[OK]": what the station sends behind it is the first AT command and must
        // reach the port untouched; what it sent before it is no part of the session. The
        // guard gives the console its line mode back, discarding what is pending: what the
        // station sent behind the end is meant for the modem, never a command line.
        RawConsole console;
        // What the modem sent before the session (an answer to an earlier one) is no part of
        // it either.
        set_raw_mode(port.get(), PendingInput::kDiscard);
        print_session_ok();
        // Our own descriptor of the port reads without blocking, so a run of reads ends when
        // the port has nothing more; writes to it wait for room, as long as the modem reads.
        int fl = fcntl(port.get(), F_GETFL);
        if (fl >= 0) fcntl(port.get(), F_SETFL, fl | O_NONBLOCK);

        char buf[kRelayBuffer];
        PortRelay relay{"openmodem", port.get(), at->at_port, buf, sizeof buf, kPortRun,
                        kEndMarker, from_console, port_failed, true};
        result = run_port_relay(&relay);
    }
    int err = errno;
    port.reset();
    restart_port_bridge();
    errno = err;
    return result;
}
