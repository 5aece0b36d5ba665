#include "logd/generations.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <signal.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>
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
#include "logd/stop_signals.h"
#include "platform/platform.h"

namespace {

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

// A sink's file set aside for compression: the live file whose series gets it, and the
// sequence its name meanwhile is made of (aside_name). Files set aside while earlier ones still
// wait take names of rising sequence, so a start after a daemon that ended finds them in order.
// A burst that outruns the helper queues hundreds of these, and the allocator keeps what the
// queue once took: an entry holds no path of its own, only the live file's, kept once.
struct Aside {
    LogSink* sink = nullptr;
    const char* path = nullptr;  // from kept_path: lives as long as the process
    long long seq = 0;
    long long top = 0;  // the generation the series drops (kMaxGeneration + 1: none)
};

// path, stored once however many files of it are set aside; null when it is too long for a
// log path. There are only ever a few: the sinks' and those rotated by name.
const char* kept_path(const char* path) {
    static std::set<std::string> kept;
    if (strlen(path) >= kLogPathSize) return nullptr;
    return kept.insert(path).first->c_str();
}

// "<path>.rotating" for sequence 0, "<path>.rotating.<seq>" after it.
bool aside_name(char (&out)[kLogPathSize], const char* path, long long seq) {
    return seq == 0 ? format_path(out, "%s%s", path, kRotatingSuffix)
                    : format_path(out, "%s%s.%lld", path, kRotatingSuffix, seq);
}

bool aside_name(char (&out)[kLogPathSize], const Aside& a) {
    return aside_name(out, a.path, a.seq);
}

// The lock on a log directory that says its series is being shifted (by the helper) or pruned
// (by the capture), so that neither works from under the other. Waits until deadline_us for
// it; -1 when it cannot be had.
int lock_directory(const char* dir, long long deadline_us) {
    UniqueFd fd(plat_open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.ok()) return -1;
    for (;;) {
        if (retry_eintr([&] { return flock(fd.get(), LOCK_EX | LOCK_NB); }) == 0)
            return fd.release();
        if (errno != EWOULDBLOCK || plat_monotonic_us() >= deadline_us) return -1;
        plat_usleep(kRecheckUs);
    }
}

// Data and name of a file on stable storage, for the series that must survive a reset.
void sync_path(const char* path, int flags) {
    UniqueFd fd(plat_open(path, flags | O_CLOEXEC));
    if (fd.ok()) retry_eintr([&] { return fsync(fd.get()); });
}

// The files in sources (oldest first, each a file set aside, compressed or plain) into path's
// series: the generations below top move up as that many rotations one after another would
// move them, and the files take the lowest numbers, the newest 1. Only the run from
// generation 1 up to the first missing one moves, so a hole that a shift cut short left is
// closed rather than carried along; generation top goes when the one below it moves onto it.
// Each file is renamed at most once, however many come in: the dropped ones first, then the
// rest from the highest down, so a shift cut short at any point leaves what the same rule
// finishes later. -1 when the directory cannot be read (nothing is moved then).
int shift_in(const char* path, long long top, const std::vector<std::string>& sources,
             bool durable) {
    char dir_path[kLogPathSize];
    const char* series = nullptr;
    if (!split_path(path, dir_path, &series)) return -1;
    if (top < 1 || sources.empty()) return 0;
    // Generations by number; a new file is -(its index + 1).
    std::map<long long, long long> held;
    DIR* dir = plat_opendir(dir_path);
    if (dir == nullptr) return -1;
    while (dirent* e = readdir(dir)) {
        long long n = generation_number(e->d_name, series);
        if (n > 0 && n <= top && !is_directory_entry(dir, e)) held[n] = n;
    }
    closedir(dir);
    std::vector<long long> run;  // what generation 1, 2, ... will be, contiguous from 1
    auto join = [&] {
        while (!held.empty() && held.begin()->first == static_cast<long long>(run.size()) + 1) {
            run.push_back(held.begin()->second);
            held.erase(held.begin());
        }
    };
    join();
    std::vector<long long> dropped;
    for (size_t j = 0; j < sources.size(); j++) {
        if (static_cast<long long>(run.size()) >= top) {
            dropped.push_back(run.back());
            run.pop_back();
        }
        run.insert(run.begin(), -static_cast<long long>(j) - 1);
        join();
    }
    char from[kLogPathSize], to[kLogPathSize];
    for (long long id : dropped) {
        if (id > 0 && format_generation(from, path, id))
            plat_remove(from);
        else if (id < 0)
            plat_remove(sources[static_cast<size_t>(-id - 1)].c_str());
    }
    for (size_t i = run.size(); i-- > 0;) {
        long long id = run[i], n = static_cast<long long>(i) + 1;
        if (id == n || !format_generation(to, path, n)) continue;
        if (id > 0) {
            if (format_generation(from, path, id)) plat_rename(from, to);
            continue;
        }
        const char* source = sources[static_cast<size_t>(-id - 1)].c_str();
        chmod_log_file(source, 0644);
        if (durable) sync_path(source, O_RDONLY);
        plat_rename(source, to);
    }
    if (durable) sync_path(dir_path, O_RDONLY | O_DIRECTORY);
    return 0;
}

// The file a compression of a left it as: its output when the compressor removed its input
// (the compressor removes it only once the output is complete), else the input itself, a
// partial output removed. Empty when neither is there (an earlier run settled it).
std::string settled_source(const Aside& a) {
    char aside[kLogPathSize], compressed[kLogPathSize];
    struct stat st;
    if (!aside_name(aside, a)) return "";
    bool have_plain = plat_lstat(aside, &st) == 0;
    bool have_gz = format_path(compressed, "%s.gz", aside) && plat_lstat(compressed, &st) == 0;
    if (have_plain) {
        if (have_gz) plat_remove(compressed);
        return aside;
    }
    return have_gz ? compressed : "";
}

// Compresses the files of batch one after another, in order, then puts them into their
// series, one shift for each series. With locking, each shift holds its directory's lock.
// Without compress, the files go in as they are (plain unless their output was complete). True
// when the fatal directory could not be read.
bool settle_batch(const std::vector<Aside>& batch, bool locking, bool compress = true) {
    for (const Aside& a : batch) {
        if (!compress) break;
        char aside[kLogPathSize];
        struct stat st;
        // Gone: its output is complete already.
        if (!aside_name(aside, a) || plat_lstat(aside, &st) != 0) continue;
        Compression c;
        if (start_compressor(aside, -1, &c)) collect(&c, true);
    }
    bool fatal_unreadable = false;
    std::vector<bool> done(batch.size(), false);
    for (size_t i = 0; i < batch.size(); i++) {
        if (done[i]) continue;
        std::vector<std::string> sources;
        std::vector<UniqueFd> locks;  // so that a later start waits for this shift
        for (size_t j = i; j < batch.size(); j++) {
            if (done[j] || strcmp(batch[j].path, batch[i].path) != 0) continue;
            done[j] = true;
            std::string source = settled_source(batch[j]);
            if (source.empty()) continue;
            locks.emplace_back(open_locked(source.c_str(), false, 0));
            sources.push_back(std::move(source));
        }
        bool fatal = batch[i].sink == &g_fatal_sink;
        char dir_path[kLogPathSize];
        const char* base = nullptr;
        UniqueFd dir_lock;
        if (locking && split_path(batch[i].path, dir_path, &base))
            dir_lock.reset(lock_directory(dir_path, plat_monotonic_us() + kCompressorBoundUs));
        if (shift_in(batch[i].path, batch[i].top, sources, fatal) < 0 && fatal)
            fatal_unreadable = true;
    }
    return fatal_unreadable;
}

// The helper: one child of the capture, started at the first rotation, that takes the files
// set aside over a socket, compresses them in order and shifts them into their series, so
// the capture never forks, renames a series or waits for a compressor. It says after each
// batch how many files it has settled in all.
constexpr size_t kMaxBatch = 128;  // each file of a batch holds a lock while it is shifted

struct Handover {
    int64_t seq;
    int64_t top;
    int32_t fatal;
    char path[kLogPathSize];
};
struct Report {
    int64_t settled;
    int32_t fatal_unreadable;
};

[[noreturn]] void helper_main(int sock) {
    std::deque<Aside> waiting;
    int64_t settled = 0;
    auto take = [&](int flags) {
        Handover h;
        ssize_t n = retry_eintr([&] { return recv(sock, &h, sizeof h, flags); });
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) _exit(0);
        if (n < static_cast<ssize_t>(offsetof(Handover, path)) + 1) return false;
        Aside a;
        h.path[sizeof h.path - 1] = '\0';
        a.sink = h.fatal ? &g_fatal_sink : sink_of_path(h.path);
        a.seq = h.seq;
        a.top = h.top;
        a.path = kept_path(h.path);
        char aside[kLogPathSize];
        if (a.path != nullptr && aside_name(aside, a)) waiting.push_back(a);
        return true;
    };
    for (;;) {
        while (waiting.empty()) take(0);
        while (take(MSG_DONTWAIT)) {
        }
        size_t k = std::min(waiting.size(), kMaxBatch);
        std::vector<Aside> batch(waiting.begin(), waiting.begin() + static_cast<long>(k));
        waiting.erase(waiting.begin(), waiting.begin() + static_cast<long>(k));
        Report r = {};
        r.fatal_unreadable = settle_batch(batch, true) ? 1 : 0;
        settled += static_cast<int64_t>(k);
        r.settled = settled;
        if (retry_eintr([&] { return send(sock, &r, sizeof r, MSG_NOSIGNAL); }) < 0) _exit(0);
    }
}

