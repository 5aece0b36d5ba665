#include "logd/generations.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <signal.h>

#include <algorithm>
#include <deque>
#include <map>
#include <string>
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
// overwritten but generation top itself). Only the run from generation 1 up to the first
// missing one moves: a hole is where a shift that was cut short stopped, and closing it
// finishes that shift without dropping a generation. The directory is read once, however
// many generations there are. -1 when the directory cannot be read (nothing is moved then).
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
        std::sort(found.begin(), found.end());
        size_t run = 0;
        while (run < found.size() && found[run] == static_cast<long long>(run) + 1) run++;
        found.resize(run);
        std::reverse(found.begin(), found.end());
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

// How many generations the series of a sink keeps below the one it drops: the fatal series
// drops none. The series follows the sink, not the directory: a kernel log kept under a
// directory whose name begins like the fatal one keeps its own count.
long long series_top(const char* path, const LogSink* sink) {
    bool fatal = sink != nullptr ? sink == &g_fatal_sink : starts_with(path, kFatalDir);
    return fatal ? kMaxGeneration + 1 : g_config.kernel_rotate_count;
}

// How long a compressor may work on one file, in handset time: a generation of the largest
// size the options allow compresses in a few seconds on the slowest handset. Past it the
// compressor is taken for hung, ended, and the generation kept plain.
constexpr long long kCompressorBoundUs = 10LL * 60 * 1000 * 1000;
// How long a start waits for a compressor a daemon that ended left at work on a file (a
// process of its group that outlived it) before leaving that file for a later start.
constexpr long long kLeftoverWaitUs = 5LL * 60 * 1000 * 1000;
// How soon a compressor that closed its output, or a lock held by one, is looked at again.
constexpr long kRecheckUs = 10 * 1000;

// One compressor at work: its process (the leader of a group of its own, so a wrapper's
// children end with it), the reading end of its output, and when it is due to be ended.
struct Compression {
    pid_t pid = -1;
    UniqueFd out;
    long long deadline_us = 0;
};

// Opens path and takes the lock that says a compressor works on it: the compressor keeps the
// descriptor, so the lock lives as long as any process of its group holds it, also past the
// daemon that started it. -1 when the file cannot be opened.
int open_locked(const char* path, bool wait, long long deadline_us) {
    UniqueFd fd(open_retry(path, O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) return -1;
    for (;;) {
        if (retry_eintr([&] { return flock(fd.get(), LOCK_EX | LOCK_NB); }) == 0)
            return fd.release();
        if (!wait || errno != EWOULDBLOCK || plat_monotonic_us() >= deadline_us) return -2;
        plat_usleep(kRecheckUs);
    }
}

// c is now the child pid, whose output (and end) the capture loop watches through rd
// without ever blocking on it, within the compressor's bound.
void watch_child(Compression* c, pid_t pid, UniqueFd rd) {
    int fl = fcntl(rd.get(), F_GETFL);
    if (fl >= 0) fcntl(rd.get(), F_SETFL, fl | O_NONBLOCK);
    c->pid = pid;
    c->out = std::move(rd);
    c->deadline_us = plat_monotonic_us() + kCompressorBoundUs;
}

// Starts the compressor on path, whose lock is held by lock (taken here when -1): its
// standard input /dev/null, its output and errors into a pipe read without blocking, killed
// when the daemon ends. False when it could not be started.
bool start_compressor(const char* path, int lock, Compression* c) {
    UniqueFd held(lock >= 0 ? lock : open_locked(path, false, 0));
    if (!held.ok()) return false;
    char program[kLogPathSize];
    const char* name = strcmp(g_config.sysbin_dir, "/sbin") == 0 ? "gzip_recvy" : "gzip";
    if (!format_path(program, "%s/%s", g_config.sysbin_dir, name)) return false;
    // The compressor is a program of the workstation in a simulation, so it gets the file's
    // real path. A relative name starting with "-" must not read as an option.
    char real[PATH_MAX + 2];
    real[0] = '.';
    real[1] = '/';
    char* arg = path[0] == '/' ? real + 2 : real;
    if (plat_path(path, real + 2, sizeof real - 2) < 0) return false;
    char* argv[] = {program, arg, nullptr};
    // A compressed file of our naming beside the file we hold the lock of was left by a
    // compression that did not finish (it still has its input); the compressor would refuse
    // to replace it, and every later generation would be stored plain.
    char stale[kLogPathSize];
    struct stat st;
    if (format_path(stale, "%s.gz", path) && plat_lstat(stale, &st) == 0 && !S_ISDIR(st.st_mode))
        plat_remove(stale);

    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) < 0) return false;
    UniqueFd rd(pipefd[0]), wr(pipefd[1]);
    // Nothing of ours for it to read, and no terminal to ask questions on.
    const SpawnOptions options = {.input = ChildInput::kNull,
                                  .output = ChildOutput::kDescriptor,
                                  .output_fd = wr.get(),
                                  .errors_with_output = true,
                                  .group = ChildGroup::kNewGroup,
                                  .keep_fd = held.get(),
                                  .ends_with_parent = true};
    pid_t pid = spawn_program(program, argv, options);
    if (pid < 0) return false;
    watch_child(c, pid, std::move(rd));
    return true;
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

