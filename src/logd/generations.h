// The numbered generations of the log directories: their names, the compressor, rotating a
// file into its series (and reopening a sink), and cleaning a directory.
#pragma once

inline constexpr int kRotateGenerations = 10;
inline constexpr long long kMaxGeneration = 2147483646;  // so that n + 1 still fits an int

inline constexpr const char* kKernelSeries = "kernel_log";
inline constexpr const char* kSystemSeries = "system_log";
inline constexpr const char* kKernelFatalSeries = "kernel_log_fatal";
inline constexpr const char* kSystemFatalSeries = "system_log_fatal";

// n when name is exactly "<series>.<n>" with n written canonically (1..kMaxGeneration, plain
// decimal digits, no leading zero); 0 otherwise.
long long generation_number(const char* name, const char* series);
// The largest generation of series in dir that is below bound, 0 when there is none, -1 when
// the directory cannot be read. Directories are not generations.
long long largest_generation_below(const char* dir, const char* series, long long bound);

// The compressor's exit status, or -1 when it could not be run or was ended by a signal.
int compress_file(const char* path);
// The file, compressed, becomes generation 1 of path's ten-generation series.
void rotate_generations(const char* path);
// Rotates one of the two sinks' files and reopens the sink.
void rotate_log(const char* path);

// A sink's file being compressed beside the capture is named so ("kernel_log.rotating").
inline constexpr const char* kRotatingSuffix = ".rotating";

// In the capture loop, a sink's rotation renames the file aside, reopens the sink at once and
// compresses in a child, one at a time; the result becomes generation 1 when the child ends.
// Turning it off waits for a compression still running and settles it.
void set_background_compression(bool on);
// The descriptor that becomes readable when the running compression says something or ends,
// -1 when none runs.
int background_compression_fd(void);
// True while a compression runs (or has ended without being collected yet).
bool background_compression_running(void);
// Collects the compression if it has ended (never waits) and settles its result.
void reap_background_compression(void);
// A file left aside by a compression that did not finish (the daemon ended meanwhile) is
// compressed now and becomes generation 1 of path's series; so does the output of one that
// finished after the daemon ended.
void finish_unfinished_rotation(const char* path);

enum CleanMode { kCleanAllFiles = 0, kCleanLogSeries = 1 };
int clean_log_dir(const char* dir, int mode);
