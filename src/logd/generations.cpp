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
// overwritten but generation top itself), then makes the live file, compressed, generation 1.
// The directory is read once, however many generations there are: the capture does not read
// the kernel log meanwhile. -1 when the directory cannot be read (nothing is moved then).
int shift_generations(const char* path, long long top) {
    if (top < 1) return 0;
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
    char target[kLogPathSize], compressed[kLogPathSize];
    if (!format_generation(target, path, 1)) return 0;
    const char* source = path;
    if (compress_file(path) == 0 && format_path(compressed, "%s.gz", path)) source = compressed;
    chmod_log_file(source, 0644);
    plat_rename(source, target);
    return 0;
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

    // Nothing of ours for it to read, and no terminal to ask questions on.
    UniqueFd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null.ok()) return -1;
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) < 0) return -1;
    UniqueFd rd(pipefd[0]), wr(pipefd[1]);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        dup2(null.get(), STDIN_FILENO);
        dup2(wr.get(), STDOUT_FILENO);
        dup2(wr.get(), STDERR_FILENO);
        child_reset_signals();
        plat_execv(program, argv);
        _exit(127);
    }
    wr.reset();
    null.reset();
    char discard[512];
    while (read_retry(rd.get(), discard, sizeof discard) > 0) {
    }
    int status = 0;
    if (safe_waitpid(pid, &status, 0) < 0) return -1;
    if (WIFSIGNALED(status) || (status & 0x7f) != 0) return -1;
    return WEXITSTATUS(status);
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

    // The series follows the sink, not the directory: a kernel log kept under a directory
    // whose name begins like the fatal one keeps its own count.
    bool fatal_series =
        sink != nullptr ? sink == &g_fatal_sink : starts_with(path, kFatalDir);
    if (fatal_series) {
        // Every generation moves up; none is dropped.
        if (shift_generations(path, kMaxGeneration + 1) < 0) {
            give_up_sink(&g_fatal_sink);
            return;
        }
    } else {
        shift_generations(path, g_config.kernel_rotate_count);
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

