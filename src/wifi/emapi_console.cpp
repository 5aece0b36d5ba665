#include "wifi/emapi_console.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <unistd.h>

#include "common/io.h"
#include "platform/platform.h"
#include "wifi/wl_driver.h"

int send_reply(const void* data, int len) {
    if (!uart_open || data == nullptr || len < 1) return -22;
    fflush(stdout);
    // The console may be non-blocking: write_waiting waits out a full output queue rather than
    // lose the rest of a reply.
    if (write_waiting(STDOUT_FILENO, data, static_cast<size_t>(len)) != len) {
        printf("write: %s", strerror(errno));
        return -1;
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
