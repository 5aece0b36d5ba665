// What the parts of benchsim share: the handset its pieces bring up, and the options a person
// or a station gave.
#pragma once

#include <limits.h>
#include <sys/types.h>

#include "common/unique_fd.h"
#include "sim/power_files.h"
#include "sim/property_service.h"

// Up to four consoles, as a handset has USB and serial ports; benchd serves them all.
constexpr int kMaxConsoles = 4;
constexpr const char* kConsolePaths[kMaxConsoles] = {"/dev/ttyGS0", "/dev/ttyGS1", "/dev/ttyHSL0",
                                                     "/dev/ttyHSL1"};

// Control files a station creates in <root>/sim (or the runner's directory): SIGTERM to
// benchd, and SIGUSR1, which ends its FM bridge. benchsim removes each as it takes it.
constexpr const char* kSigtermControl = "sigterm-benchd";
constexpr const char* kFmStopControl = "stop-fm-bridge";

// The handset's end of one console: the pseudo-terminal benchd opens by its device path.
struct SimConsole {
    const char* path = nullptr;  // handset path, one of kConsolePaths
    UniqueFd master;             // -1 while the handset is off
    UniqueFd slave_hold;         // held so the master never hangs up while benchd reopens it
};

// Everything the pieces of the handset share. A piece that is not up leaves its fields at
// the values below, so stopping it is harmless.
struct Handset {
    char root[PATH_MAX] = {};
    const char* scale = "1";
    PropertyService props;
    PowerFiles power;
    int console_count = 1;
    SimConsole consoles[kMaxConsoles];
    pid_t benchd = -1;        // -1 once reaped
    pid_t benchd_group = -1;  // its process group: benchd and what it started
};

// How one console reaches the person or the station.
struct ConsoleOptions {
    const char* link = nullptr;        // --link: a symbolic link to its port at this path
    const char* listen = nullptr;      // --listen: a raw TCP listener, [ADDR:]PORT
    const char* transcript = nullptr;  // --transcript: both directions, time-stamped
};

// A console whose handset is not simulated here (the emulated machine): its handset name and
// the far end that carries it, a unix stream socket to connect to or a terminal to open.
struct AttachOptions {
    const char* name = nullptr;
    const char* path = nullptr;
    bool greets = true;  // false: it may never greet, so its input is never held back
};

struct Options {
    bool keep = false;
    bool print_console = false;
    const char* scale = "1";
    int consoles = 1;
    ConsoleOptions console[kMaxConsoles];
    // Attached consoles instead of a simulated handset. The runner of that handset speaks
    // with benchsim over runner_fd: it says "reset" and "off", benchsim says "greeted NAME"
    // and "sigterm" (the station asked for SIGTERM to the service).
    int attach_count = 0;
    AttachOptions attach[kMaxConsoles];
    int runner_fd = -1;
    const char* control_dir = nullptr;  // where the SIGTERM control file is looked for
    const char* terminal = nullptr;     // the attached console this terminal goes to
    double greet_wait_s = 0;            // attached: how long input waits for a greeting
    bool count_consoles = false;        // print how many consoles the options describe
};

// Options of the command line: 0 to go on, 1 when the help text was asked for (and printed),
// 2 for a mistake (reported).
int benchsim_parse_options(int argc, char** argv, Options* opts);

// "[ADDR:]PORT", "[V6ADDR]:PORT" split into its address (the loopback address unless one is
// named) and its port digits. 0, or -1 when the text is not of that form.
int benchsim_split_address(const char* text, char* host, size_t host_size, char* port,
                           size_t port_size);

// Says something to the person (standard error; the line ends as the terminal needs it) and
// records it, time-stamped, in <root>/sim/benchsim.log. h may be null before the root exists.
// Everything benchsim says goes through here.
void benchsim_say(const Handset* h, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Set while the user's terminal is raw, so that lines end with CR LF.
extern bool g_benchsim_terminal_raw;
// The word benchsim's lines begin with: a runner that attaches its consoles names itself.
extern const char* g_benchsim_name;
