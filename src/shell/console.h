// The consoles of the service.
#pragma once

#include <stddef.h>

inline constexpr int kMaxConsoles = 4;
inline constexpr size_t kDevicePathSize = 128;  // at most 127 characters and the NUL

struct ConsoleEntry {
    int fd;
    char device[kDevicePathSize];  // reopened by this path after a hang-up
};

// Copies path into the entry, cut to 127 characters.
void console_set_device(ConsoleEntry* console, const char* path);
