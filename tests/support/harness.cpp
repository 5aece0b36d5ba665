/*
 * Runs real programs against a simulated handset root and lets a test watch them through pipes and
 * pseudo-terminals. Handset::start() makes the pipes, hands the child ends to sim_start_program()
 * and wraps the other ends in a Process, whose wait() both reaps the program and empties its
 * pipes. PtyPeer appends terminal output to one growing buffer and marks with an offset how much
 * the test has consumed. Nothing reads in the background: output moves only while a test is inside
 * one of the waiting calls.
 */
#include "tests/support/harness.h"

#include "sim/handset_program.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "sim/handset_program.h"
#include "sim/pty_device.h"
#include "sim/root.h"
#include "tests/support/station.h"

extern char** environ;

namespace benchtest {

// A carriage return already in the text is kept, so "a\r\n" becomes "a\r\r\n"; pass text with bare
// line feeds.
std::string crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// The greeting ends with the prompt, so expecting it also consumes that first prompt; a following
// expect(kPrompt) waits for another one.
const std::string kGreeting = "Starting ZEL benchcore\r\n\r\nbenchcore> ";
const std::string kPrompt = "benchcore> ";
const std::string kOk = "[OK]\r\n";
namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds are cut off, not rounded up: 0.9 ms left gives 0, which callers treat as
// expired. The result is never negative, because poll() would take a negative time-out as "wait
// forever".
int ms_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

std::string bin_path(const std::string& name) { return std::string(BENCH_BIN_DIR) + "/" + name; }

long long io_counter(pid_t pid, const std::string& name) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    // The file holds pairs such as "rchar: 123", and reading by words leaves the colon on the
    // name. An unopened file or an unknown name falls through to -1.
    const std::string key = name + ":";
    std::string word;
    long long value = 0;
    while (io >> word >> value)
        if (word == key) return value;
    return -1;
}

PtyPeer::PtyPeer(int master, std::string slave) : master_(master), slave_(std::move(slave)) {}

PtyPeer::~PtyPeer() {
    if (master_ >= 0) close(master_);
}

// A terminal may take only part of the bytes, so the rest is retried from the offset done. The
// deadline is checked only when a write makes no progress, and it can only work if the master is
// non-blocking.
void PtyPeer::send(std::string_view bytes) {
    size_t done = 0;
    auto deadline = Clock::now() + std::chrono::milliseconds(stretch(5000));
    while (done < bytes.size()) {
        ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) throw std::runtime_error("pty write failed");
        if (ms_left(deadline) == 0) throw std::runtime_error("pty write blocked");
        pollfd p{master_, POLLOUT, 0};
        poll(&p, 1, 10);
    }
}

// Makes at most one read of up to 4096 bytes. False covers a time-out, a poll error and a read
// that gave nothing, so callers loop on their own deadline.
bool PtyPeer::pump(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    int r = poll(&p, 1, timeout_ms);
    if (r <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n > 0) {
        buffer_.append(buf, static_cast<size_t>(n));
        return true;
    }
    // No slave open at the moment (the program is reopening its console): wait a little.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return false;
}

// The buffer is searched before the deadline is checked, so text that has already arrived is found
// without waiting. Each pass searches again from the read position, which finds a text split over
// two reads. Matching "benchcore> " at offset 0 moves the position to 11; a failure leaves it
// where it was.
bool PtyPeer::expect(std::string_view text, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(stretch(timeout_ms));
    for (;;) {
        size_t at = buffer_.find(text, consumed_);
        if (at != std::string::npos) {
            consumed_ = at + text.size();
            return true;
        }
        int left = ms_left(deadline);
        if (left == 0) return false;
        pump(left);
    }
}

// The time is not stretched and is used in full, even when output stops early.
std::string PtyPeer::drain(int ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (int left = ms_left(deadline)) pump(left);
    std::string out = buffer_.substr(consumed_);
    consumed_ = buffer_.size();
    return out;
}

bool PtyPeer::wait_more(int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(stretch(timeout_ms));
    // Compares the total received, not the read position, so bytes that are already here but
    // unread do not end the wait.
    const size_t had = buffer_.size();
    while (buffer_.size() == had) {
        int left = ms_left(deadline);
        if (left == 0) return false;
        pump(left);
    }
    return true;
}

