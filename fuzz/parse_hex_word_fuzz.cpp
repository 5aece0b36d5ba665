// Chanspec texts: any bytes. Against a plain reading of the rule for well-formed texts.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "wifi/wl_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char text[64];
    if (size >= sizeof text) size = sizeof text - 1;
    memcpy(text, data, size);
    text[size] = '\0';
    const size_t len = strlen(text);
    uint32_t out = 0xA5A5A5A5u;
    int ok = parse_hex_word(text, &out);
    if (ok != 0 && ok != 1) __builtin_trap();
    if (!ok && out != 0xA5A5A5A5u) __builtin_trap();  // untouched on failure
    if (len > 8 && ok) __builtin_trap();
    if (len <= 8 && strspn(text, "0123456789abcdefABCDEF") == len) {
        if (!ok || out != static_cast<uint32_t>(strtoul(text, nullptr, 16))) __builtin_trap();
    }
    return 0;
}
