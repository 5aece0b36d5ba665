// The system logger: an outside program that captures the Android system logs into
// "system_log" in the log directory. The daemon only chooses it and builds its arguments.
#pragma once

#include "logd/config.h"

inline constexpr int kSystemLoggerArgs = 18;
inline constexpr size_t kLoggerNumberSize = 96;

// The argument vector and the buffers it points into.
struct SystemLoggerArgs {
    char program[kLogPathSize];
    char output[kLogPathSize];
    char rotate_kbytes[kLoggerNumberSize];
    char count[kLoggerNumberSize];
    char filter[kLoggerNumberSize];
    char* argv[kSystemLoggerArgs + 1];
};

// The program: "logcat2_recvy" when sysbin_dir is exactly "/sbin", else "logcat2", in
// sysbin_dir. 0, or -1 when the path does not fit.
int system_logger_program(const DaemonConfig& config, char* out, size_t size);

// Fills args from config. 0, or -1 when a path does not fit (the start-up refuses such
// directories first, so this does not happen in the daemon).
int build_system_logger_args(const DaemonConfig& config, SystemLoggerArgs* args);

// Replaces the process with the system logger; status 127 when it cannot be executed.
[[noreturn]] void exec_system_logger(void);
