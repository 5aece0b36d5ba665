// Milliwatts to quarter-dBm for any 32-bit input: in range, and never less for more power.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "wifi/wl_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    uint32_t mw;
    memcpy(&mw, data, sizeof mw);
    const int q = mw_to_qdbm(mw);
    if (q > 192) __builtin_trap();
    if (mw < 0xFFFFFFFFu && mw_to_qdbm(mw + 1) < q) __builtin_trap();
    if (mw >= 65535 && q != 192) __builtin_trap();
    if (mw <= 1 && q != 0) __builtin_trap();
    return 0;
}
