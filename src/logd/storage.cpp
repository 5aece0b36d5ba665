#include "logd/storage.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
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
#include "logd/local_time.h"
#include "platform/platform.h"

LogSink g_kernel_sink = {"", -1, false, 0};
LogSink g_fatal_sink = {"", -1, true, 0};

namespace {

constexpr const char* kKernelSeries = "kernel_log";
constexpr const char* kSystemSeries = "system_log";
constexpr const char* kKernelFatalSeries = "kernel_log_fatal";
constexpr const char* kSystemFatalSeries = "system_log_fatal";

// snprintf that refuses a cut: a shortened path would name another file.
template <typename... Args>
bool format_path(char (&out)[kLogPathSize], const char* fmt, Args... args) {
    int n = snprintf(out, sizeof out, fmt, args...);
    return n >= 0 && static_cast<size_t>(n) < sizeof out;
}

bool format_generation(char (&out)[kLogPathSize], const char* path, long long n) {
    return format_path(out, "%s.%lld", path, n);
}

// The directory and the file name of a path (the name is the series of its generations).
bool split_path(const char* path, char (&dir)[kLogPathSize], const char** base) {
    const char* slash = strrchr(path, '/');
    if (slash == nullptr) {
        strcpy(dir, ".");
        *base = path;
        return true;
    }
    size_t len = slash == path ? 1 : static_cast<size_t>(slash - path);
    if (len >= sizeof dir) return false;
    memcpy(dir, path, len);
    dir[len] = '\0';
    *base = slash + 1;
    return true;
}

// The sink whose file path is, exactly. A prefix would do as well as long as the two live
// files sit in different directories, but "kernel_log" is a prefix of "kernel_log_fatal".
LogSink* sink_of_path(const char* path) {
    const char* kpath = g_config.kernel_log_path;
    if (kpath[0] != '\0' && strcmp(path, kpath) == 0) return &g_kernel_sink;
    const char* fpath = g_config.fatal_log_path;
    if (fpath[0] != '\0' && strcmp(path, fpath) == 0) return &g_fatal_sink;
    return nullptr;
}

bool is_directory_entry(DIR* dir, const dirent* e) {
    if (e->d_type == DT_DIR) return true;
    if (e->d_type != DT_UNKNOWN) return false;
    struct stat st;
    return fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Free bytes of the file system that holds path, for the superuser; -1 when it cannot be
// measured.
int free_bytes(const char* path, uint64_t* out) {
    struct statfs st;
    if (statfs_retry(path, &st) < 0) return -1;
    *out = static_cast<uint64_t>(st.f_bfree) * static_cast<uint64_t>(st.f_bsize);
    return 0;
}

// What a failed measurement does to a side: the sink is given up and the reason printed.
bool measure_or_give_up(const char* dir, LogSink* sink, bool* enough) {
    uint64_t free = 0;
    if (free_bytes(dir, &free) < 0) {
        give_up_sink(sink);
        perror("statfs");
        return false;
    }
    *enough = free >= kFreeSpaceFloor;
    return true;
}

// Removes the generations of one series in dir from the highest that is at most count, down
// to 1, measuring before each removal. Only generations that exist are visited, so a huge
// count costs nothing. True when the floor was reached; *failed when measuring failed.
bool prune_series(const char* dir, const char* series_path, const char* series, int count,
                  bool* failed) {
    long long bound = static_cast<long long>(count) + 1;
    for (;;) {
        bool enough = false;
        if (!measure_or_give_up(kDevlogDir, &g_kernel_sink, &enough)) {
            *failed = true;
            return false;
        }
        if (enough) return true;
        long long n = count > 0 ? largest_generation_below(dir, series, bound) : 0;
        if (n <= 0) return false;
        char victim[kLogPathSize];
        if (format_generation(victim, series_path, n)) plat_remove(victim);
        bound = n;
    }
}

void ensure_free_space_devlog(void) {
    bool failed = false;
    if (prune_series(g_config.log_dir, g_config.kernel_log_path, kKernelSeries,
                     g_config.kernel_rotate_count, &failed) ||
        failed)
        return;
    char system_path[kLogPathSize];
    if (format_path(system_path, "%s/%s", g_config.log_dir, kSystemSeries) &&
        (prune_series(g_config.log_dir, system_path, kSystemSeries, g_config.system_rotate_count,
                      &failed) ||
         failed))
        return;
    // prune_series measured after its last removal: reaching here means space is still short.
    give_up_sink(&g_kernel_sink);
}

struct FatalScan {
    long long kernel = 0;  // largest kernel_log_fatal generation
    long long system = 0;  // largest system_log_fatal generation
};

int scan_fatal_dir(FatalScan* scan) {
    DIR* dir = plat_opendir(kFatalDir);
    if (dir == nullptr) return -1;
    *scan = FatalScan{};
    while (dirent* e = readdir(dir)) {
        if (is_directory_entry(dir, e)) continue;
        if (long long k = generation_number(e->d_name, kKernelFatalSeries); k > 0) {
            if (k > scan->kernel) scan->kernel = k;
        } else if (long long s = generation_number(e->d_name, kSystemFatalSeries); s > 0) {
            if (s > scan->system) scan->system = s;
        }
    }
    closedir(dir);
    return 0;
}

time_t mtime_of(const char* path) {
    struct stat st;
    return plat_lstat(path, &st) == 0 ? st.st_mtime : 0;
}

void ensure_free_space_fatal(void) {
    for (;;) {
        bool enough = false;
        if (!measure_or_give_up(kFatalDir, &g_fatal_sink, &enough) || enough) return;
        FatalScan scan;
        if (scan_fatal_dir(&scan) < 0) {
            give_up_sink(&g_fatal_sink);
            return;
        }
        char kernel[kLogPathSize], system[kLogPathSize];
        bool have_kernel = scan.kernel > 0 && format_path(kernel, "%s/%s.%lld", kFatalDir,
                                                          kKernelFatalSeries, scan.kernel);
        bool have_system = scan.system > 0 && format_path(system, "%s/%s.%lld", kFatalDir,
                                                          kSystemFatalSeries, scan.system);
        const char* victim = nullptr;
        if (have_kernel && have_system)
            victim = mtime_of(kernel) > mtime_of(system) ? system : kernel;
        else if (have_kernel)
            victim = kernel;
        else if (have_system)
            victim = system;
        // A removal that fails would pick the same file again: give up rather than spin.
        if (victim == nullptr || plat_remove(victim) < 0) {
            give_up_sink(&g_fatal_sink);
            return;
        }
    }
}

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

void sinks_init(void) {
    g_kernel_sink = {g_config.kernel_log_path, -1, false, 0};
    g_fatal_sink = {g_config.fatal_log_path, -1, !g_config.fatal_enabled, 0};
}

void close_sink(LogSink* sink) {
    if (sink->fd >= 0) close_retry(sink->fd);
    sink->fd = -1;
}

void give_up_sink(LogSink* sink) {
    sink->disabled = true;
    close_sink(sink);
}

int open_retry(const char* path, int flags, mode_t mode) {
    return retry_eintr_paused(
        [&] { return plat_open(path, flags | O_NOFOLLOW | O_CLOEXEC, mode); });
}

int close_retry(int fd) {
    int r = close(fd);
    return r < 0 && errno == EINTR ? 0 : r;
}

ssize_t read_retry(int fd, void* buf, size_t count) {
    return retry_eintr_paused([&] { return read(fd, buf, count); });
}

ssize_t write_retry(int fd, const void* buf, size_t count) {
    return retry_eintr_paused([&] { return write(fd, buf, count); });
}

FILE* fopen_retry(const char* path, const char* mode, mode_t create_mode) {
    if (path == nullptr || mode == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    bool plus = strchr(mode, '+') != nullptr;
    int flags;
    const char* fmode;
    switch (mode[0]) {
        case 'r':
            flags = plus ? O_RDWR : O_RDONLY;
            fmode = plus ? "r+" : "r";
            break;
        case 'w':
            flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
            fmode = plus ? "w+" : "w";
            break;
        case 'a':
            flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
            fmode = plus ? "a+" : "a";
            break;
        default:
            errno = EINVAL;
            return nullptr;
    }
    int fd = open_regular(path, flags, create_mode);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, fmode);
    if (f == nullptr) close_retry(fd);
    return f;
}

int open_regular(const char* path, int flags, mode_t mode) {
    // Truncating is left until the file is known to be ours.
    UniqueFd fd(open_retry(path, (flags & ~O_TRUNC) | O_NONBLOCK, mode));
    if (!fd.ok()) return -1;
    struct stat st;
    if (fstat(fd.get(), &st) < 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    // A second name elsewhere is somebody else's file: appending to it, truncating it or
    // making it 0644 would change that file, not a log of ours.
    if (st.st_nlink > 1) {
        errno = EMLINK;
        return -1;
    }
    if ((flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY && st.st_size > 0 &&
        ftruncate(fd.get(), 0) < 0)
        return -1;
    if (!(flags & O_NONBLOCK)) {
        int fl = fcntl(fd.get(), F_GETFL);
        if (fl >= 0) fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    }
    return fd.release();
}

int fclose_retry(FILE* stream) {
    int r = fclose(stream);
    return r != 0 && errno == EINTR ? 0 : r;
}

int statfs_retry(const char* path, struct statfs* st) {
    return retry_eintr_paused([&] { return plat_statfs(path, st); });
}

int chmod_log_file(const char* path, mode_t mode) {
    UniqueFd fd(open_regular(path, O_RDONLY));
    if (!fd.ok()) return -1;
    return fchmod(fd.get(), mode);
}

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

void ensure_free_space(const char* path) {
    if (path == nullptr) return;
    if (strncmp(path, kDevlogDir, 7) == 0)
        ensure_free_space_devlog();
    else if (strncmp(path, kFatalDir, 12) == 0)
        ensure_free_space_fatal();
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
        sink != nullptr ? sink == &g_fatal_sink : strncmp(path, kFatalDir, 12) == 0;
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
        if (mode == kCleanLogSeries && strncmp(e->d_name, kKernelSeries, 10) != 0 &&
            strncmp(e->d_name, kSystemSeries, 10) != 0)
            continue;
        char victim[kLogPathSize];
        if (format_path(victim, "%s/%s", dir_path, e->d_name)) plat_remove(victim);
    }
    return closedir(dir) < 0 ? -1 : 0;
}

int open_sink_file(const char* path, int64_t* size) {
    UniqueFd fd(open_regular(path, O_WRONLY | O_CREAT | O_APPEND, 0644));
    if (!fd.ok()) return -1;
    struct stat st;
    if (fstat(fd.get(), &st) < 0) return -1;
    fchmod(fd.get(), 0644);
    *size = st.st_size;
    return fd.release();
}
