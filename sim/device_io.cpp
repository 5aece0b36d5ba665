/*
 * Makes listening unix packet sockets below a handset root and pokes an eventfd to wake a polling
 * thread.
 */
#include "sim/device_io.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/unique_fd.h"

int sim_listen_unix(const char* root, const char* path, int backlog) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    int n = snprintf(addr.sun_path, sizeof addr.sun_path, "%s%s", root, path);
    if (n < 0 || static_cast<size_t>(n) >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // A socket file left by an earlier run would make bind fail with EADDRINUSE. The result is
    // ignored because an absent file is fine too.
    unlink(addr.sun_path);
    UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd.ok()) return -1;
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) return -1;
    if (listen(fd.get(), backlog) < 0) return -1;
    return fd.release();
}

void sim_wake(int eventfd) {
    uint64_t one = 1;
    ssize_t ignored = write(eventfd, &one, sizeof one);
    (void)ignored;
}
