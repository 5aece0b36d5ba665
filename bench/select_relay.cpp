// The reference of the relay benchmarks: the least a relay between two pseudo-terminals can
// do. Both ends raw, one select over both, one read of at most CHUNK bytes and one write per
// readable end; whatever the product's relays spend beyond this is their own.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include "common/io.h"
#include "common/unique_fd.h"

namespace {

int open_raw(const char* path) {
    int fd = retry_eintr([&] { return open(path, O_RDWR | O_NOCTTY | O_CLOEXEC); });
    if (fd < 0) return -1;
    termios t;
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: select_relay SLAVE_A SLAVE_B CHUNK\n");
        return 2;
    }
    UniqueFd a(open_raw(argv[1])), b(open_raw(argv[2]));
    const long chunk = strtol(argv[3], nullptr, 10);
    if (!a.ok() || !b.ok() || chunk <= 0 || chunk > 65536) {
        fprintf(stderr, "select_relay: %s\n", strerror(errno));
        return 1;
    }
    static char buf[65536];
    const int maxfd = (a.get() > b.get() ? a.get() : b.get()) + 1;
    for (;;) {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(a.get(), &rd);
        FD_SET(b.get(), &rd);
        if (select(maxfd, &rd, nullptr, nullptr, nullptr) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        for (int i = 0; i < 2; i++) {
            int from = i == 0 ? a.get() : b.get(), to = i == 0 ? b.get() : a.get();
            if (!FD_ISSET(from, &rd)) continue;
            ssize_t n = safe_read(from, buf, static_cast<size_t>(chunk));
            if (n <= 0) return 0;  // the bench hung up
            if (write_full(to, buf, static_cast<size_t>(n)) < 0) return 1;
        }
    }
}
