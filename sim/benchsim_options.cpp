// benchsim's command line.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "sim/benchsim.h"
#include "sim/benchsim_relay.h"

namespace {

// Compared against only after listen_problem has limited the digits to five, so the number always
// fits a long.
constexpr long kMaxPort = 65535;
// The time scale a handset still runs at: below the floor its waits overflow the time-outs
// of the service and the daemon (the daemon's select refuses them, the kernel log feed no
// longer waits), above the ceiling every wait is already nothing.
constexpr double kMinScale = 0.001;
constexpr double kMaxScale = 1000000;

// The whole text has to be a number: an empty text leaves end at its start and "10x" leaves the x,
// and both are refused. Infinity lies above the ceiling and NaN fails both comparisons, so neither
// gets through.
bool parse_scale(const char* text) {
    char* end = nullptr;
    double v = strtod(text, &end);
    return end != text && *end == '\0' && v >= kMinScale && v <= kMaxScale;
}

// Goes to standard output when help was asked for and to standard error after a mistake. The
// values after the text fill its placeholders strictly by position: the first console's path, the
// wait in seconds, then the four paths in table order.
void usage(FILE* out) {
    fprintf(out,
            "usage: benchsim [--print-console] [--consoles N] [--keep] [--scale N]\n"
            "                [[--console] [--link PATH] [--listen [ADDR:]PORT] [--transcript "
            "FILE]]...\n"
            "\n"
            "Builds a fresh simulated handset, starts benchd -i with a -t per console in it and\n"
            "attaches this terminal to the first console (%s). Ctrl-] leaves; Ctrl-\\ sends\n"
            "benchd SIGTERM (as a station ends a Wi-Fi test); Ctrl-^ sends it SIGUSR1, which\n"
            "ends its FM bridge (fmrouter). Input that is not a terminal is sent to the console\n"
            "as it is; at its end benchsim waits until every line sent has been answered with a\n"
            "prompt (or benchd has ended), %d seconds at most, then ends.\n"
            "When benchd ends, benchsim starts it again; when the handset is restarted it comes\n"
            "back, when it is powered off it stays off.\n"
            "\n"
            "  --print-console  print one line per console for station software: the path of a\n"
            "                   serial-port-like device bridged to it (its --link when given),\n"
            "                   or socket://ADDR:PORT for a --listen console; run until SIGINT\n"
            "                   or SIGTERM\n"
            "  --consoles N     N consoles (1 to 4): %s %s %s %s, in this order\n"
            "  --console        starts the description of the next console (the first one\n"
            "                   needs none); the options below describe the console last\n"
            "                   started, and each --console adds one\n"
            "  --link PATH      a symbolic link at PATH to the console's port, a stable name\n"
            "                   instead of a changing /dev/pts/N\n"
            "  --listen [ADDR:]PORT\n"
            "                   serve the console on a raw TCP port instead (loopback unless\n"
            "                   ADDR is given; PORT 0 to 65535, 0 picks one), one client at\n"
            "                   a time\n"
            "  --transcript FILE\n"
            "                   write the console's traffic, both directions, time-stamped\n"
            "                   (consoles may share a file)\n"
            "  --keep           keep the handset's root directory afterwards\n"
            "  --scale N        divide every sleep and time-out of the handset by N (0.001 to\n"
            "                   1000000, default 1)\n"
            "  --help           this text\n"
            "\n"
            "While it runs: kill -USR1 <benchsim's pid>, or creating ROOT/sim/sigterm-benchd,\n"
            "sends benchd SIGTERM as Ctrl-\\ does; creating ROOT/sim/stop-fm-bridge ends the FM\n"
            "bridge as Ctrl-^ does.\n",
            kConsolePaths[0], kAnswerBoundMs / 1000, kConsolePaths[0], kConsolePaths[1],
            kConsolePaths[2], kConsolePaths[3]);
}

// The options that take a value, for the error of one given without.
bool takes_value(const char* a) {
    // Keep this list in step with the value_of branches of benchsim_parse_options: an option left
    // out here would be reported as "no such option" when its value is missing.
    for (const char* name : {"--scale", "--consoles", "--link", "--listen", "--transcript"})
        if (strcmp(a, name) == 0) return true;
    return false;
}

// The value of "--name VALUE" or "--name=VALUE" at argv[*i], or null.
const char* value_of(const char* name, int argc, char** argv, int* i) {
    // The character after the name decides. "--scale=2" gives "2", "--scale=" gives an empty text
    // rather than null, and "--scaled" matches neither form.
    size_t len = strlen(name);
    const char* a = argv[*i];
    if (strncmp(a, name, len) != 0) return nullptr;
    if (a[len] == '=') return a + len + 1;
    // Moving *i makes the caller's loop step over the value. The next word is taken whatever it
    // looks like, even if it starts with dashes.
    if (a[len] == '\0' && *i + 1 < argc) return argv[++*i];
    return nullptr;
}

// Why a value given to an option is refused, or null when it is good.
const char* listen_problem(const char* text) {
    // Only the form and the range are judged here; the split parts are dropped and the caller
    // keeps the original text.
    char host[96], port[16];
    if (benchsim_split_address(text, host, sizeof host, port, sizeof port) < 0)
        return "give [ADDR:]PORT, PORT a number from 0 to 65535";
    // The length test comes first so that atol never meets a number too large for it. "65536"
    // passes the length test and fails the comparison.
    if (strlen(port) > 5 || atol(port) > kMaxPort) return "the port must be 0 to 65535";
    return nullptr;
}

}  // namespace

