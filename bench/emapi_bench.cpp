// Benchmarks of the Wi-Fi test server: EMAPI commands through a console and the simulated
// driver; what the 100 ns pause after each byte of a line costs in the running wifitest, and
// in the bench's own copy of the line reader with and without the pause, each against what one
// such sleep costs the machine; one round trip to the simulated driver (its socket hop, not the
// handset's ioctl); and the CPU the server uses once its console has hung up. Prints one
// "NAME VALUE UNIT" line per figure on standard output; progress and failures go to standard
// error.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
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
constexpr int kDriverWarmup = 200;
constexpr int kDriverTrips = 5000;
constexpr int kDeadlineMs = 30000;  // the start-up alone pauses 8 s in real time
constexpr long kHungUpSettleMs = 200;
constexpr long kHungUpIdleMs = 2000;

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

// The timer slack this process was started with, before its own line reader lowered it.
unsigned long g_start_slack_ns = 0;

// benchd starts with the slack a service gets from init, not the bench's lowered one: a child
// inherits its parent's timer slack, so a service that never lowered its own would otherwise
// pause as briefly as the bench does and its figure would pass unearned.
pid_t start_benchd(const char* exe, const char* root) {
    bench_build_env(root, "1");  // the per-byte pause as the handset has it
    const long slack = prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL);
    if (g_start_slack_ns > 0) prctl(PR_SET_TIMERSLACK, g_start_slack_ns, 0UL, 0UL, 0UL);
    const pid_t pid = bench_spawn(exe, {exe, "-i", "-t", kConsole}, root);
    if (slack > 0) prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack), 0UL, 0UL, 0UL);
    return pid;
}

// The line reader without its pause, per byte, from bench_line_reader; 0 when not measured.
double g_unpaused_byte_us = 0;

double sleeps_us(void);

// Microseconds from sending line to the end of its reply, or -1.
double service_line_us(int master, std::string* seen, const std::string& line, const char* reply) {
    const double t0 = bench_now_us();
    if (write_full(master, line.data(), line.size()) < 0 || !wait_for(master, seen, reply)) return -1;
    return bench_now_us() - t0;
}

// The pause in the running wifitest. A NUL byte of a line is read and paused after like any
// other but is not kept, so "emapiInit" padded with NULs gets the same answer as the bare one:
// the difference between the two lines' times, per NUL, is what one byte costs the server (its
// read and its pause). Less what the same read costs without the pause, against one 100 ns
// nanosleep measured between the rounds.
constexpr int kServicePad = 256;
constexpr int kServiceRounds = 21;
constexpr int kServiceLinesPerRound = 10;
int bench_service_pause(int master, std::string* seen) {
    const std::string bare = "emapiInit\r";
    const std::string padded = "emapiInit" + std::string(kServicePad, '\0') + "\r";
    const char* reply = "ignore CMD: emapiInit\r\n";
    std::vector<double> per_byte, floor;
    for (int r = 0; r < kServiceRounds + 1; r++) {
        double short_us = 0, long_us = 0;
        for (int i = 0; i < kServiceLinesPerRound; i++) {
            const double a = service_line_us(master, seen, bare, reply);
            const double b = service_line_us(master, seen, padded, reply);
            if (a < 0 || b < 0) {
                fprintf(stderr, "emapi_bench: the running wifitest did not answer emapiInit\n");
                return -1;
            }
            short_us += a;
            long_us += b;
        }
        const double sleep = sleeps_us();
        if (r == 0) continue;  // warm-up
        per_byte.push_back((long_us - short_us) / kServiceLinesPerRound / kServicePad);
        floor.push_back(sleep);
    }
    const double byte_us = bench_median(per_byte), sleep = bench_median(floor);
    fprintf(stderr,
            "emapi_bench: in the running wifitest one byte of a line costs %.2f us (read and pause); "
            "the read alone %.2f us; one 100 ns nanosleep %.2f us\n",
            byte_us, g_unpaused_byte_us, sleep);
    bench_figure("emapi_service_byte_us", byte_us, 2, "us");
    if (g_unpaused_byte_us > 0)
        bench_figure("emapi_pause_overhead_vs_floor", (byte_us - g_unpaused_byte_us) / sleep, 2, "ratio");
    return 0;
}

// emapiChannel 6 through the console: a band and a channel request for each, and the reply;
// then, in the same wifitest, the pause in service and the CPU once the console has hung up.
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
        if (bench_service_pause(master.get(), &seen) < 0) break;
        // The station goes away: the server meets end of input or a read error again and
        // again, and must wait between its looks rather than spin.
        master.reset();
        bench_sleep_ms(kHungUpSettleMs);
        const long before = bench_cpu_ticks(pid);
        bench_sleep_ms(kHungUpIdleMs);
        const long after = bench_cpu_ticks(pid);
        if (before < 0 || after < 0) {
            fprintf(stderr, "emapi_bench: cannot read benchd's CPU time\n");
            break;
        }
        bench_figure("emapi_hung_up_cpu_2s", static_cast<double>(after - before), 0, "ticks");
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

