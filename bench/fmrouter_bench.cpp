// Benchmark of the FM router's bridge: streaming throughput one direction at a time and the
// one-byte round trip from the console through the UART and back, against a minimal
// two-thread pipe over the same kind of pseudo-terminals in the same run; two more copies of
// that pipe measured the same way show how far noise alone moves a round-trip ratio. Prints one "NAME VALUE UNIT" line per figure
// on standard output; progress and failures go to standard error.
//
// bench: fmrouter_bench BIN_DIR            (the driver)
//        fmrouter_bench --reference A B    (the reference pipe between terminals A and B)
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/relay_measure.h"
#include "common/io.h"
#include "common/unique_fd.h"
#include "sim/fm_chip.h"
#include "sim/property_service.h"
#include "sim/pty_device.h"
#include "sim/root.h"

namespace {

constexpr int kDeadlineMs = 10000;
constexpr size_t kStationWrite = 8192;      // what a streaming writer asks for per write
constexpr size_t kVolume = 2u << 20;        // bytes per direction per throughput run
constexpr int kThroughputRounds = 10;       // even: each side goes first as often
constexpr int kWarmupTrips = 200;
constexpr int kTrips = 3000;
constexpr int kControlBlocks = 5;
constexpr size_t kReferenceBuffer = 260;    // the bridge's own buffer size

// --- the reference: two threads, one per direction, a plain select, read and write ---

struct Direction {
    int from;
    int to;
};

void* pump(void* arg) {
    const Direction* d = static_cast<const Direction*>(arg);
    char buf[kReferenceBuffer];
    for (;;) {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(d->from, &rd);
        if (select(d->from + 1, &rd, nullptr, nullptr, nullptr) < 0) {
            if (errno == EINTR) continue;
            return nullptr;
        }
        ssize_t n = read(d->from, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return nullptr;
        if (write_full(d->to, buf, static_cast<size_t>(n)) < 0) return nullptr;
    }
}

int run_reference(const char* a_path, const char* b_path) {
    int a = open(a_path, O_RDWR | O_NOCTTY);
    int b = open(b_path, O_RDWR | O_NOCTTY);
    if (a < 0 || b < 0) return 1;
    for (int fd : {a, b}) {
        termios t;
        if (tcgetattr(fd, &t) == 0) {
            cfmakeraw(&t);
            cfsetspeed(&t, B115200);
            tcsetattr(fd, TCSANOW, &t);
        }
    }
    static const char kReady[] = "ready\n";
    write_full(a, kReady, sizeof kReady - 1);
    Direction ab{a, b}, ba{b, a};
    pthread_t t1, t2;
    pthread_create(&t1, nullptr, pump, &ab);
    pthread_create(&t2, nullptr, pump, &ba);
    pthread_join(t1, nullptr);
    pthread_join(t2, nullptr);
    return 0;
}

// --- the driver ---

using Line = BenchPty;

int send_all(int fd, const char* data, size_t len) {
    return bench_send_all(fd, data, len, kDeadlineMs);
}

// Reads fd until text has arrived.
int await(int fd, const char* text) {
    std::string got;
    const double deadline = bench_now_us() + kDeadlineMs * 1000.0;
    while (got.find(text) == std::string::npos) {
        int left = static_cast<int>((deadline - bench_now_us()) / 1000);
        if (left <= 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        pollfd p{fd, POLLIN, 0};
        if (retry_eintr([&] { return poll(&p, 1, left); }) < 0) return -1;
        char buf[4096];
        ssize_t n = safe_read(fd, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        else if (n == 0 || errno != EAGAIN) return -1;
    }
    return 0;
}

// Waits until the slave is in raw mode, as the bridge's threads leave it once they run.
int await_raw(const char* slave) {
    const double deadline = bench_now_us() + kDeadlineMs * 1000.0;
    while (bench_now_us() < deadline) {
        UniqueFd fd(open(slave, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        termios t;
        if (fd.ok() && tcgetattr(fd.get(), &t) == 0 && (t.c_lflag & (ICANON | ECHO)) == 0) return 0;
        usleep(1000);
    }
    errno = ETIMEDOUT;
    return -1;
}

// Reads and throws away whatever is waiting.
void drain(int fd) {
    char buf[4096];
    while (safe_read(fd, buf, sizeof buf) > 0) {
    }
}

// A pipe under test: the station's console end and the chip's UART end.
struct Pipe {
    int console;
    int uart;
};

int fail(const char* what) {
    fprintf(stderr, "fmrouter_bench: %s: %s\n", what, strerror(errno));
    return 1;
}

int run(const char* bin_dir) {
    char root[PATH_MAX];
    if (sim_new_root(root, sizeof root) < 0) return fail("cannot build a handset");
    struct RootGuard {
        const char* root;
        ~RootGuard() { sim_remove_root(root); }
    } guard{root};
    PropertyService props;
    if (property_service_start(&props, root) < 0) return fail("property service");
    struct PropsGuard {
        PropertyService* p;
        ~PropsGuard() { property_service_stop(p); }
    } props_guard{&props};
    if (sim_rfkill_entry(root, 0, "bluetooth\n", 10, true) < 0) return fail("rfkill entry");
    bench_build_env(root, "1");  // the watch wakes as often as on a handset

    Line console, uart, ref_console, ref_uart, ctl_console[2], ctl_uart[2];
    if (bench_open_pty(root, "/dev/ttyGS0", &console) < 0 ||
        bench_open_pty(root, "/dev/ttyHS0", &uart) < 0 ||
        bench_open_pty(root, "/dev/ttyREFC", &ref_console) < 0 ||
        bench_open_pty(root, "/dev/ttyREFU", &ref_uart) < 0 ||
        bench_open_pty(root, "/dev/ttyCTL1C", &ctl_console[0]) < 0 ||
        bench_open_pty(root, "/dev/ttyCTL1U", &ctl_uart[0]) < 0 ||
        bench_open_pty(root, "/dev/ttyCTL2C", &ctl_console[1]) < 0 ||
        bench_open_pty(root, "/dev/ttyCTL2U", &ctl_uart[1]) < 0)
        return fail("pseudo-terminals");

    std::string benchd = std::string(bin_dir) + "/benchd";
    BenchChild service(bench_spawn(benchd.c_str(), {benchd.c_str(), "-i", "-t", "/dev/ttyGS0"}));
    if (service.pid < 0) return fail("start benchd");
    if (await(console.master.get(), "benchcore> ") < 0) return fail("benchd greeting");
    if (send_all(console.master.get(), "fmrouter 1\n", 11) < 0) return fail("send fmrouter");
    if (await(console.master.get(), "thread...") < 0 || await_raw(console.slave) < 0)
        return fail("bridge start");

    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n < 0) return fail("own path");
    self[n] = '\0';
    BenchChild reference(bench_spawn(self, {self, "--reference", ref_console.slave, ref_uart.slave}));
    BenchChild control1(bench_spawn(self, {self, "--reference", ctl_console[0].slave, ctl_uart[0].slave}));
    BenchChild control2(bench_spawn(self, {self, "--reference", ctl_console[1].slave, ctl_uart[1].slave}));
    if (reference.pid < 0 || control1.pid < 0 || control2.pid < 0) return fail("start the reference");
    if (await(ref_console.master.get(), "ready\n") < 0 || await(ctl_console[0].master.get(), "ready\n") < 0 ||
        await(ctl_console[1].master.get(), "ready\n") < 0)
        return fail("reference start");

    // Let the late thread lines and any settling pass, then start from empty queues.
    usleep(100000);
    for (const Line* l : {&console, &uart, &ref_console, &ref_uart, &ctl_console[0], &ctl_uart[0],
                          &ctl_console[1], &ctl_uart[1]})
        drain(l->master.get());
    const RelayCpus cpus = relay_pin_station("fmrouter_bench");
    for (pid_t pid : {service.pid, reference.pid, control1.pid, control2.pid}) relay_pin_process(cpus, pid);

    const Pipe bridge{console.master.get(), uart.master.get()};
    const Pipe ref{ref_console.master.get(), ref_uart.master.get()};

    // Streaming, one direction at a time, the station writing 8 KiB a call.
    std::vector<double> ratio[2], bridge_tp[2], ref_tp[2];
    for (int round = 0; round < kThroughputRounds; round++) {
        for (int d = 0; d < 2; d++) {
            auto run_one = [&](const Pipe& p) {
                return d == 0 ? relay_stream(p.console, p.uart, kStationWrite, kVolume, 'F')
                              : relay_stream(p.uart, p.console, kStationWrite, kVolume, 'F');
            };
            double b, r;
            if (round % 2 == 0) {
                b = run_one(bridge);
                r = run_one(ref);
            } else {
                r = run_one(ref);
                b = run_one(bridge);
            }
            if (b <= 0 || r <= 0) return fail("throughput run");
            bridge_tp[d].push_back(b);
            ref_tp[d].push_back(r);
            ratio[d].push_back(b / r);
        }
    }
    for (int d = 0; d < 2; d++)
        fprintf(stderr, "fmrouter_bench: %s: bridge %.1f MB/s, reference %.1f MB/s\n",
                d == 0 ? "console to UART" : "UART to console", bench_median(bridge_tp[d]) / 1e6,
                bench_median(ref_tp[d]) / 1e6);

    std::vector<double> bridge_rt, ref_rt, ctl_rt[2];
    {
        RelayEcho echo({bridge.uart, ref.uart, ctl_uart[0].master.get(), ctl_uart[1].master.get()}, cpus);
        if (!echo.ok()) return fail("echo thread");
        for (int i = 0; i < kWarmupTrips + kTrips; i++) {
            if (relay_trip_pair(bridge.console, ref.console, i % 2 == 0, &bridge_rt, &ref_rt) < 0 ||
                relay_trip_pair(ctl_console[0].master.get(), ctl_console[1].master.get(), i % 2 == 0,
                                &ctl_rt[0], &ctl_rt[1]) < 0)
                return fail("round trip");
            if (i < kWarmupTrips) bridge_rt.clear(), ref_rt.clear(), ctl_rt[0].clear(), ctl_rt[1].clear();
        }
    }
    const RelayControl control = relay_control(ctl_rt[0], ctl_rt[1], kControlBlocks);

    // Both directions count alike: the geometric mean of the two.
    bench_figure("fmrouter_throughput_mb_s",
                 sqrt(bench_median(bridge_tp[0]) * bench_median(bridge_tp[1])) / 1e6, 1, "MB/s");
    bench_figure("fmrouter_reference_throughput_mb_s",
                 sqrt(bench_median(ref_tp[0]) * bench_median(ref_tp[1])) / 1e6, 1, "MB/s");
    bench_figure("fmrouter_throughput_ratio", sqrt(bench_median(ratio[0]) * bench_median(ratio[1])), 3, "x");
    bench_figure("fmrouter_round_trip_us", bench_median(bridge_rt), 1, "us");
    bench_figure("fmrouter_reference_round_trip_us", bench_median(ref_rt), 1, "us");
    relay_control_figures("fmrouter_control", control);
    relay_ratio_figure("fmrouter_round_trip_ratio", bench_median(bridge_rt) / bench_median(ref_rt), control, true);
    fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    if (argc == 4 && strcmp(argv[1], "--reference") == 0) return run_reference(argv[2], argv[3]);
    if (argc != 2) {
        fprintf(stderr, "usage: fmrouter_bench BIN_DIR\n");
        return 2;
    }
    return run(argv[1]);
}
