#include "logd/kernel_capture.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "common/io.h"
#include "common/unique_fd.h"
#include "logd/config.h"
#include "logd/local_time.h"
#include "logd/free_space.h"
#include "logd/generations.h"
#include "logd/log_files.h"
#include "logd/sinks.h"
#include "logd/stop_signals.h"
#include "platform/platform.h"

namespace {

constexpr const char* kKmsg = "/proc/kmsg";
constexpr const char* kLastKmsg = "/proc/last_kmsg";
constexpr const char* kRamoops = "/sys/fs/pstore/console-ramoops";
constexpr const char* kCmdline = "/proc/cmdline";
constexpr const char* kLastKmsgName = "last_kmsg";
constexpr size_t kCopyChunk = 4096;
// The kernel's log never reads empty; a source that does (a FIFO without a writer) is retried
// after this pause instead of in a busy loop.
constexpr unsigned long kEmptyReadPauseUs = 200 * 1000;

char g_line[kLineBufferSize];
size_t g_line_pos = 0;

// The stamp has a resolution of one second: it is formed again only when the second changes,
// or the zone was read again.
time_t g_stamp_time = -1;
unsigned g_stamp_zone = 0;
char g_stamp[64];
size_t g_stamp_len = 0;

// The stamp of this second in the zone as last read, formed again only when either changes.
const char* current_stamp(size_t* length) {
    time_t now = time(nullptr);
    if (now != g_stamp_time || local_time_serial() != g_stamp_zone) {
        struct tm tm;
        local_time(now, &tm);
        g_stamp_len = strftime(g_stamp, sizeof g_stamp, "%m-%d %T ", &tm);
        g_stamp_time = now;
        g_stamp_zone = local_time_serial();
    }
    *length = g_stamp_len;
    return g_stamp;
}

// Writes a whole piece, pruning once and trying once more when a write fails.
void write_piece(LogSink* sink, int fd, const char* bytes, size_t count, const char* prune_path,
                 size_t* written) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = write_retry(fd, bytes + done, count - done);
        if (n <= 0) {
            ensure_free_space(prune_path);
            // Given up meanwhile: its descriptor is closed and may even be another file's now.
            if (sink != nullptr && (sink->disabled || sink->fd != fd)) break;
            n = write_retry(fd, bytes + done, count - done);
            if (n <= 0) break;
        }
        done += static_cast<size_t>(n);
    }
    *written = done;
}

// The stamped lines one read of the kernel log gives one sink, written in one call: what the
// files hold is the same as with a write per stamp and per line, for a fraction of the calls.
// A batch ends early at the line that takes the sink to its rotation size, so that line and
// its stamp still share a file; and when the call fails or stops short, the rest goes piece
// by piece through append_log with its pruning and retry, so a full disk loses no more.
constexpr size_t kBatchBytes = 16384;  // a longest line and its stamp fit many times over
constexpr size_t kBatchPieces = 2048;  // a stamp and a line per line of a read, with room

struct Batch {
    struct Piece {
        uint32_t offset;
        uint32_t length;
        int line_end;
    };
    char data[kBatchBytes];
    size_t used = 0;
    Piece pieces[kBatchPieces];
    size_t count = 0;
};

Batch g_kernel_batch;
Batch g_fatal_batch;

// While the kernel log is read faster than it can be stored and rotated (a burst at small
// rotation sizes, where a rotation's file system work costs as much as reading some thirty
// records), the kernel sink's batches wait here in order and the capture reads on, so that the
// kernel's ring does not overwrite what was not read; they are written, and the sink rotated,
// as soon as a read finds the log empty, or once they reach their bound. Each waiting batch
// ends where the sink would have rotated, so the files are cut exactly as without the wait.
// The fatal sink never waits: what it holds is on stable storage before the next read.
// A waiting batch keeps only its bytes: each stamped line, stamp and line together, is a
// piece of its own again when it is written.
using Deferred = std::vector<char>;
constexpr size_t kDeferredBound = 2u << 20;  // bytes of stamped lines, some 36,000 records
// Only rotation sizes this small make a rotation cost as much as reading what it holds; at
// larger sizes the lines are stored as they are read.
constexpr int64_t kDeferredRotationMax = 64 * 1024;
std::deque<Deferred> g_deferred;
size_t g_deferred_bytes = 0;
int64_t g_deferred_sink_bytes = 0;  // the kernel sink's bytes once every waiting batch is written
bool g_defer_kernel = false;

