// The station's end of the machine's USB cable: the machine is its own USB host (dummy_hcd),
// so the gadget's /dev/ttyGS0 shows up in it as the host's /dev/ttyACM0, as it would on a
// station PC. This relays a virtio port that benchvm bridges to the station with that
// /dev/ttyACM0, both in raw mode. When the cable is pulled the host's port goes away (reads
// fail); it is opened again once it is back, and what the station sent meanwhile is dropped,
// as on a port that is gone. The host's port comes back under the first free number, which
// is another one while the old one is still held: the first of HOST-TTY0 to HOST-TTY7 that
// opens is taken.
//   usbhost PORT HOST-TTY
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "common/io.h"
#include "common/unique_fd.h"

namespace {

int open_raw(const char* path);

int open_host(const char* prefix) {
    for (int i = 0; i < 8; i++) {
        char path[64];
        snprintf(path, sizeof path, "%s%d", prefix, i);
        int fd = open_raw(path);
        if (fd >= 0) return fd;
    }
    return -1;
}

int open_raw(const char* path) {
    int fd = retry_eintr([&] { return open(path, O_RDWR | O_NOCTTY | O_CLOEXEC); });
    if (fd < 0) return -1;
    termios t;
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        cfsetispeed(&t, B115200);
        cfsetospeed(&t, B115200);
        t.c_cflag |= CLOCAL | CREAD;
        tcsetattr(fd, TCSANOW, &t);
    }
    return fd;
}

void pause_ms(long ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&ts, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: usbhost PORT HOST-TTY\n");
        return 2;
    }
    UniqueFd port(open_raw(argv[1]));
    if (!port.ok()) {
        fprintf(stderr, "usbhost: %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    UniqueFd host;
    char buf[4096];
    for (;;) {
        if (!host.ok()) {
            host.reset(open_host(argv[2]));
            if (!host.ok()) {
                // No cable: drain the station's bytes so they do not wait for the next plug.
                pollfd p{port.get(), POLLIN, 0};
                if (poll(&p, 1, 100) > 0 && safe_read(port.get(), buf, sizeof buf) < 0) pause_ms(100);
                continue;
            }
        }
        pollfd p[2] = {{port.get(), POLLIN, 0}, {host.get(), POLLIN, 0}};
        if (retry_eintr([&] { return poll(p, 2, -1); }) < 0) return 1;
        if (p[0].revents & POLLIN) {
            ssize_t n = safe_read(port.get(), buf, sizeof buf);
            if (n > 0 && write_full(host.get(), buf, static_cast<size_t>(n)) < 0) host.reset();
        }
        if (host.ok() && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = safe_read(host.get(), buf, sizeof buf);
            if (n <= 0) {
                host.reset();  // the cable was pulled
                pause_ms(100);
                continue;
            }
            write_full(port.get(), buf, static_cast<size_t>(n));
        }
    }
}
