// EMAPI console input: any bytes, cut into lines as the server cuts them, each line handled
// against an in-process fake driver whose answers (version, band, counters, failures) also
// come from the input.
#include <fcntl.h>
#include <net/if.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "platform/driver_ioctl.h"
#include "wifi/emapi_server.h"
#include "wifi/wl_driver.h"

namespace {

const uint8_t* g_answer = nullptr;  // bytes the driver answers with
size_t g_answer_size = 0;
uint8_t g_mode = 0;

// A driver that checks every request it gets is one the server may send.
int fake_driver(int, struct ifreq* ifr) {
    if (strncmp(ifr->ifr_name, "wlan0", IFNAMSIZ) != 0) __builtin_trap();
    DriverIoctl* io = reinterpret_cast<DriverIoctl*>(ifr->ifr_data);
    if (io == nullptr || io->len > kEmapiVarSize || (io->len > 0) != (io->buf != nullptr) ||
        io->set > 1 || io->used != 0 || io->needed != 0)
        __builtin_trap();
    uint8_t* buf = static_cast<uint8_t*>(io->buf);
    if (io->cmd == WLC_GET_VAR || io->cmd == WLC_SET_VAR) {
        if (io->len == 0 || memchr(buf, '\0', io->len) == nullptr) __builtin_trap();
    }
    if ((g_mode & 0x80) && (io->cmd % 3 == g_mode % 3)) return -1;  // some requests fail
    if (!io->set && io->len > 0) {
        // Whatever the input says: a version text without NUL, any counters record.
        for (uint32_t i = 0; i < io->len; i++)
            buf[i] = g_answer_size > 0 ? g_answer[i % g_answer_size] : static_cast<uint8_t>(i);
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Diagnostics and replies go nowhere; only what the server does to its buffers counts.
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
    wl_set_ioctl_transport(fake_driver);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    g_mode = data[0];
    ioctl_version = data[1] % 3;
    data += 2;
    size -= 2;
    g_answer = data;
    g_answer_size = size;
    static EmapiServer server;
    EmapiServer* s = &server;
    memset(s, 0, sizeof *s);
    uart_open = 1;
    emapi_line_start(s);
    for (size_t i = 0; i < size; i++) {
        if (emapi_line_byte(s, data[i])) {
            if (s->line[kEmapiLineSize - 1] != '\0') __builtin_trap();
            emapi_handle_line(s);
            if (s->command[kEmapiCommandSize - 1] != '\0' || s->command[0] == ' ') __builtin_trap();
            emapi_line_start(s);
        }
    }
    fflush(stdout);
    uart_open = 0;
    return 0;
}
