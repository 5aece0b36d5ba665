// Routines the shell and its commands share for the handset's devices. They print progress on
// standard output (the active console) and keep no state of their own.
#pragma once

#include <stddef.h>

enum class ModemType { kModem, kLte, k9x15, kQsc };

// Reads a command argument word ("modem", "lte", "9x15", "qsc"); -1 for any other word.
int modem_type_from_word(const char* word, ModemType* type);
const char* modem_type_word(ModemType type);

// Waits for a device node to open read-only, trying every 5 seconds; tries 0 means no limit.
int wait_for_device(const char* label, const char* path, int tries);
// Polls /proc/mdm9k_status once a second until it holds a "1".
int wait_mdm9k_ready(int tries);
// 1 when /proc/mdm9k_status can be opened for reading, else 0.
int has_mdm9k(void);
// The readiness wait of a modem attachment: its control node, after the 9k check for 9x15.
int wait_for_modem(ModemType type, int tries);

// What a mode switch does with input the terminal holds but nobody has read yet. Bytes that
// arrived in line mode were already echoed, had CR turned into LF and erase/kill applied, and
// bytes that arrived raw would be run as command lines once the line mode is back: so every
// switch from one mode into the other discards them (console set-up, the opening and the end
// of a session that bridges the console), and a session that must see the station's bytes
// untouched switches to raw before it tells the station to send. Only a switch that stays in
// the raw mode (the Wi-Fi server's before each line) keeps them.
enum class PendingInput { kDiscard, kKeep };

// The console's canonical line mode with echo, and the raw byte mode of the relays. Both
// replace the four flag words whole. Standard output is flushed first, so text written in one
// mode comes out before the switch.
int set_console_mode(int fd, PendingInput pending);
int set_raw_mode(int fd, PendingInput pending);

// The "[OK]" that opens a raw session, once the console is raw: with the carriage return that
// the line mode's output processing added, so the station sees "[OK]\r\n" as before the
// switch. Where output is still processed (no terminal, or a switch that failed) it writes
// "[OK]\n", which comes out the same way.
void print_session_ok(void);

// Opens path (through open_terminal), retrying 4 times 2 seconds apart. The caller reports the final failure.
int open_with_retry(const char* path, int flags);

// Watches console input, which may arrive in pieces, for marker at the start of a line.
// position is the caller's: 0 before the first call. Returns 0 when the marker was completed
// with nothing else seen in this call, 1 when other bytes came before it in this call, -1
// when the data ended first.
int match_end_marker(const char* marker, const char* data, size_t length, int* position);