std::deque<Aside> g_queue;  // set aside and not yet settled, oldest first
size_t g_handed = 0;        // how many of g_queue the helper has been given
bool g_background = false;
pid_t g_helper = -1;
UniqueFd g_helper_sock;
int64_t g_reported = 0;      // the helper's last count of files settled
bool g_helper_progress = false;
// Per live file, the lowest sequence a new file set aside may take (above what a start left
// for a later one).
std::map<std::string, long long> g_seq_floor;

bool start_helper(void) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) < 0) return false;
    UniqueFd ours(sv[0]), theirs(sv[1]);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The daemon may have ended before the signal was asked for.
        if (getppid() != parent) _exit(127);
        // A stop of the daemon is the daemon's to handle; this ends with it.
        stop_signals_reset_in_child();
        // Not a running daemon for a start that looks for one while this still works.
        prctl(PR_SET_NAME, "logshift");
        // Its work can wait: the capture (and what writes the log) comes first for the CPU.
        setpriority(PRIO_PROCESS, 0, 19);
        ours.reset();
        // The sinks are the capture's: a file set aside must not stay open here.
        if (g_kernel_sink.fd >= 0) close(g_kernel_sink.fd);
        if (g_fatal_sink.fd >= 0) close(g_fatal_sink.fd);
        helper_main(theirs.get());
    }
    g_helper = pid;
    g_helper_sock = std::move(ours);
    g_reported = 0;
    g_handed = 0;
    g_helper_progress = false;
    return true;
}