// The sink's bytes as they will be once what waits is written.
int64_t sink_bytes(const LogSink& sink) {
    return &sink == &g_kernel_sink && !g_deferred.empty() ? g_deferred_sink_bytes : sink.bytes;
}

bool reaches_rotation(const LogSink& sink, int64_t pending) {
    return g_config.kernel_rotate_bytes > 0 &&
           sink_bytes(sink) + pending >= g_config.kernel_rotate_bytes;
}

void flush_batch(LogSink& sink, Batch& batch) {
    size_t used = batch.used, count = batch.count;
    batch.used = batch.count = 0;
    int fd = sink.fd;
    if (count == 0 || fd < 0 || sink.disabled) return;
    ssize_t n = write_retry(fd, batch.data, used);
    if (n > 0) sink.unsynced = true;
    if (n == static_cast<ssize_t>(used)) {
        sink.bytes += static_cast<int64_t>(used);
        if (g_config.kernel_rotate_bytes > 0 && sink.bytes >= g_config.kernel_rotate_bytes)
            rotate_log(sink.path);
        return;
    }
    size_t done = n > 0 ? static_cast<size_t>(n) : 0;
    sink.bytes += static_cast<int64_t>(done);
    for (size_t i = 0; i < count; i++) {
        const Batch::Piece& p = batch.pieces[i];
        size_t end = static_cast<size_t>(p.offset) + p.length;
        if (end <= done) continue;
        size_t from = p.offset > done ? p.offset : done;
        append_log(sink, batch.data + from, static_cast<int>(end - from), p.line_end);
    }
}

Batch g_replay;

// Writes the oldest waiting batch (rotating the sink where it ends at its size).
void flush_deferred_one(void) {
    if (g_deferred.empty()) return;
    Deferred& d = g_deferred.front();
    memcpy(g_replay.data, d.data(), d.size());
    g_replay.used = d.size();
    g_replay.count = 0;
    for (size_t at = 0; at < d.size();) {
        const char* nl = static_cast<const char*>(memchr(d.data() + at, '\n', d.size() - at));
        size_t end = nl != nullptr ? static_cast<size_t>(nl - d.data()) + 1 : d.size();
        g_replay.pieces[g_replay.count++] = {static_cast<uint32_t>(at),
                                             static_cast<uint32_t>(end - at), 1};
        at = end;
    }
    g_deferred_bytes -= d.size();
    g_deferred.pop_front();
    flush_batch(g_kernel_sink, g_replay);
}

void flush_deferred(void) {
    while (!g_deferred.empty()) flush_deferred_one();
}

// The kernel sink's batch: written now, or set to wait behind the others (always while
// others wait, so the order holds).
void end_kernel_batch(Batch& batch) {
    bool usable = !g_kernel_sink.disabled && g_kernel_sink.fd >= 0;
    if (!usable || (!g_defer_kernel && g_deferred.empty())) {
        flush_deferred();
        flush_batch(g_kernel_sink, batch);
        return;
    }
    if (batch.count == 0) return;
    while (!g_deferred.empty() && g_deferred_bytes + batch.used > kDeferredBound)
        flush_deferred_one();
    int64_t after = sink_bytes(g_kernel_sink) + static_cast<int64_t>(batch.used);
    g_deferred.emplace_back(batch.data, batch.data + batch.used);
    g_deferred_bytes += batch.used;
    bool cut = g_config.kernel_rotate_bytes > 0 && after >= g_config.kernel_rotate_bytes;
    g_deferred_sink_bytes = cut ? 0 : after;
    batch.used = batch.count = 0;
    // The rotation is stored later, but a zone changed on the handset shows from the next
    // generation on: it is read now, as the rotation would, before a line past the cut is
    // stamped.
    if (cut) local_time_reload_if_due();
}

