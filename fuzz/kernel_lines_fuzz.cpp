// Kernel log bytes as /proc/kmsg hands them over, in reads of any size: the lines stored must
// each carry a stamp and a prefix that passed, and the fatal copy only levels 0 to 3.
#define _GNU_SOURCE 1
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "logd/config.h"
#include "logd/kernel_capture.h"
#include "logd/storage.h"

namespace {

int g_kernel = -1, g_fatal = -1;
char g_text[1 << 20];

void check(int fd, bool fatal) {
    off_t size = lseek(fd, 0, SEEK_CUR);
    if (size < 0 || size > static_cast<off_t>(sizeof g_text)) return;
    if (pread(fd, g_text, static_cast<size_t>(size), 0) != size) __builtin_trap();
    for (off_t at = 0; at < size;) {
        const char* line = g_text + at;
        const char* nl =
            static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(size - at)));
        if (nl == nullptr) __builtin_trap();  // a stored line always ends with its newline
        size_t len = static_cast<size_t>(nl - line) + 1;
        if (len < 15 + 5 || len > 15 + kLongestLine + 1) __builtin_trap();
        const char* body = line + 15;
        int level = body[1] - '0';
        if (body[0] != '<' || body[2] != '>' || level > g_config.kernel_priority) __builtin_trap();
        if (fatal && level > 3) __builtin_trap();
        at += static_cast<off_t>(len);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    if (g_kernel < 0) {
        g_kernel = memfd_create("kernel_log", 0);
        g_fatal = memfd_create("kernel_log_fatal", 0);
    }
    memset(&g_config, 0, sizeof g_config);
    config_set_defaults(&g_config, true);
    g_config.fatal_enabled = true;
    g_config.kernel_rotate_bytes = 0;  // rotation starts the compressor: not here
    g_config.kernel_priority = data[0] % 10;
    sinks_init();
    ftruncate(g_kernel, 0);
    ftruncate(g_fatal, 0);
    lseek(g_kernel, 0, SEEK_SET);
    lseek(g_fatal, 0, SEEK_SET);
    g_kernel_sink.fd = g_kernel;
    g_fatal_sink.fd = g_fatal;
    reset_kernel_line();
    // The second byte picks the read size, so lines are cut at every place.
    size_t chunk = 1 + data[1] % 64;
    data += 2;
    size -= 2;
    for (size_t at = 0; at < size; at += chunk) {
        size_t n = size - at < chunk ? size - at : chunk;
        split_kernel_lines(reinterpret_cast<const char*>(data + at), static_cast<int>(n));
    }
    // One line handed over directly, as split_kernel_lines does: ending with its newline.
    char line[9];
    size_t len = size < 8 ? size : 8;
    memcpy(line, data, len);
    for (size_t i = 0; i < len; i++)
        if (line[i] == '\n') line[i] = ' ';
    line[len] = '\n';
    handle_kernel_line(line, static_cast<int>(len + 1));
    check(g_kernel, false);
    check(g_fatal, true);
    g_kernel_sink.fd = g_fatal_sink.fd = -1;
    return 0;
}