constexpr int kStillRunning = -2;

// The compression's result once it has ended; with wait, waits for that, else kStillRunning
// while it runs. Past its deadline its group is killed and the result is -1.
int collect(Compression* c, bool wait) {
    for (;;) {
        if (c->out.ok() && !drain(c->out.get())) c->out.reset();
        int status = 0;
        pid_t got = c->out.ok() ? 0 : safe_waitpid(c->pid, &status, WNOHANG);
        if (got != 0) {
            c->pid = -1;
            return got < 0 ? -1 : compressor_result(status);
        }
        long long now = plat_monotonic_us();
        if (now >= c->deadline_us) {
            // Its whole group (a wrapper's children too), and the process itself in case it
            // has not made its group yet.
            kill(-c->pid, SIGKILL);
            kill(c->pid, SIGKILL);
            safe_waitpid(c->pid, &status, 0);
            c->pid = -1;
            c->out.reset();
            return -1;
        }
        if (!wait) return kStillRunning;
        long long pause = c->out.ok() ? c->deadline_us - now : kRecheckUs;
        if (pause > c->deadline_us - now) pause = c->deadline_us - now;
        fd_set rd;
        FD_ZERO(&rd);
        if (c->out.ok()) FD_SET(c->out.get(), &rd);
        struct timeval tv = {static_cast<time_t>(pause / 1000000),
                             static_cast<suseconds_t>(pause % 1000000)};
        retry_eintr([&] {
            return plat_select(c->out.ok() ? c->out.get() + 1 : 0, &rd, nullptr, nullptr, &tv);
        });
    }
}

// A sink's file set aside for compression: the live file whose series gets it, and its name
// meanwhile. Files set aside while an earlier one is still compressed wait their turn under
// names of rising sequence, so a start after a daemon that ended finds them in order.
struct Aside {
    LogSink* sink = nullptr;
    char path[kLogPathSize];
    char aside[kLogPathSize];
    long long seq = 0;
    long long top = 0;  // the generation the series drops (kMaxGeneration + 1: none)
};
std::deque<Aside> g_queue;  // oldest first; the compressor works on the front one
Compression g_running;
bool g_background = false;
// Per live file, the lowest sequence a new file set aside may take (above what a start left
// for a later one).
std::map<std::string, long long> g_seq_floor;

// "<path>.rotating" for sequence 0, "<path>.rotating.<seq>" after it.
bool aside_name(char (&out)[kLogPathSize], const char* path, long long seq) {
    return seq == 0 ? format_path(out, "%s%s", path, kRotatingSuffix)
                    : format_path(out, "%s%s.%lld", path, kRotatingSuffix, seq);
}

// The rotated file, compressed (or plain when compression failed: the compressor leaves
// its input), into generation 1. -1 when the directory cannot be read: the file stays aside
// for the next start.
int shift_and_settle(const char* path, const char* aside, long long top) {
    if (move_generations_up(path, top) < 0) return -1;
    if (top < 1) return 0;
    char compressed[kLogPathSize];
    struct stat st;
    bool have_plain = plat_lstat(aside, &st) == 0;
    bool have_gz = format_path(compressed, "%s.gz", aside) && plat_lstat(compressed, &st) == 0;
    // The compressor removes its input only once its output is complete: with the input
    // still there, an output is a part and goes; without it, the output is the generation
    // whatever was reported.
    if (have_plain) {
        if (have_gz) plat_remove(compressed);
        settle_generation_one(path, aside, -1);
    } else if (have_gz) {
        settle_generation_one(path, aside, 0);
    }
    return 0;
}

void settle(const char* path, const char* aside, LogSink* sink, long long top) {
    if (shift_and_settle(path, aside, top) < 0 && sink == &g_fatal_sink)
        give_up_sink(&g_fatal_sink);
}

