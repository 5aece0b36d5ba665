#include "modem/opennmea.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "common/io.h"
#include "common/tty.h"
#include "common/unique_fd.h"
#include "modem/relay_io.h"

namespace {

constexpr const char* kNmeaPort = "/dev/smd27";
constexpr size_t kRelayBuffer = 8192;
constexpr const char* kEndMarker = "closenmea";
constexpr int kPortRun = 8;  // port reads in a row before the console is looked at again

void relay(int port) {
    char buf[kRelayBuffer];
    int position = 0;
    for (;;) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {port, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;  // EINTR: look again

        // A full read means more is likely waiting: the port is read again at once, without
        // another wait, for a bounded run, so the console is still looked at often.
        for (int run = 0; fds[1].revents != 0 && run < kPortRun; run++) {
            ssize_t n = safe_read(port, buf, sizeof buf);
            if (n < 0) {
                if (read_again_later(errno)) break;
                perror("read fail");
                return;
            }
            if (n == 0) {
                // A hung-up port reads as end of file for ever: as good as a failed read.
                fprintf(stderr, "read fail: %s closed\n", kNmeaPort);
                return;
            }
            if (relay_write(STDOUT_FILENO, buf, static_cast<size_t>(n)) != n) {
                fputs("Bad\n", stdout);
                fflush(stdout);
            }
            if (static_cast<size_t>(n) < sizeof buf) break;
        }

        if (fds[0].revents != 0) {
            ssize_t n = safe_read(STDIN_FILENO, buf, sizeof buf);
            if (n < 0) {
                if (read_again_later(errno)) continue;
                return;  // the console itself is gone: back to the loop, which reopens it
            }
            if (n == 0) return;
            if (match_end_marker(kEndMarker, buf, static_cast<size_t>(n), &position) == 0) return;
            // The port is non-blocking: a write it takes only in part is finished once it is
            // writable again, so "Bad" stands for a real error only.
            ssize_t w = relay_write(port, buf, static_cast<size_t>(n));
            if (w != n) {
                printf("Bad r=%d %s\n", static_cast<int>(w), strerror(errno));
                fflush(stdout);
            }
            if (n == 1 && buf[0] == 'Q') return;  // sent to the port already, as stations expect
        }
    }
}

}  // namespace

int cmd_opennmea(int, char**) {
    UniqueFd port(open_with_retry(kNmeaPort, O_RDWR | O_NOCTTY | O_NONBLOCK));
    if (!port.ok()) {
        perror("open fail");
        return -1;
    }
    // Raw before "[OK]", back to lines discarding what is pending at the end: the station's
    // bytes reach the port untouched and are never taken for command lines.
    set_raw_mode(STDIN_FILENO, PendingInput::kDiscard);
    set_raw_mode(STDOUT_FILENO, PendingInput::kKeep);
    set_raw_mode(port.get(), PendingInput::kKeep);
    print_session_ok();

    relay(port.get());

    set_console_mode(STDIN_FILENO, PendingInput::kDiscard);
    return 0;
}
