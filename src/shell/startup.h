// Start-up of benchcore: the three ways of running and the console set-up.
#pragma once

#include <stddef.h>

#include "shell/command_table.h"

inline constexpr const char* kServiceLog = "/data/benchd.log";

// The whole program after the platform is set up; returns the exit status.
int benchcore_main(int argc, char** argv);

enum class BootMode { kNone, kDiag58, kOther };

// What the kernel command line (length bytes, not NUL-terminated) selects with its
// "androidboot.mode=benchcore:" key.
BootMode parse_boot_mode(const char* cmdline, size_t length);

// Runs the mode that the kernel command line selects with "androidboot.mode=benchcore:".
// Returns diag58's result when that mode ran, else -1.
int run_default_mode(void);
// The same with the diag58 handler given (null: the mode is not built and nothing runs).
int run_boot_mode(CommandHandler diag58);
