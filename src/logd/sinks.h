// The kernel capture's two output files: the kernel sink (kernel_log) and the fatal sink
// (kernel_log_fatal), process-wide.
#pragma once

#include <stdint.h>

// One output file of the kernel capture.
struct LogSink {
    const char* path;  // kernel_log_path or fatal_log_path of the configuration
    int fd;            // -1 while closed
    bool disabled;     // given up for the life of the process
    int64_t bytes;     // size when opened plus what was written since
    bool unsynced = false;  // written to since its data last reached stable storage
};

extern LogSink g_kernel_sink;
extern LogSink g_fatal_sink;

// Points the sinks at the configured paths, closed; the fatal sink starts given up unless
// /fataldevlog existed at start-up.
void sinks_init(void);
// Sets disabled and closes the descriptor.
void give_up_sink(LogSink* sink);
void close_sink(LogSink* sink);
// The sink whose file is exactly path, or null.
LogSink* sink_of_path(const char* path);

// The fatal copy is what is left to read after a crash: what was written to it goes to stable
// storage before the kernel log is read again (and before its file is closed by a rotation).
void sync_fatal_sink(void);

// Opens a sink's file for appending (created 0644, a regular file only) and gives its size.
// The descriptor, or -1.
int open_sink_file(const char* path, int64_t* size);
