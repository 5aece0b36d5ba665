// Access to the Wi-Fi driver through its private ioctl on "wlan0": numbered driver commands
// and named driver variables, plus the few ready-made operations the EMAPI server uses.
#pragma once

#include <net/if.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>

// Driver command numbers of the driver interface.
enum WlCommand : uint32_t {
    WLC_GET_MAGIC = 0,
    WLC_GET_VERSION = 1,
    WLC_UP = 2,
    WLC_DOWN = 3,
    WLC_SET_CHANNEL = 30,
    WLC_FREQ_ACCURACY = 92,
    WLC_CARRIER_SUPPRESS = 93,
    WLC_SET_SCANSUPPRESS = 116,
    WLC_GET_BAND = 141,
    WLC_SET_BAND = 142,
    WLC_OUT = 163,
    WLC_GET_VAR = 262,
    WLC_SET_VAR = 263,
};

inline constexpr uint32_t kWlMagic = 0x14E46C77;
inline constexpr const char* kWlInterface = "wlan0";
inline constexpr int kWlBand5G = 1;
inline constexpr int kWlBand2G = 2;

// The driver's interface version as read at the server's start; 1 is the legacy interface.
extern int ioctl_version;
// 1 while the server owns the console; the SIGTERM handler clears it. send_reply writes
// nothing while it is 0. Read and written from a signal handler, hence the type.
extern volatile sig_atomic_t uart_open;

// One driver request on a socket of its own. Returns the ioctl's non-negative result, or -2
// on failure; a failed WLC_GET_MAGIC keeps the ioctl's own -1.
int driver_request(struct ifreq* ifr, uint32_t cmd, void* buf, uint32_t len, uint8_t set);

// 0, or -1 (after their diagnostic line) on failure or when ifr is null.
int driver_up(struct ifreq* ifr);
int driver_down(struct ifreq* ifr);
int driver_out(struct ifreq* ifr);
// Band 2 for channels 1 to 14, band 1 above; -1 without a request for a channel <= 0.
int set_band_for_channel(struct ifreq* ifr, int channel);

// Named variables: buf holds the name, its NUL and the value right after it.
int get_driver_variable(struct ifreq* ifr, void* buf, uint32_t len);
int set_driver_variable(struct ifreq* ifr, void* buf, uint32_t len);

// The transport of driver requests: the platform's private ioctl unless a test or fuzz target
// puts an in-process fake driver in its place. Null restores the platform's.
using WlIoctlFn = int (*)(int sock, struct ifreq* ifr);
void wl_set_ioctl_transport(WlIoctlFn fn);
