// What the benchmark drivers share: clocks and medians, the handset environment and starting a
// program in it, the bench's end of a pseudo-terminal, writes that wait out a full queue,
// readings of a child from /proc, and the "NAME VALUE UNIT" figure line.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <vector>

#include "common/unique_fd.h"
#include "sim/property_service.h"

// CLOCK_MONOTONIC in microseconds and in seconds.
double bench_now_us();
double bench_now_s();
// Sleeps the whole time, across signals.
void bench_sleep_ms(long ms);
double bench_median(std::vector<double> v);

// The environment programs are started with: ours without any simulation variable, then
// BENCHSIM_ROOT=root and BENCHSIM_TIME_SCALE=time_scale, for every program started after.
void bench_build_env(const char* root, const char* time_scale);

// A fresh simulated handset for the drivers that run benchd: its root in root (size bytes),
// the environment above at a time scale of 100, and its property service started in props
// (a warning when it cannot be, the figures then go on without it). -1, with a line naming
// who, when the root cannot be built.
int bench_handset(const char* who, char* root, size_t size, PropertyService* props);

// Starts exe (a path, or a name looked up in PATH) with args (argv[0] first, no terminating
// null) in the environment above, in a process group of its own, with only the standard
// descriptors, all on the bit bucket, and an empty signal mask; in dir when given. -1 when the
// fork fails; a child that cannot start exits 126.
pid_t bench_spawn(const char* exe, std::vector<const char*> args, const char* dir = nullptr);
// Kills the child's group and the child, and reaps it. Nothing for pid <= 0.
void bench_stop(pid_t pid);

// A started program that is stopped on every way out of the benchmark that started it.
struct BenchChild {
    explicit BenchChild(pid_t started) : pid(started) {}
    BenchChild(const BenchChild&) = delete;
    BenchChild& operator=(const BenchChild&) = delete;
    ~BenchChild() { bench_stop(pid); }
    pid_t pid;
};

// The bench's end of a pseudo-terminal behind a path of the handset. The slave is held open
// too, so that the master never reads as hung up while the program under test opens, reopens
// or has not yet opened its end; the bench itself never reads the slave.
struct BenchPty {
    UniqueFd master;
    UniqueFd hold;
    char slave[128];
};
// Makes the pair and the link <root><path> and opens the hold. 0, or -1 with errno set.
int bench_open_pty(const char* root, const char* path, BenchPty* pty);

// Writes all of data to a non-blocking descriptor, waiting up to deadline_ms for room each
// time the queue is full. 0, or -1.
int bench_send_all(int fd, const char* data, size_t len, int deadline_ms);

// Readings of a child from /proc; -1 when unreadable. utime + stime in clock ticks; VmHWM and
// VmRSS in KiB; open descriptors.
long bench_cpu_ticks(pid_t pid);
long bench_peak_rss_kib(pid_t pid);
long bench_rss_kib(pid_t pid);
int bench_fd_count(pid_t pid);

// One figure line on standard output, flushed: "NAME VALUE UNIT", VALUE with decimals digits.
void bench_figure(const char* name, double value, int decimals, const char* unit);
