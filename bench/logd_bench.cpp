// Benchmarks of recordkeepd: kernel lines through the /proc/kmsg FIFO against reference loops
// (two unbuffered writes per line; each read's bytes in one write; a rotating loop with the
// same compressor), the CPU each line costs, the same with rotation every 1 MiB, one rotation
// with its compression (also with 1,000 generations in the fatal series), and peak memory.
// Usage: logd_bench SIM_BIN_DIR. Figures on standard output as "NAME VALUE UNIT".
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "common/io.h"
#include "logd/config.h"
#include "logd/free_space.h"
#include "logd/generations.h"
#include "logd/local_time.h"
#include "logd/log_files.h"
#include "logd/sinks.h"
#include "platform/platform.h"
#include "sim/logd_sim.h"
#include "sim/root.h"

namespace {

constexpr int kLinesPerRound = 200000;
constexpr int kRounds = 5;
constexpr size_t kLineLength = 80;  // with its newline

void sleep_us(long us) {
    timespec t{us / 1000000, (us % 1000000) * 1000};
    while (nanosleep(&t, &t) < 0 && errno == EINTR) {
    }
}

std::string real(const std::string& root, const char* path) {
    return root + path;
}

// The lines of one round: 80 bytes each, levels that pass, the last one marked; with
// fatal_every, every such line is of level 3 (it goes to the fatal copy too).
std::string round_text(int round, int fatal_every = 0) {
    std::string text;
    text.reserve(static_cast<size_t>(kLinesPerRound) * kLineLength);
    char line[kLineLength + 1];
    for (int i = 0; i < kLinesPerRound; i++) {
        int level = fatal_every > 0 && i % fatal_every == 0 ? 3 : 6;
        int n = snprintf(line, sizeof line, "<%d>[%6d.%06d] bench: round %d line %07d %s", level,
                         i / 1000, i % 1000, round, i, i + 1 == kLinesPerRound ? "LAST" : "xxxx");
        memset(line + n, '.', kLineLength - 1 - static_cast<size_t>(n));
        line[kLineLength - 1] = '\n';
        text.append(line, kLineLength);
    }
    return text;
}

bool feed(int fd, const std::string& text) {
    return write_full(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Done when the FIFO is empty and the file's last line is the round's last.
bool wait_done(int fifo, const std::string& file, const std::string& last, double timeout_s) {
    double deadline = bench_now_s() + timeout_s;
    while (bench_now_s() < deadline) {
        int pending = 1;
        ioctl(fifo, FIONREAD, &pending);
        if (pending == 0) {
            int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                struct stat st;
                char tail[kLineLength + 1] = {};
                if (fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(kLineLength))
                    pread(fd, tail, kLineLength, st.st_size - static_cast<off_t>(kLineLength));
                close(fd);
                if (strstr(tail, last.c_str()) != nullptr) return true;
                // With rotation the last line may have gone into a new generation.
                if (fd >= 0 && st.st_size == 0) return true;
            }
        }
        sleep_us(200);
    }
    return false;
}

// The references the daemon is measured against, each reading the same kind of FIFO with
// select and 4096-byte reads:
// - kTwoWrites: lines cut, a stamp formed once a second, two unbuffered writes per line;
// - kFloor: each read's bytes in one write, nothing else (what writing the log costs at least);
// - kFloorFatal: the same, and a read that held lines of level 0 to 3 also writes them to a
//   second file in one call and fdatasyncs it, the duty the daemon has for its fatal copy;
// - kRotating: the stamped lines of a read in one write, cut where the file reaches 1 MiB, and
//   there the same compressor run the same way as the daemon runs it: the file renamed aside
//   under a name of its own and reopened at once, the compressor started on it (standard input
//   on /dev/null, its output watched beside the FIFO), one at a time with the files set aside
//   meanwhile waiting in order (a rotation never waits), its result renamed to generation 1
//   when it ends. Against it the daemon's rotating run shows what the daemon adds to a
//   rotation.
enum class Reference { kTwoWrites, kFloor, kFloorFatal, kRotating };

constexpr off_t kRotateBytes = 1 << 20;

// Starts the compressor on path; its output and errors come back on *out.
pid_t start_compressor(const char* gzip, const char* path, int* out) {
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int pipefd[2];
    if (null < 0 || pipe2(pipefd, O_CLOEXEC) < 0) _exit(1);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(null, 0);
        dup2(pipefd[1], 1);
        dup2(pipefd[1], 2);
        execl(gzip, gzip, path, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipefd[1]);
    close(null);
    *out = pipefd[0];
    return pid;
}

// Drains the running compressor's output, collects it, moves generation 1 up and makes its
// result generation 1.
void finish_compressor(pid_t* pid, int* out, const std::string& gz, const std::string& gen) {
    char discard[512];
    while (read(*out, discard, sizeof discard) > 0) {
    }
    close(*out);
    int status;
    while (waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    rename(gen.c_str(), (gen + "_older").c_str());
    rename(gz.c_str(), gen.c_str());
    *pid = -1;
    *out = -1;
}

[[noreturn]] void reference_loop(Reference kind, const char* fifo_path, const char* out_path,
                                 const char* gzip) {
    int in = open(fifo_path, O_RDONLY);
    int out = open(out_path, O_WRONLY | O_CREAT | O_APPEND | O_TRUNC, 0644);
    if (in < 0 || out < 0) _exit(1);
    const std::string fatal_path = std::string(out_path) + "_fatal";
    int fatal = -1;
    if (kind == Reference::kFloorFatal) {
        fatal = open(fatal_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC, 0644);
        if (fatal < 0) _exit(1);
    }
    static char fatal_batch[4096];
    char buf[4096], line[4096];
    static char batch[16384];
    size_t pos = 0, used = 0;
    off_t size = 0;
    time_t last = -1;
    char stamp[64];
    size_t stamp_len = 0;
    const std::string gen = std::string(out_path) + ".1";
    std::deque<std::string> waiting;  // files set aside, oldest first; the front one compresses
    long seq = 0;
    pid_t compressor = -1;
    int compressor_out = -1;
    auto start_next = [&] {
        if (compressor < 0 && !waiting.empty())
            compressor = start_compressor(gzip, waiting.front().c_str(), &compressor_out);
    };
    auto finish = [&] {
        finish_compressor(&compressor, &compressor_out, waiting.front() + ".gz", gen);
        waiting.pop_front();
        start_next();
    };
    for (;;) {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(in, &rd);
        if (compressor_out >= 0) FD_SET(compressor_out, &rd);
        int top = compressor_out > in ? compressor_out : in;
        if (select(top + 1, &rd, nullptr, nullptr, nullptr) <= 0) _exit(0);
        if (compressor_out >= 0 && FD_ISSET(compressor_out, &rd)) {
            char discard[512];
            if (read(compressor_out, discard, sizeof discard) <= 0) finish();
        }
        if (!FD_ISSET(in, &rd)) continue;
        ssize_t n = read(in, buf, sizeof buf);
        if (n <= 0) continue;
        if (kind == Reference::kFloor) {
            if (write(out, buf, static_cast<size_t>(n)) < 0) _exit(1);
            continue;
        }
        if (kind == Reference::kFloorFatal) {
            if (write(out, buf, static_cast<size_t>(n)) < 0) _exit(1);
            // The lines that begin in this read with a level of 0 to 3, to their end or the
            // read's.
            size_t held = 0;
            for (ssize_t i = 0; i + 2 < n; i++) {
                if ((i > 0 && buf[i - 1] != '\n') || buf[i] != '<' || buf[i + 1] < '0' ||
                    buf[i + 1] > '3' || buf[i + 2] != '>')
                    continue;
                const char* nl = static_cast<const char*>(memchr(buf + i, '\n', static_cast<size_t>(n - i)));
                size_t len = nl != nullptr ? static_cast<size_t>(nl - (buf + i)) + 1
                                           : static_cast<size_t>(n - i);
                memcpy(fatal_batch + held, buf + i, len);
                held += len;
            }
            if (held > 0 && (write(fatal, fatal_batch, held) < 0 || fdatasync(fatal) < 0)) _exit(1);
            continue;
        }
        for (ssize_t i = 0; i < n; i++) {
            line[pos++] = buf[i];
            if (buf[i] != '\n' && pos < sizeof line - 1) continue;
            time_t now = time(nullptr);
            if (now != last) {
                struct tm tm;
                localtime_r(&now, &tm);
                stamp_len = strftime(stamp, sizeof stamp, "%m-%d %T ", &tm);
                last = now;
            }
            if (kind == Reference::kTwoWrites) {
                if (write(out, stamp, stamp_len) < 0 || write(out, line, pos) < 0) _exit(1);
            } else {
                if (used + stamp_len + pos > sizeof batch) {
                    if (write(out, batch, used) < 0) _exit(1);
                    size += static_cast<off_t>(used);
                    used = 0;
                }
                memcpy(batch + used, stamp, stamp_len);
                memcpy(batch + used + stamp_len, line, pos);
                used += stamp_len + pos;
                if (size + static_cast<off_t>(used) >= kRotateBytes) {
                    if (write(out, batch, used) < 0) _exit(1);
                    used = 0;
                    close(out);
                    waiting.push_back(std::string(out_path) + ".rotating." + std::to_string(seq++));
                    rename(out_path, waiting.back().c_str());
                    out = open(out_path, O_WRONLY | O_CREAT | O_APPEND, 0644);
                    if (out < 0) _exit(1);
                    size = 0;
                    start_next();
                }
            }
            pos = 0;
        }
        if (used > 0) {
            if (write(out, batch, used) < 0) _exit(1);
            size += static_cast<off_t>(used);
            used = 0;
        }
    }
}

bool wait_exists(const std::string& path, double timeout_s) {
    double deadline = bench_now_s() + timeout_s;
    while (bench_now_s() < deadline) {
        if (access(path.c_str(), F_OK) == 0) return true;
        sleep_us(1000);
    }
    return false;
}

struct Throughput {
    double ratio = 0;
    double lines_per_s = 0;  // the daemon's median
    double ns_per_line = 0;
    long peak_kib = -1;
};

// Alternates rounds of the daemon and the reference, each fed the same text.
int measure(const std::string& exe, const std::string& root, std::vector<const char*> args,
            Reference kind, Throughput* result, int fatal_every = 0) {
    const std::string log = real(root, "/devlog/kernel_log");
    const std::string ref_fifo = real(root, "/sim/ref_kmsg"), ref_out = real(root, "/sim/ref_log");
    unlink(log.c_str());
    mkfifo(ref_fifo.c_str(), 0600);
    int kmsg = sim_kmsg_writer(root.c_str());
    int ref_in = open(ref_fifo.c_str(), O_RDWR | O_CLOEXEC);
    if (kmsg < 0 || ref_in < 0) return -1;
    args.insert(args.begin(), "recordkeepd");
    pid_t daemon = bench_spawn(exe.c_str(), args);
    pid_t ref = fork();
    const std::string gzip = real(root, "/system/bin/gzip");
    if (ref == 0) reference_loop(kind, ref_fifo.c_str(), ref_out.c_str(), gzip.c_str());
    int rc = 0;
    if (daemon < 0 || ref < 0 || !wait_exists(log, 20)) {
        fprintf(stderr, "logd_bench: the daemon did not start\n");
        rc = -1;
    }
    std::vector<double> daemon_rate, ref_rate;
    long ticks = 0;
    for (int round = 0; rc == 0 && round < kRounds; round++) {
        std::string text = round_text(round, fatal_every);
        char last[64];
        snprintf(last, sizeof last, "round %d line %07d LAST", round, kLinesPerRound - 1);
        long before = bench_cpu_ticks(daemon);
        double t0 = bench_now_s();
        if (!feed(kmsg, text) || !wait_done(kmsg, log, last, 120)) rc = -1;
        double t1 = bench_now_s();
        ticks += bench_cpu_ticks(daemon) - before;
        if (!feed(ref_in, text) || !wait_done(ref_in, ref_out, last, 120)) rc = -1;
        double t2 = bench_now_s();
        daemon_rate.push_back(kLinesPerRound / (t1 - t0));
        ref_rate.push_back(kLinesPerRound / (t2 - t1));
    }
    if (rc == 0) {
        result->ratio = bench_median(daemon_rate) / bench_median(ref_rate);
        result->lines_per_s = bench_median(daemon_rate);
        double tick_ns = 1e9 / static_cast<double>(sysconf(_SC_CLK_TCK));
        result->ns_per_line =
            static_cast<double>(ticks) * tick_ns / (kRounds * static_cast<double>(kLinesPerRound));
        result->peak_kib = bench_peak_rss_kib(daemon);
        fprintf(stderr, "logd_bench: daemon %.0f lines/s, reference %.0f lines/s\n",
                bench_median(daemon_rate), bench_median(ref_rate));
    }
    bench_stop(daemon);
    bench_stop(ref);
    close(kmsg);
    close(ref_in);
    unlink(ref_out.c_str());
    unlink((ref_out + "_fatal").c_str());
    return rc;
}

// 1 MiB of ordinary kernel lines, as a live file holds them when it rotates.
std::string rotation_text() {
    std::string text;
    char line[160];
    for (int i = 0; text.size() < (1u << 20); i++) {
        snprintf(line, sizeof line,
                 "12-18 17:%02d:%02d <6>[%6d.%06d] healthd: battery l=%d v=%d t=%d.%d chg=u\n",
                 (i / 60) % 60, i % 60, i / 100, (i * 7919) % 1000000, 50 + i % 50,
                 3900 + i % 300, 25 + i % 10, i % 10);
        text += line;
    }
    return text;
}

// The median of nine rotations of one sink's 1 MiB file, compression included, in this
// process. With generations, the fatal series starts with that many (it never drops one).
double rotation_ms(const std::string& root, int generations) {
    setenv("BENCHSIM_ROOT", root.c_str(), 1);
    setenv("BENCHSIM_TIME_SCALE", "1", 1);
    if (platform_init("logd_bench") < 0) return -1;
    bool fatal = generations > 0;
    if (fatal) mkdir(real(root, "/fataldevlog").c_str(), 0755);
    memset(&g_config, 0, sizeof g_config);
    config_set_defaults(&g_config, fatal);
    g_config.fatal_enabled = fatal;
    strcpy(g_config.kernel_log_path, "/devlog/kernel_log");
    if (fatal) strcpy(g_config.fatal_log_path, "/fataldevlog/kernel_log_fatal");
    for (int i = 1; i <= generations; i++) {
        std::string gen = "/fataldevlog/kernel_log_fatal." + std::to_string(i);
        sim_write_file(root.c_str(), gen.c_str(), "g\n", 2);
    }
    const std::string text = rotation_text();
    std::vector<double> ms;
    for (int run = 0; run < 9; run++) {
        sinks_init();
        LogSink* sink = fatal ? &g_fatal_sink : &g_kernel_sink;
        sim_write_file(root.c_str(), sink->path, text.data(), text.size());
        int64_t size;
        sink->fd = open_sink_file(sink->path, &size);
        sink->bytes = size;
        double t0 = bench_now_s();
        rotate_log(sink->path);
        ms.push_back((bench_now_s() - t0) * 1000);
        close_sink(sink);
    }
    if (fatal) system(("rm -rf " + real(root, "/fataldevlog")).c_str());
    return bench_median(ms);
}

// What capture stops reading for during a rotation in the capture loop: the sink closed, the
// free-space rule, the file set aside, the compressor started (or queued behind one still
// running) and the sink reopened; and later, once the compression ends, the settling (a full
// series of generations shifted, the result made generation 1, which must not stop the
// capture for longer with more generations). The longest of each over 20 rotations
// of a 1 MiB file; and apart, the median of the parts that are not the compressor: the
// free-space rule and a reading of the zone.
struct CapturePause {
    double longest_ms = -1;
    double settle_ms = -1;
    double free_space_us = -1;
    double zone_us = -1;
};

CapturePause capture_pause(const std::string& root, int generations) {
    CapturePause out;
    setenv("BENCHSIM_ROOT", root.c_str(), 1);
    setenv("BENCHSIM_TIME_SCALE", "1", 1);
    if (platform_init("logd_bench") < 0) return out;
    memset(&g_config, 0, sizeof g_config);
    config_set_defaults(&g_config, false);
    strcpy(g_config.kernel_log_path, "/devlog/kernel_log");
    g_config.kernel_rotate_count = generations;
    sinks_init();
    for (int i = 1; i <= generations; i++) {  // a full series: every settling shifts all of it
        std::string gen = "/devlog/kernel_log." + std::to_string(i);
        sim_write_file(root.c_str(), gen.c_str(), "g\n", 2);
    }
    const std::string text = rotation_text();
    set_background_compression(true);
    double longest = 0, settle_ms = 0;
    for (int run = 0; run < 20; run++) {
        sim_write_file(root.c_str(), g_kernel_sink.path, text.data(), text.size());
        int64_t size;
        if (g_kernel_sink.fd < 0) g_kernel_sink.fd = open_sink_file(g_kernel_sink.path, &size);
        double t0 = bench_now_s();
        rotate_log(g_kernel_sink.path);
        longest = std::max(longest, (bench_now_s() - t0) * 1000);
        // Every other rotation comes while the compression before it still runs; after the
        // others the compression is let end, and settling it (the generations shifted, the
        // result made generation 1) is a stop of the capture too.
        while (run % 2 == 1 && background_compression_running()) {
            int fd = background_compression_fd();
            long long wait_us = background_compression_wait_us();
            fd_set rd;
            FD_ZERO(&rd);
            if (fd >= 0) FD_SET(fd, &rd);
            struct timeval tv = {static_cast<time_t>(wait_us / 1000000),
                                 static_cast<suseconds_t>(wait_us % 1000000)};
            select(fd + 1, &rd, nullptr, nullptr, wait_us >= 0 ? &tv : nullptr);
            double r0 = bench_now_s();
            reap_background_compression();
            settle_ms = std::max(settle_ms, (bench_now_s() - r0) * 1000);
        }
    }
    out.settle_ms = settle_ms;
    set_background_compression(false);
    close_sink(&g_kernel_sink);
    out.longest_ms = longest;
    std::vector<double> free_us, zone_us;
    for (int run = 0; run < 50; run++) {
        double t0 = bench_now_s();
        ensure_free_space(g_kernel_sink.path);
        double t1 = bench_now_s();
        local_time_reload();
        double t2 = bench_now_s();
        free_us.push_back((t1 - t0) * 1e6);
        zone_us.push_back((t2 - t1) * 1e6);
    }
    out.free_space_us = bench_median(free_us);
    out.zone_us = bench_median(zone_us);
    system(("rm -f " + real(root, "/devlog/kernel_log") + "*").c_str());
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    // "pause" as a second argument measures only the stops of the capture.
    bool pause_only = argc == 3 && strcmp(argv[2], "pause") == 0;
    if (argc != 2 && !pause_only) {
        fprintf(stderr, "usage: logd_bench SIM_BIN_DIR [pause]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    char root_buf[4096];
    if (sim_new_root(root_buf, sizeof root_buf) < 0 || sim_logd_prepare(root_buf, false) < 0) {
        perror("logd_bench: cannot build a handset root");
        return 1;
    }
    std::string root = root_buf;
    bench_build_env(root.c_str(), "1");
    std::string bin = argv[1];
    int status = 0;
    if (pause_only) goto pause;
    {
    Throughput plain, rotating;
    if (measure(bin + "/recordkeepd", root, {"-k", "-R", "0"}, Reference::kTwoWrites, &plain) ==
        0) {
        bench_figure("logd_lines_ratio", plain.ratio, 3, "ratio");
        bench_figure("logd_cpu_ns_per_line", plain.ns_per_line, 0, "ns");
    } else {
        status = 1;
    }
    if (measure(bin + "/recordkeepd", root, {"-k", "-R", "1024"}, Reference::kTwoWrites,
                &rotating) == 0)
        bench_figure("logd_lines_ratio_rotating", rotating.ratio, 3, "ratio");
    else
        status = 1;
    // With a fatal line in every hundred: the fatal copy reaches stable storage after each
    // read that wrote to it, and the floor does the same duty, so the ratio is what the
    // capture itself costs beside it.
    Throughput floor;
    mkdir(real(root, "/fataldevlog").c_str(), 0755);
    bool with_fatal = measure(bin + "/recordkeepd", root, {"-k", "-R", "0"},
                              Reference::kFloorFatal, &floor, 100) == 0;
    if (with_fatal)
        bench_figure("logd_lines_vs_floor_ratio", floor.ratio, 3, "ratio");
    else
        status = 1;
    system(("rm -rf " + real(root, "/fataldevlog")).c_str());
    // The same without fatal lines: what the line path itself costs.
    Throughput floor_plain;
    if (measure(bin + "/recordkeepd", root, {"-k", "-R", "0"}, Reference::kFloor, &floor_plain) ==
        0) {
        bench_figure("logd_lines_vs_floor_ratio_no_fatal", floor_plain.ratio, 3, "ratio");
        // What the sync of the fatal copy costs the daemon: its lines per second with a fatal
        // line in every hundred over those without.
        if (with_fatal && floor_plain.lines_per_s > 0)
            bench_figure("logd_fatal_sync_lines_ratio", floor.lines_per_s / floor_plain.lines_per_s,
                         3, "ratio");
    } else {
        status = 1;
    }
    Throughput overhead;
    if (measure(bin + "/recordkeepd", root, {"-k", "-R", "1024"}, Reference::kRotating,
                &overhead) == 0)
        bench_figure("logd_rotation_overhead_ratio", overhead.ratio, 3, "ratio");
    else
        status = 1;
    fflush(stdout);
    double ms = rotation_ms(root, 0);
    if (ms >= 0)
        bench_figure("logd_rotation_ms", ms, 1, "ms");
    else
        status = 1;
    // The fatal series keeps every generation: a rotation must not cost one more directory
    // read per generation.
    double ms_many = rotation_ms(root, 1000);
    if (ms_many >= 0 && ms >= 0) {
        bench_figure("logd_rotation_ms_1000_generations", ms_many, 1, "ms");
        // Its target, twice the plain rotation, as a figure a target row can name.
        bench_figure("logd_rotation_ms_limit", 2 * ms, 1, "ms");
    } else
        status = 1;
    fflush(stdout);
    }
pause:
    {
    CapturePause pause = capture_pause(root, 55);
    // At the smallest rotation size a burst rotates every few records while the series holds
    // thousands of generations.
    CapturePause many = capture_pause(root, 3000);
    if (pause.longest_ms >= 0 && many.longest_ms >= 0) {
        bench_figure("logd_capture_pause_ms", std::max(pause.longest_ms, pause.settle_ms), 2, "ms");
        bench_figure("logd_rotation_set_aside_ms", pause.longest_ms, 2, "ms");
        bench_figure("logd_rotation_settle_ms", pause.settle_ms, 2, "ms");
        bench_figure("logd_rotation_free_space_us", pause.free_space_us, 1, "us");
        bench_figure("logd_rotation_zone_read_us", pause.zone_us, 1, "us");
        bench_figure("logd_capture_pause_ms_3000_generations",
                     std::max(many.longest_ms, many.settle_ms), 2, "ms");
        bench_figure("logd_rotation_settle_ms_3000_generations", many.settle_ms, 2, "ms");
    } else {
        status = 1;
    }
    fflush(stdout);
    }
    if (pause_only) {
        sim_remove_root(root.c_str());
        return status;
    }

    // Peak memory of the daemon linked statically, as on the handset, after a run with
    // rotation (the dynamic build's figure is mostly the shared C++ runtime).
    Throughput native;
    system(("rm -f " + root + "/devlog/kernel_log*").c_str());
    if (measure(bin + "/recordkeepd_static_native", root, {"-k", "-R", "1024"},
                Reference::kTwoWrites, &native) == 0 &&
        native.peak_kib > 0)
        bench_figure("recordkeepd_peak_rss", native.peak_kib, 0, "KiB");
    else
        status = 1;
    sim_remove_root(root.c_str());
    return status;
}
