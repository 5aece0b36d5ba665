/*
 * Wraps the basic descriptor calls so that signals, short transfers and full buffers are handled
 * in one place. The simple wrappers repeat a call on EINTR, and the full-length loops build on
 * them. The waiting writer calls write directly instead, because it must look at its cancel
 * descriptor between tries.
 */
#include "common/io.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/platform.h"

void eintr_pause(void) { plat_usleep(10000); }

ssize_t safe_read(int fd, void* buf, size_t count) {
    return retry_eintr([&] { return read(fd, buf, count); });
}

ssize_t safe_write(int fd, const void* buf, size_t count) {
    return retry_eintr([&] { return write(fd, buf, count); });
}

ssize_t read_full(int fd, void* buf, size_t count) {
    char* p = static_cast<char*>(buf);
    size_t done = 0;
    while (done < count) {
        ssize_t n = safe_read(fd, p + done, count - done);
        // Bytes already read are reported rather than the error, so a short count can mean either
        // end of file or a failure.
        if (n < 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

ssize_t write_full(int fd, const void* buf, size_t count) {
    const char* p = static_cast<const char*>(buf);
    size_t done = 0;
    while (done < count) {
        ssize_t n = safe_write(fd, p + done, count - done);
        if (n < 0) return -1;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

namespace {

// Looks without waiting and reads nothing, so a cancel stays visible to later checks. A hang-up on
// the descriptor counts as a cancel too.
bool cancelled(int cancel) {
    if (cancel < 0) return false;
    pollfd p{cancel, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

}  // namespace

ssize_t write_waiting(int fd, const void* buf, size_t count, int cancel) {
    const char* p = static_cast<const char*>(buf);
    size_t done = 0;
    while (done < count) {
        // Not safe_write: its retry loop would hide EINTR and with it the chance to cancel.
        ssize_t n = write(fd, p + done, count - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            if (done < count && cancelled(cancel)) break;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            if (cancelled(cancel)) break;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd w[2] = {{fd, POLLOUT, 0}, {cancel, POLLIN, 0}};
            // Without a cancel descriptor only the first entry is polled.
            int r = poll(w, cancel >= 0 ? 2 : 1, -1);
            if (r < 0 && errno != EINTR) break;
            // Cancel wins even when fd has become writable in the same wait.
            if (r > 0 && cancel >= 0 && w[1].revents != 0) break;
            continue;
        }
        break;
    }
    // An empty buffer is a success and returns 0.
    if (done == 0 && count > 0) return -1;
    return static_cast<ssize_t>(done);
}

int wait_ready(pollfd* fds, nfds_t count, int timeout_ms, const char* who) {
    int r = poll(fds, count, timeout_ms);
    if (r >= 0) return r;
    if (errno == EINTR) {
        // An interrupted poll may leave old results in place, and a caller would take those for
        // ready descriptors.
        for (nfds_t i = 0; i < count; i++) fds[i].revents = 0;
        return 0;
    }
    // Logging can change errno, so it is kept and put back for the caller.
    int err = errno;
    fprintf(stderr, "%s: wait failed: %s\n", who, strerror(err));
    fflush(stderr);
    errno = err;
    return -1;
}

bool read_again_later(int err) { return err == EINTR || err == EAGAIN || err == EWOULDBLOCK; }

int safe_open(const char* path, int flags, mode_t mode) {
    // The flag goes in with the open itself, so no fork in another thread can slip in before it is
    // set.
    return retry_eintr([&] { return plat_open(path, flags | O_CLOEXEC, mode); });
}

int open_terminal(const char* path, int flags) {
    return safe_open(path, flags | O_NOCTTY);
}

pid_t safe_waitpid(pid_t pid, int* status, int options) {
    return retry_eintr([&] { return waitpid(pid, status, options); });
}
