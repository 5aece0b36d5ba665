/*
 * Writes to descriptors that may be non-blocking, tells passing read errors from lasting ones, and
 * prints the opening line of a raw session. The writer counts the bytes already taken, so a signal
 * or a full buffer costs a retry and no data.
 */
#include "modem/relay_io.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <termios.h>
#include <unistd.h>

ssize_t relay_write(int fd, const void* buf, size_t count) {
    const char* p = static_cast<const char*>(buf);
    size_t done = 0;
    while (done < count) {
        ssize_t n = write(fd, p + done, count - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd w{fd, POLLOUT, 0};
            if (poll(&w, 1, -1) < 0 && errno != EINTR) break;
            continue;
        }
        break;
    }
    // After partial progress the error shows only as a result below count, so callers compare the
    // two.
    if (done == 0 && count > 0) return -1;
    return static_cast<ssize_t>(done);
}

bool read_again_later(int err) { return err == EINTR || err == EAGAIN || err == EWOULDBLOCK; }

void print_session_ok(void) {
    fflush(stdout);
    termios t;
    const bool processed = tcgetattr(STDOUT_FILENO, &t) < 0 ||
                           ((t.c_oflag & OPOST) != 0 && (t.c_oflag & ONLCR) != 0);
    fputs(processed ? "[OK]\n" : "[OK]\r\n", stdout);
    fflush(stdout);
}
