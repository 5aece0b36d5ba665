// Text and number conversions of the EMAPI server: the console's arguments are outside input,
// so every one of these stays inside its text and gives the same result on the 32-bit handset
// and on a 64-bit workstation.
#pragma once

#include <stdint.h>

// A chanspec: at most 8 hexadecimal digits, nothing else. 1 with the value in *out, or 0 with
// *out untouched. The empty text gives 0.
int parse_hex_word(const char* text, uint32_t* out);

// Six groups of one or two hexadecimal digits, one ':' or '-' between groups
// ("00:11:22:33:44:55", "0-11-22-33-44-55", "0:1:2:3:4:5"), after any leading blanks and ended
// by the end of the text or a blank (what follows the blank is ignored). 1 with the address in
// out; 0 with out cleared for any other text (a sign, "0x", a group of three digits, fewer than
// six groups, a seventh group). On success *end, when asked for, is where the address ended
// (the text's end or the blank after it).
int parse_mac_address(const char* text, uint8_t out[6], const char** end = nullptr);

// Milliwatts to quarter-dBm (0..255); 65535 mW and more give 192, 1 mW and less 0.
uint8_t mw_to_qdbm(uint32_t mw);
// Its table: entry k is the power of 153 + k quarter-dBm in milliwatts, scaled to one decade.
inline constexpr int kMwToQdbmTableSize = 40;
extern const uint16_t kMwToQdbmTable[kMwToQdbmTableSize];

// atoi as the handset's C library has it (leading white space, a sign, decimal digits up to
// the first other character, 0 without digits), saturated to the 32-bit range on every build.
int32_t emapi_atoi(const char* text);
