// The log directories: the kernel capture's two output files, the free-space rule that prunes
// old generations, rotation into numbered compressed generations, cleaning a directory, and
// the file calls that repeat a call interrupted by a signal.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <sys/statfs.h>
#include <sys/types.h>

inline constexpr uint64_t kFreeSpaceFloor = 6ull * 1024 * 1024;
inline constexpr int kRotateGenerations = 10;
inline constexpr long long kMaxGeneration = 2147483646;  // so that n + 1 still fits an int

// One output file of the kernel capture.
struct LogSink {
    const char* path;  // kernel_log_path or fatal_log_path of the configuration
    int fd;            // -1 while closed
    bool disabled;     // given up for the life of the process
    int64_t bytes;     // size when opened plus what was written since
};

extern LogSink g_kernel_sink;
extern LogSink g_fatal_sink;

// Points the sinks at the configured paths, closed; the fatal sink starts given up unless
// /fataldevlog existed at start-up.
void sinks_init(void);
// Sets disabled and closes the descriptor.
void give_up_sink(LogSink* sink);
void close_sink(LogSink* sink);

// Every open, close, read, write, fopen, fclose and statfs of the daemon. A call that fails with
// EINTR is repeated after 10 ms. Opens never follow a symbolic link in the last component and
// are close-on-exec, so the compressor and the system logger inherit nothing of ours.
int open_retry(const char* path, int flags, mode_t mode = 0);
// Closing is not repeated: on Linux the descriptor is released even when close reports EINTR.
int close_retry(int fd);
ssize_t read_retry(int fd, void* buf, size_t count);
ssize_t write_retry(int fd, const void* buf, size_t count);
// open_retry for a file of the log directories: only a regular file is accepted, and a FIFO
// planted under the name fails at once instead of holding the daemon in open().
int open_regular(const char* path, int flags, mode_t mode = 0);
// fopen's mode texts ("r", "rb", "w", "w+", "a", "aw") through open_regular; a file it creates
// gets create_mode.
FILE* fopen_retry(const char* path, const char* mode, mode_t create_mode = 0644);
// fclose releases the stream whatever it reports, so it is never repeated.
int fclose_retry(FILE* stream);
int statfs_retry(const char* path, struct statfs* st);

// Sets the mode of a file of the log directories through a descriptor opened without following
// links, and only when it is a regular file. 0 or -1.
int chmod_log_file(const char* path, mode_t mode);

// n when name is exactly "<series>.<n>" with n written canonically (1..kMaxGeneration, plain
// decimal digits, no leading zero); 0 otherwise.
long long generation_number(const char* name, const char* series);
// The largest generation of series in dir that is below bound, 0 when there is none, -1 when
// the directory cannot be read. Directories are not generations.
long long largest_generation_below(const char* dir, const char* series, long long bound);

// Prunes the file system of path's log series until 6 MiB are free, or gives that side's sink
// up. Only paths under /devlog and /fataldevlog are handled.
void ensure_free_space(const char* path);
// The compressor's exit status, or -1 when it could not be run or was ended by a signal.
int compress_file(const char* path);
// The file, compressed, becomes generation 1 of path's ten-generation series.
void rotate_generations(const char* path);
// Rotates one of the two sinks' files and reopens the sink.
void rotate_log(const char* path);

enum CleanMode { kCleanAllFiles = 0, kCleanLogSeries = 1 };
int clean_log_dir(const char* dir, int mode);

// Opens a sink's file for appending (created 0644, a regular file only) and gives its size.
// The descriptor, or -1.
int open_sink_file(const char* path, int64_t* size);