void end_batch(LogSink& sink, Batch& batch) {
    if (&batch == &g_kernel_batch)
        end_kernel_batch(batch);
    else
        flush_batch(sink, batch);
}

void batch_piece(Batch& batch, const char* bytes, size_t count, int line_end) {
    memcpy(batch.data + batch.used, bytes, count);
    batch.pieces[batch.count++] = {static_cast<uint32_t>(batch.used),
                                   static_cast<uint32_t>(count), line_end};
    batch.used += count;
}

void batch_line(LogSink& sink, Batch& batch, const char* stamp, size_t stamp_len,
                const char* line, size_t length) {
    if (sink.disabled || sink.fd < 0) return;
    if (batch.used + stamp_len + length > kBatchBytes || batch.count + 2 > kBatchPieces) {
        end_batch(sink, batch);
        if (sink.disabled || sink.fd < 0) return;
    }
    batch_piece(batch, stamp, stamp_len, 0);
    batch_piece(batch, line, length, 1);
    if (reaches_rotation(sink, static_cast<int64_t>(batch.used))) end_batch(sink, batch);
}

void flush_batches(void) {
    end_kernel_batch(g_kernel_batch);
    flush_batch(g_fatal_sink, g_fatal_batch);
    sync_fatal_sink();
}

// The level of a line's prefix: "<" then one to three digits then ">", the level being the
// number's low three bits and the rest its facility, so the records user space writes into
// the kernel log ("<14>", "<11>": the user facility) are taken with the kernel's own. A one
// character prefix is judged by that character alone, as it always was. False without a
// prefix (a continuation line). The line holds more than 4 bytes.
bool prefix_level(const char* line, int* level) {
    if (line[0] != '<') return false;
    if (line[2] == '>' && (line[1] < '0' || line[1] > '9')) {
        *level = line[1] - '0';
        return true;
    }
    int value = 0, i = 1;
    for (; i <= 3 && line[i] >= '0' && line[i] <= '9'; i++) value = value * 10 + (line[i] - '0');
    if (i == 1 || line[i] != '>') return false;
    *level = value & 7;
    return true;
}

// A kernel line into the sinks' batches: 0 when accepted, -1 when dropped.
int queue_kernel_line(const char* line, int length) {
    if (line == nullptr || length <= 4) return -1;
    int level = 0;
    if (!prefix_level(line, &level) || level > g_config.kernel_priority) return -1;
    // One stamp for both copies: a line reads the same in kernel_log and kernel_log_fatal.
    size_t stamp_len = 0;
    const char* stamp = current_stamp(&stamp_len);
    size_t n = static_cast<size_t>(length);
    batch_line(g_kernel_sink, g_kernel_batch, stamp, stamp_len, line, n);
    if (g_config.fatal_enabled && level <= 3)
        batch_line(g_fatal_sink, g_fatal_batch, stamp, stamp_len, line, n);
    return 0;
}

int open_previous_boot_log(void) {
    int fd = open_retry(kLastKmsg, O_RDONLY);
    if (fd < 0) fd = open_retry(kRamoops, O_RDONLY);
    return fd;
}

