// The file calls of recordkeepd's log directories: each repeats a call interrupted by a signal,
// opens only regular files of ours and never follows a planted link; and the path formatting
// that refuses to cut a name.
#pragma once

#include <dirent.h>
#include <stdio.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include "logd/config.h"

// True when text begins with prefix (compared over the whole prefix).
bool starts_with(const char* text, const char* prefix);

// snprintf that refuses a cut: a shortened path would name another file.
template <typename... Args>
bool format_path(char (&out)[kLogPathSize], const char* fmt, Args... args) {
    int n = snprintf(out, sizeof out, fmt, args...);
    return n >= 0 && static_cast<size_t>(n) < sizeof out;
}

// Generation n of the series whose live file is path ("%s.%d").
inline bool format_generation(char (&out)[kLogPathSize], const char* path, long long n) {
    return format_path(out, "%s.%lld", path, n);
}

// The directory and the file name of a path (the name is the series of its generations).
bool split_path(const char* path, char (&dir)[kLogPathSize], const char** base);

// A directory entry that is a directory (never a generation, never removed).
bool is_directory_entry(DIR* dir, const dirent* e);

// Every open, close, read, write, fopen, fclose and statfs of the daemon. A call that fails with
// EINTR is repeated after 10 ms. Opens never follow a symbolic link in the last component and
// are close-on-exec, so the compressor and the system logger inherit nothing of ours.
int open_retry(const char* path, int flags, mode_t mode = 0);
// Closing is not repeated: on Linux the descriptor is released even when close reports EINTR.
int close_retry(int fd);
ssize_t read_retry(int fd, void* buf, size_t count);
ssize_t write_retry(int fd, const void* buf, size_t count);
// open_retry for a file of the log directories: only a regular file with no other name is
// accepted (a planted FIFO fails at once instead of holding the daemon in open(), a planted
// hard link is somebody else's file), and it is truncated only once it is known to be ours.
int open_regular(const char* path, int flags, mode_t mode = 0);
// fopen's mode texts ("r", "rb", "w", "w+", "a", "aw") through open_regular; a file it creates
// gets create_mode.
FILE* fopen_retry(const char* path, const char* mode, mode_t create_mode = 0644);
// fclose releases the stream whatever it reports, so it is never repeated.
int fclose_retry(FILE* stream);
int statfs_retry(const char* path, struct statfs* st);

// Sets the mode of a file of the log directories through a descriptor opened without following
// links, and only when it is a regular file of ours. 0 or -1.
int chmod_log_file(const char* path, mode_t mode);
