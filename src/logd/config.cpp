/*
 * Supplies the settings the daemon starts from, converts priorities between letters and numbers
 * through one shared table, and reads a property with a fallback value.
 */
#include "logd/config.h"

#include <string.h>

DaemonConfig g_config;

// The fatal_enabled argument only selects the rotation counts; the field of that name and the two
// log file paths are left as they were.
void config_set_defaults(DaemonConfig* config, bool fatal_enabled) {
    config->system_priority = kDefaultSystemPriority;
    config->kernel_priority = kDefaultKernelPriority;
    config->system_rotate_bytes = kDefaultRotateBytes;
    config->kernel_rotate_bytes = kDefaultRotateBytes;
    strcpy(config->log_dir, kDevlogDir);
    strcpy(config->sysbin_dir, kDefaultSysbinDir);
    config->system_rotate_count = fatal_enabled ? kFatalRotateCount : kDefaultRotateCount;
    config->kernel_rotate_count = config->system_rotate_count;
}

namespace {

struct PriorityRow {
    char upper;
    int number;
    const char* letter;
};

constexpr PriorityRow kPriorities[] = {
    {'V', 6, "v"}, {'D', 5, "d"}, {'I', 4, "i"}, {'W', 3, "w"}, {'E', 2, "e"}, {'F', 1, "f"},
};

}  // namespace

int priority_from_letter(const char* text) {
    if (text == nullptr) return kDefaultSystemPriority;
    char c = text[0];
    // Folded to upper case to match the table: "error" becomes 'E' and gives 2.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (const PriorityRow& row : kPriorities)
        if (row.upper == c) return row.number;
    return kDefaultSystemPriority;
}

const char* priority_letter(int priority) {
    for (const PriorityRow& row : kPriorities)
        if (row.number == priority) return row.letter;
    return "w";
}

int get_property(const char* name, char buffer[kPropValueMax], const char* default_value) {
    int len = property_get(name, buffer);
    if (len <= 0 && default_value != nullptr) {
        // A longer default is cut to kPropValueMax - 1 bytes, which leaves room for the
        // terminator.
        size_t n = strnlen(default_value, kPropValueMax - 1);
        memcpy(buffer, default_value, n);
        buffer[n] = '\0';
        return static_cast<int>(n);
    }
    return len < 0 ? 0 : len;
}
