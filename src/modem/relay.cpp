#include "modem/relay.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "common/io.h"
#include "common/tty.h"
#include "platform/platform.h"

int run_port_relay(PortRelay* r) {
    int position = 0;
    r->port_up = true;
    for (;;) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {r->port, POLLIN, 0}};
        if (wait_ready(fds, r->port_up ? 2 : 1, -1, r->name) < 0) return -1;

        // A full read means more is likely waiting: the port is read again at once, without
        // another wait, for a bounded run, so the console is still looked at often.
        for (int run = 0; r->port_up && fds[1].revents != 0 && run < r->port_run; run++) {
            ssize_t n = safe_read(r->port, r->buf, r->size);
            if (n > 0) {
                if (write_waiting(STDOUT_FILENO, r->buf, static_cast<size_t>(n)) != n) {
                    fputs("Bad\n", stdout);
                    fflush(stdout);
                }
                if (static_cast<size_t>(n) < r->size) break;
            } else if (n < 0 && read_again_later(errno)) {
                break;
            } else {
                // A hung-up port reads as end of file, or fails, for ever: never read it again.
                if (r->port_failed(r, n)) return 0;
                r->port_up = false;
            }
        }

        if (fds[0].revents != 0) {
            ssize_t n = safe_read(STDIN_FILENO, r->buf, r->size);
            if (n < 0) {
                if (read_again_later(errno)) continue;
                return 0;  // the console itself is gone: back to the loop, which reopens it
            }
            if (n == 0) return 0;
            const size_t length = static_cast<size_t>(n);
            if (match_end_marker(r->marker, r->buf, length, &position) == 0) return 0;
            if (r->from_console(r, r->buf, length)) return 0;
        }
    }
}

namespace {

constexpr int kFarEndPatienceMs = 2000;  // handset time

}  // namespace

ssize_t far_end_write(const char* who, int fd, const char* path, bool* stuck, const void* data,
                      size_t count) {
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    const char* why = nullptr;
    long long deadline_us = 0;
    // After a write that took only part, the far end is full: the next write would only be
    // refused, so the wait for room comes first.
    bool full = false;
    while (done < count) {
        if (!full) {
            ssize_t n = write(fd, p + done, count - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                *stuck = false;
                deadline_us = 0;  // it takes bytes: patience starts again
                full = done < count;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                if (n == 0) errno = EIO;
                break;
            }
            if (*stuck) {
                why = "it takes nothing";
                errno = EAGAIN;
                break;
            }
        }
        full = false;
        const long long now_us = plat_monotonic_us();  // handset time, as the patience
        if (deadline_us == 0) deadline_us = now_us + 1000LL * kFarEndPatienceMs;
        if (now_us >= deadline_us) {
            *stuck = true;
            why = "it takes nothing";
            errno = EAGAIN;
            break;
        }
        // The console is watched for its hang-up only: its bytes stay where they are.
        pollfd w[2] = {{fd, POLLOUT, 0}, {STDIN_FILENO, 0, 0}};
        const long long left_ms = (deadline_us - now_us + 999) / 1000;
        if (wait_ready(w, 2, plat_poll_timeout_ms(static_cast<int>(left_ms)), who) < 0) break;
        if (w[1].revents != 0) {
            why = "the console hung up";
            errno = EAGAIN;
            break;
        }
    }
    if (done < count) {
        const int err = errno;
        fprintf(stderr, "%s: %zu of %zu bytes not written to %s: %s\n", who, count - done, count,
                path, why != nullptr ? why : strerror(err));
        errno = err;
    }
    if (done == 0 && count > 0) return -1;
    return static_cast<ssize_t>(done);
}

void print_session_ok(void) {
    fflush(stdout);
    termios t;
    const bool processed = tcgetattr(STDOUT_FILENO, &t) < 0 ||
                           ((t.c_oflag & OPOST) != 0 && (t.c_oflag & ONLCR) != 0);
    fputs(processed ? "[OK]\n" : "[OK]\r\n", stdout);
    fflush(stdout);
}
