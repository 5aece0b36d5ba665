// The free-space rule of the log directories: old generations are pruned while less than
// 6 MiB are free, and a side's sink is given up when nothing prunable is left.
#pragma once

#include <stdint.h>

inline constexpr uint64_t kFreeSpaceFloor = 6ull * 1024 * 1024;

// Prunes the file system of path's log series until 6 MiB are free, or gives that side's sink
// up. Only paths under /devlog and /fataldevlog are handled.
void ensure_free_space(const char* path);