// True while g_running is the settler of the front of the queue rather than its compressor.
bool g_settling = false;

// Starts a child of the daemon that settles a: a shift renames every generation of the
// series, thousands of them at the smallest rotation size, and the capture loop must not
// stop reading for that. Like a compressor it holds the lock of the file it works on (so a
// later start waits for it) and ends with the daemon; a shift it leaves half done is closed
// by the next one. False when it could not be started.
bool start_settler(const Aside& a, Compression* c) {
    char gz[kLogPathSize];
    struct stat st;
    const char* held_path = a.aside;
    if (plat_lstat(a.aside, &st) != 0 && format_path(gz, "%s.gz", a.aside)) held_path = gz;
    UniqueFd held(open_locked(held_path, false, 0));
    if (!held.ok()) return false;
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) < 0) return false;
    UniqueFd rd(pipefd[0]), wr(pipefd[1]);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The daemon may have ended before the signal was asked for.
        if (getppid() != parent) _exit(127);
        // Not a running daemon for a start that looks for one while this still works.
        prctl(PR_SET_NAME, "logshift");
        _exit(shift_and_settle(a.path, a.aside, a.top) < 0 ? 1 : 0);
    }
    watch_child(c, pid, std::move(rd));
    return true;
}

// The front of the queue, its compression ended, into generation 1: by a settler child in
// the capture loop, here otherwise (or when no child can be had).
void settle_front(bool wait) {
    if (!wait && g_background && start_settler(g_queue.front(), &g_running)) {
        g_settling = true;
        return;
    }
    Aside a = g_queue.front();
    g_queue.pop_front();
    settle(a.path, a.aside, a.sink, a.top);
}

// The settler of the front ended with result: 1 said the directory could not be read; a
// settler that failed or was ended leaves the rest of the shift here, where closing the hole
// it left finishes it.
void settled_front(int result) {
    g_settling = false;
    Aside a = g_queue.front();
    g_queue.pop_front();
    if (result == 1) {
        if (a.sink == &g_fatal_sink) give_up_sink(&g_fatal_sink);
    } else if (result != 0) {
        settle(a.path, a.aside, a.sink, a.top);
    }
}

// Starts compressions and settles the ended ones, in order; with wait, until none is left.
void pump(bool wait) {
    for (;;) {
        if (g_running.pid < 0) {
            if (g_queue.empty()) return;
            if (!start_compressor(g_queue.front().aside, -1, &g_running)) {
                settle_front(wait);
                continue;
            }
        }
        int result = collect(&g_running, wait);
        if (result == kStillRunning) return;
        if (g_settling)
            settled_front(result);
        else
            settle_front(wait);
    }
}

// Renames path aside into the queue. False when it cannot be (it is left where it is).
bool set_aside(const char* path, LogSink* sink, long long top) {
    Aside a;
    a.sink = sink;
    a.top = top;
    if (!format_path(a.path, "%s", path)) return false;
    long long seq = 0;
    if (auto f = g_seq_floor.find(path); f != g_seq_floor.end()) seq = f->second;
    for (const Aside& q : g_queue)
        if (strcmp(q.path, path) == 0 && q.seq >= seq) seq = q.seq + 1;
    struct stat st;
    char gz[kLogPathSize];
    for (;; seq++) {
        if (seq >= kMaxGeneration || !aside_name(a.aside, path, seq)) return false;
        // A name still in use, or whose compressed output is, belongs to an earlier file.
        if (plat_lstat(a.aside, &st) == 0) continue;
        if (format_path(gz, "%s.gz", a.aside) && plat_lstat(gz, &st) == 0) continue;
        break;
    }
    a.seq = seq;
    if (plat_rename(path, a.aside) != 0) return false;
    g_queue.push_back(a);
    return true;
}

// The sequence of an aside name of series ("<series>.rotating", "<series>.rotating.<n>",
// each also with ".gz"), -1 for any other name; *compressed for the ".gz" form.
long long aside_seq(const char* name, const char* series, bool* compressed) {
    size_t len = strlen(series), slen = strlen(kRotatingSuffix);
    if (strncmp(name, series, len) != 0 || strncmp(name + len, kRotatingSuffix, slen) != 0)
        return -1;
    const char* rest = name + len + slen;
    *compressed = false;
    size_t rlen = strlen(rest);
    std::string tail(rest, rlen);
    if (rlen >= 3 && tail.compare(rlen - 3, 3, ".gz") == 0) {
        *compressed = true;
        tail.resize(rlen - 3);
    }
    if (tail.empty()) return 0;
    if (tail[0] != '.') return -1;
    std::string digits = tail.substr(1);
    long long n = generation_number((std::string("x.") + digits).c_str(), "x");
    return n > 0 ? n : -1;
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
    Compression c;
    if (!start_compressor(path, -1, &c)) return -1;
    return collect(&c, true);
}

