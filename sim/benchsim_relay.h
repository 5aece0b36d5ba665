// The far ends of benchsim's consoles and the one loop that bridges them: the user's
// terminal or a script, a serial-port-like pseudo-terminal for station software (with a
// stable symbolic link when asked), or a raw TCP listener; each console's traffic optionally
// written to a time-stamped transcript.
#pragma once

#include <signal.h>

#include "sim/benchsim.h"
#include "sim/benchsim_service.h"

constexpr size_t kRelayChunk = 4096;

// Bytes on their way from one descriptor to another. Nothing more is read until what was
// read has been written, so a slow side holds the other back instead of losing bytes.
struct Flow {
    int from = -1;
    int to = -1;
    char buf[kRelayChunk];
    size_t len = 0;
    size_t off = 0;
    bool eof = false;
};

enum class StationKind { kTerminal, kPort, kTcp };

// One console's far end.
struct Station {
    StationKind kind = StationKind::kPort;
    const char* console = nullptr;  // the handset path of the console
    // kPort: a pseudo-terminal whose slave the station opens like a serial port.
    UniqueFd port_master;
    UniqueFd port_slave;  // held, so output waits for a station that opens the port later
    char port_path[128] = {};
    const char* link = nullptr;
    bool link_made = false;
    // kTcp: one client at a time; while none is connected, the latest output waits in
    // from_console for the next one.
    UniqueFd listener;
    UniqueFd client;
    char address[128] = {};  // what --print-console tells the station
    UniqueFd transcript;
    Flow to_console;       // from the user or the station
    Flow from_console;     // to the user or the station
    bool greeted = false;  // the console has spoken since benchd (re)started
    long long greet_deadline_ms = 0;
    // Scripted input: the lines sent to this benchd, and the prompts it has printed (its
    // greeting's included). Every line gets a prompt once it has been answered.
    int lines_sent = 0;
    int prompts_seen = 0;
    size_t prompt_match = 0;  // bytes of the prompt matched at the end of the output so far
    int bridges_started = 0;  // FM bridges begun on this console, not yet said
    size_t bridge_match = 0;
    bool must_greet = true;    // false: a console that may never greet holds no input back
    bool greet_on_prompt = false;  // scripted input: held until the prompt, not the first byte
    bool greet_told = false;   // the runner of an attached handset knows it has greeted
    // The person's raw terminal: a bare line feed from the console starts its line at the
    // left edge there, as a serial terminal program shows it.
    bool crlf = false;
    bool after_cr = false;       // the last byte to the terminal was a carriage return
    bool at_line_start = true;   // the terminal's cursor is at the left edge
};

// What ended a run of the relay.
// kInputDone: scripted input ended and every line got its answer; kUnanswered: it ended and
// the answers did not all come within kAnswerBoundMs.
enum class End {
    kNone,
    kEscape,
    kSignal,
    kBenchd,
    kRestart,
    kPowerOff,
    kInputDone,
    kUnanswered,
    kBroken,
    kHungUp,  // a far end of an attached handset closed (inside the relay only)
    kRunner   // the runner of an attached handset has gone
};

// At the end of scripted input, how long benchsim waits for the answers to the lines sent.
constexpr int kAnswerBoundMs = 60000;

struct Relay {
    int count = 0;
    Station stations[kMaxConsoles];
    bool escape_key = false;     // the user's terminal is raw: Ctrl-] leaves, Ctrl-\ sends SIGTERM
    bool end_at_eof = false;     // scripted input: its end ends benchsim
    long long input_end_ms = 0;  // when scripted input ended
    UniqueFd watch_fd;           // inotify on <root>/sim: events.log and the control file
    EventsWatch events;
    int benchd_status = 0;  // how benchd ended, for End::kBenchd
    // This benchd was given input or sent SIGTERM by benchsim: when it ends, that was the
    // station's or the person's doing (a jump, the end of a Wi-Fi test), not a crash loop.
    bool driven = false;
    // The consoles are another handset's (--attach): no root, no benchd; its runner is told
    // of greetings and SIGTERM requests and tells of resets and power-offs.
    bool attached = false;
    bool off = false;  // the attached handset is powered off: what stations send is dropped
    int runner_fd = -1;
    char runner_line[128] = {};
    size_t runner_len = 0;
    char control_dir[PATH_MAX + 8] = {};  // where the control files are looked for
    long long greet_wait_ms = 5000;
    int terminal = 0;  // the station that is this terminal or standard input, when one is
};

// Sets up the far end of every console. print_console: ports (or listeners) for all, their
// names printed one per line on standard output. Otherwise the first console goes on this
// terminal (or standard input and output) unless it has a --link or --listen. 0 or -1
// (reported).
int relay_open(Relay* r, Handset* h, const Options& opts, bool* terminal_raw);
// Relays until something ends the run; the relay can be run again after benchd or the
// handset has been brought back. Runs with the stop signals and SIGCHLD blocked; wait_mask
// lets them in while waiting.
End relay_run(Relay* r, Handset* h, const sigset_t* wait_mask);
// Whatever the consoles said before they go down still reaches the stations.
void relay_flush(Relay* r, Handset* h);
// benchd (re)started: input waits until it has greeted, and what was typed for the old one
// is dropped.
void relay_rearm(Relay* r);
// A line in every transcript (benchd restarted, handset restarting...).
void relay_note(Relay* r, const char* text);
// Scripted input has ended: benchsim ends when benchd ends, instead of starting it again.
bool relay_input_ended(const Relay* r);
// Lines of scripted input sent to benchd that have not been answered yet.
int relay_unanswered(const Relay* r);
// The far end of an attached console: a unix stream socket is connected to (waiting a
// little for its listener), anything else opened as a terminal in raw mode. The descriptor,
// or -1 (errno).
int relay_attach(const char* path);
// Tells the runner of an attached handset that every far end is held: its handset may run.
void relay_ready(const Relay* r);
// Removes the links it made. The descriptors close with the Relay.
void relay_close(Relay* r);

// Signal flags, set by benchsim's handlers.
extern volatile sig_atomic_t g_stop_signal;
extern volatile sig_atomic_t g_child_changed;
extern volatile sig_atomic_t g_sigterm_asked;
extern volatile sig_atomic_t g_fm_stop_asked;
