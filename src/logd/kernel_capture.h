// The kernel log capture: the previous boot's log after an abnormal reset, then /proc/kmsg cut
// into lines, filtered by level, stamped with the local time and appended to the sinks.
#pragma once

#include <stddef.h>

#include "logd/sinks.h"

inline constexpr size_t kKmsgReadSize = 4096;
inline constexpr size_t kLineBufferSize = 4096;
inline constexpr size_t kLongestLine = 4094;  // characters before the newline
inline constexpr size_t kCmdlineValueSize = 4096;
inline constexpr size_t kCmdlineTokenMax = 127;  // a longer parameter is skipped

// Runs until the capture ends; always -1.
int run_kernel_capture(void);

// Feeds bytes read from the kernel log; whole lines are judged as handle_kernel_line judges
// them, and the accepted ones of one call reach each sink in one write (split where a sink
// reaches its rotation size). A partial line is kept for the next call. 0, or -1 for no bytes.
int split_kernel_lines(const char* bytes, int count);
// Forgets a partial line (for tests and fuzzing, which feed many streams in one process).
void reset_kernel_line(void);

// One kernel line, its newline counted in length, written with its stamp in one call per sink.
// 0 when accepted, -1 when dropped.
int handle_kernel_line(const char* line, int length);

// Appends to a sink; line_end is 1 for the body of a line, 0 for its stamp.
void append_log(LogSink& sink, const char* bytes, int count, int line_end);

// The previous boot's log appended to kernel_log between banners: 1, or -1.
int append_last_kmsg(void);
// The previous boot's log copied into a new file: 0, or -1.
int copy_last_kmsg(const char* destination);

// The value of key=value on the kernel command line: its length (0 when absent), or -1 when
// the default was used.
int read_cmdline_value(const char* key, char* buffer, int size, const char* default_value);

// The local time stamp of a stored line ("%m-%d %T "). Its length.
size_t kernel_time_stamp(char* out, size_t size);
