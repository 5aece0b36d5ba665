// What the simulation backend sends to the simulated Wi-Fi driver for one private ioctl, over a
// SOCK_SEQPACKET socket at <root>/sim/wl.sock: a request header followed by the len bytes of the
// caller's buffer; the answer is a reply header followed by the buffer as the driver left it.
#pragma once

#include <stdint.h>

inline constexpr const char* kSimWlSocket = "sim/wl.sock";
inline constexpr uint32_t kSimWlMaxLen = 8200;  // the largest request: emapiCountry

struct SimWlRequest {
    char ifname[16];
    uint32_t cmd;
    uint32_t len;
    uint32_t set;
};

struct SimWlReply {
    int32_t error;  // 0, or the errno the ioctl fails with
    uint32_t len;   // bytes of buffer that follow
};
