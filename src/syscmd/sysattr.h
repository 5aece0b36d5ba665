// Reading and writing one sysfs attribute (or any file) for the station, after an optional
// delay.
#pragma once

#include <stddef.h>
#include <sys/types.h>

// Opens path read-only, reads once up to size bytes, closes. The byte count of that read, or
// -1 (with errno) when the open or the read fails.
ssize_t read_attr_file(const char* path, char* buffer, size_t size);
// Creates or truncates path and writes text without a line end. 0, or -1 with errno when the
// open fails or the write or the close reports an error (sysfs refuses a value at either).
int write_attr_file(const char* path, const char* text);
// The delay word in seconds, read as atoi reads it (leading blanks, a sign, digits up to the
// first other character; no digits is 0). Negative values mean no delay, and values past
// INT_MAX are held at INT_MAX instead of overflowing.
unsigned parse_delay(const char* word);

int cmd_sysattr(int argc, char** argv);
