// MAC address texts: any bytes. Accepted exactly when they are six colon-separated pairs of
// hexadecimal digits ended by the text's end or a blank, with those bytes stored.
#include <ctype.h>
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
    // The same check written another way: by the characters' places.
    const size_t len = strlen(text);
    bool want = len >= 17 && (len == 17 || text[17] == ' ');
    for (size_t i = 0; want && i < 17; i++)
        want = i % 3 == 2 ? text[i] == ':' : isxdigit(static_cast<unsigned char>(text[i])) != 0;
    if (ok != (want ? 1 : 0)) __builtin_trap();
    for (int i = 0; i < 6; i++) {
        char pair[3] = {want ? text[3 * i] : '0', want ? text[3 * i + 1] : '0', '\0'};
        if (mac[i] != static_cast<uint8_t>(strtoul(pair, nullptr, 16))) __builtin_trap();
    }
    return 0;
}
