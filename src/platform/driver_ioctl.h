// The record that the Wi-Fi driver's private ioctl carries. Its layout is fixed by the driver
// interface, in native byte order and pointer size.
#pragma once

#include <stdint.h>

struct DriverIoctl {
    uint32_t cmd;     // driver command number
    void* buf;        // caller's buffer; null when len is 0
    uint32_t len;     // buffer length in bytes
    uint8_t set;      // 1: the driver reads buf; 0: the driver fills it
    uint8_t pad[3];
    uint32_t used;    // driver-side counts: sent as 0, never read
    uint32_t needed;
};

// The private ioctl number of network devices (SIOCDEVPRIVATE).
inline constexpr unsigned long kSiocDevPrivate = 0x89F0;