// The copy proper; *created tells whether the destination was made (it holds what was read
// before a failure, which is better kept than lost).
int copy_previous_boot(const char* destination, bool* created) {
    *created = false;
    if (destination == nullptr) return -1;
    UniqueFd src(open_previous_boot_log());
    if (!src.ok()) return -1;
    UniqueFd dst(open_retry(destination, O_WRONLY | O_CREAT | O_EXCL, 0644));
    if (!dst.ok()) return -1;
    *created = true;
    char chunk[kCopyChunk];
    for (;;) {
        ssize_t n = read_retry(src.get(), chunk, sizeof chunk);
        if (n < 0) return -1;
        if (n == 0) return 0;
        size_t written = 0;
        write_piece(nullptr, dst.get(), chunk, static_cast<size_t>(n), destination, &written);
    }
}

// True when a directory entry of that name exists, whatever it is or points to.
bool name_taken(const char* path) {
    struct stat st;
    return plat_lstat(path, &st) == 0;
}

void stamp_asctime(char* out, size_t size) {
    time_t now = time(nullptr);
    struct tm tm;
    local_time(now, &tm);
    char text[64];
    if (asctime_r(&tm, text) == nullptr) text[0] = '\0';
    snprintf(out, size, "%s", text);
}

// Opens a sink at the start of the capture. A sink given up already keeps the descriptor but
// is never written.
void open_sink(LogSink* sink) {
    int64_t size = 0;
    sink->fd = open_sink_file(sink->path, &size);
    if (sink->fd < 0) {
        sink->disabled = true;
        return;
    }
    sink->bytes = size;
}

}  // namespace

size_t kernel_time_stamp(char* out, size_t size) {
    current_stamp(&g_stamp_len);
    size_t n = g_stamp_len < size ? g_stamp_len : size - 1;
    memcpy(out, g_stamp, n);
    out[n] = '\0';
    return n;
}

void reset_kernel_line(void) {
    g_line_pos = 0;
    memset(g_line, 0, sizeof g_line);
}

int split_kernel_lines(const char* bytes, int count) {
    if (bytes == nullptr || count <= 0) return -1;
    // Byte by byte in effect, a run up to the next newline at a time in practice.
    size_t i = 0, n = static_cast<size_t>(count);
    while (i < n) {
        const char* run = bytes + i;
        const char* nl = static_cast<const char*>(memchr(run, '\n', n - i));
        size_t body = nl != nullptr ? static_cast<size_t>(nl - run) : n - i;
        // The byte that would make the partial line 4095 characters long drops it.
        size_t room = kLongestLine + 1 - g_line_pos;
        if (body >= room) {
            i += room;
            reset_kernel_line();
            continue;
        }
        if (nl != nullptr && g_line_pos == 0) {
            // A whole line inside this read is judged where it lies.
            queue_kernel_line(run, static_cast<int>(body + 1));
            i += body + 1;
            continue;
        }
        memcpy(g_line + g_line_pos, run, body);
        g_line_pos += body;
        i += body;
        if (nl != nullptr) {
            g_line[g_line_pos] = '\n';
            g_line[g_line_pos + 1] = '\0';
            queue_kernel_line(g_line, static_cast<int>(g_line_pos + 1));
            g_line_pos = 0;
            i++;
        }
    }
    flush_batches();
    return 0;
}

int handle_kernel_line(const char* line, int length) {
    int rc = queue_kernel_line(line, length);
    flush_batches();
    return rc;
}

void append_log(LogSink& sink, const char* bytes, int count, int line_end) {
    int fd = sink.fd;
    if (fd < 0 || bytes == nullptr || count <= 0) return;
    size_t written = 0;
    write_piece(&sink, fd, bytes, static_cast<size_t>(count), sink.path, &written);
    // Given up while pruning: nothing to count, nothing to rotate.
    if (sink.fd != fd) return;
    sink.bytes += static_cast<int64_t>(written);
    if (written > 0) sink.unsynced = true;
    // Only after the body of a line, so a line and its stamp always share a file.
    if (line_end == 1 && g_config.kernel_rotate_bytes > 0 &&
        sink.bytes >= g_config.kernel_rotate_bytes)
        rotate_log(sink.path);
}

