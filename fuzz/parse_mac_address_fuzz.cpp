// MAC address texts: any bytes. Against strtol wherever a 32-bit long and this one agree.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "wifi/wl_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char text[160];
    if (size >= sizeof text) size = sizeof text - 1;
    memcpy(text, data, size);
    text[size] = '\0';
    uint8_t mac[6];
    memset(mac, 0xA5, sizeof mac);
    int ok = parse_mac_address(text, mac);
    if (ok != 0 && ok != 1) __builtin_trap();
    // The same walk with the C library's strtol, for numbers that fit in 32 bits.
    uint8_t want[6] = {};
    int stored = 0;
    bool comparable = true;
    const char* p = text;
    while (stored < 6) {
        char* end;
        long v = strtol(p, &end, 16);
        if (v > 0x7FFFFFFFL || v < -0x80000000L) comparable = false;
        want[stored++] = static_cast<uint8_t>(static_cast<unsigned long>(v) & 0xFF);
        if (*end == '\0') break;
        p = end + 1;
    }
    if (!comparable) return 0;
    if (ok != (stored == 6 ? 1 : 0) || memcmp(mac, want, sizeof mac) != 0) __builtin_trap();
    return 0;
}
