#include "modem/openmodem.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "common/io.h"
#include "common/properties.h"
#include "common/tty.h"
#include "common/unique_fd.h"
#include "modem/attachments.h"
#include "modem/relay_io.h"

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

void relay(int port, const char* port_path) {
    char buf[kRelayBuffer];
    int position = 0;
    bool port_up = true;
    for (;;) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {port, POLLIN, 0}};
        if (poll(fds, port_up ? 2 : 1, -1) < 0) continue;  // EINTR: look again

        // A full read means more is likely waiting: the port is read again at once, without
        // another wait, for a bounded run, so the console is still looked at often.
        for (int run = 0; port_up && fds[1].revents != 0 && run < kPortRun; run++) {
            ssize_t n = safe_read(port, buf, sizeof buf);
            if (n > 0) {
                if (relay_write(STDOUT_FILENO, buf, static_cast<size_t>(n)) != n) {
                    fputs("Bad\n", stdout);
                    fflush(stdout);
                }
                if (static_cast<size_t>(n) < sizeof buf) break;
            } else if (n < 0 && read_again_later(errno)) {
                break;
            } else {
                // The port's far end is gone (a hang-up reads as end of file for ever): stop
                // watching it instead of spinning on it; the station still ends the relay.
                fprintf(stderr, "openmodem: %s gone (%s), relay goes on without it\n", port_path,
                        n == 0 ? "end of file" : strerror(errno));
                port_up = false;
            }
        }

        if (fds[0].revents != 0) {
            ssize_t n = safe_read(STDIN_FILENO, buf, sizeof buf);
            if (n < 0) {
                if (read_again_later(errno)) continue;
                return;  // the console itself is gone: back to the loop, which reopens it
            }
            if (n == 0 || n > kLongestRead) return;
            if (match_end_marker(kEndMarker, buf, static_cast<size_t>(n), &position) == 0) return;
            size_t send = modem_first_line(buf, static_cast<size_t>(n));
            if (port_up) relay_write(port, buf, send);
        }
    }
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
    UniqueFd port(open_with_retry(at->at_port, O_RDWR));
    if (!port.ok()) {
        int err = errno;
        printf("open %s fail\n", at->at_port);
        fflush(stdout);
        errno = err;
        restart_port_bridge();
        return -1;
    }
    // Raw before "[OK]": what the station sends behind it is the first AT command and must
    // reach the port untouched; what it sent before it is no part of the session.
    set_raw_mode(STDIN_FILENO, PendingInput::kDiscard);
    set_raw_mode(STDOUT_FILENO, PendingInput::kKeep);
    set_raw_mode(port.get(), PendingInput::kKeep);
    print_session_ok();
    // Our own descriptor of the port reads without blocking, so a run of reads ends when the
    // port has nothing more; writes to it still finish (relay_write waits for room).
    int fl = fcntl(port.get(), F_GETFL);
    if (fl >= 0) fcntl(port.get(), F_SETFL, fl | O_NONBLOCK);

    relay(port.get(), at->at_port);

    // What the station sent behind the end is meant for the modem, never a command line.
    set_console_mode(STDIN_FILENO, PendingInput::kDiscard);
    port.reset();
    restart_port_bridge();
    return 0;
}
