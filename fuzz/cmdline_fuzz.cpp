// Kernel command lines of any content: the value found is NUL-terminated, fits, and its
// length is what the lookup says.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "logd/kernel_capture.h"
#include "platform/platform.h"

namespace {
char g_root[64];
char g_cmdline[4096];

// Runs at exit, innermost first: rmdir takes only an empty directory, so cmdline must go before
// proc and proc before the root.
void remove_root() {
    char dir[4096];
    unlink(g_cmdline);
    snprintf(dir, sizeof dir, "%s/proc", g_root);
    rmdir(dir);
    rmdir(g_root);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    snprintf(g_root, sizeof g_root, "/tmp/cmdline_fuzz.XXXXXX");
    char* root = mkdtemp(g_root);
    if (root == nullptr) abort();
    atexit(remove_root);
    // Holds the directory just long enough for mkdir; the file's path then replaces it for the
    // runs and for remove_root.
    snprintf(g_cmdline, sizeof g_cmdline, "%s/proc", root);
    mkdir(g_cmdline, 0755);
    snprintf(g_cmdline, sizeof g_cmdline, "%s/proc/cmdline", root);
    setenv("BENCHSIM_ROOT", root, 1);
    if (platform_init("cmdline_fuzz") < 0) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // From 1 to 16: a first byte of 31 gives 1 + 15 = 16, which still leaves the 17-byte value one
    // byte past the buffer to watch.
    int buffer_size = 1 + data[0] % 16;
    FILE* f = fopen(g_cmdline, "w");
    if (f == nullptr) return 0;
    fwrite(data + 1, 1, size - 1, f);
    fclose(f);
    static const char* const kKeys[] = {"abnrst", "a", ""};
    for (const char* key : kKeys) {
        char value[17];
        memset(value, 'x', sizeof value);
        int n = read_cmdline_value(key, value, buffer_size, "dflt");
        if (n < -1 || n >= buffer_size) __builtin_trap();
        // The fill makes both checks work: the last byte must have been set to NUL even for a
        // short value, and the 'x' after it must survive.
        if (value[buffer_size - 1] != '\0' || value[buffer_size] != 'x') __builtin_trap();
        if (n >= 0 && strlen(value) != static_cast<size_t>(n)) __builtin_trap();
        if (strchr(value, ' ') != nullptr) __builtin_trap();
    }
    return 0;
}