void rotate_generations(const char* path) {
    if (path == nullptr) return;
    ensure_free_space(path);
    if (set_aside(path, nullptr, kRotateGenerations)) pump(true);
}

void rotate_log(const char* path) {
    if (path == nullptr) return;
    LogSink* sink = sink_of_path(path);
    if (sink != nullptr) {
        sync_fatal_sink();
        close_sink(sink);
    }
    ensure_free_space(path);

    // Set aside and compressed in turn: in the capture loop beside the capture, which never
    // waits for a compressor; otherwise (start-up, the end) at once.
    long long top = series_top(path, sink);
    if (top >= 1 && set_aside(path, sink, top)) pump(!g_background);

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
    // A zone changed on the handset shows from a later generation on.
    if (sink != nullptr) local_time_reload_if_due();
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
    if (!on) pump(true);
    g_background = on;
}

int background_compression_fd(void) {
    return g_running.pid >= 0 && g_running.out.ok() ? g_running.out.get() : -1;
}

long long background_compression_wait_us(void) {
    if (g_running.pid < 0) return -1;
    long long left = g_running.deadline_us - plat_monotonic_us();
    if (left < 0) left = 0;
    return g_running.out.ok() || left < kRecheckUs ? left : kRecheckUs;
}

bool background_compression_running(void) {
    return g_running.pid >= 0 || !g_queue.empty();
}

bool settle_background_compressions(void) {
    if (!background_compression_running()) return false;
    pump(true);
    return true;
}

void reap_background_compression(void) {
    pump(false);
}

void finish_settling(void) {
    if (g_settling) settled_front(collect(&g_running, true));
}

void finish_unfinished_rotation(const char* path) {
    char dir_path[kLogPathSize];
    const char* series = nullptr;
    if (path == nullptr || path[0] == '\0' || !split_path(path, dir_path, &series)) return;
    LogSink* sink = sink_of_path(path);
    // Every file left aside, plain or compressed, in the order it was set aside.
    std::vector<long long> seqs;
    if (DIR* dir = plat_opendir(dir_path)) {
        while (dirent* e = readdir(dir)) {
            bool compressed = false;
            long long seq = aside_seq(e->d_name, series, &compressed);
            if (seq >= 0 && !is_directory_entry(dir, e)) seqs.push_back(seq);
        }
        closedir(dir);
    }
    std::sort(seqs.begin(), seqs.end());
    seqs.erase(std::unique(seqs.begin(), seqs.end()), seqs.end());
    for (long long seq : seqs) {
        Aside a;
        a.sink = sink;
        a.seq = seq;
        a.top = series_top(path, sink);
        struct stat st;
        if (!format_path(a.path, "%s", path) || !aside_name(a.aside, path, seq)) return;
        char gz[kLogPathSize];
        const char* held_path = nullptr;
        if (plat_lstat(a.aside, &st) == 0 && S_ISREG(st.st_mode))
            held_path = a.aside;
        else if (format_path(gz, "%s.gz", a.aside) && plat_lstat(gz, &st) == 0 &&
                 S_ISREG(st.st_mode))
            held_path = gz;  // its settler may still be at work
        if (held_path != nullptr) {
            // A compressor (or settler) of a daemon that ended may still be at work on it:
            // wait for it to let go, and past the bound leave it and what comes after it for
            // a later start rather than take the file from under it. Once it let go the file
            // may be gone: that compressor finished, and its output is the generation.
            int lock = open_locked(held_path, true, plat_monotonic_us() + kLeftoverWaitUs);
            if (lock == -2) {
                fprintf(stderr,
                        "recordkeepd: %s is still being compressed by another process; left "
                        "for a later start\n",
                        a.aside);
                g_seq_floor[path] = seqs.back() + 1;
                break;
            }
            if (lock >= 0) close_retry(lock);
        }
        // Compressed (or, its output complete, settled) in turn, before what is rotated now.
        ensure_free_space(path);
        g_queue.push_back(a);
    }
    pump(!g_background);
}
