/*
 * Measures small relays from the station's side and judges the figures against noise. The station
 * is pinned first and its CPU choice then serves both the relay processes and the echo thread, so
 * the three compete for no CPU. Streaming drives both ends from one thread, while round trips need
 * a live RelayEcho on the far descriptors to send the byte back. The paired samples go into a
 * control band, and a measured ratio counts as a difference only outside that band.
 */
#include "bench/relay_measure.h"

#include <dirent.h>
#include <errno.h>
#include <math.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "bench/bench_support.h"
#include "common/io.h"

namespace {

constexpr int kDeadlineMs = 10000;

// A tid of 0 means the calling thread, which is how the station and the echo thread pin
// themselves.
bool pin_task(pid_t tid, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(tid, sizeof set, &set) == 0;
}

// Waits until fd is readable and reads exactly one byte.
int take_byte(int fd) {
    char c;
    // The read comes first, so poll is paid for only when the byte has not arrived yet; a poll
    // that times out returns 0 and counts as failure.
    for (;;) {
        ssize_t n = safe_read(fd, &c, 1);
        if (n == 1) return 0;
        if (n == 0 || errno != EAGAIN) return -1;
        pollfd p{fd, POLLIN, 0};
        if (retry_eintr([&] { return poll(&p, 1, kDeadlineMs); }) <= 0) return -1;
    }
}

}  // namespace

RelayCpus relay_pin_station(const char* who) {
    // Chosen once: a pinned station sees only its own CPU afterwards.
    static bool chosen_before = false;
    static RelayCpus before;
    if (chosen_before) {
        if (before.pinned) pin_task(0, before.station);
        return before;
    }
    // Set before the attempt, so a failed choice is kept too and later calls return it unpinned
    // without trying again.
    chosen_before = true;
    RelayCpus& cpus = before;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        fprintf(stderr, "%s: nothing pinned: %s\n", who, strerror(errno));
        return cpus;
    }
    // The last CPUs of the set: the first ones take most of the machine's interrupts.
    int chosen[3], found = 0;
    // With CPUs 0 to 7 allowed, the station gets 7, the relays 6 and the far end 5.
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && found < 3; cpu--)
        if (CPU_ISSET(cpu, &set)) chosen[found++] = cpu;
    if (found < 3) {
        fprintf(stderr, "%s: nothing pinned: only %d CPUs to run on\n", who, found);
        return cpus;
    }
    cpus.station = chosen[0];
    cpus.relay = chosen[1];
    cpus.far = chosen[2];
    if (!pin_task(0, cpus.station)) {
        fprintf(stderr, "%s: nothing pinned: %s\n", who, strerror(errno));
        cpus = RelayCpus();
        return cpus;
    }
    cpus.pinned = true;
    fprintf(stderr, "%s: station on CPU %d, relays on CPU %d, far end on CPU %d\n", who, cpus.station,
            cpus.relay, cpus.far);
    return cpus;
}

void relay_pin_process(const RelayCpus& cpus, pid_t pid) {
    // A pid of 0 would pin the caller itself, so a child that never started must stop here.
    if (!cpus.pinned || pid <= 0) return;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
    DIR* d = opendir(path);
    if (d == nullptr) {
        pin_task(pid, cpus.relay);
        return;
    }
    // Affinity belongs to a thread, not a process, hence the walk over its tasks; threads created
    // later inherit it from their creator.
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') pin_task(static_cast<pid_t>(atoi(e->d_name)), cpus.relay);
    closedir(d);
}

// Keep total a multiple of write_size: sending stops only at a whole buffer, and surplus bytes
// would be left for the next measurement to read.
double relay_stream(int from, int to, size_t write_size, size_t total, char fill) {
    std::vector<char> out(write_size, fill);
    static char in[65536];
    // off is the position inside the current buffer: after 5000 of 8192 bytes are taken, the next
    // write asks for 3192, and sent grows only once the buffer is complete.
    size_t sent = 0, got = 0, off = 0;
    const double start = bench_now_s();
    const double deadline = start + 60;
    while (got < total) {
        // Once everything is sent, the writer's events drop to 0; otherwise a writable descriptor
        // would keep waking poll while the tail drains.
        pollfd fds[2] = {{to, POLLIN, 0}, {from, static_cast<short>(sent < total ? POLLOUT : 0), 0}};
        if (poll(fds, 2, 1000) < 0 && errno != EINTR) return -1;
        if (bench_now_s() > deadline) return -1;
        if (fds[1].revents & POLLOUT) {
            ssize_t n = write(from, out.data() + off, write_size - off);
            if (n > 0) {
                off += static_cast<size_t>(n);
                if (off == write_size) {
                    off = 0;
                    sent += write_size;
                }
            }
        }
        if (fds[0].revents & POLLIN) {
            ssize_t n = read(to, in, sizeof in);
            if (n > 0) got += static_cast<size_t>(n);
        }
    }
    return static_cast<double>(total) / (bench_now_s() - start);
}

