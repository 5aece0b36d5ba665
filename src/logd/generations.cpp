#include "logd/generations.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "common/io.h"
#include "common/spawn.h"
#include "common/unique_fd.h"
#include "logd/config.h"
#include "logd/free_space.h"
#include "logd/local_time.h"
#include "logd/log_files.h"
#include "logd/sinks.h"
#include "platform/platform.h"

namespace {

// Moves the generations of path below top up by one (the highest first, so nothing is
// overwritten but generation top itself). The directory is read once, however many
// generations there are. -1 when the directory cannot be read (nothing is moved then).
int move_generations_up(const char* path, long long top) {
    char dir_path[kLogPathSize];
    const char* series = nullptr;
    if (!split_path(path, dir_path, &series)) return -1;
    std::vector<long long> found;
    if (top > 1) {
        DIR* dir = plat_opendir(dir_path);
        if (dir == nullptr) return -1;
        while (dirent* e = readdir(dir)) {
            long long n = generation_number(e->d_name, series);
            if (n > 0 && n < top && !is_directory_entry(dir, e)) found.push_back(n);
        }
        closedir(dir);
        std::sort(found.begin(), found.end(), std::greater<long long>());
    }
    for (long long n : found) {
        char from[kLogPathSize], to[kLogPathSize];
        if (format_generation(from, path, n) && format_generation(to, path, n + 1))
            plat_rename(from, to);
    }
    return 0;
}

// Makes plain (compressed into "plain.gz" when the compressor's status was 0) generation 1 of
// path's series, with mode 0644.
void settle_generation_one(const char* path, const char* plain, int compress_status) {
    char target[kLogPathSize], compressed[kLogPathSize];
    if (!format_generation(target, path, 1)) return;
    const char* source = plain;
    if (compress_status == 0 && format_path(compressed, "%s.gz", plain)) source = compressed;
    chmod_log_file(source, 0644);
    plat_rename(source, target);
}

// The whole move: the generations of path below top up by one, then the live file,
// compressed, generation 1. -1 when the directory cannot be read (nothing is moved then).
int shift_generations(const char* path, long long top) {
    if (top < 1) return 0;
    if (move_generations_up(path, top) < 0) return -1;
    settle_generation_one(path, path, compress_file(path));
    return 0;
}

// How many generations the series of a sink keeps below the one it drops: the fatal series
// drops none. The series follows the sink, not the directory: a kernel log kept under a
// directory whose name begins like the fatal one keeps its own count.
long long series_top(const char* path, const LogSink* sink) {
    bool fatal = sink != nullptr ? sink == &g_fatal_sink : starts_with(path, kFatalDir);
    return fatal ? kMaxGeneration + 1 : g_config.kernel_rotate_count;
}

// Starts the compressor on path: its standard input /dev/null, its output and errors into a
// pipe whose reading end (non-blocking) is *out. The child's pid, or -1.
pid_t start_compressor(const char* path, int* out) {
    char program[kLogPathSize];
    const char* name = strcmp(g_config.sysbin_dir, "/sbin") == 0 ? "gzip_recvy" : "gzip";
    if (!format_path(program, "%s/%s", g_config.sysbin_dir, name)) return -1;
    // The compressor is a program of the workstation in a simulation, so it gets the file's
    // real path. A relative name starting with "-" must not read as an option.
    char real[PATH_MAX + 2];
    real[0] = '.';
    real[1] = '/';
    char* arg = path[0] == '/' ? real + 2 : real;
    if (plat_path(path, real + 2, sizeof real - 2) < 0) return -1;
    char* argv[] = {program, arg, nullptr};
    // A compressed file of our naming that is still there was left by a compression that did
    // not finish (the daemon was killed meanwhile); the compressor would refuse to replace
    // it, and every later generation would be stored plain.
    char stale[kLogPathSize];
    struct stat st;
    if (format_path(stale, "%s.gz", path) && plat_lstat(stale, &st) == 0 && !S_ISDIR(st.st_mode))
        plat_remove(stale);

    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) < 0) return -1;
    UniqueFd rd(pipefd[0]), wr(pipefd[1]);
    // Nothing of ours for it to read, and no terminal to ask questions on.
    const SpawnOptions options = {.input = ChildInput::kNull,
                                  .output = ChildOutput::kDescriptor,
                                  .output_fd = wr.get(),
                                  .errors_with_output = true};
    pid_t pid = spawn_program(program, argv, options);
    if (pid < 0) return -1;
    *out = rd.release();
    return pid;
}