// Settles the front of the queue in this process (no helper could be had, or one ended
// without settling anything: the next one might end on the same file). Kept plain, as when
// its compressor fails: the capture never waits for a compressor, which may hang for its
// whole bound while the kernel log is not read.
void settle_front_here(void) {
    std::vector<Aside> one(1, g_queue.front());
    g_queue.pop_front();
    if (settle_batch(one, false, false)) give_up_sink(&g_fatal_sink);
}

void helper_ended(void) {
    int status = 0;
    g_helper_sock.reset();
    kill(g_helper, SIGKILL);
    safe_waitpid(g_helper, &status, 0);
    g_helper = -1;
    // What it was given and did not say it settled goes to the next one, which finishes a
    // shift it left half done.
    g_handed = 0;
    if (!g_helper_progress && !g_queue.empty()) settle_front_here();
}

// Reads what the helper said; with wait, waits for something until deadline_us.
void take_reports(bool wait, long long deadline_us) {
    for (;;) {
        if (g_helper < 0) return;
        Report r;
        ssize_t n = retry_eintr(
            [&] { return recv(g_helper_sock.get(), &r, sizeof r, MSG_DONTWAIT); });
        if (n == static_cast<ssize_t>(sizeof r)) {
            int64_t done = r.settled - g_reported;
            g_reported = r.settled;
            for (int64_t i = 0; i < done && !g_queue.empty(); i++) {
                g_queue.pop_front();
                if (g_handed > 0) g_handed--;
            }
            if (done > 0) g_helper_progress = true;
            if (r.fatal_unreadable) give_up_sink(&g_fatal_sink);
            wait = false;  // something came: the caller looks again
            continue;
        }
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            helper_ended();
            return;
        }
        if (n > 0) continue;  // not a report of ours
        long long left = deadline_us - plat_monotonic_us();
        if (!wait || left <= 0) return;
        fd_set rd, wr;
        FD_ZERO(&rd);
        FD_ZERO(&wr);
        FD_SET(g_helper_sock.get(), &rd);
        if (g_handed < g_queue.size()) FD_SET(g_helper_sock.get(), &wr);
        if (left > kRecheckUs * 100) left = kRecheckUs * 100;
        struct timeval tv = {static_cast<time_t>(left / 1000000),
                             static_cast<suseconds_t>(left % 1000000)};
        retry_eintr([&] {
            return plat_select(g_helper_sock.get() + 1, &rd, &wr, nullptr, &tv);
        });
        return;
    }
}

