// benchsim's command line.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sim/benchsim.h"

namespace {

bool parse_scale(const char* text) {
    char* end = nullptr;
    double v = strtod(text, &end);
    return end != text && *end == '\0' && v > 0 && isfinite(v);
}

void usage(FILE* out) {
    fprintf(out,
            "usage: benchsim [--print-console] [--consoles N] [--keep] [--scale N]\n"
            "                [[--console] [--link PATH] [--listen [ADDR:]PORT] [--transcript "
            "FILE]]...\n"
            "\n"
            "Builds a fresh simulated handset, starts benchd -i with a -t per console in it and\n"
            "attaches this terminal to the first console (%s). Ctrl-] leaves; Ctrl-\\ sends\n"
            "benchd SIGTERM (as a station ends a Wi-Fi test). Input that is not a terminal is\n"
            "sent to the console as it is; at its end benchsim waits until the console has been\n"
            "quiet for a second, then ends. When benchd ends, benchsim starts it again; when\n"
            "the handset is restarted it comes back, when it is powered off it stays off.\n"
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
            "                   ADDR is given; PORT 0 picks one), one client at a time\n"
            "  --transcript FILE\n"
            "                   write the console's traffic, both directions, time-stamped\n"
            "                   (consoles may share a file)\n"
            "  --keep           keep the handset's root directory afterwards\n"
            "  --scale N        divide every sleep and time-out of the handset by N (default 1)\n"
            "  --help           this text\n"
            "\n"
            "While it runs: kill -USR1 <benchsim's pid>, or creating ROOT/sim/sigterm-benchd,\n"
            "sends benchd SIGTERM as Ctrl-\\ does.\n",
            kConsolePaths[0], kConsolePaths[0], kConsolePaths[1], kConsolePaths[2],
            kConsolePaths[3]);
}

// The value of "--name VALUE" or "--name=VALUE" at argv[*i], or null.
const char* value_of(const char* name, int argc, char** argv, int* i) {
    size_t len = strlen(name);
    const char* a = argv[*i];
    if (strncmp(a, name, len) != 0) return nullptr;
    if (a[len] == '=') return a + len + 1;
    if (a[len] == '\0' && *i + 1 < argc) return argv[++*i];
    return nullptr;
}

}  // namespace

int benchsim_parse_options(int argc, char** argv, Options* opts) {
    int current = 0;    // the console that --link, --listen and --transcript describe
    int described = 1;  // consoles started with --console (the first needs none)
    bool started = false;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        const char* v = nullptr;
        bool ok = true;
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
            ok = current < kMaxConsoles;
            if (ok) described = current + 1;
        } else if ((v = value_of("--scale", argc, argv, &i)) != nullptr) {
            ok = parse_scale(v);
            if (ok) opts->scale = v;
        } else if ((v = value_of("--consoles", argc, argv, &i)) != nullptr) {
            ok = strlen(v) == 1 && v[0] >= '1' && v[0] <= '0' + kMaxConsoles;
            if (ok) opts->consoles = v[0] - '0';
        } else if ((v = value_of("--link", argc, argv, &i)) != nullptr) {
            ok = co->link == nullptr && *v != '\0';
            if (ok) co->link = v;
            started = true;
        } else if ((v = value_of("--listen", argc, argv, &i)) != nullptr) {
            ok = co->listen == nullptr && *v != '\0';
            if (ok) co->listen = v;
            started = true;
        } else if ((v = value_of("--transcript", argc, argv, &i)) != nullptr) {
            ok = co->transcript == nullptr && *v != '\0';
            if (ok) co->transcript = v;
            started = true;
        } else {
            ok = false;
        }
        if (ok) continue;
        fprintf(stderr, "benchsim: bad argument: %s\n", a);
        usage(stderr);
        return 2;
    }
    if (described > opts->consoles) opts->consoles = described;
    for (int i = 0; i < opts->consoles; i++) {
        if (opts->console[i].link != nullptr && opts->console[i].listen != nullptr) {
            fprintf(
                stderr,
                "benchsim: %s: --link and --listen both name it; give one (a port or a listener)\n",
                kConsolePaths[i]);
            return 2;
        }
    }
    return 0;
}
