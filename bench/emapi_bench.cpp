// Benchmarks of the Wi-Fi test server: EMAPI commands through a console and the simulated
// driver, the per-byte line reader with and without its 100 ns pause, and one driver round
// trip. Prints one "NAME VALUE UNIT" line per figure on standard output; progress and failures
// go to standard error.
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
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "common/io.h"
#include "common/unique_fd.h"
#include "platform/platform.h"
#include "sim/pty_device.h"
#include "sim/root.h"
#include "sim/wl_driver.h"
#include "wifi/emapi_console.h"
#include "wifi/emapi_server.h"
#include "wifi/wl_driver.h"

namespace {

constexpr const char* kConsole = "/dev/ttyGS0";
constexpr const char* kChannelCommand = "emapiChannel 6\r";
constexpr const char* kChannelReply = "OK   emapiChannel 6\r\n";
constexpr int kChannelWarmup = 100;
constexpr int kChannelCommands = 2000;
constexpr int kLinesPerBatch = 500;
constexpr int kLineBatches = 9;
constexpr int kDriverWarmup = 200;
constexpr int kDriverTrips = 5000;
constexpr int kDeadlineMs = 30000;  // the start-up alone pauses 8 s in real time

// Reads the master until text has arrived, within the deadline. Keeps what follows it.
bool wait_for(int master, std::string* seen, const char* text, int deadline_ms = kDeadlineMs) {
    const double end = bench_now_us() + deadline_ms * 1000.0;
    for (;;) {
        size_t at = seen->find(text);
        if (at != std::string::npos) {
            seen->erase(0, at + strlen(text));
            return true;
        }
        double left_ms = (end - bench_now_us()) / 1000.0;
        if (left_ms <= 0) return false;
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left_ms) + 1) <= 0) continue;
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) seen->append(buf, static_cast<size_t>(n));
    }
}

bool wait_raw(const char* slave) {
    UniqueFd fd(open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!fd.ok()) return false;
    for (int i = 0; i < 2000; i++) {
        termios t;
        if (tcgetattr(fd.get(), &t) == 0 && !(t.c_lflag & ICANON)) return true;
        usleep(5000);
    }
    return false;
}

pid_t start_benchd(const char* exe, const char* root) {
    bench_build_env(root, "1");  // the per-byte pause as the handset has it
    return bench_spawn(exe, {exe, "-i", "-t", kConsole}, root);
}

// emapiChannel 6 through the console: a band and a channel request for each, and the reply.
int bench_channel_commands(const char* bin, const char* root) {
    char slave[256];
    UniqueFd master(sim_pty_device(root, kConsole, slave, sizeof slave));
    if (!master.ok()) return -1;
    // Absolute: benchd starts in the root, as the handset starts it in "/".
    // (the directory resolved, not the link: benchd is the name that makes the service).
    char dir[PATH_MAX];
    if (realpath(bin, dir) == nullptr) return -1;
    const std::string exe = std::string(dir) + "/benchd";
    pid_t pid = start_benchd(exe.c_str(), root);
    if (pid < 0) return -1;
    std::string seen;
    int rc = -1;
    do {
        if (!wait_for(master.get(), &seen, "benchcore> ")) break;
        write_full(master.get(), "wifitest\n", 9);
        if (!wait_for(master.get(), &seen, "wl ioctl version is 2") || !wait_raw(slave)) break;
        bool ok = true;
        for (int i = 0; i < kChannelWarmup && ok; i++) {
            write_full(master.get(), kChannelCommand, strlen(kChannelCommand));
            ok = wait_for(master.get(), &seen, kChannelReply);
        }
        const double t0 = bench_now_us();
        for (int i = 0; i < kChannelCommands && ok; i++) {
            write_full(master.get(), kChannelCommand, strlen(kChannelCommand));
            ok = wait_for(master.get(), &seen, kChannelReply);
        }
        const double elapsed = bench_now_us() - t0;
        if (!ok) break;
        bench_figure("emapi_channel_commands_per_s", kChannelCommands / (elapsed / 1e6), 0,
                     "commands/s");
        rc = 0;
    } while (false);
    bench_stop(pid);
    if (rc < 0)
        fprintf(stderr, "emapi_bench: the channel commands got no answer; the console showed: %s\n",
                seen.c_str());
    return rc;
}

