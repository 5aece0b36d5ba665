// The far ends of benchsim's consoles and the loop that bridges them: the user's terminal or
// a script, a serial-port-like pseudo-terminal for station software (with a stable symbolic
// link when asked), or a raw TCP listener; each console's traffic optionally written to a
// transcript. The handset's life (benchd, restarts, signals, control files) is not the
// relay's: benchsim's main loop supervises it and runs the relay between.
#pragma once

#include <limits.h>
#include <signal.h>

#include "sim/benchsim.h"
#include "sim/benchsim_service.h"
#include "sim/benchsim_transcript.h"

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

enum class FarEndKind { kTerminal, kPort, kTcp };

// The person's terminal, or a script's standard input and output.
struct TerminalEnd {
    bool keys = false;  // a raw terminal: Ctrl-] leaves, Ctrl-\ and Ctrl-^ are benchsim's
    // On a raw terminal a bare line feed from the console starts its line at the left edge,
    // as a serial terminal program shows it.
    bool crlf = false;
    bool after_cr = false;      // the last byte shown was a carriage return
    bool at_line_start = true;  // the cursor is at the left edge
};

// A pseudo-terminal whose slave the station opens like a serial port.
struct PortEnd {
    UniqueFd master;
    UniqueFd slave;  // held, so output waits for a station that opens the port later
    char path[128] = {};
    const char* link = nullptr;  // --link: a stable name for it
    bool link_made = false;
};

// A raw TCP listener with one client at a time.
struct TcpEnd {
    UniqueFd listener;
    UniqueFd client;
    // A client refused while another is connected: told so, its writing side shut, and what
    // it sends read and dropped until it leaves or refused_until_ms, so that the close is no
    // reset (which would take the words with it from a client that wrote first).
    UniqueFd refused;
    long long refused_until_ms = 0;
    char address[128] = {};  // what --print-console tells the station
};

// One console's relay: its far end, the bytes on their way each way, and what the stream has
// shown (the greeting, prompts, FM bridges).
struct ConsoleRelay {
    FarEndKind kind = FarEndKind::kPort;
    const char* console = nullptr;  // the handset path of the console
    TerminalEnd terminal;
    PortEnd port;
    TcpEnd tcp;
    Transcript transcript;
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
    bool must_greet = true;        // false: a console that may never greet holds no input back
    bool greet_on_prompt = false;  // scripted input: held until the prompt, not the first byte
    bool greet_told = false;       // the runner of an attached handset knows it has greeted
    // The service or the handset started again: what a station sends before the new
    // greeting is dropped, as the handset's line is flushed when the service opens it.
    bool drop_until_greeted = false;
    bool drop_told = false;  // the transcript says once that it was dropped
};

// What ended a run of the relay.
// kInputDone: scripted input ended and every line got its answer; kUnanswered: it ended and
// the answers did not all come within kAnswerBoundMs. kWake: a signal came or a descriptor
// of the supervisor is ready: it looks, then runs the relay again.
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
    kRunner,  // the runner of an attached handset has gone
    kWake
};

// At the end of scripted input, how long benchsim waits for the answers to the lines sent.
constexpr int kAnswerBoundMs = 60000;

struct Relay {
    int count = 0;
    ConsoleRelay consoles[kMaxConsoles];
    bool escape_key = false;     // the user's terminal is raw: Ctrl-] leaves, Ctrl-\ sends SIGTERM
    bool end_at_eof = false;     // scripted input: its end ends benchsim
    long long input_end_ms = 0;  // when scripted input ended
    // This benchd was given input or sent SIGTERM by benchsim: when it ends, that was the
    // station's or the person's doing (a jump, the end of a Wi-Fi test), not a crash loop.
    bool driven = false;
    // The consoles are another handset's (--attach): no root, no benchd; its runner is told
    // of greetings on runner_fd.
    bool attached = false;
    bool off = false;  // the handset is powered off: what stations send is dropped
    int runner_fd = -1;
    long long greet_wait_ms = 5000;
    int terminal = 0;  // the console that is this terminal or standard input, when one is
};

// Sets up the far end of every console. print_console: ports (or listeners) for all, their
// names printed one per line on standard output. Otherwise the first console (or the one
// --terminal names) goes on this terminal (or standard input and output) unless it has a
// --link or --listen. 0 or -1 (reported).
int relay_open(Relay* r, Handset* h, const Options& opts, bool* terminal_raw);
// Relays until something ends the run, or until a signal comes or one of wake_fds is
// readable (End::kWake). Runs with the stop signals and SIGCHLD blocked; wait_mask lets them
// in while waiting.
End relay_run(Relay* r, Handset* h, const sigset_t* wait_mask, const int* wake_fds,
              int wake_count);
// Whatever the consoles said before they go down still reaches the stations.
void relay_flush(Relay* r, Handset* h);
// benchd started: input waits until it has greeted, and what was typed for an earlier one
// is dropped. restarted: it started again (benchd, or the whole handset), and what a station
// sends until the new greeting is dropped too instead of waiting: on a handset the service
// flushes its line as it opens it, so a line sent in between was meant for the service that
// ended and no new one ever answers it.
void relay_rearm(Relay* r, bool restarted);
// A line in every transcript (benchd restarted, handset restarting...).
void relay_note(Relay* r, const char* text);
// Scripted input has ended: benchsim ends when benchd ends, instead of starting it again.
bool relay_input_ended(const Relay* r);
// Lines of scripted input sent to benchd that have not been answered yet.
int relay_unanswered(const Relay* r);
// A line to the runner of an attached handset ("ready", "greeted NAME", "sigterm").
void relay_tell_runner(const Relay* r, const char* word, const char* arg);
// The far end of an attached console: a unix stream socket is connected to (waiting a
// little for its listener), anything else opened as a terminal in raw mode. The descriptor,
// or -1 (errno).
int relay_attach(const char* path);
// Removes the links it made. The descriptors close with the Relay.
void relay_close(Relay* r);

// Signal flags, set by benchsim's handlers.
extern volatile sig_atomic_t g_stop_signal;
extern volatile sig_atomic_t g_child_changed;
extern volatile sig_atomic_t g_sigterm_asked;
extern volatile sig_atomic_t g_fm_stop_asked;