int append_last_kmsg(void) {
    struct stat st;
    if (plat_stat(kLastKmsg, &st) < 0 && plat_stat(kRamoops, &st) < 0) return -1;
    FILE* out = fopen_retry(g_config.kernel_log_path, "a", 0644);
    if (out == nullptr) return -1;
    FILE* src = fopen_retry(kLastKmsg, "r");
    if (src == nullptr) src = fopen_retry(kRamoops, "r");
    if (src == nullptr) {
        fclose_retry(out);
        return -1;
    }
    char when[64];
    stamp_asctime(when, sizeof when);
    fprintf(out, "\n=========================>Last Kernel Message Log Start Timestamp: %s\n", when);
    // Byte for byte: a ramoops record may hold NUL bytes, which a line copy would cut at.
    char chunk[kCopyChunk];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, src)) > 0;) fwrite(chunk, 1, n, out);
    fclose_retry(src);
    stamp_asctime(when, sizeof when);
    fprintf(out, "=========================>Last Kernel Message Log End Timestamp: %s\n", when);
    fclose_retry(out);
    return 1;
}

int copy_last_kmsg(const char* destination) {
    bool created;
    return copy_previous_boot(destination, &created);
}

int read_cmdline_value(const char* key, char* buffer, int size, const char* default_value) {
    if (key == nullptr || buffer == nullptr || size <= 0) return -1;
    memset(buffer, 0, static_cast<size_t>(size));
    size_t key_len = strlen(key);
    UniqueFd fd(key_len > kCmdlineTokenMax ? -1 : open_retry(kCmdline, O_RDONLY));
    if (!fd.ok()) {
        if (default_value != nullptr) {
            size_t n = strnlen(default_value, static_cast<size_t>(size) - 1);
            memcpy(buffer, default_value, n);
        }
        return -1;
    }
    char token[kCmdlineTokenMax + 1];
    size_t len = 0;
    bool too_long = false;
    for (;;) {
        char c;
        ssize_t n = read_retry(fd.get(), &c, 1);
        bool at_space = n == 1 && c == ' ';
        if (n == 1 && !at_space) {
            // An over-long parameter is not the one looked for; the scan goes on after it.
            if (len == kCmdlineTokenMax)
                too_long = true;
            else
                token[len++] = c;
            continue;
        }
        if (!too_long && len > key_len && memcmp(token, key, key_len) == 0 &&
            token[key_len] == '=') {
            size_t value_len = len - key_len - 1;
            if (value_len > static_cast<size_t>(size) - 1)
                value_len = static_cast<size_t>(size) - 1;
            memcpy(buffer, token + key_len + 1, value_len);
            break;
        }
        if (!at_space) break;
        len = 0;
        too_long = false;
    }
    return static_cast<int>(strlen(buffer));
}

