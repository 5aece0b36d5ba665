// What every end-to-end test of the console service does as a test station: send a command
// line, wait for the prompt, read the answer; wait until a command has put the console into
// its raw byte mode; read the service log; read what a process has used of the CPU.
#pragma once

#include <sys/types.h>

#include <string>

#include "tests/support/harness.h"

namespace benchtest {

// Qemu runs the ARM build far slower than the workstation runs its own programs: a deadline
// of our own (one that the harness's waits do not stretch already) stretches with it.
int stretch(int ms);

// What /proc/PID/stat says of a process.
struct ProcStat {
    char state = '?';  // R, S, Z...
    pid_t parent = -1;
    pid_t session = -1;
    long cpu_ticks = 0;  // user and system time of all its threads, in clock ticks
};
// False when the process is gone.
bool proc_stat(pid_t pid, ProcStat* out);

// Whether the process is seen with none of its threads running or ready to run, in one of up
// to `samples` looks a few milliseconds apart. A thread that spins is never seen so, however
// loaded the machine is (waiting for a CPU it is still ready to run); one that waits between
// its tries is seen so almost at once. False too when the process is gone.
bool seen_asleep(pid_t pid, int samples = 400);

// A station on one console of a handset.
class Station {
   public:
    Station(const Handset& handset, PtyPeer& console) : handset_(&handset), console_(&console) {}

    PtyPeer& console() const { return *console_; }
    // The same station on another console of the handset.
    Station on(PtyPeer& other) const { return Station(*handset_, other); }

    // Sends a command line with its line feed and waits for the console's echo of it.
    void send_line(const std::string& line);
    // Waits for the next prompt; what came from the read position up to it.
    std::string answer(int timeout_ms = 10000);
    // send_line, then answer: what came between the echo of the line and the next prompt.
    std::string ask(const std::string& line, int timeout_ms = 10000);
    // Sends a line no command takes and waits for its answer; returns what came before it,
    // the line's echo left out. Lines are answered in turn, so once it is seen everything the
    // earlier lines brought has come: a wait for an event where a fixed time would guess.
    std::string sync();
    // Waits until the console has left its line mode: no line editing, no echo, no output
    // processing, as a relay or a server sets it before it takes raw bytes.
    bool wait_raw(int timeout_ms = 5000) const;

    // The service log, and whether it holds text.
    std::string log() const { return handset_->log(); }
    bool log_has(const std::string& text) const { return handset_->log_has(text); }

    // The CPU time a process has used so far, in clock ticks; -1 when it is gone.
    static long cpu_ticks(pid_t pid);

   private:
    const Handset* handset_;
    PtyPeer* console_;
};

}  // namespace benchtest
