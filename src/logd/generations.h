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

// A sink's file set aside to be compressed is named so ("kernel_log.rotating"); files set
// aside while an earlier one is still compressed take a sequence after it
// ("kernel_log.rotating.1", ...).
inline constexpr const char* kRotatingSuffix = ".rotating";

// In the capture loop, a sink's rotation sets the file aside, reopens the sink at once and
// never waits, forks or shifts a series: the files set aside go to one helper child (started
// at the first rotation), which compresses them one after another, in order, and then moves
// them into their series in one shift per batch, so the generations keep their names and
// order. A compressor that works past its bound is ended and its file kept plain; the helper
// and its compressor never outlive the daemon. Turning it off settles what is left (bounded).
void set_background_compression(bool on);
// The descriptor that becomes readable when the helper says something or ends, -1 when there
// is none.
int background_compression_fd(void);
// How long the capture may wait before files the helper did not take yet are offered again
// (microseconds, handset time), -1 when none wait for that.
long long background_compression_wait_us(void);
// True while a file set aside is not yet in its series.
bool background_compression_running(void);
// Takes what the helper said and offers it what waits; never waits.
void reap_background_compression(void);
// While one is held, the helper shifts no series of dir (a shift under way is waited for,
// bounded), so that nothing is pruned from under a shift.
class ShiftHold {
public:
    explicit ShiftHold(const char* dir);
    ~ShiftHold();
    ShiftHold(const ShiftHold&) = delete;
    ShiftHold& operator=(const ShiftHold&) = delete;

private:
    int fd_ = -1;
};
// Waits (bounded) for every file set aside to be settled, so that space short can be met by
// pruning generations instead of giving a sink up. False when nothing was waiting.
bool settle_background_compressions(void);
// Files left aside by a daemon that ended before their compression did go first into the
// queue, in order: compressed (again) when still plain, taken as they are when their output
// is complete. A compressor of that daemon still at work on one is waited for (bounded); past
// that, it and the files after it are left for a later start. Settled at once unless the
// capture loop compresses beside the capture.
void finish_unfinished_rotation(const char* path);

enum CleanMode { kCleanAllFiles = 0, kCleanLogSeries = 1 };
int clean_log_dir(const char* dir, int mode);