int run_kernel_capture(void) {
    char value[kCmdlineValueSize];
    read_cmdline_value("abnrst", value, sizeof value, "");
    if (value[0] != '0') {
        if (g_config.fatal_enabled) {
            char destination[kLogPathSize];
            snprintf(destination, sizeof destination, "%s/%s", kFatalDir, kLastKmsgName);
            ensure_free_space(destination);
            // Whatever holds the name, a dangling link included, is moved away first, so
            // this boot's copy can be made.
            if (name_taken(destination)) rotate_generations(destination);
            bool created = false;
            copy_previous_boot(destination, &created);
            // Without a new copy the saved generations stay where they are, unless something
            // still holds the name and kept the copy from being made: moving it into the
            // series frees the name for the next boot.
            if (created || name_taken(destination)) rotate_generations(destination);
        } else {
            append_last_kmsg();
        }
    }

    // Rotations compress beside the capture from here on, so the kernel log is read meanwhile;
    // what a daemon that ended while compressing left aside is compressed first, in turn.
    set_background_compression(true);
    finish_unfinished_rotation(g_config.kernel_log_path);
    if (g_config.fatal_enabled) finish_unfinished_rotation(g_config.fatal_log_path);

    open_sink(&g_kernel_sink);
    if (g_config.fatal_enabled) {
        ensure_free_space(g_fatal_sink.path);
        open_sink(&g_fatal_sink);
    }

    UniqueFd kmsg(open_retry(kKmsg, O_RDONLY));
    if (!kmsg.ok()) {
        set_background_compression(false);
        close_sink(&g_kernel_sink);
        close_sink(&g_fatal_sink);
        return -1;
    }
    char buf[kKmsgReadSize];
    for (;;) {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(kmsg.get(), &rd);
        int compressing = background_compression_fd();
        if (compressing >= 0) FD_SET(compressing, &rd);
        int stopping = stop_signals_fd();
        if (stopping >= 0) FD_SET(stopping, &rd);
        int nfds = std::max({compressing, stopping, kmsg.get()}) + 1;
        // What the helper says is taken as it comes; files its socket did not take yet are
        // offered again shortly, also while the kernel log is quiet.
        long long helper_wait_us = background_compression_wait_us();
        long long wait_us = helper_wait_us;
        // Lines waiting to be stored: a look at the log, and if it is empty, one batch stored.
        bool storing = !g_deferred.empty();
        if (storing) wait_us = 0;
        struct timeval pause = {static_cast<time_t>(wait_us / 1000000),
                                static_cast<suseconds_t>(wait_us % 1000000)};
        int ready = retry_eintr([&] {
            return plat_select(nfds, &rd, nullptr, nullptr, wait_us >= 0 ? &pause : nullptr);
        });
        if (ready < 0 || (ready == 0 && wait_us < 0)) break;
        // Stopped (by init, at shutdown): what waits in memory is stored before the end.
        if (stopping >= 0 && FD_ISSET(stopping, &rd) && stop_signal_taken() != 0) {
            flush_deferred();
            close_sink(&g_kernel_sink);
            close_sink(&g_fatal_sink);
            return -1;
        }
        if (storing && (ready == 0 || !FD_ISSET(kmsg.get(), &rd))) {
            flush_deferred_one();
            stop_signals_hold(!g_deferred.empty());
            if (g_kernel_sink.disabled && g_fatal_sink.disabled) break;
        }
        if (helper_wait_us >= 0 || (compressing >= 0 && FD_ISSET(compressing, &rd)))
            reap_background_compression();
        if (ready == 0 || !FD_ISSET(kmsg.get(), &rd)) continue;
        ssize_t n = read_retry(kmsg.get(), buf, sizeof buf);
        if (n > 0) {
            // More waiting already: store this read's lines once the log is read empty.
            fd_set more;
            FD_ZERO(&more);
            FD_SET(kmsg.get(), &more);
            struct timeval now = {0, 0};
            g_defer_kernel = g_config.kernel_rotate_bytes > 0 &&
                             g_config.kernel_rotate_bytes <= kDeferredRotationMax &&
                             retry_eintr([&] {
                return plat_select(kmsg.get() + 1, &more, nullptr, nullptr, &now);
            }) > 0;
            // A stop while lines are set to wait is noted, for the loop to store them first.
            if (g_defer_kernel) stop_signals_hold(true);
            split_kernel_lines(buf, static_cast<int>(n));
            g_defer_kernel = false;
            stop_signals_hold(!g_deferred.empty());
        } else if (n == 0) {
            plat_usleep(kEmptyReadPauseUs);
        }
        if (g_kernel_sink.disabled && g_fatal_sink.disabled) break;
    }
    flush_deferred();
    perror("select() error");
    set_background_compression(false);
    close_retry(kmsg.release());
    close_sink(&g_kernel_sink);
    close_sink(&g_fatal_sink);
    return -1;
}
