// Benchmarks of the console service as a station sees it: command round trips against a plain
// pseudo-terminal reply loop, CPU while idle, start-up to the banner, peak memory of the
// static build, answers kept under back-pressure on a reopened console, and the round trip
// beside an unplugged console. Prints one "NAME VALUE UNIT" line per figure on standard output; progress and
// failures go to standard error.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "common/io.h"
#include "common/unique_fd.h"
#include "sim/property_service.h"
#include "sim/pty_device.h"
#include "sim/root.h"

namespace {

constexpr const char* kServiceConsole = "/dev/ttyGS0";
constexpr const char* kReferenceConsole = "/dev/ttyREF";  // only to get a pair made
constexpr const char* kBanner = "Starting ZEL benchcore";
constexpr const char* kPrompt = "benchcore> ";
constexpr const char* kOk = "[OK]";
constexpr const char* kCommand = "waitfor\n";
constexpr const char* kCommandEcho = "waitfor\r\n";
// What the reference greets with: the service's greeting as the program writes it.
constexpr const char* kReferenceGreeting = "Starting ZEL benchcore\n\nbenchcore> ";

constexpr int kWarmupTrips = 200;
constexpr int kTrips = 2000;
constexpr int kStartWarmup = 2;
constexpr int kStartRuns = 60;  // even, so each side goes first as often
constexpr long kSettleMs = 100;
constexpr long kIdleMs = 2000;
constexpr int kDeadlineMs = 5000;
constexpr size_t kReplyMax = 4096;

constexpr const char* kPlainConsole = "/dev/ttyGS1";
constexpr const char* kUnpluggedConsole = "/dev/ttyUSB0";
constexpr int kBackpressureLines = 1000;
constexpr long kStationPauseMs = 1000;
constexpr long kQuietMs = 2000;
constexpr int kUnpluggedTrips = 2000;

// Commands the memory figure is taken over: the usage path, a plain success, a read of the
// modem's serial and the not-found path.
constexpr const char* kMemoryCommands[] = {"waitfor\n", "waitfor modem\n", "getmdm9kserial\n",
                                           "nosuch word\n"};

using Console = BenchPty;

// The master is non-blocking; a short line always fits, but a full queue is waited out.
int send_line(int master, const char* text) {
    return bench_send_all(master, text, strlen(text), kDeadlineMs);
}

// Reads the console until first has arrived and, when then is given, then after it. buf
// receives everything read; a reply that ends there leaves nothing behind for the next one.
int await(int master, const char* first, const char* then, char* buf, size_t size, size_t* len) {
    *len = 0;
    const size_t first_len = strlen(first);
    const double deadline = bench_now_us() + kDeadlineMs * 1000.0;
    for (;;) {
        const char* at = static_cast<const char*>(memmem(buf, *len, first, first_len));
        if (at != nullptr) {
            if (then == nullptr) return 0;
            const char* rest = at + first_len;
            if (memmem(rest, static_cast<size_t>(buf + *len - rest), then, strlen(then)) != nullptr)
                return 0;
        }
        if (*len == size) {
            errno = ENOBUFS;
            return -1;
        }
        int left = static_cast<int>((deadline - bench_now_us()) / 1000);
        if (left <= 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        pollfd p{master, POLLIN, 0};
        if (retry_eintr([&] { return poll(&p, 1, left); }) < 0) return -1;
        ssize_t n = safe_read(master, buf + *len, size - *len);
        if (n > 0) {
            *len += static_cast<size_t>(n);
        } else if (n == 0 || errno != EAGAIN) {
            return -1;
        }
    }
}

// One command through a console: from the write of the line to the prompt after its result
// line, in microseconds; -1 when the answer missed its deadline.
double round_trip(int master, char* reply, size_t* reply_len) {
    const double start = bench_now_us();
    if (send_line(master, kCommand) < 0) return -1;
    if (await(master, kOk, kPrompt, reply, kReplyMax, reply_len) < 0) return -1;
    return bench_now_us() - start;
}

// Round trips through the service and the reference by turns, so that whatever else the
// machine does at a moment weighs on both alike, and each side has slept for the same one
// round trip of the other before its turn.
int alternate_trips(int service, int reference, int count, std::vector<double>* service_us,
                    std::vector<double>* reference_us) {
    char reply[kReplyMax];
    size_t len;
    for (int i = 0; i < count; i++) {
        double s = round_trip(service, reply, &len);
        double r = s < 0 ? -1 : round_trip(reference, reply, &len);
        if (s < 0 || r < 0) {
            fprintf(stderr, "console_bench: %s: round trip %d: %s\n",
                    s < 0 ? "benchd" : "reference", i, strerror(errno));
            return -1;
        }
        if (service_us != nullptr) service_us->push_back(s);
        if (reference_us != nullptr) reference_us->push_back(r);
    }
    return 0;
}

// Starts a program on a console and waits for its greeting; returns the microseconds from
// the fork to the banner, or -1.
double start_to_banner(const char* exe, std::vector<const char*> args, int master, pid_t* pid) {
    char buf[kReplyMax];
    size_t len;
    const double start = bench_now_us();
    *pid = bench_spawn(exe, std::move(args));
    if (*pid < 0) return -1;
    if (await(master, kBanner, nullptr, buf, sizeof buf, &len) < 0) return -1;
    return bench_now_us() - start;
}

int greeted(int master) {
    char buf[kReplyMax];
    size_t len;
    return await(master, kBanner, kPrompt, buf, sizeof buf, &len);
}

// The service's answer without the echo of the command, with the console's CR LF turned back
// into the line feeds the program wrote: what the reference must write to match it in size.
std::string program_text(const char* reply, size_t len) {
    std::string text(reply, len);
    size_t echo = text.find(kCommandEcho);
    if (echo != std::string::npos) text.erase(0, echo + strlen(kCommandEcho));
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

struct Bins {
    std::string benchd, reference, static_native, static_reference;
};

int bench_round_trip(const char* root, const Bins& bins) {
    Console service, reference;
    if (bench_open_pty(root, kServiceConsole, &service) < 0 ||
        bench_open_pty(root, kReferenceConsole, &reference) < 0) {
        fprintf(stderr, "console_bench: consoles: %s\n", strerror(errno));
        return -1;
    }
    BenchChild benchd{bench_spawn(bins.benchd.c_str(), {"benchd", "-i", "-t", kServiceConsole})};
    char reply[kReplyMax];
    size_t reply_len;
    if (benchd.pid < 0 || greeted(service.master.get()) < 0 ||
        round_trip(service.master.get(), reply, &reply_len) < 0) {
        fprintf(stderr, "console_bench: benchd did not answer: %s\n", strerror(errno));
        return -1;
    }
    const std::string service_reply(reply, reply_len);
    const std::string text = program_text(reply, reply_len);

    BenchChild ref{bench_spawn(bins.reference.c_str(),
                    {"pty_reply", reference.slave, kReferenceGreeting, text.c_str()})};
    if (ref.pid < 0 || greeted(reference.master.get()) < 0 ||
        round_trip(reference.master.get(), reply, &reply_len) < 0) {
        fprintf(stderr, "console_bench: the reference did not answer: %s\n", strerror(errno));
        return -1;
    }
    if (std::string(reply, reply_len) != service_reply)
        fprintf(stderr, "console_bench: warning: the reference's reply differs from benchd's\n");

    fprintf(stderr, "console_bench: round trips: %d warm-up, %d measured each\n", kWarmupTrips,
            kTrips);
    std::vector<double> service_us, reference_us;
    if (alternate_trips(service.master.get(), reference.master.get(), kWarmupTrips, nullptr,
                        nullptr) < 0 ||
        alternate_trips(service.master.get(), reference.master.get(), kTrips, &service_us,
                        &reference_us) < 0)
        return -1;
    const double s = bench_median(service_us), r = bench_median(reference_us);
    bench_figure("waitfor_round_trip_us", s, 1, "us");
    bench_figure("pty_reference_round_trip_us", r, 1, "us");
    bench_figure("waitfor_round_trip_ratio", s / r, 3, "x");
    fflush(stdout);
    return 0;
}

int bench_idle(const char* root, const Bins& bins) {
    Console console;
    if (bench_open_pty(root, kServiceConsole, &console) < 0) return -1;
    BenchChild benchd{bench_spawn(bins.benchd.c_str(), {"benchd", "-i", "-t", kServiceConsole})};
    if (benchd.pid < 0 || greeted(console.master.get()) < 0) {
        fprintf(stderr, "console_bench: benchd did not greet: %s\n", strerror(errno));
        return -1;
    }
    // Let the greeting's last flush finish before the first sample.
    bench_sleep_ms(kSettleMs);
    fprintf(stderr, "console_bench: idle for %ld ms\n", kIdleMs);
    long before = bench_cpu_ticks(benchd.pid);
    bench_sleep_ms(kIdleMs);
    long after = bench_cpu_ticks(benchd.pid);
    if (before < 0 || after < 0) {
        fprintf(stderr, "console_bench: cannot read benchd's CPU time\n");
        return -1;
    }
    bench_figure("benchd_idle_cpu_2s", after - before, 0, "ticks");
    fflush(stdout);
    return 0;
}

// The handset runs the static build, so start-up compares the static service with the static
// reply loop, both started by the same fork and exec.
int bench_start_up(const char* root, const Bins& bins) {
    fprintf(stderr, "console_bench: start-up of the static builds: %d runs each\n", kStartRuns);
    std::vector<double> service_us, reference_us;
    for (int run = 0; run < kStartWarmup + kStartRuns; run++) {
        // A fresh pair per run: nothing of the last run's line can be read as this one's.
        Console service, reference;
        if (bench_open_pty(root, kServiceConsole, &service) < 0 ||
            bench_open_pty(root, kReferenceConsole, &reference) < 0)
            return -1;
        // The first start after a pair is made costs more than the second: the two take
        // turns at going first.
        double s = -1, r = -1;
        for (int turn = 0; turn < 2; turn++) {
            pid_t pid = -1;
            if ((turn == 0) == (run % 2 == 0))
                s = start_to_banner(bins.static_native.c_str(), {"benchd", "-i", "-t", kServiceConsole},
                                    service.master.get(), &pid);
            else
                r = start_to_banner(bins.static_reference.c_str(),
                                    {"pty_reply", reference.slave, kReferenceGreeting, "\n"},
                                    reference.master.get(), &pid);
            bench_stop(pid);
        }
        if (s < 0 || r < 0) {
            fprintf(stderr, "console_bench: start-up run %d: no banner: %s\n", run,
                    strerror(errno));
            return -1;
        }
        if (run < kStartWarmup) continue;
        service_us.push_back(s);
        reference_us.push_back(r);
    }
    const double s = bench_median(service_us), r = bench_median(reference_us);
    bench_figure("benchd_startup_us", s, 0, "us");
    bench_figure("startup_reference_us", r, 0, "us");
    bench_figure("benchd_startup_ratio", s / r, 3, "x");
    fflush(stdout);
    return 0;
}

int bench_memory(const char* root, const Bins& bins) {
    // A serial in place, so that getmdm9kserial takes its reading path.
    static const char kSerial[] = "SIM012345";
    if (sim_write_file(root, "/sys/module/mdm/parameters/debug", kSerial, sizeof kSerial - 1) < 0)
        return -1;
    Console console;
    if (bench_open_pty(root, kServiceConsole, &console) < 0) return -1;
    // argv[0] names the service: the executable's own file name does not.
    BenchChild service{bench_spawn(bins.static_native.c_str(), {"benchd", "-i", "-t", kServiceConsole})};
    if (service.pid < 0 || greeted(console.master.get()) < 0) {
        fprintf(stderr, "console_bench: the static build did not greet: %s\n", strerror(errno));
        return -1;
    }
    char buf[kReplyMax];
    size_t len;
    for (const char* command : kMemoryCommands) {
        if (send_line(console.master.get(), command) < 0 ||
            await(console.master.get(), kPrompt, nullptr, buf, sizeof buf, &len) < 0) {
            fprintf(stderr, "console_bench: the static build did not answer %s", command);
            return -1;
        }
    }
    long kib = bench_peak_rss_kib(service.pid);
    if (kib < 0) {
        fprintf(stderr, "console_bench: cannot read the static build's VmHWM\n");
        return -1;
    }
    bench_figure("benchcore_peak_rss_static_native", kib, 0, "KiB");
    fflush(stdout);
    return 0;
}

// Waits until the handset file holds text.
int await_file(const char* root, const char* path, const char* text) {
    char real[PATH_MAX];
    int len = snprintf(real, sizeof real, "%s%s", root, path);
    if (len < 0 || static_cast<size_t>(len) >= sizeof real) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const double deadline = bench_now_us() + kDeadlineMs * 1000.0;
    while (bench_now_us() < deadline) {
        UniqueFd fd(retry_eintr([&] { return open(real, O_RDONLY | O_CLOEXEC); }));
        static char buf[1 << 16];
        ssize_t n = fd.ok() ? read_full(fd.get(), buf, sizeof buf) : -1;
        if (n > 0 && memmem(buf, static_cast<size_t>(n), text, strlen(text)) != nullptr) return 0;
        bench_sleep_ms(5);
    }
    errno = ETIMEDOUT;
    return -1;
}

// A station sends 1,000 command lines on a console that was reopened after a hang-up and reads
// the answers only after a pause: the service must wait for it, not drop what it writes.
int bench_backpressure(const char* root, const Bins& bins) {
    Console console;
    if (bench_open_pty(root, kServiceConsole, &console) < 0) return -1;
    BenchChild benchd{bench_spawn(bins.benchd.c_str(), {"benchd", "-i", "-t", kServiceConsole})};
    const int master = console.master.get();
    if (benchd.pid < 0 || greeted(master) < 0 || send_line(master, "\x04") < 0 ||
        await_file(root, "/data/benchd.log", "open 3:/dev/ttyGS0\n") < 0) {
        fprintf(stderr, "console_bench: benchd did not reopen its console: %s\n", strerror(errno));
        return -1;
    }
    // Without echo the line carries the service's own bytes only: echoes of lines sent ahead
    // would interleave with the answers, and the kernel drops echoes it has no room for.
    termios t;
    if (tcgetattr(console.hold.get(), &t) < 0) return -1;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (tcsetattr(console.hold.get(), TCSANOW, &t) < 0) return -1;
    char reply[kReplyMax];
    size_t answer_len;
    if (round_trip(master, reply, &answer_len) < 0) {
        fprintf(stderr, "console_bench: benchd did not answer after the reopen: %s\n", strerror(errno));
        return -1;
    }
    const size_t expected = answer_len * kBackpressureLines;

    fprintf(stderr, "console_bench: back-pressure: %d lines, read after %ld ms\n", kBackpressureLines,
            kStationPauseMs);
    std::atomic<bool> sent_all{true};
    std::thread station([&] {
        for (int i = 0; i < kBackpressureLines; i++) {
            if (send_line(master, kCommand) < 0) {
                sent_all = false;
                return;
            }
        }
    });
    bench_sleep_ms(kStationPauseMs);
    size_t received = 0;
    double quiet_since = bench_now_us();
    while (received < expected && bench_now_us() - quiet_since < kQuietMs * 1000.0) {
        pollfd p{master, POLLIN, 0};
        if (retry_eintr([&] { return poll(&p, 1, 50); }) <= 0) continue;
        char buf[4096];
        ssize_t n = safe_read(master, buf, sizeof buf);
        if (n > 0) {
            received += static_cast<size_t>(n);
            quiet_since = bench_now_us();
        }
    }
    station.join();
    if (!sent_all) {
        fprintf(stderr, "console_bench: the station could not send its lines: %s\n", strerror(errno));
        return -1;
    }
    if (received > expected)
        fprintf(stderr, "console_bench: warning: %zu bytes more than the answers\n", received - expected);
    bench_figure("console_backpressure_lost_bytes", received < expected ? expected - received : 0,
                 0, "bytes");
    fflush(stdout);
    return 0;
}

// The round trip on a console of a service whose second console keeps reading end of file,
// over the same on a service with that one console alone; the two are measured by turns.
int bench_unplugged(const char* root, const Bins& bins) {
    // An empty file stands for the unplugged line: it opens, and every read is end of file.
    if (sim_write_file(root, kUnpluggedConsole, "", 0) < 0) return -1;
    Console beside, alone;
    if (bench_open_pty(root, kServiceConsole, &beside) < 0 ||
        bench_open_pty(root, kPlainConsole, &alone) < 0)
        return -1;
    BenchChild with{bench_spawn(bins.benchd.c_str(), {"benchd", "-l", "/data/unplugged.log", "-i", "-t",
                                           kServiceConsole, "-t", kUnpluggedConsole})};
    BenchChild without{bench_spawn(bins.benchd.c_str(), {"benchd", "-l", "/data/alone.log", "-i", "-t", kPlainConsole})};
    if (with.pid < 0 || without.pid < 0 || greeted(beside.master.get()) < 0 ||
        greeted(alone.master.get()) < 0) {
        fprintf(stderr, "console_bench: benchd did not greet: %s\n", strerror(errno));
        return -1;
    }
    fprintf(stderr, "console_bench: beside an unplugged console: %d warm-up, %d measured each\n",
            kWarmupTrips, kUnpluggedTrips);
    std::vector<double> with_us, without_us;
    if (alternate_trips(beside.master.get(), alone.master.get(), kWarmupTrips, nullptr, nullptr) < 0 ||
        alternate_trips(beside.master.get(), alone.master.get(), kUnpluggedTrips, &with_us,
                        &without_us) < 0)
        return -1;
    bench_figure("unplugged_console_latency_ratio",
                 bench_median(with_us) / bench_median(without_us), 3, "x");
    fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: console_bench BIN_DIR\n");
        return 2;
    }
    // A service killed at the end of a run leaves the bench writing to a line nobody reads.
    signal(SIGPIPE, SIG_IGN);
    Bins bins;
    bins.benchd = std::string(argv[1]) + "/benchd";
    bins.reference = std::string(argv[1]) + "/pty_reply";
    bins.static_native = std::string(argv[1]) + "/benchcore_static_native";
    bins.static_reference = std::string(argv[1]) + "/pty_reply_static";
    for (const std::string* exe : {&bins.benchd, &bins.reference, &bins.static_native, &bins.static_reference}) {
        if (access(exe->c_str(), X_OK) != 0) {
            fprintf(stderr, "console_bench: %s: %s\n", exe->c_str(), strerror(errno));
            return 1;
        }
    }

    char root[PATH_MAX];
    PropertyService props;
    if (bench_handset("console_bench", root, sizeof root, &props) < 0) return 1;

    int rc = 0;
    if (bench_round_trip(root, bins) < 0 || bench_idle(root, bins) < 0 ||
        bench_start_up(root, bins) < 0 || bench_memory(root, bins) < 0 ||
        bench_backpressure(root, bins) < 0 || bench_unplugged(root, bins) < 0)
        rc = 1;

    property_service_stop(&props);
    if (getenv("BENCHSIM_KEEP") == nullptr)
        sim_remove_root(root);
    else
        fprintf(stderr, "console_bench: root kept at %s\n", root);
    return rc;
}
