// The port relays' skeleton: the console (descriptors 0 and 1) and a port in one wait, the
// port read in bounded runs, and the console's bytes through the command's own filter.
#pragma once

#include <stddef.h>
#include <sys/types.h>

struct PortRelay {
    const char* name;       // the command, for the log
    int port;
    const char* port_path;
    char* buf;              // one buffer for both directions, one read at a time
    size_t size;
    int port_run;           // port reads in a row before the console is looked at again
    const char* marker;     // the end word, at the start of a console line
    // A console read that is neither the end of input nor the end word: sends what goes to the
    // port, and returns true when the read ends the relay.
    bool (*from_console)(PortRelay* relay, char* data, size_t length);
    // A port read that failed for good (length 0: end of file, else errno): true ends the
    // relay, false leaves the port unwatched for the rest of it.
    bool (*port_failed)(PortRelay* relay, ssize_t length);
    bool port_up;
    bool port_stuck = false;  // see far_end_write
};

// A relay's write to its far end (a port, the diag device), whose descriptor is non-blocking.
// A far end that stops reading must not hold the relay: the write waits for room while the
// far end takes bytes, but gives up once it has taken nothing for a while (two seconds of
// handset time), or once the console (descriptor 0) hangs up, so the relay reads the console
// again and sees its end word. From then on the far end counts as stuck (*stuck): a write
// takes only what fits at once, until the far end takes bytes again. What is not written is
// said in the log ("WHO: N of M bytes not written to PATH: WHY"). Returns the bytes written,
// or -1 with errno when none were.
ssize_t far_end_write(const char* who, int fd, const char* path, bool* stuck, const void* data,
                      size_t count);

// Relays until an end: 0 at the ends the relay defines (the end word, the filter, the port,
// the console's end or its loss), -1 with errno when the wait itself failed.
int run_port_relay(PortRelay* relay);

// The "[OK]" that opens a raw session, once the console is raw: with the carriage return that
// the line mode's output processing added, so the station sees "[OK]\r\n" as before the
// switch. Where output is still processed (no terminal, or a switch that failed) it writes
// "[OK]\n", which comes out the same way.
void print_session_ok(void);
