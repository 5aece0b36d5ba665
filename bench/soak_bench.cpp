// Endurance: what a long shift on the line does to the console service and to the log daemon.
// benchd -i serves 100,000 command lines over two consoles with 100 hang-ups and replugs and,
// when openmodem is in the command table, 1,000 relay sessions with a modem in between;
// recordkeepd captures 1,000,000 kernel lines with rotations, and every one of them must be in
// its files afterwards. Prints "NAME VALUE UNIT" lines on standard output (soak_commands_per_s,
// soak_fd_growth, soak_rss_growth_kib, recordkeepd_soak_rss_growth_kib,
// recordkeepd_soak_lines_lost); notes and progress on standard error.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "common/io.h"
#include "common/unique_fd.h"
#include "sim/property_service.h"
#include "sim/pty_device.h"
#include "sim/root.h"

namespace {

constexpr const char* kConsoles[2] = {"/dev/ttyGS0", "/dev/ttyGS1"};
constexpr const char* kModemPort = "/dev/smd0";
constexpr const char* kPrompt = "benchcore> ";
constexpr int kCommandLines = 100000;
constexpr int kHangUps = 100;
constexpr int kRelaySessions = 1000;
constexpr int kWarmupLines = 2000;
constexpr int kDeadlineMs = 10000;
constexpr int kKernelLines = 1000000;
constexpr size_t kReplyMax = 16384;
constexpr const char* kSoakMark = "soak: line ";

// What the consoles are asked, in turn: the usage path, a plain success, a serial read, the
// not-found path and an empty line.
constexpr const char* kLines[] = {"waitfor\n", "waitfor modem\n", "getmdm9kserial\n",
                                  "nosuch word\n", "\n"};

// A console as the bench holds it: the master, and (once benchd has the line) a slave of its
// own so the master never reads as hung up while benchd reopens it.
using Console = BenchPty;

int plug(const char* root, const char* path, Console* c) {
    c->hold.reset();
    return bench_open_pty(root, path, c);
}

// The modem behind the AT port: every command line gets "OK".
struct Modem {
    UniqueFd master;
    UniqueFd hold;
    std::string line;
};

void answer_modem(Modem* m) {
    char buf[512];
    ssize_t n;
    while ((n = safe_read(m->master.get(), buf, sizeof buf)) > 0) {
        for (ssize_t i = 0; i < n; i++) {
            if (buf[i] != '\r') {
                m->line += buf[i];
                continue;
            }
            if (!m->line.empty()) write_full(m->master.get(), "\r\nOK\r\n", 6);
            m->line.clear();
        }
    }
}

int send_text(int master, const char* text) {
    return bench_send_all(master, text, strlen(text), kDeadlineMs);
}

// Reads the console until text has arrived, answering the modem meanwhile.
int await(int master, Modem* modem, const char* text) {
    char buf[kReplyMax];
    size_t len = 0;
    const size_t want = strlen(text);
    const double deadline = bench_now_s() + kDeadlineMs / 1000.0;
    for (;;) {
        if (memmem(buf, len, text, want) != nullptr) return 0;
        if (len > kReplyMax - 512) {  // keep the tail, where the text may be starting
            memmove(buf, buf + len - want, want);
            len = want;
        }
        int left = static_cast<int>((deadline - bench_now_s()) * 1000);
        if (left <= 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        pollfd p[2] = {{master, POLLIN, 0}, {modem ? modem->master.get() : -1, POLLIN, 0}};
        if (retry_eintr([&] { return poll(p, 2, left); }) < 0) return -1;
        if (p[1].revents & POLLIN) answer_modem(modem);
        if (!(p[0].revents & POLLIN)) continue;
        ssize_t n = safe_read(master, buf + len, kReplyMax - len);
        if (n > 0)
            len += static_cast<size_t>(n);
        else if (n == 0 || errno != EAGAIN)
            return -1;
    }
}

int command(Console* c, const char* line) {
    if (send_text(c->master.get(), line) < 0) return -1;
    return await(c->master.get(), nullptr, kPrompt);
}

// Lets everything still arriving go: the console has been quiet for ms.
void drain_quiet(int master, int ms) {
    char buf[4096];
    pollfd p{master, POLLIN, 0};
    while (retry_eintr([&] { return poll(&p, 1, ms); }) > 0 &&
           safe_read(master, buf, sizeof buf) > 0) {
    }
}

// The station's cable pulled and put back: a new line behind the same path, then the old one
// goes. benchd reads the hang-up, reopens the path a moment later and throws away what was
// sent before; empty lines until a prompt answers show it has the line again.
int hang_up_and_replug(const char* root, const char* path, Console* c) {
    Console fresh;
    fresh.master.reset(sim_pty_device(root, path, fresh.slave, sizeof fresh.slave));
    if (!fresh.master.ok()) return -1;
    c->hold.reset();
    c->master.reset();
    // No slave is open until benchd opens it: the master polls as hung up until then.
    const double deadline = bench_now_s() + kDeadlineMs / 1000.0;
    for (;;) {
        pollfd p{fresh.master.get(), POLLOUT, 0};
        poll(&p, 1, 0);
        if (!(p.revents & POLLHUP)) break;
        if (bench_now_s() > deadline) {
            errno = ETIMEDOUT;
            return -1;
        }
        bench_sleep_ms(1);
    }
    fresh.hold.reset(open_terminal(fresh.slave, O_RDWR));
    if (!fresh.hold.ok()) return -1;
    for (int tries = 0;; tries++) {
        if (tries == 200) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (send_text(fresh.master.get(), "\n") < 0) return -1;
        pollfd p{fresh.master.get(), POLLIN, 0};
        if (retry_eintr([&] { return poll(&p, 1, 20); }) > 0) break;
    }
    drain_quiet(fresh.master.get(), 50);  // the prompts of the other empty lines
    *c = std::move(fresh);
    return 0;
}

int relay_session(Console* c, Modem* modem) {
    int fd = c->master.get();
    if (send_text(fd, "openmodem\n") < 0 || await(fd, modem, "[OK]") < 0) return -1;
    if (send_text(fd, "AT\n") < 0 || await(fd, modem, "OK\r\n") < 0) return -1;
    if (send_text(fd, "closemodem\n") < 0 || await(fd, modem, kPrompt) < 0) return -1;
    return 0;
}

// Whether this build's command table has openmodem: the one-shot run of an unknown command
// ends with 0, openmodem refusing a type word that is none ends with 255.
bool has_openmodem(const std::string& benchd) {
    BenchChild probe{bench_spawn(benchd.c_str(), {"benchd", "openmodem", "no-such-type"})};
    int status = 0;
    if (probe.pid <= 0 || safe_waitpid(probe.pid, &status, 0) != probe.pid) return false;
    probe.pid = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 255;
}

struct Sample {
    int fds;
    long rss;
};

Sample sample(pid_t pid) {
    bench_sleep_ms(100);  // let the last answer's flush finish
    return {bench_fd_count(pid), bench_rss_kib(pid)};
}

int soak_benchd(const std::string& bin) {
    char root[4096];
    if (sim_new_root(root, sizeof root) < 0) return -1;
    bench_build_env(root, "100");
    PropertyService props;
    if (property_service_start(&props, root) < 0) return -1;
    int rc = -1;
    {
        const std::string benchd = bin + "/benchd";
        sim_write_file(root, "/sys/module/mdm/parameters/debug", "123456789", 9);
        Console consoles[2];
        Modem modem;
        char modem_slave[128];
        modem.master.reset(sim_pty_device(root, kModemPort, modem_slave, sizeof modem_slave));
        modem.hold.reset(modem.master.ok() ? open_terminal(modem_slave, O_RDWR) : -1);
        bool ok = modem.hold.ok();
        for (int i = 0; i < 2 && ok; i++) ok = plug(root, kConsoles[i], &consoles[i]) == 0;
        const bool relays = ok && has_openmodem(benchd);
        if (!relays)
            fprintf(stderr,
                    "soak_bench: openmodem is not in the command table: the %d relay "
                    "sessions are left out\n",
                    kRelaySessions);
        BenchChild service{ok ? bench_spawn(benchd.c_str(), {"benchd", "-i", "-t", kConsoles[0], "-t", kConsoles[1]})
                         : -1};
        ok = service.pid > 0;
        for (int i = 0; i < 2 && ok; i++)
            ok = await(consoles[i].master.get(), nullptr, kPrompt) == 0;
        if (!ok) fprintf(stderr, "soak_bench: benchd did not greet: %s\n", strerror(errno));

        // Warm-up with every kind of event once, so what is allocated on first use is in the
        // baseline.
        for (int i = 0; ok && i < kWarmupLines; i++)
            ok = command(&consoles[i % 2], kLines[i % (sizeof kLines / sizeof kLines[0])]) == 0;
        if (ok) ok = hang_up_and_replug(root, kConsoles[0], &consoles[0]) == 0;
        if (ok && relays) ok = relay_session(&consoles[1], &modem) == 0;
        Sample before = ok ? sample(service.pid) : Sample{};

        fprintf(stderr, "soak_bench: benchd: %d lines, %d hang-ups, %d relay sessions\n",
                kCommandLines, kHangUps, relays ? kRelaySessions : 0);
        double command_s = 0;
        const int hang_every = kCommandLines / kHangUps;
        const int relay_every = kCommandLines / kRelaySessions;
        for (int i = 0; ok && i < kCommandLines; i++) {
            Console* c = &consoles[i % 2];
            double t = bench_now_s();
            ok = command(c, kLines[i % (sizeof kLines / sizeof kLines[0])]) == 0;
            command_s += bench_now_s() - t;
            if (!ok) fprintf(stderr, "soak_bench: line %d: %s\n", i, strerror(errno));
            if (ok && i % hang_every == hang_every - 1) {
                int which = (i / hang_every) % 2;
                ok = hang_up_and_replug(root, kConsoles[which], &consoles[which]) == 0;
                if (!ok)
                    fprintf(stderr, "soak_bench: replug %d: %s\n", i / hang_every, strerror(errno));
            }
            if (ok && relays && i % relay_every == relay_every / 2) {
                ok = relay_session(&consoles[(i / relay_every) % 2], &modem) == 0;
                if (!ok)
                    fprintf(stderr, "soak_bench: relay session %d: %s\n", i / relay_every,
                            strerror(errno));
            }
        }
        if (ok) {
            Sample after = sample(service.pid);
            bench_figure("soak_commands_per_s", kCommandLines / command_s, 0, "lines/s");
            bench_figure("soak_fd_growth", after.fds - before.fds, 0, "fds");
            bench_figure("soak_rss_growth_kib", after.rss - before.rss, 0, "KiB");
            fflush(stdout);
            rc = 0;
        }
    }
    property_service_stop(&props);
    sim_remove_root(root);
    return rc;
}

// The names and sizes of the kernel log files, to tell when the daemon has settled.
std::string log_snapshot(const std::string& dir) {
    std::string out;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        if (strncmp(e->d_name, "kernel_log", 10) != 0) continue;
        struct stat st;
        if (stat((dir + "/" + e->d_name).c_str(), &st) == 0)
            out += std::string(e->d_name) + " " + std::to_string(st.st_size) + "\n";
    }
    closedir(d);
    return out;
}

// The kernel log files the daemon has set aside and its helper has not yet compressed and
// shifted into the series ("kernel_log.rotating", "kernel_log.rotating.N").
int set_aside_files(const std::string& dir) {
    int n = 0;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return 0;
    while (dirent* e = readdir(d))
        if (strncmp(e->d_name, "kernel_log.rotating", 19) == 0) n++;
    closedir(d);
    return n;
}

// Waits until the daemon has read everything fed and is done writing and compressing: the
// FIFO empty, nothing set aside left to settle, and the files unchanged for a while. (The
// daemon's helper child stays for the next rotation, so a child is no sign of work.)
void await_settled(int feed, const std::string& dir) {
    const double deadline = bench_now_s() + 60;
    int queued = 1;
    while (bench_now_s() < deadline && ioctl(feed, FIONREAD, &queued) == 0 && queued > 0) bench_sleep_ms(20);
    std::string last = log_snapshot(dir);
    while (bench_now_s() < deadline) {
        bench_sleep_ms(200);
        std::string now = log_snapshot(dir);
        if (now == last && set_aside_files(dir) == 0) return;
        last = now;
    }
    fprintf(stderr, "soak_bench: recordkeepd did not settle within a minute\n");
}

// Reads every kernel log file of dir, the compressed generations through the decompressor
// (which passes a generation left plain through as it is), and marks the soak lines found.
// The lines never found; -1 when a file cannot be read.
long lines_lost(const std::string& dir, int count) {
    std::vector<char> seen(static_cast<size_t>(count), 0);
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    std::vector<std::string> files;
    while (dirent* e = readdir(d))
        if (strncmp(e->d_name, "kernel_log", 10) == 0) files.push_back(dir + "/" + e->d_name);
    closedir(d);
    long duplicates = 0;
    for (const std::string& file : files) {
        std::string command = "gzip -dcf -- '" + file + "'";
        FILE* in = popen(command.c_str(), "r");
        if (in == nullptr) return -1;
        char line[512];
        while (fgets(line, sizeof line, in) != nullptr) {
            const char* at = strstr(line, kSoakMark);
            if (at == nullptr) continue;
            long n = strtol(at + strlen(kSoakMark), nullptr, 10);
            if (n < 0 || n >= count) continue;
            if (seen[static_cast<size_t>(n)]) duplicates++;
            seen[static_cast<size_t>(n)] = 1;
        }
        if (pclose(in) != 0) {
            fprintf(stderr, "soak_bench: %s could not be read back\n", file.c_str());
            return -1;
        }
    }
    long lost = 0;
    for (char c : seen) lost += c == 0;
    fprintf(stderr, "soak_bench: %zu kernel log files read back, %ld lines lost, %ld twice\n", files.size(),
            lost, duplicates);
    return lost;
}

// recordkeepd -k, fed 1,000,000 kernel lines through /proc/kmsg, rotating every 256 KiB into
// more generations than the run fills, so every line fed must be found in the files after.
// The feed is as fast as the daemon reads: it outruns the helper that shifts what the daemon
// sets aside (the whole million lines take the daemon a few seconds, each shift renames the
// whole series), so hundreds of files wait at once, as in a real burst, and the record the
// daemon keeps of each must stay small.
int soak_recordkeepd(const std::string& bin) {
    const std::string exe = bin + "/recordkeepd";
    if (access(exe.c_str(), X_OK) != 0) {
        fprintf(stderr,
                "soak_bench: %s is not built: the recordkeepd soak figures are left out\n",
                exe.c_str());
        return 0;
    }
    char root[4096];
    if (sim_new_root(root, sizeof root) < 0) return -1;
    bench_build_env(root, "100");
    int rc = -1;
    {
        std::string devlog = std::string(root) + "/devlog", kmsg = std::string(root) + "/proc/kmsg";
        mkdir(devlog.c_str(), 0755);
        unlink(kmsg.c_str());
        if (mkfifo(kmsg.c_str(), 0600) < 0) return -1;
        // Every level kept (-P 7), so that every line fed is one the files must hold.
        BenchChild daemon{bench_spawn(exe.c_str(), {"recordkeepd", "-k", "-P", "7", "-R", "256", "-N", "1000"})};
        // The writer's open succeeds once the daemon has the FIFO open for reading.
        UniqueFd feed;
        for (int i = 0; i < 1000 && daemon.pid > 0 && !feed.ok(); i++) {
            feed.reset(safe_open(kmsg.c_str(), O_WRONLY | O_NONBLOCK));
            if (!feed.ok()) bench_sleep_ms(10);
        }
        if (!feed.ok()) {
            fprintf(stderr,
                    "soak_bench: recordkeepd did not open /proc/kmsg (another recordkeepd "
                    "running where it can see it makes it exit at once)\n");
        } else {
            fcntl(feed.get(), F_SETFL, 0);  // blocking from here: the daemon sets the pace
            fprintf(stderr, "soak_bench: recordkeepd: %d kernel lines\n", kKernelLines);
            char block[8192];
            size_t len = 0;
            long before = -1;
            bool ok = true;
            for (int i = 0; ok && i < kKernelLines; i++) {
                char line[128];
                int n = snprintf(line, sizeof line, "<%d>[%6d.%06d] %s%d of the endurance run\n", i % 8,
                                 i / 1000, i % 1000 * 1000, kSoakMark, i);
                if (len + static_cast<size_t>(n) > sizeof block) {
                    ok = write_full(feed.get(), block, len) == static_cast<ssize_t>(len);
                    len = 0;
                }
                memcpy(block + len, line, static_cast<size_t>(n));
                len += static_cast<size_t>(n);
                if (i == kKernelLines / 10) before = sample(daemon.pid).rss;
            }
            if (ok && len > 0) ok = write_full(feed.get(), block, len) == static_cast<ssize_t>(len);
            await_settled(feed.get(), devlog);
            long after = bench_rss_kib(daemon.pid);
            if (ok && before > 0 && after > 0) {
                bench_figure("recordkeepd_soak_rss_growth_kib", after - before, 0, "KiB");
                long lost = lines_lost(devlog, kKernelLines);
                if (lost >= 0) {
                    bench_figure("recordkeepd_soak_lines_lost", static_cast<double>(lost), 0, "lines");
                    rc = 0;
                }
            } else {
                fprintf(stderr, "soak_bench: recordkeepd ended during the run\n");
            }
        }
    }
    sim_remove_root(root);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: soak_bench BIN_DIR\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    int rc = 0;
    if (soak_benchd(argv[1]) < 0) rc = 1;
    if (soak_recordkeepd(argv[1]) < 0) rc = 1;
    return rc;
}