// The compressor's result from its wait status: its exit status, or -1 when it was ended by
// a signal.
int compressor_result(int status) {
    if (WIFSIGNALED(status) || (status & 0x7f) != 0) return -1;
    return WEXITSTATUS(status);
}

// Reads what the compressor says, to nothing. False once it has closed its output.
bool drain(int fd) {
    char discard[512];
    for (;;) {
        ssize_t n = read_retry(fd, discard, sizeof discard);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN;
    }
}

// The compression running beside the capture: the live file renamed aside when its sink
// rotated, the compressor on it, and where the result goes when it ends.
struct Background {
    bool enabled = false;
    pid_t pid = -1;
    int out = -1;
    LogSink* sink = nullptr;
    char path[kLogPathSize];   // the live file whose series gets the result
    char aside[kLogPathSize];  // the file being compressed
};
Background g_background;

// The name a live file is renamed to while it is compressed: no generation, and found again
// at the next start if the daemon ends first.
bool aside_name(char (&out)[kLogPathSize], const char* path) {
    return format_path(out, "%s%s", path, kRotatingSuffix);
}

// The rotated file, compressed (or plain when compression failed), into generation 1.
void settle(const char* path, const char* aside, LogSink* sink, int status) {
    if (move_generations_up(path, series_top(path, sink)) < 0) {
        // The fatal directory cannot be read: the file stays aside for the next start.
        if (sink == &g_fatal_sink) give_up_sink(&g_fatal_sink);
        return;
    }
    if (series_top(path, sink) < 1) return;
    settle_generation_one(path, aside, status);
}

void finish_background(bool wait) {
    Background& b = g_background;
    if (b.pid < 0) return;
    if (b.out >= 0 && wait) {
        // Read to its end: a compressor that says more than the pipe holds would otherwise
        // wait for us while we wait for it.
        int fl = fcntl(b.out, F_GETFL);
        if (fl >= 0) fcntl(b.out, F_SETFL, fl & ~O_NONBLOCK);
        while (drain(b.out)) {
        }
    }
    if (b.out >= 0 && !wait) {
        if (drain(b.out)) return;
        // Its output closed: no more waking the loop with it, whether or not it has ended.
        close_retry(b.out);
        b.out = -1;
    }
    int status = 0;
    pid_t got = safe_waitpid(b.pid, &status, wait ? 0 : WNOHANG);
    if (got == 0) return;
    if (b.out >= 0) close_retry(b.out);
    b.out = -1;
    b.pid = -1;
    settle(b.path, b.aside, b.sink, got < 0 ? -1 : compressor_result(status));
}

}  // namespace

long long generation_number(const char* name, const char* series) {
    size_t len = strlen(series);
    if (strncmp(name, series, len) != 0 || name[len] != '.') return 0;
    const char* digits = name + len + 1;
    if (digits[0] < '1' || digits[0] > '9') return 0;
    long long n = 0;
    for (const char* p = digits; *p; p++) {
        if (*p < '0' || *p > '9') return 0;
        n = n * 10 + (*p - '0');
        if (n > kMaxGeneration) return 0;
    }
    return n;
}

long long largest_generation_below(const char* dir_path, const char* series, long long bound) {
    DIR* dir = plat_opendir(dir_path);
    if (dir == nullptr) return -1;
    long long best = 0;
    while (dirent* e = readdir(dir)) {
        long long n = generation_number(e->d_name, series);
        if (n > best && n < bound && !is_directory_entry(dir, e)) best = n;
    }
    closedir(dir);
    return best;
}