// Gives the helper what it has not been given yet, without ever blocking: what the socket
// does not take now stays in the queue for the next call.
void hand_over(void) {
    while (g_helper >= 0 && g_handed < g_queue.size()) {
        const Aside& a = g_queue[g_handed];
        Handover h = {};
        h.seq = a.seq;
        h.top = a.top;
        h.fatal = a.sink == &g_fatal_sink ? 1 : 0;
        size_t len = strlen(a.path);
        memcpy(h.path, a.path, len + 1);
        ssize_t n = retry_eintr([&] {
            return send(g_helper_sock.get(), &h, offsetof(Handover, path) + len + 1,
                        MSG_DONTWAIT | MSG_NOSIGNAL);
        });
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) helper_ended();
            return;
        }
        g_handed++;
    }
}

// Hands the queue to the helper (started when there is none) in the capture loop, settles it
// here otherwise; with wait, until nothing is left (bounded: a helper that shows no progress
// within a compressor's bound is given up and the rest settled here).
void pump(bool wait) {
    if (!g_background) {
        if (g_queue.empty()) return;
        std::vector<Aside> all(g_queue.begin(), g_queue.end());
        g_queue.clear();
        g_handed = 0;
        if (settle_batch(all, false)) give_up_sink(&g_fatal_sink);
        return;
    }
    long long deadline = plat_monotonic_us() + kCompressorBoundUs;
    while (!g_queue.empty()) {
        if (g_helper < 0 && !start_helper()) {
            settle_front_here();
            continue;
        }
        size_t before = g_queue.size();
        hand_over();
        take_reports(false, 0);
        if (!wait || g_queue.empty()) return;
        take_reports(true, deadline);
        if (g_queue.size() != before) deadline = plat_monotonic_us() + kCompressorBoundUs;
        if (plat_monotonic_us() >= deadline && g_helper >= 0) {
            g_helper_progress = false;
            helper_ended();
            deadline = plat_monotonic_us() + kCompressorBoundUs;
        }
    }
}

