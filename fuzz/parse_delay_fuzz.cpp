// The delay word of sysattr as a station may type it: any bytes up to a console word's length.
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "syscmd/sysattr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 255) size = 255;
    // An exact-size copy with its terminator, so a look past the word is caught.
    char* word = new char[size + 1];
    memcpy(word, data, size);
    word[size] = '\0';
    unsigned seconds = parse_delay(word);
    delete[] word;
    if (seconds > static_cast<unsigned>(INT_MAX)) __builtin_trap();
    return 0;
}
