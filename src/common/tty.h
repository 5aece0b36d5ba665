// Terminal work of the service: the console's line mode, the raw byte mode of the relays and
// the FM UART's line, opening a port with retries, and the matcher that spots a relay's end
// marker in console input that may arrive in pieces.
#pragma once

#include <stddef.h>
#include <termios.h>

// What a mode switch does with input the terminal holds but nobody has read yet. Bytes that
// arrived in line mode were already echoed, had CR turned into LF and erase/kill applied, and
// bytes that arrived raw would be run as command lines once the line mode is back: so every
// switch from one mode into the other discards them (console set-up, the opening and the end
// of a session that bridges the console), and a session that must see the station's bytes
// untouched switches to raw before it tells the station to send. A port that a session opens
// is switched discarding too: what its far end sent before the session (an answer to an
// earlier one) is no answer to this one. Only a switch that stays in the raw mode (the Wi-Fi
// server's before each line) keeps them.
enum class PendingInput { kDiscard, kKeep };

// The console's canonical line mode with echo, and the raw byte mode of the relays. Both
// replace the four flag words whole. Standard output is flushed first, so text written in one
// mode comes out before the switch.
int set_console_mode(int fd, PendingInput pending);
int set_raw_mode(int fd, PendingInput pending);

// A session that bridges the console (descriptors 0 and 1): raw from its start, discarding what
// came before it, and back in the line mode on every way out, discarding what is pending, so
// no byte meant for the far end is ever run as a command line.
class RawConsole {
public:
    RawConsole();
    ~RawConsole();
    RawConsole(const RawConsole&) = delete;
    RawConsole& operator=(const RawConsole&) = delete;
};

// The FM UART's line, one more mode: raw bytes with RTS/CTS flow control, changed from the
// settings the line has (the control characters, VMIN, VTIME, CSTOPB and CREAD stay), then
// 115200 bit/s, in two separate writes of the settings. Pending input and output are
// discarded before and after. On failure *failed says which step failed.
enum class UartStep { kNone, kGet, kSet, kSpeed };
int set_uart_mode(int fd, UartStep* failed);

// Opens path (through open_terminal), retrying 4 times 2 seconds apart, with a "Retry opening"
// line on standard output before each retry. The caller reports the final failure.
int open_with_retry(const char* path, int flags);

// Watches console input, which may arrive in pieces, for marker at the start of a line.
// position is the caller's: 0 before the first call. Returns 0 when the marker was completed
// with nothing else seen in this call, 1 when other bytes came before it in this call, -1
// when the data ended first.
int match_end_marker(const char* marker, const char* data, size_t length, int* position);
