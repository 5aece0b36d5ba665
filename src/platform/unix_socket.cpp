/*
 * Fits the path into a socket address, then hands the caller a connected descriptor; on failure
 * UniqueFd closes the socket.
 */
#include "platform/unix_socket.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/io.h"
#include "common/unique_fd.h"

int connect_unix_path(const char* real_path, int type) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    size_t n = strlen(real_path);
    // Equality is refused too: the copy below takes n + 1 bytes, NUL included.
    if (n >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(addr.sun_path, real_path, n + 1);
    UniqueFd fd(socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    if (!fd.ok()) return -1;
    if (retry_eintr([&] { return connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr); }) < 0)
        return -1;
    return fd.release();
}
