// The references of the relay benchmarks: the least a relay between two pseudo-terminals can
// do, two ways. By default both ends raw, one select over both, one read of at most CHUNK bytes
// and one write per readable end. With --blocking, the plain floor: one thread per direction,
// each a blocking read of at most CHUNK bytes and a blocking write, nothing polled. Whatever the
// product's relays spend beyond these is their own.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include "common/io.h"
#include "common/unique_fd.h"

namespace {

char a_to_b[65536], b_to_a[65536];

int open_port(const char* path) {
    return retry_eintr([&] { return open(path, O_RDWR | O_NOCTTY | O_CLOEXEC); });
}

void make_raw(int fd) {
    termios t;
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
}

struct Direction {
    int from;
    int to;
    size_t chunk;
    char* buf;
};

// One direction of the blocking relay; the bench hanging up either end ends the process.
void* pump(void* arg) {
    const Direction* d = static_cast<const Direction*>(arg);
    for (;;) {
        ssize_t n = safe_read(d->from, d->buf, d->chunk);
        if (n <= 0 || write_full(d->to, d->buf, static_cast<size_t>(n)) < 0) _exit(0);
    }
}

int run_blocking(int a, int b, size_t chunk) {
    static Direction ab{a, b, chunk, a_to_b}, ba{b, a, chunk, b_to_a};
    pthread_t t;
    if (pthread_create(&t, nullptr, pump, &ba) != 0) return 1;
    // Raw only once both threads run: the bench takes raw ends for a relay ready to be pinned.
    make_raw(a);
    make_raw(b);
    pump(&ab);
    return 0;
}

int run_select(int a, int b, size_t chunk) {
    make_raw(a);
    make_raw(b);
    const int maxfd = (a > b ? a : b) + 1;
    for (;;) {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(a, &rd);
        FD_SET(b, &rd);
        if (select(maxfd, &rd, nullptr, nullptr, nullptr) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        for (int i = 0; i < 2; i++) {
            int from = i == 0 ? a : b, to = i == 0 ? b : a;
            if (!FD_ISSET(from, &rd)) continue;
            ssize_t n = safe_read(from, a_to_b, chunk);
            if (n <= 0) return 0;  // the bench hung up
            if (write_full(to, a_to_b, static_cast<size_t>(n)) < 0) return 1;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool blocking = argc == 5 && strcmp(argv[4], "--blocking") == 0;
    if (argc != 4 && !blocking) {
        fprintf(stderr, "usage: select_relay SLAVE_A SLAVE_B CHUNK [--blocking]\n");
        return 2;
    }
    UniqueFd a(open_port(argv[1])), b(open_port(argv[2]));
    const long chunk = strtol(argv[3], nullptr, 10);
    if (!a.ok() || !b.ok() || chunk <= 0 || chunk > 65536) {
        fprintf(stderr, "select_relay: %s\n", strerror(errno));
        return 1;
    }
    const size_t size = static_cast<size_t>(chunk);
    return blocking ? run_blocking(a.get(), b.get(), size) : run_select(a.get(), b.get(), size);
}
