/*
 * Carries requests to the Wi-Fi driver. The up, down, out, band and variable calls all pass
 * through driver_request, which wraps the command and the caller's buffer in a DriverIoctl, hangs
 * it on the caller's ifreq and hands both to the replaceable transport. Results below zero mean
 * failure, and the fixed operations and band selection also print a line.
 */
#include "wifi/wl_driver.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "common/unique_fd.h"
#include "platform/driver_ioctl.h"
#include "platform/platform.h"

// The record's layout is the driver's: a pointer wide buf, then the counts. A wrong layout on
// the 32-bit handset would send the driver garbage, so it is pinned for both word sizes.
static_assert(offsetof(DriverIoctl, cmd) == 0);
static_assert(offsetof(DriverIoctl, buf) == sizeof(void*));
static_assert(offsetof(DriverIoctl, len) == 2 * sizeof(void*));
static_assert(offsetof(DriverIoctl, set) == 2 * sizeof(void*) + 4);
// set fills a four-byte slot, so used sits at 16 with 4-byte pointers and at 24 with 8-byte ones.
static_assert(offsetof(DriverIoctl, used) == 2 * sizeof(void*) + 8);
static_assert(offsetof(DriverIoctl, needed) == 2 * sizeof(void*) + 12);
static_assert(sizeof(void*) != 4 || sizeof(DriverIoctl) == 24);

int ioctl_version = 0;
// Written by the SIGTERM handler, hence volatile sig_atomic_t.
volatile sig_atomic_t uart_open = 0;

namespace {

WlIoctlFn g_transport = plat_wifi_ioctl;

// Lets a caller tell a failed magic query (-1) from any other failed command (-2).
int fail_result(uint32_t cmd) {
    return cmd == WLC_GET_MAGIC ? -1 : -2;
}

}  // namespace

// Null restores the platform transport, so g_transport is never null.
void wl_set_ioctl_transport(WlIoctlFn fn) {
    g_transport = fn != nullptr ? fn : plat_wifi_ioctl;
}

int driver_request(struct ifreq* ifr, uint32_t cmd, void* buf, uint32_t len, uint8_t set) {
    if (ifr == nullptr) {
        errno = EINVAL;
        return fail_result(cmd);
    }
    UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock.ok()) {
        printf("socket: %s", strerror(errno));
        return fail_result(cmd);
    }
    DriverIoctl io{};
    io.cmd = cmd;
    // A zero length sends a null buffer, whatever pointer was passed.
    io.buf = len > 0 ? buf : nullptr;
    io.len = len;
    io.set = set;
    // The copy below leaves out the NUL; this clearing supplies it.
    memset(ifr->ifr_name, 0, sizeof ifr->ifr_name);
    memcpy(ifr->ifr_name, kWlInterface, strlen(kWlInterface));
    ifr->ifr_data = reinterpret_cast<char*>(&io);
    int result = g_transport(sock.get(), ifr);
    ifr->ifr_data = nullptr;  // the record lives on this stack frame only
    if (result < 0) return fail_result(cmd);
    return result;
}

// Sends a command without payload; a null failure text prints the errno message instead.
static int fixed_operation(struct ifreq* ifr, uint32_t cmd, const char* failure) {
    if (ifr == nullptr) return -1;
    if (driver_request(ifr, cmd, nullptr, 0, 1) < 0) {
        puts(failure != nullptr ? failure : strerror(errno));
        return -1;
    }
    return 0;
}

int driver_up(struct ifreq* ifr) {
    return fixed_operation(ifr, WLC_UP, "[debug] up interface fail!");
}

int driver_down(struct ifreq* ifr) {
    return fixed_operation(ifr, WLC_DOWN, "[debug] down interface fail!");
}

int driver_out(struct ifreq* ifr) {
    return fixed_operation(ifr, WLC_OUT, nullptr);
}

// Channel 14 still selects 2G, 15 and up select 5G; zero or less is refused before any request.
int set_band_for_channel(struct ifreq* ifr, int channel) {
    if (ifr == nullptr || channel <= 0) return -1;
    int band;
    if (channel <= 14) {
        puts("[debug]set b band !!!");
        band = kWlBand2G;
    } else {
        puts("[debug]set a band !!!");
        band = kWlBand5G;
    }
    if (driver_request(ifr, WLC_SET_BAND, &band, sizeof band, 1) < 0) {
        puts("[debug] set band - fail!");
        return -1;
    }
    return 0;
}

int get_driver_variable(struct ifreq* ifr, void* buf, uint32_t len) {
    return driver_request(ifr, WLC_GET_VAR, buf, len, 0);
}

int set_driver_variable(struct ifreq* ifr, void* buf, uint32_t len) {
    return driver_request(ifr, WLC_SET_VAR, buf, len, 1);
}
