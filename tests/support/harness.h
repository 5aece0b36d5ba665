// Test harness: a fresh simulated handset per test, pseudo-terminal consoles read with
// deadlines, and the real executables started inside the handset.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim/property_service.h"

namespace benchtest {

// What a console in the line mode shows for text a program writes: ONLCR makes every line feed
// a carriage return and a line feed.
std::string crlf(const std::string& text);

// The console service's greeting, prompt and success line as a console shows them.
extern const std::string kGreeting;
extern const std::string kPrompt;
extern const std::string kOk;

// Path of a program of the build (bin/NAME).
std::string bin_path(const std::string& name);

// One counter of /proc/PID/io ("rchar", "syscr", ...): what the process, all its threads
// together, has read so far. -1 when it cannot be told (the process is gone).
long long io_counter(pid_t pid, const std::string& name);

// The test's end of a pseudo-terminal. Output is collected as it arrives; expect() waits for a
// text with a deadline and moves the read position past it.
class PtyPeer {
public:
    PtyPeer(int master, std::string slave);
    ~PtyPeer();
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    const std::string& slave() const { return slave_; }
    int master() const { return master_; }
    void send(std::string_view bytes);
    // True once text has arrived after the read position (which then moves past it).
    bool expect(std::string_view text, int timeout_ms = 5000);
    // Everything that arrives within ms milliseconds, from the read position on.
    std::string drain(int ms);
    // Waits until more bytes have come than the transcript holds now. False at the deadline.
    bool wait_more(int timeout_ms = 5000);
    // Reads until every program has closed the line and all it wrote has come (the read
    // position stays). False when a program still holds it at the deadline.
    bool read_until_closed(int timeout_ms = 5000);
    // The read position: bytes of the transcript consumed by expect() and drain().
    size_t position() const { return consumed_; }
    // Output not yet consumed by expect().
    std::string unread() const { return buffer_.substr(consumed_); }
    // Every byte received so far.
    const std::string& transcript() const { return buffer_; }
    // Hangs the line up: the program's end then reads end of file.
    void hang_up();

private:
    bool pump(int timeout_ms);

    int master_;
    std::string slave_;
    std::string buffer_;
    size_t consumed_ = 0;
};

struct StartOptions {
    int stdin_fd = -1;   // -1: /dev/null
    int stdout_fd = -1;  // -1: captured
    bool with_root = true;
    std::string argv0;   // argv[0] when it should differ from the program's path
    std::vector<std::string> env;  // extra NAME=VALUE
    bool session_leader = false;   // a session of its own (as init and benchsim start benchd)
    bool close_standard = false;   // started with descriptors 0, 1 and 2 closed
};

class Process {
public:
    Process() = default;
    Process(pid_t pid, int out, int err) : pid_(pid), out_(out), err_(err) {}
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    ~Process();

    pid_t pid() const { return pid_; }
    // Exit status, 128 + signal for a signalled end, or -1 when still running at the deadline.
    int wait(int timeout_ms = 10000);
    bool running();
    void kill(int sig = 9);
    const std::string& out() const { return out_text_; }
    const std::string& err() const { return err_text_; }

private:
    void collect(int timeout_ms);

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    int status_ = -1;
    std::string out_text_, err_text_;
};

struct RunResult {
    int status;
    std::string out;
    std::string err;
};

class Handset {
public:
    // scale divides every sleep and time-out of the programs run in this handset.
    explicit Handset(bool property_service = true, double scale = 100);
    ~Handset();
    Handset(const Handset&) = delete;
    Handset& operator=(const Handset&) = delete;

    const std::string& root() const { return root_; }
    std::string real(const std::string& handset_path) const { return root_ + handset_path; }
    void write(const std::string& path, const std::string& content) const;
    std::string read(const std::string& path) const;
    bool exists(const std::string& path) const;
    std::string log() const { return read("/data/benchd.log"); }
    bool log_has(const std::string& text) const { return log().find(text) != std::string::npos; }
    std::vector<std::string> events() const;
    bool wait_event(const std::string& line, int timeout_ms = 5000) const;
    // Waits until the file's content contains text.
    bool wait_file(const std::string& path, const std::string& text, int timeout_ms = 5000) const;

    // A pseudo-terminal behind a device path of the handset.
    std::unique_ptr<PtyPeer> device(const std::string& path);
    // A pseudo-terminal with no device path (for an inherited standard input).
    static std::unique_ptr<PtyPeer> pty();

    // program is a name in the build's bin/ or an absolute path.
    Process start(const std::string& program, const std::vector<std::string>& args,
                  const StartOptions& opts = {});
    RunResult run(const std::string& program, const std::vector<std::string>& args,
                  int timeout_ms = 10000, const StartOptions& opts = {});

private:
    std::string root_;
    double scale_;
    PropertyService props_;
};

}  // namespace benchtest
