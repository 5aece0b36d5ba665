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
            "bridge as Ctrl-^ does.\n"
            "\n"
            "For the runner of a handset that is not simulated here (vm/benchvm), whose consoles\n"
            "get the same station side:\n"
            "  --attach NAME=PATH  a console of that handset (NAME its handset path) carried by\n"
            "                   PATH: a unix stream socket to connect to, or a terminal; one per\n"
            "                   console, in order; no simulated handset is built\n"
            "  --attach-quiet NAME=PATH  the same for a console that may never greet\n"
            "  --runner-fd N    the runner's line channel: it sends \"reset\" and \"off\"; benchsim\n"
            "                   sends \"greeted NAME\" and \"sigterm\"; its end ends benchsim\n"
            "  --control-dir DIR  where a created sigterm-benchd file asks for SIGTERM\n"
            "  --terminal NAME  the attached console this terminal goes to (default the first)\n"
            "  --greet-wait S   how long station input waits for a greeting (default 5)\n"
            "  --say-as WORD    the word benchsim's own lines begin with\n"
            "  --count-consoles print how many consoles the options describe, and end\n",
            kConsolePaths[0], kAnswerBoundMs / 1000, kConsolePaths[0], kConsolePaths[1],
            kConsolePaths[2], kConsolePaths[3]);
}

// The options that take a value, for the error of one given without.
bool takes_value(const char* a) {
    for (const char* name :
         {"--scale", "--consoles", "--link", "--listen", "--transcript", "--attach",
          "--attach-quiet", "--runner-fd", "--control-dir", "--terminal", "--greet-wait",
          "--say-as"})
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

int benchsim_parse_options(int argc, char** argv, Options* opts) {
    int current = 0;    // the console that --link, --listen and --transcript describe
    int described = 1;  // consoles started with --console (the first needs none)
    bool started = false;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        const char* v = nullptr;
        const char* problem = nullptr;  // why the argument is refused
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
            if (parse_scale(v))
                opts->scale = v;
            else
                problem = "give a number from 0.001 to 1000000";
        } else if ((v = value_of("--consoles", argc, argv, &i)) != nullptr) {
            if (strlen(v) == 1 && v[0] >= '1' && v[0] <= '0' + kMaxConsoles)
                opts->consoles = v[0] - '0';
            else
                problem = "give 1 to 4";
        } else if ((v = value_of("--link", argc, argv, &i)) != nullptr) {
            if (*v == '\0') problem = "give a path";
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
            started = true;
        } else if ((v = value_of("--attach", argc, argv, &i)) != nullptr ||
                   (v = value_of("--attach-quiet", argc, argv, &i)) != nullptr) {
            const char* eq = strchr(v, '=');
            if (opts->attach_count == kMaxConsoles)
                problem = "at most 4 consoles";
            else if (eq == nullptr || eq == v || eq[1] == '\0')
                problem = "give NAME=PATH";
            if (problem == nullptr) {
                AttachOptions* at = &opts->attach[opts->attach_count++];
                // The name is kept for the process's life: the argument is cut at the '='.
                const_cast<char*>(eq)[0] = '\0';
                at->name = v;
                at->path = eq + 1;
                at->greets = strncmp(a, "--attach-quiet", 14) != 0;
            }
        } else if ((v = value_of("--runner-fd", argc, argv, &i)) != nullptr) {
            char* end = nullptr;
            long fd = strtol(v, &end, 10);
            if (end == v || *end != '\0' || fd < 0 || fd > 1023)
                problem = "give a descriptor number";
            else
                opts->runner_fd = static_cast<int>(fd);
        } else if ((v = value_of("--control-dir", argc, argv, &i)) != nullptr) {
            opts->control_dir = v;
        } else if ((v = value_of("--terminal", argc, argv, &i)) != nullptr) {
            opts->terminal = v;
        } else if ((v = value_of("--greet-wait", argc, argv, &i)) != nullptr) {
            char* end = nullptr;
            double secs = strtod(v, &end);
            if (end == v || *end != '\0' || !(secs > 0) || secs > 3600)
                problem = "give seconds from 0 to 3600";
            else
                opts->greet_wait_s = secs;
        } else if ((v = value_of("--say-as", argc, argv, &i)) != nullptr) {
            g_benchsim_name = v;
        } else if (strcmp(a, "--count-consoles") == 0) {
            opts->count_consoles = true;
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
        if (strcmp(g_benchsim_name, "benchsim") == 0)
            usage(stderr);
        else  // a runner's options are its own: its help lists them
            fprintf(stderr, "%s --help lists the options\n", g_benchsim_name);
        return 2;
    }
    if (described > opts->consoles) opts->consoles = described;
    if (opts->attach_count > 0) {
        // The handset behind the far ends has the consoles it has.
        if (described > opts->attach_count) {
            benchsim_say(nullptr, "%d consoles described, %d served", described,
                         opts->attach_count);
            return 2;
        }
        opts->consoles = opts->attach_count;
    }
    for (int i = 0; i < opts->consoles; i++) {
        if (opts->console[i].link != nullptr && opts->console[i].listen != nullptr) {
            benchsim_say(nullptr,
                         "%s: --link and --listen both name it; give one (a port or a listener)",
                         opts->attach_count > 0 ? opts->attach[i].name : kConsolePaths[i]);
            return 2;
        }
    }
    if (opts->terminal != nullptr) {
        int found = -1;
        for (int i = 0; i < opts->attach_count; i++)
            if (strcmp(opts->attach[i].name, opts->terminal) == 0) found = i;
        if (found < 0) {
            benchsim_say(nullptr, "bad argument: --terminal %s: not an attached console",
                         opts->terminal);
            return 2;
        }
    }
    return 0;
}
