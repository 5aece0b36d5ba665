// MAC address texts: any bytes. Accepted exactly when, after leading blanks, they are six
// groups of one or two hexadecimal digits with one ':' or '-' between groups, ended by the
// text's end or a blank, with those bytes stored; cleared otherwise.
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
    const char* end = nullptr;
    int ok = parse_mac_address(text, mac, &end);
    if (ok != 0 && ok != 1) __builtin_trap();
    // The same rule written another way: the run of digits and separators after the blanks,
    // cut at its separators, must give six fields of one or two digits, and the run must end
    // the text or meet a blank.
    const char* p = text;
    while (isspace(static_cast<unsigned char>(*p))) p++;
    const size_t run = strspn(p, "0123456789abcdefABCDEF:-");
    bool want = p[run] == '\0' || isspace(static_cast<unsigned char>(p[run]));
    uint8_t expected[6] = {};
    size_t fields = 0;
    for (size_t start = 0; want && start <= run;) {
        size_t len = strcspn(p + start, ":-");
        if (start + len > run) len = run - start;
        if (len < 1 || len > 2 || fields == 6) {
            want = false;
            break;
        }
        char field[3] = {p[start], len == 2 ? p[start + 1] : '\0', '\0'};
        expected[fields++] = static_cast<uint8_t>(strtoul(field, nullptr, 16));
        start += len + 1;
    }
    want = want && fields == 6;
    if (ok != (want ? 1 : 0)) __builtin_trap();
    // What follows the address (a packet engine's mode word) is read from where it ended.
    if (ok == 1 && end != p + run) __builtin_trap();
    for (int i = 0; i < 6; i++)
        if (mac[i] != (want ? expected[i] : 0)) __builtin_trap();
    return 0;
}