void stop_helper(void) {
    if (g_helper < 0) return;
    // Idle once everything is settled: the end of its socket ends it.
    g_helper_sock.reset();
    int status = 0;
    long long deadline = plat_monotonic_us() + 5 * 1000 * 1000;
    while (safe_waitpid(g_helper, &status, WNOHANG) == 0) {
        if (plat_monotonic_us() >= deadline) {
            kill(g_helper, SIGKILL);
            safe_waitpid(g_helper, &status, 0);
            break;
        }
        plat_usleep(kRecheckUs);
    }
    g_helper = -1;
    g_handed = 0;
}

// Renames path aside into the queue. False when it cannot be (it is left where it is).
bool set_aside(const char* path, LogSink* sink, long long top) {
    Aside a;
    a.sink = sink;
    a.top = top;
    a.path = kept_path(path);
    if (a.path == nullptr) return false;
    long long seq = 0;
    if (auto f = g_seq_floor.find(path); f != g_seq_floor.end()) seq = f->second;
    if (!g_queue.empty()) {
        // Rising: the last one queued of this file is the highest.
        for (auto q = g_queue.rbegin(); q != g_queue.rend(); ++q)
            if (strcmp(q->path, path) == 0) {
                if (q->seq >= seq) seq = q->seq + 1;
                break;
            }
    }
    struct stat st;
    char aside[kLogPathSize], gz[kLogPathSize];
    for (;; seq++) {
        if (seq >= kMaxGeneration || !aside_name(aside, path, seq)) return false;
        // A name still in use, or whose compressed output is, belongs to an earlier file.
        if (plat_lstat(aside, &st) == 0) continue;
        if (format_path(gz, "%s.gz", aside) && plat_lstat(gz, &st) == 0) continue;
        break;
    }
    a.seq = seq;
    if (plat_rename(path, aside) != 0) return false;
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
    if (!on) {
        pump(true);
        stop_helper();
    }
    g_background = on;
}

int background_compression_fd(void) {
    return g_helper >= 0 ? g_helper_sock.get() : -1;
}

long long background_compression_wait_us(void) {
    // Files the helper's socket did not take yet are offered again shortly.
    return g_handed < g_queue.size() ? kRecheckUs : -1;
}

bool background_compression_running(void) {
    return !g_queue.empty();
}

bool settle_background_compressions(void) {
    if (!background_compression_running()) return false;
    pump(true);
    return true;
}

void reap_background_compression(void) {
    pump(false);
}

ShiftHold::ShiftHold(const char* dir) {
    if (g_helper >= 0 && dir != nullptr)
        fd_ = lock_directory(dir, plat_monotonic_us() + kCompressorBoundUs);
}

ShiftHold::~ShiftHold() {
    if (fd_ >= 0) close_retry(fd_);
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
        char aside[kLogPathSize];
        a.path = kept_path(path);
        if (a.path == nullptr || !aside_name(aside, a)) return;
        char gz[kLogPathSize];
        const char* held_path = nullptr;
        if (plat_lstat(aside, &st) == 0 && S_ISREG(st.st_mode))
            held_path = aside;
        else if (format_path(gz, "%s.gz", aside) && plat_lstat(gz, &st) == 0 &&
                 S_ISREG(st.st_mode))
            held_path = gz;  // its helper may still be shifting it in
        if (held_path != nullptr) {
            // A compressor (or helper) of a daemon that ended may still be at work on it:
            // wait for it to let go, and past the bound leave it and what comes after it for
            // a later start rather than take the file from under it. Once it let go the file
            // may be gone: that compressor finished, and its output is the generation.
            int lock = open_locked(held_path, true, plat_monotonic_us() + kLeftoverWaitUs);
            if (lock == -2) {
                fprintf(stderr,
                        "recordkeepd: %s is still being compressed by another process; left "
                        "for a later start\n",
                        aside);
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
