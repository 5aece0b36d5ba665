#include "modem/opennmea.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "common/io.h"
#include "common/tty.h"
#include "common/unique_fd.h"
#include "modem/relay.h"

namespace {

constexpr const char* kNmeaPort = "/dev/smd27";
constexpr size_t kRelayBuffer = 8192;
constexpr const char* kEndMarker = "closenmea";
// Port reads in a row before the console is looked at again: the port does not block, so a
// run ends as soon as the receiver has sent nothing more.
constexpr int kPortRun = 8;

bool from_console(PortRelay* r, char* data, size_t length) {
    // A write the port takes only in part is finished while the port reads, so "Bad" stands
    // for a real error or a port that stopped reading.
    ssize_t w = far_end_write(r->name, r->port, r->port_path, &r->port_stuck, data, length);
    if (w != static_cast<ssize_t>(length)) {
        printf("Bad r=%d %s\n", static_cast<int>(w), strerror(errno));
        fflush(stdout);
    }
    return length == 1 && data[0] == 'Q';  // sent to the port already, as stations expect
}

bool port_failed(PortRelay*, ssize_t length) {
    if (length < 0)
        perror("read fail");
    else  // a hung-up port reads as end of file for ever: as good as a failed read
        fprintf(stderr, "read fail: %s closed\n", kNmeaPort);
    return true;
}

}  // namespace

int cmd_opennmea(int, char**) {
    UniqueFd port(open_with_retry(kNmeaPort, O_RDWR | O_NOCTTY | O_NONBLOCK));
    if (!port.ok()) {
        perror("open fail");
        return -1;
    }
    // O_NONBLOCK stays: a port without carrier must not hold up the open, and one that stops
    // reading must not hold up the relay in a write (far_end_write waits for it, but not for
    // ever), so the end word is still seen.
    // Raw before "[OK]", back to lines discarding what is pending at every way out: the
    // station's bytes reach the port untouched and are never taken for command lines.
    RawConsole console;
    set_raw_mode(port.get(), PendingInput::kDiscard);  // sentences from before the session too
    print_session_ok();

    char buf[kRelayBuffer];
    PortRelay relay{"opennmea", port.get(), kNmeaPort, buf, sizeof buf, kPortRun, kEndMarker,
                    from_console, port_failed, true};
    return run_port_relay(&relay);
}