int compress_file(const char* path) {
    if (path == nullptr) return -1;
    int out = -1;
    pid_t pid = start_compressor(path, &out);
    if (pid < 0) return -1;
    UniqueFd rd(out);
    char discard[512];
    while (read_retry(rd.get(), discard, sizeof discard) > 0) {
    }
    int status = 0;
    if (safe_waitpid(pid, &status, 0) < 0) return -1;
    return compressor_result(status);
}

void rotate_generations(const char* path) {
    if (path == nullptr) return;
    ensure_free_space(path);
    shift_generations(path, kRotateGenerations);
}

void rotate_log(const char* path) {
    if (path == nullptr) return;
    LogSink* sink = sink_of_path(path);
    if (sink != nullptr) close_sink(sink);
    ensure_free_space(path);

    long long top = series_top(path, sink);
    char aside[kLogPathSize];
    if (g_background.enabled && sink != nullptr && top >= 1 && aside_name(aside, path)) {
        // The capture goes on while the file is compressed: one compression at a time, so a
        // rotation that comes before the last one ended waits for it first.
        finish_background(true);
        if (plat_rename(path, aside) == 0) {
            Background& b = g_background;
            b.sink = sink;
            snprintf(b.path, sizeof b.path, "%s", path);
            snprintf(b.aside, sizeof b.aside, "%s", aside);
            b.pid = start_compressor(aside, &b.out);
            if (b.pid < 0) {
                settle(path, aside, sink, -1);
            } else {
                int fl = fcntl(b.out, F_GETFL);
                if (fl >= 0) fcntl(b.out, F_SETFL, fl | O_NONBLOCK);
            }
            top = 0;  // nothing more to move here
        }
    }
    if (top >= 1 && move_generations_up(path, top) < 0) {
        // The fatal series cannot be moved without reading its directory: give it up.
        if (top == kMaxGeneration + 1) {
            give_up_sink(&g_fatal_sink);
            return;
        }
    } else if (top >= 1) {
        settle_generation_one(path, path, compress_file(path));
    }

    if (sink != nullptr) {
        // A sink that was given up stays closed: reopening it would write past the decision.
        if (!sink->disabled) {
            int64_t size = 0;
            sink->fd = open_sink_file(path, &size);
            if (sink->fd < 0) sink->disabled = true;
        }
        sink->bytes = 0;
    }
    if (sink == nullptr || sink->fd < 0) chmod_log_file(path, 0644);
    // A zone changed on the handset shows from the next generation on.
    if (sink != nullptr) local_time_reload();
}

int clean_log_dir(const char* dir_path, int mode) {
    DIR* dir = plat_opendir(dir_path);
    if (dir == nullptr) return -1;
    while (dirent* e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        if (is_directory_entry(dir, e)) continue;
        if (mode == kCleanLogSeries && !starts_with(e->d_name, kKernelSeries) &&
            !starts_with(e->d_name, kSystemSeries))
            continue;
        char victim[kLogPathSize];
        if (format_path(victim, "%s/%s", dir_path, e->d_name)) plat_remove(victim);
    }
    return closedir(dir) < 0 ? -1 : 0;
}


void set_background_compression(bool on) {
    if (!on) finish_background(true);
    g_background.enabled = on;
}

int background_compression_fd(void) {
    return g_background.pid >= 0 ? g_background.out : -1;
}

bool background_compression_running(void) {
    return g_background.pid >= 0;
}

void reap_background_compression(void) {
    finish_background(false);
}

void finish_unfinished_rotation(const char* path) {
    char aside[kLogPathSize], compressed[kLogPathSize];
    struct stat st;
    if (path == nullptr || path[0] == '\0' || !aside_name(aside, path)) return;
    LogSink* sink = sink_of_path(path);
    if (plat_lstat(aside, &st) == 0 && S_ISREG(st.st_mode)) {
        ensure_free_space(path);
        settle(path, aside, sink, compress_file(aside));
        return;
    }
    // The compressor removes its input only once its output is complete: an output without
    // the file aside is a compression that ended after the daemon did, and is the generation.
    if (format_path(compressed, "%s.gz", aside) && plat_lstat(compressed, &st) == 0 &&
        S_ISREG(st.st_mode)) {
        ensure_free_space(path);
        settle(path, aside, sink, 0);
    }
}
