#include "wifi/emapi_console.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <unistd.h>

#include "platform/platform.h"
#include "wifi/wl_driver.h"

int send_reply(const void* data, int len) {
    if (!uart_open || data == nullptr || len < 1) return -22;
    fflush(stdout);
    const char* p = static_cast<const char*>(data);
    size_t left = static_cast<size_t>(len);
    while (left > 0) {
        ssize_t n = write(STDOUT_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The console is opened non-blocking: a full output queue is waited out, not a
            // reason to lose the rest of a reply.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd out{STDOUT_FILENO, POLLOUT, 0};
                poll(&out, 1, -1);
                continue;
            }
            printf("write: %s", strerror(errno));
            return -1;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

int read_console(void* buf, size_t n) {
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(STDIN_FILENO, &rd);
    int ready = plat_select(STDIN_FILENO + 1, &rd, nullptr, nullptr, nullptr);
    if (ready < 0) return -1;
    if (ready == 0 || !FD_ISSET(STDIN_FILENO, &rd)) return 0;
    return static_cast<int>(read(STDIN_FILENO, buf, n));
}
