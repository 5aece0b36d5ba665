// recordkeepd's entry point: options, directory rights, single instance, the start-up
// pruning and status files, and the split into kernel capture and system logger.
#pragma once

#include <stdio.h>
#include <sys/types.h>

#include "logd/config.h"

inline constexpr const char* kOptionString = "+skcf:F:r:R:n:N:p:P:";
inline constexpr int kMaxRotateKbytes = 2097151;  // the byte count must fit 32 bits
// Room for the longest name formed from each directory: "/kernel_log.2147483646.gz" and
// "/logcat2_recvy".
inline constexpr int kMaxLogDirLength = static_cast<int>(kLogPathSize) - 1 - 25;
inline constexpr int kMaxSysbinDirLength = static_cast<int>(kLogPathSize) - 1 - 14;

struct StartFlags {
    bool clear = false;   // -c
    bool system = false;  // -s
    bool kernel = false;  // -k
};

// Reads the options into config and flags (getopt, restarted from the first argument). 0, or
// -1 after the error message was written to standard error.
int parse_options(int argc, char** argv, DaemonConfig* config, StartFlags* flags);
void print_usage(const char* program);

// The pid of another running recordkeepd, 0 when there is none, -1 when /proc cannot be read.
pid_t find_other_instance(void);
// True when a /proc/<pid>/stat line is of a running daemon: its name begins with
// "recordkeepd" and it has not ended (a zombie, state Z or X, is no running instance).
bool stat_line_is_running_instance(const char* stat_line);

int recordkeepd_main(int argc, char** argv);