bool PtyPeer::read_until_closed(int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(stretch(timeout_ms));
    for (;;) {
        char buf[4096];
        // Reads directly instead of through pump(), which would hide the errno that tells a closed
        // line from a quiet one.
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) {
            buffer_.append(buf, static_cast<size_t>(n));
            continue;
        }
        // The master reads EIO once no program holds the slave and every byte has been read.
        if (n < 0 && errno == EIO) return true;
        int left = ms_left(deadline);
        if (left == 0) return false;
        pollfd p{master_, POLLIN, 0};
        poll(&p, 1, left < 10 ? left : 10);
    }
}

void PtyPeer::hang_up() {
    if (master_ >= 0) close(master_);
    // The destructor skips a negative descriptor, so it is not closed twice. poll() ignores one
    // too, so a later expect() for text not yet received just runs out its time.
    master_ = -1;
}

Process::Process(Process&& other) noexcept { *this = std::move(other); }

// Swapping hands this object's old process to the other one, whose destructor then ends it. The
// move constructor starts from the default -1 values, so its source is left empty.
Process& Process::operator=(Process&& other) noexcept {
    std::swap(pid_, other.pid_);
    std::swap(out_, other.out_);
    std::swap(err_, other.err_);
    std::swap(status_, other.status_);
    std::swap(out_text_, other.out_text_);
    std::swap(err_text_, other.err_text_);
    return *this;
}

Process::~Process() {
    // A negative status means the program has not been reaped, so its pid cannot have been reused
    // yet. The group is signalled as well as the program, to reach children in a group it leads;
    // waitpid() then prevents a zombie.
    if (pid_ > 0 && status_ < 0) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
}

void Process::collect(int timeout_ms) {
    pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (poll(p, 2, timeout_ms) <= 0) return;
    char buf[4096];
    for (int i = 0; i < 2; i++) {
        // A pipe whose writers are gone may report only POLLHUP. It must still be read, so that
        // the zero result closes it; left open, it would make every later poll() return at once.
        if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n > 0) {
            (i == 0 ? out_text_ : err_text_).append(buf, static_cast<size_t>(n));
        } else {
            close(p[i].fd);
            (i == 0 ? out_ : err_) = -1;
        }
    }
}

int Process::wait(int timeout_ms) {
    // A child can be reaped only once, so its status is kept and repeated calls return it.
    if (status_ >= 0) return status_;
    auto deadline = Clock::now() + std::chrono::milliseconds(stretch(timeout_ms));
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // An exit with 3 gives 3; an end by SIGKILL (9) gives 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            // Take what is left in the pipes (a grandchild may hold them: bounded).
            auto drain_until = Clock::now() + std::chrono::milliseconds(500);
            while ((out_ >= 0 || err_ >= 0) && ms_left(drain_until) > 0) collect(ms_left(drain_until));
            return status_;
        }
        int left = ms_left(deadline);
        if (left == 0) return -1;
        // Emptying the pipes while waiting keeps a talkative program from blocking on a full pipe.
        // The 5 ms limit brings the loop back to waitpid() soon after a silent exit.
        if (out_ >= 0 || err_ >= 0)
            collect(std::min(left, 5));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Also reaps a program that has ended, and keeps its status for a later wait().
bool Process::running() { return wait(0) < 0; }

void Process::kill(int sig) {
    if (pid_ > 0 && status_ < 0) ::kill(pid_, sig);
}

Handset::Handset(bool property_service, double scale) : scale_(scale) {
    char root[4096];
    if (sim_new_root(root, sizeof root) < 0) throw std::runtime_error("cannot build a handset root");
    root_ = root;
    if (property_service && property_service_start(&props_, root) < 0)
        throw std::runtime_error("cannot start the property service");
}

Handset::~Handset() {
    property_service_stop(&props_);
    // Setting BENCHSIM_KEEP to any value, even an empty one, leaves the root in place for
    // inspection.
    if (getenv("BENCHSIM_KEEP") == nullptr) sim_remove_root(root_.c_str());
}

