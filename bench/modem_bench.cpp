// Benchmarks of the modem and diag relays as a station sees them, over pseudo-terminals of the
// same kind, measured by turns in the same run: openmodem streaming from the port against the
// plain floor (a blocking read and write per direction at openmodem's own read size) and
// against socat with its default buffer, at 256-byte and 8 KiB writes; an AT line at a time
// and one-byte round trips against a minimal select relay, beside two identical select relays
// as the control; opennmea against the same plain floor; the diag relay's request rate;
// descriptors left behind by relay sessions. Prints one "NAME VALUE UNIT" line per figure on
// standard output; progress and failures go to standard error.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <dirent.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/relay_measure.h"
#include "common/io.h"
#include "common/unique_fd.h"
#include "sim/diag_device.h"
#include "sim/property_service.h"
#include "sim/pty_device.h"
#include "sim/root.h"

namespace {

constexpr const char* kConsolePath = "/dev/ttyGS0";
constexpr const char* kModemPath = "/dev/smd0";
constexpr const char* kNmeaPath = "/dev/smd27";
constexpr const char* kPrompt = "benchcore> ";
constexpr int kDeadlineMs = 10000;
constexpr int kRounds = 5;
constexpr size_t kModemBuffer = 256;  // the relays' own buffers
constexpr size_t kNmeaBuffer = 8192;
constexpr size_t kStationWrite = 8192;  // what a streaming writer asks for per write
// The writer's sizes openmodem streams at: at 256 bytes every relay runs at the writer's
// pace, at 8 KiB the relays' own costs show.
constexpr size_t kStreamWrites[] = {256, kStationWrite};
constexpr size_t kModemLine = 253;  // a longer console read ends openmodem
constexpr size_t kStreamBytes = 8u << 20;
constexpr size_t kNmeaStreamBytes = 32u << 20;
constexpr int kControlBlocks = 5;
constexpr int kLineChunks = 2000;
constexpr int kWarmupTrips = 200;
constexpr int kTrips = 2000;
constexpr int kSessions = 1000;
constexpr int kDiagPackets = 3000;

// Starts a program (a path, or a name looked up in PATH) with its standard descriptors on the
// bit bucket, in a process group of its own.
pid_t spawn(std::vector<std::string> words) {
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    return bench_spawn(argv[0], argv);
}

using Pty = BenchPty;

int put(int fd, const char* data, size_t len) {
    return bench_send_all(fd, data, len, kDeadlineMs);
}

// Reads until text has arrived (everything up to it is consumed).
int await(int fd, const std::string& text) {
    std::string got;
    const double deadline = bench_now_s() + kDeadlineMs / 1000.0;
    char buf[4096];
    while (got.find(text) == std::string::npos) {
        int left = static_cast<int>((deadline - bench_now_s()) * 1000);
        if (left <= 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        pollfd p{fd, POLLIN, 0};
        if (retry_eintr([&] { return poll(&p, 1, left); }) < 0) return -1;
        ssize_t n = safe_read(fd, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        else if (n == 0 || errno != EAGAIN) return -1;
    }
    return 0;
}

// Reads exactly count bytes (whatever they are).
int take(int fd, size_t count) {
    char buf[8192];
    const double deadline = bench_now_s() + kDeadlineMs / 1000.0;
    while (count > 0) {
        ssize_t n = safe_read(fd, buf, std::min(count, sizeof buf));
        if (n > 0) {
            count -= static_cast<size_t>(n);
            continue;
        }
        if (n == 0 || errno != EAGAIN) return -1;
        int left = static_cast<int>((deadline - bench_now_s()) * 1000);
        if (left <= 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        pollfd p{fd, POLLIN, 0};
        if (retry_eintr([&] { return poll(&p, 1, left); }) < 0) return -1;
    }
    return 0;
}

bool is_raw(int fd) {
    termios t;
    return tcgetattr(fd, &t) == 0 && (t.c_lflag & ICANON) == 0;
}

int wait_raw(int a, int b) {
    const double deadline = bench_now_s() + kDeadlineMs / 1000.0;
    while (!(is_raw(a) && is_raw(b))) {
        if (bench_now_s() > deadline) {
            errno = ETIMEDOUT;
            return -1;
        }
        timespec ts{0, 100000};
        nanosleep(&ts, nullptr);
    }
    return 0;
}

// One chunk sent only once the one before has arrived, so the relay never reads two of them at
// once: the seconds it took, or -1.
double lockstep_chunk(int from, int to, size_t chunk) {
    char out[kModemLine];
    for (size_t i = 0; i < chunk; i++) out[i] = static_cast<char>('a' + i % 26);
    const double start = bench_now_s();
    if (put(from, out, chunk) < 0 || take(to, chunk) < 0) return -1;
    return bench_now_s() - start;
}

// A relay under test: where the station writes and where the modem side sits.
struct Relay {
    const char* name;
    int station;
    int far;
};

// Starts a relay command on benchd's console and waits until it relays raw bytes.
int open_relay(Pty& console, Pty& port, const char* line) {
    if (put(console.master.get(), line, strlen(line)) < 0 || await(console.master.get(), "[OK]\r\n") < 0)
        return -1;
    return wait_raw(console.master.get(), port.master.get());
}

int close_relay(Pty& console, const char* marker) {
    if (put(console.master.get(), marker, strlen(marker)) < 0) return -1;
    return await(console.master.get(), std::string("[OK]\r\n") + kPrompt);
}

// Per-round figures of one relay: far to station at each of kStreamWrites, station to far.
struct Stats {
    std::vector<double> out[2], in;
};

// The median of the per-round ratios: a round measures the relays minutes apart at most.
double round_ratio(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> r;
    for (size_t i = 0; i < a.size() && i < b.size(); i++) r.push_back(a[i] / b[i]);
    return bench_median(r);
}

// Round trips through openmodem beside the minimal relay, and through the two identical
// control relays, all four in one loop so that whatever the machine does weighs on all alike.
int modem_round_trips(const Relay& ours, const Relay& ref, const Relay& ctl_a, const Relay& ctl_b,
                      const RelayCpus& cpus, RelayControl* control, double* ratio) {
    RelayEcho echo({ours.far, ref.far, ctl_a.far, ctl_b.far}, cpus);
    if (!echo.ok()) return -1;
    std::vector<double> a, b, ca, cb;
    for (int i = 0; i < kWarmupTrips + kTrips; i++) {
        if (relay_trip_pair(ours.station, ref.station, i % 2 == 0, &a, &b) < 0 ||
            relay_trip_pair(ctl_a.station, ctl_b.station, i % 2 == 0, &ca, &cb) < 0) {
            fprintf(stderr, "modem_bench: round trip %d failed\n", i);
            return -1;
        }
        if (i < kWarmupTrips) a.clear(), b.clear(), ca.clear(), cb.clear();
    }
    fprintf(stderr, "modem_bench: one-byte round trip: openmodem %.1f us, select relay %.1f us, controls %.1f and %.1f us\n",
            bench_median(a), bench_median(b), bench_median(ca), bench_median(cb));
    *control = relay_control(ca, cb, kControlBlocks);
    *ratio = bench_median(a) / bench_median(b);
    return 0;
}

int bench_modem(const char* root, const std::string& bin, pid_t benchd, Pty& console) {
    Pty port, ref_a, ref_b, socat_a, socat_b, ctl1_a, ctl1_b, ctl2_a, ctl2_b, floor_a, floor_b;
    if (bench_open_pty(root, kModemPath, &port) < 0 || bench_open_pty(root, "/dev/ref_station", &ref_a) < 0 ||
        bench_open_pty(root, "/dev/floor_station", &floor_a) < 0 ||
        bench_open_pty(root, "/dev/floor_modem", &floor_b) < 0 ||
        bench_open_pty(root, "/dev/ref_modem", &ref_b) < 0 || bench_open_pty(root, "/dev/socat_station", &socat_a) < 0 ||
        bench_open_pty(root, "/dev/socat_modem", &socat_b) < 0 ||
        bench_open_pty(root, "/dev/ctl1_station", &ctl1_a) < 0 || bench_open_pty(root, "/dev/ctl1_modem", &ctl1_b) < 0 ||
        bench_open_pty(root, "/dev/ctl2_station", &ctl2_a) < 0 || bench_open_pty(root, "/dev/ctl2_modem", &ctl2_b) < 0) {
        fprintf(stderr, "modem_bench: ptys: %s\n", strerror(errno));
        return -1;
    }
    const std::string chunk = std::to_string(kModemBuffer);
    BenchChild ref(spawn({bin + "/select_relay", ref_a.slave, ref_b.slave, chunk}));
    BenchChild ctl1(spawn({bin + "/select_relay", ctl1_a.slave, ctl1_b.slave, chunk}));
    BenchChild ctl2(spawn({bin + "/select_relay", ctl2_a.slave, ctl2_b.slave, chunk}));
    BenchChild floor(spawn({bin + "/select_relay", floor_a.slave, floor_b.slave, chunk, "--blocking"}));
    // socat as a person runs it: its own default buffer (8 KiB), not held to openmodem's.
    BenchChild socat(spawn({"socat", std::string("FILE:") + socat_a.slave + ",raw,echo=0",
                            std::string("FILE:") + socat_b.slave + ",raw,echo=0"}));
    if (open_relay(console, port, "openmodem\n") < 0 || wait_raw(ref_a.master.get(), ref_b.master.get()) < 0 ||
        wait_raw(floor_a.master.get(), floor_b.master.get()) < 0 ||
        wait_raw(ctl1_a.master.get(), ctl1_b.master.get()) < 0 || wait_raw(ctl2_a.master.get(), ctl2_b.master.get()) < 0) {
        fprintf(stderr, "modem_bench: openmodem or a reference did not start: %s\n", strerror(errno));
        return -1;
    }
    bool have_socat = wait_raw(socat_a.master.get(), socat_b.master.get()) == 0;
    if (!have_socat) fprintf(stderr, "modem_bench: socat did not start (is it installed?)\n");
    const RelayCpus cpus = relay_pin_station("modem_bench");
    for (pid_t pid : {benchd, ref.pid, ctl1.pid, ctl2.pid, socat.pid, floor.pid}) relay_pin_process(cpus, pid);

    // The controls take part only where a ratio needs the spread of noise beside it.
    Relay relays[] = {{"openmodem", console.master.get(), port.master.get()},
                      {"select relay", ref_a.master.get(), ref_b.master.get()},
                      {"socat", socat_a.master.get(), socat_b.master.get()},
                      {"control 1", ctl1_a.master.get(), ctl1_b.master.get()},
                      {"control 2", ctl2_a.master.get(), ctl2_b.master.get()},
                      {"blocking floor", floor_a.master.get(), floor_b.master.get()}};
    constexpr int kOurs = 0, kSelect = 1, kSocat = 2, kControl1 = 3, kControl2 = 4, kFloor = 5;
    std::vector<int> streamed = {kOurs, kFloor}, lined = {kOurs, kSelect, kControl1, kControl2};
    if (have_socat) streamed.push_back(kSocat), lined.push_back(kSocat);
    Stats stats[6];
    std::minstd_rand shuffler(1);
    for (int round = 0; round < kRounds; round++) {
        // Streaming, the way a modem log floods the console: the port side writes 256 bytes
        // or 8 KiB at a time, the relays read what their own buffers hold.
        for (size_t w = 0; w < 2; w++) {
            for (size_t j = 0; j < streamed.size(); j++) {
                const int k = streamed[(j + round) % streamed.size()];  // each goes first in turn
                double out = relay_stream(relays[k].far, relays[k].station, kStreamWrites[w], kStreamBytes, 'x');
                if (out < 0) {
                    fprintf(stderr, "modem_bench: %s stalled\n", relays[k].name);
                    return -1;
                }
                stats[k].out[w].push_back(out);
            }
        }
        // The console side cannot stream: a console read longer than an AT line ends
        // openmodem. A line goes only once the one before has arrived, chunk by chunk in
        // turns, so whatever else the machine does at a moment weighs on all relays alike.
        // A fresh order for every line: in a fixed cycle each relay would always follow the
        // same other one, and what that one leaves behind (caches, a CPU's state) would weigh
        // on it alone.
        double spent[6] = {};
        for (int i = 0; i < kLineChunks; i++) {
            std::shuffle(lined.begin(), lined.end(), shuffler);
            for (int k : lined) {
                double t = lockstep_chunk(relays[k].station, relays[k].far, kModemLine);
                if (t < 0) {
                    fprintf(stderr, "modem_bench: %s stalled\n", relays[k].name);
                    return -1;
                }
                spent[k] += t;
            }
        }
        for (int k : lined) stats[k].in.push_back(kModemLine * kLineChunks / spent[k]);
    }
    for (int k : streamed)
        fprintf(stderr, "modem_bench: %s: port to console %.1f MB/s at 256-byte writes, %.1f MB/s at 8 KiB\n",
                relays[k].name, bench_median(stats[k].out[0]) / 1e6, bench_median(stats[k].out[1]) / 1e6);
    for (int k : lined)
        fprintf(stderr, "modem_bench: %s: console to port %.1f us a %zu-byte line\n", relays[k].name,
                kModemLine / bench_median(stats[k].in) * 1e6, kModemLine);
    // Lines per second of one control against the other, round by round: a rate, but bound by
    // wake-ups like a round trip, so its noise needs a measure of its own.
    const RelayControl line_control = relay_control(stats[kControl1].in, stats[kControl2].in, kRounds);

    RelayControl control;
    double trip_ratio = 0;
    if (modem_round_trips(relays[kOurs], relays[kSelect], relays[kControl1], relays[kControl2], cpus, &control,
                          &trip_ratio) < 0)
        return -1;

    // The unsuffixed figures are at 8 KiB writes, where the targets lie.
    bench_figure("openmodem_port_to_console_ratio", round_ratio(stats[kOurs].out[1], stats[kFloor].out[1]), 3, "x");
    bench_figure("openmodem_port_to_console_ratio_256", round_ratio(stats[kOurs].out[0], stats[kFloor].out[0]), 3,
                 "x");
    if (have_socat) {
        bench_figure("openmodem_vs_socat_ratio", round_ratio(stats[kOurs].out[1], stats[kSocat].out[1]), 3, "x");
        bench_figure("openmodem_vs_socat_ratio_256", round_ratio(stats[kOurs].out[0], stats[kSocat].out[0]), 3, "x");
    }
    relay_control_figures("relay_control", control);
    relay_control_figures("relay_line_control", line_control);
    relay_ratio_figure("openmodem_console_to_port_ratio", round_ratio(stats[kOurs].in, stats[kSelect].in), line_control,
                       false);
    relay_ratio_figure("openmodem_round_trip_ratio", trip_ratio, control, true);

    // A relay with nothing to carry waits in the kernel: two seconds of neither side sending.
    const long idle_before = bench_cpu_ticks(benchd);
    bench_sleep_ms(2000);
    const long idle_after = bench_cpu_ticks(benchd);
    if (idle_before >= 0 && idle_after >= 0) bench_figure("openmodem_idle_cpu_2s", idle_after - idle_before, 0, "ticks");

    if (close_relay(console, "\nclosemodem\n") < 0) {
        fprintf(stderr, "modem_bench: closemodem: %s\n", strerror(errno));
        return -1;
    }

    // Sessions of the kind a station runs all day: nothing may stay behind.
    int before = bench_fd_count(benchd);
    for (int i = 0; i < kSessions; i++) {
        if (put(console.master.get(), "openmodem\n", 10) < 0 ||
            await(console.master.get(), "[OK]\r\n") < 0 || close_relay(console, "closemodem\n") < 0) {
            fprintf(stderr, "modem_bench: session %d: %s\n", i, strerror(errno));
            return -1;
        }
    }
    int after = bench_fd_count(benchd);
    if (before < 0 || after < 0) return -1;
    bench_figure("openmodem_fd_growth_1000_sessions", after - before, 0, "fds");
    fflush(stdout);
    return 0;
}

int bench_nmea(const char* root, const std::string& bin, pid_t benchd, Pty& console) {
    Pty port, ref_a, ref_b;
    if (bench_open_pty(root, kNmeaPath, &port) < 0 || bench_open_pty(root, "/dev/ref_nmea_station", &ref_a) < 0 ||
        bench_open_pty(root, "/dev/ref_nmea", &ref_b) < 0)
        return -1;
    // The plain floor at opennmea's own buffer size, as for openmodem's streaming.
    BenchChild ref(spawn({bin + "/select_relay", ref_a.slave, ref_b.slave, std::to_string(kNmeaBuffer), "--blocking"}));
    if (open_relay(console, port, "opennmea\n") < 0 || wait_raw(ref_a.master.get(), ref_b.master.get()) < 0) {
        fprintf(stderr, "modem_bench: opennmea or the reference did not start: %s\n", strerror(errno));
        return -1;
    }
    const RelayCpus cpus = relay_pin_station("modem_bench");
    for (pid_t pid : {benchd, ref.pid}) relay_pin_process(cpus, pid);
    Relay relays[] = {{"opennmea", console.master.get(), port.master.get()},
                      {"blocking floor", ref_a.master.get(), ref_b.master.get()}};
    struct {
        std::vector<double> out, in;
    } stats[2];
    for (int round = 0; round < kRounds; round++) {
        for (int k = 0; k < 2; k++) {
            const Relay& r = relays[(k + round) % 2];
            auto& s = stats[&r - relays];
            // "N" never forms the end marker, and no read is a lone "Q".
            double out = relay_stream(r.far, r.station, kStationWrite, kNmeaStreamBytes, 'N');
            double in = relay_stream(r.station, r.far, kStationWrite, kNmeaStreamBytes, 'N');
            if (out < 0 || in < 0) {
                fprintf(stderr, "modem_bench: %s stalled\n", r.name);
                return -1;
            }
            s.out.push_back(out);
            s.in.push_back(in);
        }
    }
    for (int k = 0; k < 2; k++)
        fprintf(stderr, "modem_bench: %s: port to console %.1f MB/s, console to port %.1f MB/s\n",
                relays[k].name, bench_median(stats[k].out) / 1e6, bench_median(stats[k].in) / 1e6);
    // Both directions count alike: the geometric mean of the two.
    bench_figure("opennmea_throughput_ratio",
                 sqrt(round_ratio(stats[0].out, stats[1].out) * round_ratio(stats[0].in, stats[1].in)), 3, "x");
    if (close_relay(console, "\nclosenmea\n") < 0) {
        fprintf(stderr, "modem_bench: closenmea: %s\n", strerror(errno));
        return -1;
    }
    return 0;
}

int bench_diag(const char* root, Pty& console) {
    SimDiag* diag = sim_diag_open(root, "/dev/diag");
    if (diag == nullptr) return -1;
    int rc = -1;
    const int fd = console.master.get();
    // A request of the size of a typical diag command, HDLC-framed.
    const std::string request("\x4b\x12\x00\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x55\x7e", 16);
    if (put(fd, "opendiag\n", 9) == 0 && await(fd, "[OK]\n") == 0 && sim_diag_wait_connected(diag, kDeadlineMs)) {
        const double start = bench_now_s();
        int i = 0;
        for (; i < kDiagPackets; i++)
            if (put(fd, request.data(), request.size()) < 0 || take(fd, request.size()) < 0) break;
        const double spent = bench_now_s() - start;
        if (i == kDiagPackets) {
            bench_figure("opendiag_packets_per_s", kDiagPackets / spent, 3, "packets/s");
            rc = close_relay(console, "\nclosediag\n");
        } else {
            fprintf(stderr, "modem_bench: diag request %d got no answer\n", i);
        }
    } else {
        fprintf(stderr, "modem_bench: opendiag did not start: %s\n", strerror(errno));
    }
    sim_diag_close(diag);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: modem_bench BIN_DIR\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const std::string bin = argv[1];
    char root[PATH_MAX];
    PropertyService props;
    if (bench_handset("modem_bench", root, sizeof root, &props) < 0) return 1;

    int rc = 1;
    Pty console;
    if (bench_open_pty(root, kConsolePath, &console) == 0) {
        BenchChild benchd(spawn({bin + "/benchd", "-i", "-t", kConsolePath}));
        if (await(console.master.get(), kPrompt) == 0) {
            rc = 0;
            // MODEM_BENCH_ONLY=nmea (or modem, diag) runs one part alone, for a closer look.
            const char* only = getenv("MODEM_BENCH_ONLY");
            auto wanted = [&](const char* part) { return only == nullptr || strcmp(only, part) == 0; };
            if (wanted("modem") && bench_modem(root, bin, benchd.pid, console) < 0) rc = 1;
            if (rc == 0 && wanted("nmea") && bench_nmea(root, bin, benchd.pid, console) < 0) rc = 1;
            if (rc == 0 && wanted("diag") && bench_diag(root, console) < 0) rc = 1;
        } else {
            fprintf(stderr, "modem_bench: benchd did not greet: %s\n", strerror(errno));
        }
    }
    property_service_stop(&props);
    if (getenv("BENCHSIM_KEEP") == nullptr)
        sim_remove_root(root);
    else
        fprintf(stderr, "modem_bench: root kept at %s\n", root);
    return rc;
}