RelayEcho::RelayEcho(std::vector<int> fds, const RelayCpus& cpus)
    : fds_(std::move(fds)), cpu_(cpus.pinned ? cpus.far : -1) {
    if (pipe(stop_) != 0) return;
    pthread_t t;
    // The thread may run before this assignment lands, so run() must not read started_ or thread_.
    started_ = pthread_create(&t, nullptr, &RelayEcho::run, this) == 0;
    if (started_) thread_ = static_cast<unsigned long>(t);
}

RelayEcho::~RelayEcho() {
    if (started_) {
        char c = 0;
        (void)!write(stop_[1], &c, 1);
        // Joined before the pipe is closed, so the thread never polls a closed descriptor. The
        // relay descriptors stay open, as they belong to the caller.
        pthread_join(static_cast<pthread_t>(thread_), nullptr);
    }
    for (int fd : stop_)
        if (fd >= 0) close(fd);
}

void* RelayEcho::run(void* arg) {
    RelayEcho* self = static_cast<RelayEcho*>(arg);
    if (self->cpu_ >= 0) pin_task(0, self->cpu_);
    std::vector<pollfd> fds;
    // Slot 0 is the stop pipe; the echo loop therefore starts at 1.
    fds.push_back({self->stop_[0], POLLIN, 0});
    for (int fd : self->fds_) fds.push_back({fd, POLLIN, 0});
    char buf[256];
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return nullptr;
        }
        if (fds[0].revents != 0) return nullptr;
        for (size_t i = 1; i < fds.size(); i++) {
            if (fds[i].revents == 0) continue;
            ssize_t n = safe_read(fds[i].fd, buf, sizeof buf);
            if (n > 0) bench_send_all(fds[i].fd, buf, static_cast<size_t>(n), kDeadlineMs);
        }
    }
}

double relay_round_trip(int station) {
    const double start = bench_now_us();
    if (bench_send_all(station, "a", 1, kDeadlineMs) < 0 || take_byte(station) < 0) return -1;
    return bench_now_us() - start;
}

int relay_trip_pair(int station_a, int station_b, bool a_first, std::vector<double>* a_us,
                    std::vector<double>* b_us) {
    double a, b;
    if (a_first) {
        a = relay_round_trip(station_a);
        b = relay_round_trip(station_b);
    } else {
        b = relay_round_trip(station_b);
        a = relay_round_trip(station_a);
    }
    // A failure on either side appends nothing, which keeps both vectors equally long, as
    // relay_control needs when it cuts them into the same blocks.
    if (a < 0 || b < 0) return -1;
    a_us->push_back(a);
    b_us->push_back(b);
    return 0;
}

// blocks must not be 0, and b_us needs at least as many entries as a_us.
RelayControl relay_control(const std::vector<double>& a_us, const std::vector<double>& b_us, int blocks) {
    RelayControl c;
    c.ratio = bench_median(a_us) / bench_median(b_us);
    // Two identical relays have no right order: a block's ratio and its inverse are the same
    // observation, so the band is symmetric about 1 and wide enough for every block.
    double widest = fabs(log(c.ratio));
    // 2000 pairs in 5 blocks give 400 each. With fewer pairs than blocks this is 0, and the band
    // rests on the overall ratio alone.
    const size_t per = a_us.size() / static_cast<size_t>(blocks);
    for (int k = 0; per > 0 && k < blocks; k++) {
        std::vector<double> a(a_us.begin() + k * per, a_us.begin() + (k + 1) * per);
        std::vector<double> b(b_us.begin() + k * per, b_us.begin() + (k + 1) * per);
        widest = std::max(widest, fabs(log(bench_median(a) / bench_median(b))));
    }
    // Block ratios of 0.96 and 1.03 have absolute logs of about 0.041 and 0.030; the wider one
    // gives a band of 0.960 to 1.042.
    c.low = exp(-widest);
    c.high = exp(widest);
    return c;
}

void relay_control_figures(const char* prefix, const RelayControl& control) {
    char name[128];
    snprintf(name, sizeof name, "%s_ratio", prefix);
    printf("%s %.3f x (two identical minimal relays; noise spans %.3f..%.3f)\n", name, control.ratio,
           control.low, control.high);
    fflush(stdout);
    snprintf(name, sizeof name, "%s_ratio_low", prefix);
    bench_figure(name, control.low, 3, "x");
    snprintf(name, sizeof name, "%s_ratio_high", prefix);
    bench_figure(name, control.high, 3, "x");
}

void relay_ratio_figure(const char* name, double ratio, const RelayControl& control, bool latency) {
    // Since low is at most 1 and high at least 1, no more than one test below can hold, and a
    // ratio exactly on an edge stays a tie.
    const char* verdict = "tie: inside the control's spread";
    if (ratio > control.high) verdict = latency ? "slower than the control's spread" : "faster than the control's spread";
    if (ratio < control.low) verdict = latency ? "faster than the control's spread" : "slower than the control's spread";
    printf("%s %.3f x (%s %.3f..%.3f)\n", name, ratio, verdict, control.low, control.high);
    fflush(stdout);
}
