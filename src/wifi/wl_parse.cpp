#include "wifi/wl_parse.h"

#include <stddef.h>

// Entry k is 10^((153 + k) / 40) rounded: quarter-dBm steps across one decade of milliwatts.
const uint16_t kMwToQdbmTable[kMwToQdbmTableSize] = {
    6683,  7079,  7499,  7943,  8414,  8913,  9441,  10000, 10593, 11220,
    11885, 12589, 13335, 14125, 14962, 15849, 16788, 17783, 18836, 19953,
    21135, 22387, 23714, 25119, 26607, 28184, 29854, 31623, 33497, 35481,
    37584, 39811, 42170, 44668, 47315, 50119, 53088, 56234, 59566, 63096,
};

namespace {

constexpr uint32_t kPowerDecadeLow = 6493;  // smaller inputs are scaled up a decade at a time

bool is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

int parse_hex_word(const char* text, uint32_t* out) {
    if (text == nullptr || out == nullptr) return 0;
    uint32_t value = 0;
    for (int i = 0; text[i] != '\0'; i++) {
        if (i == 8) return 0;
        // The digit arithmetic of the station tools this mirrors: anything that lands in 0..15
        // counts, so ':' is 3 and 'W' is 0.
        const int c = static_cast<unsigned char>(text[i]);
        int digit = c - '0';
        if (digit < 0 || digit > 9) {
            digit = c - 55;
            if (digit < 0 || digit > 15) {
                digit = c - 87;
                if (digit < 0 || digit > 15) return 0;
            }
        }
        value = value * 16 + static_cast<uint32_t>(digit);
    }
    *out = value;
    return 1;
}

int parse_mac_address(const char* text, uint8_t out[6], const char** end) {
    if (out == nullptr) return 0;
    for (int i = 0; i < 6; i++) out[i] = 0;
    if (text == nullptr) return 0;
    // Only a text that names six bytes one way: groups of one or two hexadecimal digits, one
    // ':' or '-' between them, the address ended by the text's end or a blank. A sign, "0x", a
    // third digit or a seventh group could be read as some other address than the station
    // meant, so they are refused rather than guessed at.
    const char* p = text;
    while (is_space(*p)) p++;
    uint8_t mac[6];
    for (int i = 0; i < 6; i++) {
        if (i > 0) {
            if (*p != ':' && *p != '-') return 0;
            p++;
        }
        int value = 0;
        int digits = 0;
        for (int d; digits < 3 && (d = hex_digit(*p)) >= 0; digits++, p++) value = value * 16 + d;
        if (digits == 0 || digits > 2) return 0;
        mac[i] = static_cast<uint8_t>(value);
    }
    if (*p != '\0' && !is_space(*p)) return 0;
    for (int i = 0; i < 6; i++) out[i] = mac[i];
    if (end != nullptr) *end = p;
    return 1;
}

uint8_t mw_to_qdbm(uint32_t mw) {
    uint32_t v = mw > 65535 ? 65535 : mw;
    // 0 would never reach the table's decade by multiplying; 1 mW is 0 quarter-dBm anyway.
    if (v <= 1) return 0;
    int offset = 153;
    while (v < kPowerDecadeLow) {
        v *= 10;
        offset -= 40;
    }
    int k = 0;
    for (; k < kMwToQdbmTableSize - 1; k++) {
        const uint32_t mid = kMwToQdbmTable[k] + (kMwToQdbmTable[k + 1] - kMwToQdbmTable[k]) / 2;
        if (v < mid) break;
    }
    return static_cast<uint8_t>(k + offset);
}

int32_t emapi_atoi(const char* text) {
    if (text == nullptr) return 0;
    const char* p = text;
    while (is_space(*p)) p++;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        p++;
    }
    const uint64_t limit = negative ? 0x80000000ull : 0x7FFFFFFFull;
    uint64_t value = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        if (value > limit) value = limit;
    }
    return negative ? static_cast<int32_t>(-static_cast<int64_t>(value))
                    : static_cast<int32_t>(value);
}