void Handset::write(const std::string& path, const std::string& content) const {
    if (sim_write_file(root_.c_str(), path.c_str(), content.data(), content.size()) < 0)
        throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened reads as empty, which lets the waiting methods poll for one that
// does not exist yet.
std::string Handset::read(const std::string& path) const {
    std::ifstream in(real(path), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool Handset::exists(const std::string& path) const {
    struct stat st;
    // lstat() does not follow links, so a dangling symbolic link counts as existing.
    return lstat(real(path).c_str(), &st) == 0;
}

std::vector<std::string> Handset::events() const {
    std::vector<std::string> lines;
    std::istringstream in(read("/sim/events.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The whole line must match, and the log is read from its start each time, so an event logged
// before the call counts.
bool Handset::wait_event(const std::string& line, int timeout_ms) const {
    auto deadline = Clock::now() + std::chrono::milliseconds(stretch(timeout_ms));
    for (;;) {
        for (const std::string& e : events())
            if (e == line) return true;
        if (ms_left(deadline) == 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool Handset::wait_file(const std::string& path, const std::string& text, int timeout_ms) const {
    auto deadline = Clock::now() + std::chrono::milliseconds(stretch(timeout_ms));
    for (;;) {
        if (read(path).find(text) != std::string::npos) return true;
        if (ms_left(deadline) == 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::unique_ptr<PtyPeer> Handset::device(const std::string& path) {
    char slave[256];
    int master = sim_pty_device(root_.c_str(), path.c_str(), slave, sizeof slave);
    if (master < 0) throw std::runtime_error("cannot make a pty for " + path);
    return std::make_unique<PtyPeer>(master, slave);
}

std::unique_ptr<PtyPeer> Handset::pty() {
    // Close-on-exec keeps the master out of started programs, where a copy would hold the line
    // open after hang_up(). Non-blocking mode lets the PtyPeer deadlines work.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    char slave[256];
    if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0 ||
        ptsname_r(master, slave, sizeof slave) != 0)
        throw std::runtime_error("cannot make a pty");
    return std::make_unique<PtyPeer>(master, slave);
}

Process Handset::start(const std::string& program, const std::vector<std::string>& args,
                       const StartOptions& opts) {
    std::string exe = program.find('/') == std::string::npos ? bin_path(program) : program;
    // Only argv[0] changes here; the file executed is still exe.
    std::vector<std::string> argv = {opts.argv0.empty() ? exe : opts.argv0};
    argv.insert(argv.end(), args.begin(), args.end());
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0) throw std::runtime_error("pipe");
    char scale[32];
    snprintf(scale, sizeof scale, "%g", scale_);
    HandsetProgram how;
    if (opts.with_root) {
        how.root = root_.c_str();
        how.scale = scale;
        how.dir = root_.c_str();  // the handset starts its services in "/"
    }
    how.env = opts.env;
    how.session = opts.session_leader;
    how.in = opts.stdin_fd >= 0 ? opts.stdin_fd : kChildNull;
    // With a descriptor supplied, the output pipe gets no writer in the program, and out() stays
    // empty.
    how.out = opts.stdout_fd >= 0 ? opts.stdout_fd : out[1];
    how.err = err[1];
    how.failure_status = 126;
    // A service started with its standard descriptors closed (as a careless init may).
    if (opts.close_standard) how.in = how.out = how.err = kChildClosed;
    pid_t pid = sim_start_program(exe, argv, how);
    if (pid < 0) throw std::runtime_error("fork");
    // The parent must drop its write ends, or the pipes would never report end of file.
    close(out[1]);
    close(err[1]);
    return Process(pid, out[0], err[0]);
}

RunResult Handset::run(const std::string& program, const std::vector<std::string>& args,
                       int timeout_ms, const StartOptions& opts) {
    Process p = start(program, args, opts);
    // On a time-out the status is -1 and the output is what had come so far; p's destructor then
    // kills the program.
    int status = p.wait(timeout_ms);
    return {status, p.out(), p.err()};
}

}  // namespace benchtest