// The same bytes through the same single-byte reads, without the pause: the reference.
void read_line_unpaused(EmapiServer* s) {
    for (;;) {
        unsigned char c;
        int n = read_console(&c, 1);
        if (n <= 0) continue;
        if (emapi_line_byte(s, c)) return;
    }
}

double line_batch_us(EmapiServer* s, int in, const std::string& batch, bool paused) {
    const double t0 = bench_now_us();
    write_full(in, batch.data(), batch.size());
    for (int i = 0; i < kLinesPerBatch; i++) {
        emapi_line_start(s);
        if (paused)
            emapi_read_line(s);
        else
            read_line_unpaused(s);
    }
    return (bench_now_us() - t0) / kLinesPerBatch;
}

// A 40-byte line read from descriptor 0 one byte per read, as the server reads the console.
int bench_line_reader(void) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) return -1;
    int saved_in = dup(STDIN_FILENO);
    dup2(fds[0], STDIN_FILENO);
    const std::string line = "emapiPkteng_start 00:11:22:33:44:55 tx 1\r";  // 40 bytes and CR
    std::string batch;
    for (int i = 0; i < kLinesPerBatch; i++) batch += line;
    static EmapiServer server;
    emapi_set_timer_slack();
    uart_open = 1;
    std::vector<double> paused, unpaused;
    line_batch_us(&server, fds[1], batch, true);  // warm-up
    for (int b = 0; b < kLineBatches; b++) {
        // Alternated, so drift of the machine falls on both sides alike.
        paused.push_back(line_batch_us(&server, fds[1], batch, true));
        unpaused.push_back(line_batch_us(&server, fds[1], batch, false));
    }
    uart_open = 0;
    dup2(saved_in, STDIN_FILENO);
    close(saved_in);
    close(fds[0]);
    close(fds[1]);
    // What the kernel makes of a 100 ns sleep here, for reading the ratio: on a virtual machine
    // the timer alone can cost many microseconds, whatever the slack.
    timespec pause{0, 100};
    const double t0 = bench_now_us();
    for (int i = 0; i < 2000; i++) nanosleep(&pause, nullptr);
    fprintf(stderr, "emapi_bench: one 100 ns nanosleep with a 1 ns timer slack takes %.1f us here\n",
            (bench_now_us() - t0) / 2000);
    const double with_pause = bench_median(paused), without = bench_median(unpaused);
    bench_figure("emapi_line_read_us", with_pause, 1, "us");
    bench_figure("emapi_pause_overhead_ratio", with_pause / without, 2, "ratio");
    return 0;
}

// One request to the simulated driver: a socket, the private ioctl carried to the driver's
// socket and back, the socket closed.
int bench_driver_round_trip(void) {
    struct ifreq ifr {};
    int32_t band = 0;
    for (int i = 0; i < kDriverWarmup; i++)
        if (driver_request(&ifr, WLC_GET_BAND, &band, sizeof band, 0) < 0) return -1;
    std::vector<double> trips;
    trips.reserve(kDriverTrips);
    for (int i = 0; i < kDriverTrips; i++) {
        const double t0 = bench_now_us();
        if (driver_request(&ifr, WLC_GET_BAND, &band, sizeof band, 0) < 0) return -1;
        trips.push_back(bench_now_us() - t0);
    }
    bench_figure("emapi_driver_round_trip_us", bench_median(trips), 1, "us");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: emapi_bench BIN_DIR\n");
        return 2;
    }
    char root[PATH_MAX];
    if (sim_new_root(root, sizeof root) < 0) {
        perror("emapi_bench: root");
        return 1;
    }
    setenv("BENCHSIM_ROOT", root, 1);
    setenv("BENCHSIM_TIME_SCALE", "1", 1);
    int status = 1;
    SimWlConfig config;
    if (platform_init("emapi_bench") == 0 && sim_wl_start(root, &config) == 0) {
        fprintf(stderr,
                "emapi_bench: line reader, driver round trips, channel commands (8 s start-up)\n");
        status = 0;
        if (bench_line_reader() < 0) status = 1;
        if (bench_driver_round_trip() < 0) status = 1;
        fflush(stdout);
        if (bench_channel_commands(argv[1], root) < 0) status = 1;
        sim_wl_stop();
    }
    fflush(stdout);
    // EMAPI_BENCH_KEEP keeps the root, with benchd's log and events.log, for a look afterwards.
    if (getenv("EMAPI_BENCH_KEEP") == nullptr)
        sim_remove_root(root);
    else
        fprintf(stderr, "emapi_bench: root kept at %s\n", root);
    return status;
}
