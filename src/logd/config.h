// recordkeepd's process-wide configuration, the system log priority letters and the property
// read with a default.
#pragma once

#include <stddef.h>

#include "common/properties.h"

inline constexpr size_t kLogPathSize = 512;  // log_dir, sysbin_dir and every path formed from them
inline constexpr const char* kDevlogDir = "/devlog";
inline constexpr const char* kFatalDir = "/fataldevlog";
inline constexpr const char* kDefaultSysbinDir = "/system/bin";
inline constexpr int kDefaultRotateBytes = 1024 * 1024;
inline constexpr int kDefaultRotateCount = 55;
inline constexpr int kFatalRotateCount = 95;
inline constexpr int kDefaultSystemPriority = 3;
inline constexpr int kDefaultKernelPriority = 6;

// Filled once by the start-up and only read afterwards.
struct DaemonConfig {
    char log_dir[kLogPathSize];
    char sysbin_dir[kLogPathSize];
    int system_rotate_bytes;
    int kernel_rotate_bytes;
    int system_rotate_count;
    int kernel_rotate_count;
    int system_priority;  // 1 fatal .. 6 verbose
    int kernel_priority;  // largest kernel level written
    bool fatal_enabled;
    char kernel_log_path[kLogPathSize];
    char fatal_log_path[kLogPathSize];
};

extern DaemonConfig g_config;

// The defaults of a start without options (counts depend on whether /fataldevlog exists).
void config_set_defaults(DaemonConfig* config, bool fatal_enabled);

// The number of a -p argument: only its first character counts; 3 for anything unlisted.
int priority_from_letter(const char* text);
// The system logger's filter letter for 1..6 ("w" for anything else).
const char* priority_letter(int priority);

// Reads an Android system property into buffer (kPropValueMax bytes). A read that yields
// nothing takes the default when one is given. Returns the length of what buffer holds.
int get_property(const char* name, char buffer[kPropValueMax], const char* default_value);
