// The EMAPI command server: a test station sends one text command per line on the console;
// each becomes driver requests and one reply line, "OK   " or "FAIL " and the command.
#pragma once

#include <net/if.h>
#include <stddef.h>
#include <stdint.h>

inline constexpr size_t kEmapiLineSize = 128;  // holds 127 characters and a NUL
inline constexpr size_t kEmapiCommandSize = 128;
inline constexpr size_t kEmapiReplySize = 2048;
inline constexpr size_t kEmapiVarSize = 8200;  // the largest request: the country record
inline constexpr size_t kEmapiScratchSize = 128;
inline constexpr size_t kEmapiVersionSize = 512;       // the version request
inline constexpr size_t kEmapiPktengClearSize = 8192;  // cleared before a packet engine request

struct EmapiServer;
struct EmapiCommand;

enum class EmapiOutcome { kSuccess, kFailure };
using EmapiHandler = EmapiOutcome (*)(EmapiServer* s, const EmapiCommand& row, const char* cmd);

// How the argument becomes the value of a command that only sets one driver setting.
enum class EmapiValue {
    kNone,     // the handler forms its own request
    kDecimal,  // atoi of the argument
    kHex,      // parse_hex_word of the argument, 0 when it does not parse
};

// One row per command: the keyword, its handler and what the handler asks of the driver.
// Commands that only set one driver setting from their argument are data alone: their handler
// is the common one, and the row names the variable (or the driver command), the request's
// length and the value's form.
struct EmapiCommand {
    const char* keyword;
    const char* wl_name;  // carried for the reader; dispatch uses the keyword
    int id;
    EmapiHandler handler;  // null for emapiInit, which the dispatcher answers itself
    const char* variable;  // the named driver variable of the request, when it is fixed
    uint32_t wlc;          // the driver command that carries a number (4 bytes), else 0
    uint32_t length;       // the variable request's length
    EmapiValue value;
    const char* failure;  // the line before FAIL; null when the handler prints its own
};

// The 27 commands in matching order, ended by a row with no keyword and id -1.
extern const EmapiCommand kEmapiCommands[];

// The packet engine's request record: native byte order, 32 bytes, the driver's layout.
struct PacketEngineParams {
    uint32_t mode;
    uint32_t delay;
    uint32_t nframes;
    uint32_t length;
    uint8_t seqno;
    uint8_t dest[6];
    uint8_t src[6];
    uint8_t pad[3];
};
static_assert(sizeof(PacketEngineParams) == 32);

// The country request: abbreviation, revision, country code.
struct CountryRecord {
    char abbrev[4];
    int32_t rev;
    char ccode[4];
};
static_assert(sizeof(CountryRecord) == 12);

// Packet engine modes.
inline constexpr uint32_t kPktengTx = 1;
inline constexpr uint32_t kPktengStop = 2;
inline constexpr uint32_t kPktengRx = 4;
inline constexpr uint32_t kPktengRxWithAck = 5;
inline constexpr uint32_t kPktengTxWithAck = 6;

// Everything the server owns for its whole run.
struct EmapiServer {
    struct ifreq ifr;
    char line[kEmapiLineSize];
    size_t line_length;
    char command[kEmapiCommandSize];
    char reply[kEmapiReplySize];
    uint8_t var[kEmapiVarSize];
    char scratch[kEmapiScratchSize];
    PacketEngineParams pkteng;
    CountryRecord country;
};

// The first row whose keyword begins the command, or null.
const EmapiCommand* emapi_find_command(const char* command);

// Line assembly, one byte at a time. Returns 1 when the byte (CR or LF) ends the line, else 0:
// a NUL is dropped, and so is every character past the 127th.
void emapi_line_start(EmapiServer* s);
int emapi_line_byte(EmapiServer* s, unsigned char c);

// Reads one line from descriptor 0 into the line buffer, one byte per read with a 100 ns pause
// after each; end of input and read errors are waited out, never the end of the line.
void emapi_read_line(EmapiServer* s);

// The pause after every byte is 100 ns; with the kernel's default timer slack of 50 us a line
// of 40 bytes would take milliseconds, so the server asks for the smallest slack.
void emapi_set_timer_slack(void);

// Handles the finished line: copies it to the command without its leading blanks, runs the
// command and sends the reply (none for emapiCounters).
void emapi_handle_line(EmapiServer* s);

// The check at the server's start: magic and interface version. 0 when the driver is usable;
// -1 after its diagnostic line.
int emapi_check_driver(EmapiServer* s);

// Returns only when the driver cannot be reached or does not identify itself.
void emapi_server(void);
