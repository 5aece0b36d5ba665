// The kernel command line as the boot-mode default reads it: up to 1024 bytes of anything.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "shell/startup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1024) size = 1024;
    // An exact-size copy, so a look past the bytes read is caught.
    char* text = new char[size > 0 ? size : 1];
    memcpy(text, data, size);
    BootMode mode = parse_boot_mode(text, size);
    delete[] text;
    if (mode != BootMode::kNone && mode != BootMode::kDiag58 && mode != BootMode::kOther) __builtin_trap();
    return 0;
}
