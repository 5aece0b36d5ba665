// Console lines: any bytes, any length up to what one read takes, any word capacity.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "shell/command_loop.h"
#include "shell/split_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the capacity, so small arrays are driven to their limit too.
    int capacity = 1 + data[0] % kWordSlots;
    data++;
    size--;
    if (size > kLineSize) size = kLineSize;
    char line[kLineSize + 1];
    memset(line, 0, sizeof line);
    memcpy(line, data, size);
    char* words[kWordSlots];
    int n = split_line(line, words, capacity);
    if (n < 0 || n > capacity - 1 || words[n] != nullptr) __builtin_trap();
    for (int i = 0; i < n; i++) {
        if (words[i] < line || words[i] >= line + sizeof line || words[i][0] == '\0') __builtin_trap();
        for (const char* p = words[i]; *p; p++)
            if (*p == ' ' || *p == '\t' || *p == '\n') __builtin_trap();
    }
    return 0;
}
