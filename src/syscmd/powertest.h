// Letting the handset suspend to memory from the console.
#pragma once

#include <stddef.h>
#include <sys/types.h>

// Opens an existing path write-only and writes count bytes with one write. The write's
// result, or -1 (with errno) when path is null or cannot be opened.
ssize_t write_sys_file(const char* path, const void* bytes, size_t count);

int cmd_powertest(int argc, char** argv);