// Lines per batch: every batch fits in the console's input queue (4 KiB), so the whole batch is
// waiting before the clock starts and neither side waits for the writer.
constexpr int kLinesPerPtyBatch = 90;
constexpr int kPtyBatches = 41;
const std::string kLine = "emapiPkteng_start 00:11:22:33:44:55 tx 1\r";  // 40 bytes and CR
constexpr int kPausesPerLine = 40;  // one after every byte but the CR

// Waits until the console's input queue holds n bytes.
bool wait_queued(int fd, int n) {
    for (int i = 0; i < 100000; i++) {
        int queued = 0;
        if (ioctl(fd, FIONREAD, &queued) < 0) return false;
        if (queued >= n) return true;
        if (i > 100) usleep(100);
    }
    return false;
}

// One batch read line by line from descriptor 0, the console; microseconds per line.
double line_batch_us(EmapiServer* s, int master, const std::string& batch, bool paused) {
    if (write_full(master, batch.data(), batch.size()) < 0) return -1;
    if (!wait_queued(STDIN_FILENO, static_cast<int>(batch.size()))) return -1;
    const double t0 = bench_now_us();
    for (int i = 0; i < kLinesPerPtyBatch; i++) {
        emapi_line_start(s);
        if (paused)
            emapi_read_line(s);
        else
            read_line_unpaused(s);
    }
    return (bench_now_us() - t0) / kLinesPerPtyBatch;
}

// As many 100 ns nanosleeps as a batch pauses, timed on their own: microseconds per sleep.
double sleeps_us(void) {
    const int count = kLinesPerPtyBatch * kPausesPerLine;
    const timespec pause{0, 100};
    const double t0 = bench_now_us();
    for (int i = 0; i < count; i++) nanosleep(&pause, nullptr);
    return (bench_now_us() - t0) / count;
}

// A 40-byte line read one byte per read from a pseudo-terminal console in the server's raw
// mode, as the server reads it in service, with and without its pause; and the floor: what one
// 100 ns nanosleep costs this process with its timer slack, measured between the batches.
int bench_line_reader(const char* root) {
    char slave[256];
    UniqueFd master(sim_pty_device(root, "/dev/ttyEMAPI", slave, sizeof slave));
    // The slave by its own path: it is this machine's terminal, not one of the handset's files.
    UniqueFd console(master.ok() ? open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1);
    termios raw;
    if (!console.ok() || tcgetattr(console.get(), &raw) < 0) {
        perror("emapi_bench: the line reader's console");
        return -1;
    }
    // The server's raw byte mode: no echo, no translation, a read returns from one byte on.
    cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(console.get(), TCSANOW, &raw) < 0) return -1;
    const int saved_in = dup(STDIN_FILENO);
    dup2(console.get(), STDIN_FILENO);
    std::string batch;
    for (int i = 0; i < kLinesPerPtyBatch; i++) batch += kLine;
    static EmapiServer server;
    emapi_set_timer_slack();
    uart_open = 1;
    std::vector<double> paused, unpaused, floor;
    int rc = 0;
    line_batch_us(&server, master.get(), batch, true);  // warm-up
    line_batch_us(&server, master.get(), batch, false);
    for (int b = 0; b < kPtyBatches && rc == 0; b++) {
        // Alternated, so drift of the machine falls on every side alike.
        paused.push_back(line_batch_us(&server, master.get(), batch, true));
        unpaused.push_back(line_batch_us(&server, master.get(), batch, false));
        floor.push_back(sleeps_us());
        if (paused.back() < 0 || unpaused.back() < 0) rc = -1;
    }
    uart_open = 0;
    dup2(saved_in, STDIN_FILENO);
    close(saved_in);
    if (rc < 0) {
        fprintf(stderr, "emapi_bench: the console's lines did not arrive\n");
        return -1;
    }
    const double with_pause = bench_median(paused), without = bench_median(unpaused);
    const double sleep = bench_median(floor);
    fprintf(stderr,
            "emapi_bench: a line of %d paused bytes: %.1f us paused, %.1f us unpaused; one 100 ns "
            "nanosleep costs %.2f us here\n",
            kPausesPerLine, with_pause, without, sleep);
    bench_figure("emapi_line_read_us", with_pause, 1, "us");
    bench_figure("emapi_pause_overhead_ratio", with_pause / without, 2, "ratio");
    // The same figure as in the running wifitest, taken from the bench's copy of the reader.
    bench_figure("emapi_pause_overhead_vs_floor_in_bench", (with_pause - without) / (kPausesPerLine * sleep),
                 2, "ratio");
    g_unpaused_byte_us = without / static_cast<double>(kLine.size());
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
    bench_figure("sim_wl_round_trip_us", bench_median(trips), 1, "us");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: emapi_bench BIN_DIR\n");
        return 2;
    }
    const long slack = prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL);
    if (slack > 0) g_start_slack_ns = static_cast<unsigned long>(slack);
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
        if (bench_line_reader(root) < 0) status = 1;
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
