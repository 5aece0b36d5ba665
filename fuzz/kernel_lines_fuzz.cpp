// Kernel log bytes as /proc/kmsg hands them over, in reads of any size: the lines stored must
// each carry a stamp and a prefix that passed (the kernel's own or a user record's), and the
// fatal copy only levels 0 to 3.
#define _GNU_SOURCE 1
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "logd/config.h"
#include "logd/kernel_capture.h"
#include "logd/free_space.h"
#include "logd/generations.h"
#include "logd/log_files.h"
#include "logd/sinks.h"

namespace {

int g_kernel = -1, g_fatal = -1;
char g_text[1 << 20];

// The lines a byte-by-byte reading of the stream gives, judged as the daemon judges them.
std::string g_expected[2];
size_t g_ref_pos;
char g_ref_line[kLineBufferSize];

// The level of a prefix "<c>" (any one character) or "<NN>"/"<NNN>" (digits, the level in
// the low three bits); false without one.
bool reference_level(const char* line, int* level) {
    if (line[0] != '<') return false;
    if (line[2] == '>') {
        *level = line[1] >= '0' && line[1] <= '9' ? (line[1] - '0') & 7 : line[1] - '0';
        return true;
    }
    std::string digits;
    size_t i = 1;
    while (i <= 3 && line[i] >= '0' && line[i] <= '9') digits += line[i++];
    if (digits.empty() || line[i] != '>') return false;
    *level = atoi(digits.c_str()) % 8;
    return true;
}

void reference_judge(const char* line, size_t len) {
    int level = 0;
    if (len > 4 && reference_level(line, &level) && level <= g_config.kernel_priority) {
        g_expected[0].append(line, len);
        if (level <= 3) g_expected[1].append(line, len);
    }
}

void reference_feed(const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; i++) {
        g_ref_line[g_ref_pos] = static_cast<char>(data[i]);
        if (data[i] == '\n') {
            reference_judge(g_ref_line, g_ref_pos + 1);
            g_ref_pos = 0;
        } else if (++g_ref_pos > kLongestLine) {
            g_ref_pos = 0;
        }
    }
}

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
        int level = 0;
        if (!reference_level(body, &level) || level > g_config.kernel_priority) __builtin_trap();
        if (fatal && level > 3) __builtin_trap();
        at += static_cast<off_t>(len);
    }
    // Stamps off, what was stored is what the byte-by-byte reading expects.
    std::string stored;
    for (off_t at = 0; at < size;) {
        const char* line = g_text + at;
        size_t len = static_cast<size_t>(static_cast<const char*>(
                                             memchr(line, '\n', static_cast<size_t>(size - at))) -
                                         line) +
                     1;
        stored.append(line + 15, len - 15);
        at += static_cast<off_t>(len);
    }
    if (stored != g_expected[fatal ? 1 : 0]) __builtin_trap();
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
    g_expected[0].clear();
    g_expected[1].clear();
    g_ref_pos = 0;
    // The second byte picks the read size, so lines are cut at every place.
    size_t chunk = 1 + data[1] % 64;
    // The input repeated, so that runs past the longest line are reached within the fuzzer's
    // input size.
    static std::string stream;
    stream.assign(reinterpret_cast<const char*>(data + 2), size - 2);
    for (int k = data[0] / 10 % 16; k > 0; k--)
        stream.append(reinterpret_cast<const char*>(data + 2), size - 2);
    data = reinterpret_cast<const uint8_t*>(stream.data());
    size = stream.size();
    if (chunk > 32 && size > 4096) chunk = 4096;
    for (size_t at = 0; at < size; at += chunk) {
        size_t n = size - at < chunk ? size - at : chunk;
        split_kernel_lines(reinterpret_cast<const char*>(data + at), static_cast<int>(n));
    }
    reference_feed(data, size);
    // One line handed over directly, as split_kernel_lines does: ending with its newline.
    char line[9];
    size_t len = size < 8 ? size : 8;
    memcpy(line, data, len);
    for (size_t i = 0; i < len; i++)
        if (line[i] == '\n') line[i] = ' ';
    line[len] = '\n';
    handle_kernel_line(line, static_cast<int>(len + 1));
    reference_judge(line, len + 1);
    check(g_kernel, false);
    check(g_fatal, true);
    g_kernel_sink.fd = g_fatal_sink.fd = -1;
    return 0;
}