// "8080" and ":8080" both give the loopback address with port 8080, and "[::1]:8080" gives "::1".
// Both outputs are written only after every check has passed, so a refused text leaves them
// untouched.
int benchsim_split_address(const char* text, char* host, size_t host_size, char* port,
                           size_t port_size) {
    const char* colon = nullptr;
    const char* host_start = text;
    size_t host_len = 0;
    if (text[0] == '[') {
        const char* close = strchr(text, ']');
        // The brackets fence off the address's own colons, so the separator has to be the colon
        // directly behind the closing one.
        if (close == nullptr || close[1] != ':') return -1;
        host_start = text + 1;
        host_len = static_cast<size_t>(close - host_start);
        colon = close + 1;
    } else if ((colon = strrchr(text, ':')) != nullptr) {
        host_len = static_cast<size_t>(colon - text);
    }
    // Without a colon the whole text is the port.
    const char* port_text = colon ? colon + 1 : text;
    // strspn accepts digits only, which rules out signs and blanks; the empty port needs its own
    // test because zero matching digits would equal its length.
    if (*port_text == '\0' || strspn(port_text, "0123456789") != strlen(port_text)) return -1;
    // Equality is refused too, since the terminator needs a place.
    if (host_len >= host_size || strlen(port_text) >= port_size) return -1;
    if (colon != nullptr && host_len > 0) {
        memcpy(host, host_start, host_len);
        host[host_len] = '\0';
    } else {
        snprintf(host, host_size, "127.0.0.1");
    }
    snprintf(port, port_size, "%s", port_text);
    return 0;
}

// Goes through the words once, stopping at the first mistake or at a request for help, then
// settles what depends on all of them together. The texts stored in opts point into argv, so argv
// must outlive opts.
int benchsim_parse_options(int argc, char** argv, Options* opts) {
    int current = 0;    // the console that --link, --listen and --transcript describe
    int described = 1;  // consoles started with --console (the first needs none)
    // Set by the first --console or console option. "--link A --console --link B" gives B to the
    // second console, while "--console --link A" still describes the first.
    bool started = false;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        const char* v = nullptr;
        const char* problem = nullptr;  // why the argument is refused
        // current stays a valid index here: the --console that would move it past the last console
        // is refused, which ends the parsing.
        ConsoleOptions* co = &opts->console[current];
        if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            usage(stdout);
            return 1;
        } else if (strcmp(a, "--keep") == 0) {
            opts->keep = true;
        } else if (strcmp(a, "--print-console") == 0) {
            opts->print_console = true;
        } else if (strcmp(a, "--console") == 0) {
            // The first console needs no --console of its own: one that comes after options
            // of the first console, or after another --console, starts the next.
            if (started) current++;
            started = true;
            if (current < kMaxConsoles)
                described = current + 1;
            else
                problem = "at most 4 consoles";
        } else if ((v = value_of("--scale", argc, argv, &i)) != nullptr) {
            // The text itself is kept, not the parsed number.
            if (parse_scale(v))
                opts->scale = v;
            else
                problem = "give a number from 0.001 to 1000000";
        } else if ((v = value_of("--consoles", argc, argv, &i)) != nullptr) {
            // A single digit is required, so "04" is refused.
            if (strlen(v) == 1 && v[0] >= '1' && v[0] <= '0' + kMaxConsoles)
                opts->consoles = v[0] - '0';
            else
                problem = "give 1 to 4";
        } else if ((v = value_of("--link", argc, argv, &i)) != nullptr) {
            if (*v == '\0') problem = "give a path";
            // Tested last, so a repeated option is reported as such even when its new value is
            // also bad. The earlier value stays.
            if (co->link != nullptr) problem = "given twice for one console";
            if (problem == nullptr) co->link = v;
            started = true;
        } else if ((v = value_of("--listen", argc, argv, &i)) != nullptr) {
            problem = listen_problem(v);
            if (co->listen != nullptr) problem = "given twice for one console";
            if (problem == nullptr) co->listen = v;
            started = true;
        } else if ((v = value_of("--transcript", argc, argv, &i)) != nullptr) {
            if (*v == '\0') problem = "give a file";
            if (co->transcript != nullptr) problem = "given twice for one console";
            if (problem == nullptr) co->transcript = v;
            // Reached with one of these names only when it is the last word, since value_of would
            // otherwise have found a value.
            started = true;
        } else if (takes_value(a)) {
            problem = "needs a value";
        } else {
            problem = "no such option";
        }
        if (problem == nullptr) continue;
        if (v != nullptr && strchr(a, '=') == nullptr)  // "--name=VALUE" shows it already
            benchsim_say(nullptr, "bad argument: %s %s: %s", a, v, problem);
        else
            benchsim_say(nullptr, "bad argument: %s: %s", a, problem);
        usage(stderr);
        return 2;
    }
    // Done after the loop so the order of options does not matter. Descriptions can only raise the
    // count: "--consoles 1" with two --console words gives 2, and "--consoles 3" with one
    // described console stays 3.
    if (described > opts->consoles) opts->consoles = described;
    for (int i = 0; i < opts->consoles; i++) {
        // Waits until the end because the two options may come in either order. The count now
        // covers each described console, so no pair is missed.
        if (opts->console[i].link != nullptr && opts->console[i].listen != nullptr) {
            benchsim_say(nullptr,
                         "%s: --link and --listen both name it; give one (a port or a listener)",
                         kConsolePaths[i]);
            return 2;
        }
    }
    return 0;
}
