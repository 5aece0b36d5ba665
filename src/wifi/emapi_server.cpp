#include "wifi/emapi_server.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include "platform/platform.h"
#include "common/tty.h"
#include "wifi/counters.h"
#include "wifi/emapi_console.h"
#include "wifi/wl_driver.h"
#include "wifi/wl_parse.h"

namespace {

// One byte less than the line size, so that a full line still ends in a NUL left by
// emapi_line_start.
constexpr size_t kLineMax = kEmapiLineSize - 1;
// After end of input or a read error the console is asked again after this pause, so a
// station that went away does not make the server spin.
constexpr unsigned long kIdlePauseUs = 100 * 1000;
constexpr long kBytePauseNs = 100;

constexpr uint32_t kHtRateLegacyFlag = 0x80;
constexpr uint32_t kHtRateFlag = 0x01000000;
constexpr uint32_t kVhtRateFlag = 0x02000000;
constexpr uint32_t kPowerNoLimit = 127;
constexpr uint32_t kPowerOverride = 0x80000000u;

// Fixed argument positions: right after a keyword and one blank.
constexpr size_t kPktengMacAt = 18;
// The packet engine's mode word follows the address and one blank (character 36 after the
// usual 17-character form); the blank before its numbers is looked for from the mode word's
// third character on (character 38).
constexpr int kPktengNumbersAfterMode = 2;
// emapi2gRate and emapi5gRate both have 11 characters, which puts the argument at 12 and the blank
// after -v at 14.
constexpr size_t kXgRateArgAt = 12;
constexpr size_t kXgRateMcsFrom = 14;

constexpr const char kXgRateUsage[] = "[debug] cmd error. emapixgrate auto or -v [0..9] -s [1..8]";

using Outcome = EmapiOutcome;

// Driver calls report failure as a negative number; zero and positive results count as success.
Outcome result_of(int r) {
    return r < 0 ? Outcome::kFailure : Outcome::kSuccess;
}

bool starts_with(const char* text, const char* prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// The text after the first blank, or null when there is none.
const char* argument(const char* cmd) {
    // A command that ends in its first blank yields an empty string, not null, so handlers that
    // test for null still go on with it.
    const char* blank = strchr(cmd, ' ');
    return blank != nullptr ? blank + 1 : nullptr;
}

// A fixed character position of the command, held at its end: a short command has no text
// there, and nothing past the command is ever read.
const char* position(const char* cmd, size_t at) {
    size_t len = strnlen(cmd, kEmapiCommandSize - 1);
    return cmd + (at < len ? at : len);
}

// Steps over at most n characters, never past the end of the text.
const char* advance(const char* p, int n) {
    while (n-- > 0 && *p != '\0') p++;
    return p;
}

void put_le32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Lays out name, NUL and value bytes in the variable buffer (the rest of len zero) and sets it.
int set_variable_bytes(EmapiServer* s, const char* name, const void* value, size_t value_len,
                       uint32_t len) {
    // The row's length has to cover the name, its NUL and the value, since only len bytes are
    // handed to the driver: mpc takes 3 + 1 + 4 = 8 and qtxpower 8 + 1 + 4 = 13. Anything beyond
    // that goes out as zeros.
    const size_t name_len = strlen(name) + 1;
    memset(s->var, 0, len);
    memcpy(s->var, name, name_len);
    if (value_len > 0) memcpy(s->var + name_len, value, value_len);
    return set_driver_variable(&s->ifr, s->var, len);
}

int set_int_variable(EmapiServer* s, const char* name, uint32_t value, uint32_t len) {
    // Variable values travel as little-endian bytes in the buffer, built by shifts so the host's
    // own order plays no part.
    uint8_t le[4];
    put_le32(le, value);
    return set_variable_bytes(s, name, le, sizeof le, len);
}

int set_int_command(EmapiServer* s, uint32_t cmd, int32_t value) {
    // The last argument is 1 for a set; the calls in this file that read a value pass 0.
    return driver_request(&s->ifr, cmd, &value, sizeof value, 1);
}

// The row's failure line, then the failure.
Outcome failed(const EmapiCommand& row) {
    // Rows without a failure text fail silently here, and the station sees just the FAIL reply.
    if (row.failure != nullptr) puts(row.failure);
    return Outcome::kFailure;
}

// The row's variable set to a 4-byte value, with the row's length.
Outcome set_row_variable(EmapiServer* s, const EmapiCommand& row, uint32_t value) {
    if (set_int_variable(s, row.variable, value, row.length) < 0) return failed(row);
    return Outcome::kSuccess;
}

// --- the handlers ---

// A command that only sets one driver setting, as its row describes: the variable (or the
// driver command) set to the argument's value.
Outcome h_setting(EmapiServer* s, const EmapiCommand& row, const char* cmd) {
    const char* arg = argument(cmd);
    // Without a blank there is no value: nothing is sent to the driver and the command is still
    // answered OK. The other handlers that call argument() follow the same rule.
    if (arg == nullptr) return Outcome::kSuccess;
    uint32_t value = 0;
    if (row.value == EmapiValue::kHex)
        parse_hex_word(arg, &value);  // untouched, so 0, when the text does not parse
    else
        value = static_cast<uint32_t>(emapi_atoi(arg));
    // A row with a variable name is set by name; its driver command number is used just when the
    // name is null, as for emapiBand.
    if (row.variable != nullptr) return set_row_variable(s, row, value);
    if (set_int_command(s, row.wlc, static_cast<int32_t>(value)) < 0) return failed(row);
    return Outcome::kSuccess;
}

Outcome h_down(EmapiServer* s, const EmapiCommand&, const char*) {
    return result_of(driver_down(&s->ifr));
}
Outcome h_up(EmapiServer* s, const EmapiCommand&, const char*) {
    return result_of(driver_up(&s->ifr));
}

Outcome h_version(EmapiServer* s, const EmapiCommand& row, const char*) {
    memset(s->var, 0, row.length);
    memcpy(s->var, row.variable, strlen(row.variable) + 1);
    const int r = get_driver_variable(&s->ifr, s->var, row.length);
    if (r < 0) puts(row.failure);
    // The driver's text, cut so that it and its CR LF fit in the bytes asked for.
    char* text = reinterpret_cast<char*>(s->var);
    // Two bytes are held back for CR LF. They overwrite the closing NUL, which is why the length
    // is passed to send_reply instead of being measured again.
    size_t n = strnlen(text, row.length - 2);
    text[n] = '\r';
    text[n + 1] = '\n';
    send_reply(text, static_cast<int>(n + 2));
    // The text line has gone out whether or not the get worked; this result picks the OK or FAIL
    // line that follows it.
    return result_of(r);
}

Outcome h_channel(EmapiServer* s, const EmapiCommand& row, const char* cmd) {
    const char* arg = argument(cmd);
    if (arg == nullptr) return Outcome::kSuccess;
    const int32_t channel = emapi_atoi(arg);
    set_band_for_channel(&s->ifr, channel);
    // Zero and negative channels are answered FAIL without the channel command being sent and
    // without the row's failure line.
    if (channel <= 0) return Outcome::kFailure;
    if (set_int_command(s, row.wlc, channel) < 0) return failed(row);
    return Outcome::kSuccess;
}

Outcome h_country(EmapiServer* s, const EmapiCommand& row, const char*) {
    // The command's own argument is not read: ALL with revision 0 is set whatever follows the
    // keyword.
    memset(&s->country, 0, sizeof s->country);
    memcpy(s->country.abbrev, "ALL", 3);
    s->country.rev = 0;
    memcpy(s->country.ccode, "ALL", 3);
    if (set_variable_bytes(s, row.variable, &s->country, sizeof s->country, row.length) < 0)
        return failed(row);
    return Outcome::kSuccess;
}

Outcome h_rate(EmapiServer* s, const EmapiCommand& row, const char* cmd) {
    const char* arg = argument(cmd);
    if (arg == nullptr) return Outcome::kSuccess;
    // The variable that holds the rate depends on the current band, so the band is asked for
    // first.
    int32_t band = 0;
    if (driver_request(&s->ifr, WLC_GET_BAND, &band, sizeof band, 0) < 0) {
        // No band, so no rate was set: that is no success.
        puts("WLC_GET_BAND  fail ");
        return Outcome::kFailure;
    }
    printf("WLC_GET_BAND  band=%d \n", static_cast<int>(band));
    const char* name;
    if (band == kWlBand5G)
        name = ioctl_version == 1 ? "a_rate" : "5g_rate";
    else if (band == kWlBand2G)
        name = ioctl_version == 1 ? "bg_rate" : "2g_rate";
    else
        return failed(row);
    uint32_t rate;
    // Rates are passed in half units: 54 becomes 108 and 5.5 becomes 11. The latter needs its own
    // case because the integer parser cannot return the half; a bare 5 is taken to mean 5.5 as
    // well.
    if (starts_with(arg, "5.5") || strcmp(arg, "5") == 0)
        rate = 11;
    else
        rate = static_cast<uint32_t>(emapi_atoi(arg)) * 2u;
    // Length 12 fits the longest of the four names: 7 characters, a NUL and 4 value bytes. For
    // a_rate one zero byte is left over.
    if (set_int_variable(s, name, rate, row.length) < 0) return failed(row);
    return Outcome::kSuccess;
}

Outcome h_txpwr1(EmapiServer* s, const EmapiCommand& row, const char* cmd) {
    const char* p = argument(cmd);
    if (p == nullptr) return Outcome::kSuccess;
    enum { kDbm, kQdbm, kMw } unit = kDbm;
    bool override_flag = false;
    // The override flag may stand before or after the unit, hence this test and the same one
    // below. Each flag is stepped over together with its blank, three characters in all; without a
    // unit flag the number is in dBm.
    if (starts_with(p, "-o")) {
        override_flag = true;
        p = advance(p, 3);
    }
    if (starts_with(p, "-d")) {
        p = advance(p, 3);
    } else if (starts_with(p, "-q")) {
        unit = kQdbm;
        p = advance(p, 3);
    } else if (starts_with(p, "-m")) {
        unit = kMw;
        p = advance(p, 3);
    }
    if (starts_with(p, "-o")) {
        override_flag = true;
        p = advance(p, 3);
    }
    const int32_t v = emapi_atoi(p);
    uint32_t value;
    // Tested before the sign check below, which would otherwise refuse -1 as it refuses zero and
    // the other negative numbers.
    if (v == -1) {
        value = kPowerNoLimit;
    } else if (v <= 0) {
        return Outcome::kFailure;
    } else if (unit == kDbm) {
        // The driver variable counts quarter dBm: 17 becomes 68.
        value = static_cast<uint32_t>(v) * 4u;
    } else if (unit == kQdbm) {
        value = static_cast<uint32_t>(v);
    } else {
        value = mw_to_qdbm(static_cast<uint32_t>(v));
    }
    // The flag is bit 31, clear of the power value: -o -d 17 gives 0x80000044.
    if (override_flag) value |= kPowerOverride;
    return set_row_variable(s, row, value);
}

// The text between two blanks (or to the end) cut out into the scratch buffer, as a number.
int32_t number_between(EmapiServer* s, const char* from, const char* to) {
    size_t n = to != nullptr ? static_cast<size_t>(to - from) : strlen(from);
    // Longer text is cut so that the last byte of the zeroed scratch buffer remains as the
    // terminator.
    if (n >= sizeof s->scratch) n = sizeof s->scratch - 1;
    memset(s->scratch, 0, sizeof s->scratch);
    memcpy(s->scratch, from, n);
    return emapi_atoi(s->scratch);
}

int send_pkteng(EmapiServer* s, const EmapiCommand& row) {
    // Clears the packet engine area of the buffer first, because set_variable_bytes clears just
    // the row's length, which for the start row is 39 bytes.
    memset(s->var, 0, kEmapiPktengClearSize);
    return set_variable_bytes(s, row.variable, &s->pkteng, sizeof s->pkteng, row.length);
}

Outcome h_pkteng_start(EmapiServer* s, const EmapiCommand& row, const char* cmd) {
    memset(s->var, 0, kEmapiPktengClearSize);
    memset(&s->pkteng, 0, sizeof s->pkteng);
    // The mode is read where the address ended, not at a fixed place: an address written
    // shorter or after two blanks would otherwise be sent with no mode while the station
    // is told OK.
    const char* mac_end = nullptr;
    if (!parse_mac_address(position(cmd, kPktengMacAt), s->pkteng.dest, &mac_end))
        return Outcome::kFailure;
    const char* mode = advance(mac_end, 1);
    if (starts_with(mode, "txwithack"))
        s->pkteng.mode = kPktengTxWithAck;
    else if (starts_with(mode, "tx"))
        s->pkteng.mode = kPktengTx;
    else if (starts_with(mode, "rxwithack"))
        s->pkteng.mode = kPktengRxWithAck;
    else if (starts_with(mode, "rx"))
        s->pkteng.mode = kPktengRx;
    if (s->pkteng.mode == kPktengTx || s->pkteng.mode == kPktengTxWithAck) {
        puts("pkteng_start for tx");
        const char* b1 = strchr(advance(mode, kPktengNumbersAfterMode), ' ');
        const char* b2 = b1 != nullptr ? strchr(b1 + 1, ' ') : nullptr;
        const char* b3 = b2 != nullptr ? strchr(b2 + 1, ' ') : nullptr;
        if (b3 == nullptr) return Outcome::kFailure;
        s->pkteng.delay = static_cast<uint32_t>(number_between(s, b1 + 1, b2));
        s->pkteng.length = static_cast<uint32_t>(number_between(s, b2 + 1, b3));
        s->pkteng.nframes = static_cast<uint32_t>(number_between(s, b3 + 1, nullptr));
    } else if (s->pkteng.mode == kPktengRx || s->pkteng.mode == kPktengRxWithAck) {
        puts("pkteng_start for rx");
    }
    return result_of(send_pkteng(s, row));
}

Outcome h_pkteng_stop(EmapiServer* s, const EmapiCommand& row, const char*) {
    memset(&s->pkteng, 0, sizeof s->pkteng);
    // The stop request is the same structure with everything but the mode zero.
    s->pkteng.mode = kPktengStop;
    return result_of(send_pkteng(s, row));
}

Outcome h_etheraddr(EmapiServer* s, const EmapiCommand& row, const char* cmd) {
    const char* arg = argument(cmd);
    if (arg == nullptr) return Outcome::kSuccess;
    // The interface is down while the address is changed. Every path from here passes the
    // driver_up below, an address that does not parse included, so a return added in between would
    // leave the interface down.
    driver_down(&s->ifr);
    uint8_t mac[6];
    Outcome outcome = Outcome::kFailure;
    if (parse_mac_address(arg, mac)) {
        if (set_variable_bytes(s, row.variable, mac, sizeof mac, row.length) < 0)
            puts(strerror(errno));
        else
            outcome = Outcome::kSuccess;
    }
    driver_up(&s->ifr);
    return outcome;
}

Outcome h_out(EmapiServer* s, const EmapiCommand&, const char*) {
    return result_of(driver_out(&s->ifr));
}

// Frequency accuracy and carrier suppression tests: the radio up, on the channel's band, out
// of normal operation, then the row's test command itself.
Outcome h_channel_test(EmapiServer* s, const EmapiCommand& row, const char* cmd) {
    const char* arg = argument(cmd);
    if (arg == nullptr) return Outcome::kSuccess;
    const int32_t channel = emapi_atoi(arg);
    driver_up(&s->ifr);
    set_band_for_channel(&s->ifr, channel);
    driver_out(&s->ifr);
    // The results of the three preparing calls are not looked at; this command alone decides
    // between OK and FAIL.
    if (set_int_command(s, row.wlc, channel) < 0) {
        puts(strerror(errno));
        return Outcome::kFailure;
    }
    return Outcome::kSuccess;
}

Outcome h_nrate(EmapiServer* s, const EmapiCommand& row, const char* cmd) {
    // The digit is taken from behind the second blank, so a flag word stands in between: in
    // emapinRate -m 7 it is the 7. Just that one character is read.
    const char* first = strchr(cmd, ' ');
    const char* second = first != nullptr ? strchr(first + 1, ' ') : nullptr;
    if (second == nullptr) return Outcome::kSuccess;
    const char mcs = second[1];
    if (mcs < '0' || mcs > '7') return Outcome::kFailure;
    // The flag's place depends on the ioctl version: rate 7 becomes 0x87 under version 1 and
    // 0x01000007 under the others.
    const uint32_t value =
        static_cast<uint32_t>(mcs - '0') | (ioctl_version == 1 ? kHtRateLegacyFlag : kHtRateFlag);
    return set_row_variable(s, row, value);
}

// emapi2gRate and emapi5gRate: the row's variable.
Outcome h_xg_rate(EmapiServer* s, const EmapiCommand& row, const char* cmd) {
    if (ioctl_version == 1) {
        puts("[debug] cmd is not supported in this wl version.");
        return Outcome::kFailure;
    }
    const char* arg = position(cmd, kXgRateArgAt);
    // The word auto keeps this 0, without any flag bit.
    uint32_t value = 0;
    if (!starts_with(arg, "auto")) {
        if (!starts_with(arg, "-v")) {
            puts(kXgRateUsage);
            return Outcome::kFailure;
        }
        // The search starts at the blank behind -v, so the rate is the word that follows it.
        const char* blank = strchr(position(cmd, kXgRateMcsFrom), ' ');
        if (blank == nullptr) {
            puts(kXgRateUsage);
            return Outcome::kFailure;
        }
        const char* mcs_word = blank + 1;
        const uint32_t mcs = static_cast<uint32_t>(emapi_atoi(mcs_word));
        uint32_t streams = 1;
        const char* after_mcs = strchr(mcs_word, ' ');
        // The stream count is recognised just when -s comes directly after the rate; otherwise one
        // stream is assumed.
        if (after_mcs != nullptr && starts_with(after_mcs + 1, "-s")) {
            const char* count = strchr(after_mcs + 1, ' ');
            streams = count != nullptr ? static_cast<uint32_t>(emapi_atoi(count + 1)) : 0;
            // A missing, zero or unreadable count falls back to one stream.
            if (streams == 0) streams = 1;
        }
        // The stream count sits above the low four bits: -v 9 -s 2 gives 9 | 0x02000000 | 32 =
        // 0x02000029.
        value = mcs | kVhtRateFlag | streams * 16u;
    }
    return set_row_variable(s, row, value);
}

// The report carries its own request ("counters", the record's size) and is the whole answer.
Outcome h_counters(EmapiServer* s, const EmapiCommand&, const char*) {
    return result_of(emapi_counters(&s->ifr, s->var));
}

// Short names for the table's value column. h_setting is the handler that reads the column; rows
// marked kOwn have another handler, or none.
constexpr EmapiValue kOwn = EmapiValue::kNone;
constexpr EmapiValue kDec = EmapiValue::kDecimal;
constexpr EmapiValue kHex = EmapiValue::kHex;

void pause_byte(void) {
    timespec ts{0, kBytePauseNs};
    plat_nanosleep(&ts, nullptr);
}

}  // namespace

// Matching order is table order: the first keyword that begins the command wins.
constexpr EmapiCommand kEmapiCommands[] = {
    // keyword, wl name, id, handler, variable, driver command, length, value, failure line
    {"emapiInit", "init", 0, nullptr, nullptr, 0, 0, kOwn, nullptr},
    {"emapiDown", "down", 1, h_down, nullptr, 0, 0, kOwn, nullptr},
    {"emapiUp", "up", 2, h_up, nullptr, 0, 0, kOwn, nullptr},
    {"emapiVersion", "ver", 3, h_version, "ver", 0, kEmapiVersionSize, kOwn,
     "[debug] fail to get version info"},
    {"emapiMpc", "Mpc", 4, h_setting, "mpc", 0, 8, kDec, "[debug] set Mpc fail!"},
    {"emapiChannel", "channel", 5, h_channel, nullptr, WLC_SET_CHANNEL, 0, kOwn,
     "[debug] fail to set channel"},
    {"emapiCountry", "country", 6, h_country, "country", 0, kEmapiVarSize, kOwn,
     "[debug] s set country ALL - fai!"},
    {"emapiRate", "rate", 7, h_rate, nullptr, 0, 12, kOwn, "[debug] set rate fail!"},
    {"emapiTXpwr1", "txpwr1", 8, h_txpwr1, "qtxpower", 0, 13, kOwn, "[debug] set tx power fail!"},
    {"emapiPkteng_start", "pkteng_start", 9, h_pkteng_start, "pkteng", 0, 39, kOwn, nullptr},
    {"emapiPkteng_stop", "pkteng_stop", 10, h_pkteng_stop, "pkteng", 0, kEmapiPktengClearSize, kOwn,
     nullptr},
    {"emapiEtheraddr", "cur_etheraddr", 11, h_etheraddr, "cur_etheraddr", 0, 20, kOwn, nullptr},
    {"emapiCounters", "counters", 12, h_counters, nullptr, 0, 0, kOwn, nullptr},
    {"emapiOut", "out", 13, h_out, nullptr, 0, 0, kOwn, nullptr},
    {"emapiFqacurcy", "fqacurcy", 14, h_channel_test, nullptr, WLC_FREQ_ACCURACY, 0, kOwn, nullptr},
    {"emapiCrsuprs", "crsuprs", 15, h_channel_test, nullptr, WLC_CARRIER_SUPPRESS, 0, kOwn,
     nullptr},
    {"emapinRate", "nrate", 16, h_nrate, "nrate", 0, 10, kOwn, "[debug] set nrate fail!"},
    {"emapiMimo_bw_cap", "Mimo_bw_cap", 17, h_setting, "mimo_bw_cap", 0, 16, kDec,
     "[debug] set mimo_bw_cap fail!"},
    {"emapiMimo_txbw", "Mimo_txbw", 18, h_setting, "mimo_txbw", 0, 14, kDec,
     "[debug] set mimo_txbw fail!"},
    {"emapiChanspec", "Chanspec", 19, h_setting, "chanspec", 0, 13, kHex,
     "[debug] set chanspec fail!"},
    {"emapiBand", "band", 20, h_setting, nullptr, WLC_SET_BAND, 0, kDec,
     "[debug] set bandcommand - fail!"},
    {"emapi2gRate", "2grate", 21, h_xg_rate, "2g_rate", 0, 12, kOwn, "[debug] set xgrate fail!"},
    {"emapi5gRate", "5grate", 22, h_xg_rate, "5g_rate", 0, 12, kOwn, "[debug] set xgrate fail!"},
    {"emapiPhy_forcecal", "phy_forcecal", 23, h_setting, "phy_forcecal", 0, 17, kDec,
     "[debug] set phy_forcecal fail!"},
    {"emapiScanSuppress", "scansuppress", 24, h_setting, nullptr, WLC_SET_SCANSUPPRESS, 0, kDec,
     "[debug] set scansuppress fail!"},
    {"emapiTxChain", "txchain", 25, h_setting, "txchain", 0, 28, kDec, "[debug] set txchain fail!"},
    {"emapiRxChain", "rxchain", 26, h_setting, "rxchain", 0, 28, kDec, "[debug] set rxchain fail!"},
    {nullptr, nullptr, -1, nullptr, nullptr, 0, 0, kOwn, nullptr},
};

namespace {

constexpr bool begins_with(const char* text, const char* prefix) {
    for (; *prefix != '\0'; text++, prefix++)
        if (*text != *prefix) return false;
    return true;
}

// A keyword that begins with an earlier row's keyword could never be reached; the ids are
// the rows' places.
constexpr bool every_row_reachable(const EmapiCommand* rows) {
    for (int i = 0; rows[i].keyword != nullptr; i++) {
        if (rows[i].id != i) return false;
        for (int j = 0; j < i; j++)
            if (begins_with(rows[i].keyword, rows[j].keyword)) return false;
    }
    return true;
}
static_assert(every_row_reachable(kEmapiCommands),
              "a keyword begins with an earlier row's keyword, or the ids are out of order");

}  // namespace

// Just the beginning is compared, so text right behind a keyword does not prevent a match. A new
// keyword that begins with an existing one has to stand above it in the table. The null keyword of
// the last row ends the search, and an empty command matches nothing.
const EmapiCommand* emapi_find_command(const char* command) {
    for (const EmapiCommand* row = kEmapiCommands; row->keyword != nullptr; row++)
        if (starts_with(command, row->keyword)) return row;
    return nullptr;
}

void emapi_line_start(EmapiServer* s) {
    // The zero fill is what terminates the line later, since emapi_line_byte stores characters
    // without adding a NUL.
    memset(s->reply, 0, sizeof s->reply);
    memset(s->command, 0, sizeof s->command);
    memset(s->line, 0, sizeof s->line);
    s->line_length = 0;
}

int emapi_line_byte(EmapiServer* s, unsigned char c) {
    if (c == '\r' || c == '\n') return 1;
    // NUL bytes and characters past the limit are dropped, yet the line goes on until its CR or
    // LF; an overlong line is thus cut, and its rest is not taken for a new command.
    if (c != '\0' && s->line_length < kLineMax) s->line[s->line_length++] = static_cast<char>(c);
    return 0;
}

void emapi_handle_line(EmapiServer* s) {
    memcpy(s->command, s->line, sizeof s->command);
    s->command[sizeof s->command - 1] = '\0';
    size_t blanks = 0;
    while (s->command[blanks] == ' ') blanks++;
    if (blanks > 0) memmove(s->command, s->command + blanks, sizeof s->command - blanks);
    memset(s->command + sizeof s->command - blanks, 0, blanks);
    const char* cmd = s->command;

    const EmapiCommand* row = emapi_find_command(cmd);
    if (row == nullptr) {
        printf("unknown command! %s", cmd);
        // A line that is no command failed. The empty line that the LF of a CR LF pair ends
        // is answered OK: stations wait for that line.
        snprintf(s->reply, sizeof s->reply, cmd[0] == '\0' ? "OK   %s\r\n" : "FAIL %s\r\n", cmd);
    } else if (row->handler == nullptr) {
        snprintf(s->reply, sizeof s->reply, "ignore CMD: %s\r\n", cmd);
    } else {
        Outcome outcome = row->handler(s, *row, cmd);
        snprintf(s->reply, sizeof s->reply,
                 outcome == Outcome::kSuccess ? "OK   %s\r\n" : "FAIL %s\r\n", cmd);
        // A report is the whole answer. Without one (the get failed, or the record's layout
        // is unknown) the FAIL line is sent: a station waits for an answer.
        if (row->handler == h_counters && outcome == Outcome::kSuccess) return;
    }
    send_reply(s->reply, static_cast<int>(strlen(s->reply)));
}

void emapi_read_line(EmapiServer* s) {
    for (;;) {
        // Reading waits here for as long as the console is not owned, looking again after each
        // pause.
        if (!uart_open) {
            printf("uart_read: error!");
            fflush(stdout);
            plat_usleep(kIdlePauseUs);
            continue;
        }
        unsigned char c;
        int n = read_console(&c, 1);
        if (n < 0) {
            // None of these is a fault of the console: the next read_console waits in select
            // again, so going round without a pause does not spin.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            printf("read: %s", strerror(errno));
            fflush(stdout);
            plat_usleep(kIdlePauseUs);
            continue;
        }
        if (n == 0) {
            plat_usleep(kIdlePauseUs);
            continue;
        }
        // The byte that ends the line is not stored. An LF right after a CR is left unread and
        // ends an empty line on the next round.
        if (emapi_line_byte(s, c)) return;
        pause_byte();
    }
}

void emapi_set_timer_slack(void) {
#ifdef __linux__
    // Slack of 1 ns: with the usual 50 microseconds the kernel could stretch the 100 ns pause
    // after each byte many times over.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
}

int emapi_check_driver(EmapiServer* s) {
    memset(&s->ifr, 0, sizeof s->ifr);
    int32_t magic = 0;
    if (driver_request(&s->ifr, WLC_GET_MAGIC, &magic, sizeof magic, 0) < 0) {
        puts("[debug] wl driver adapter not found");
        return -1;
    }
    // Compared as unsigned, the type that the format below prints too.
    if (static_cast<uint32_t>(magic) != kWlMagic) {
        printf("[debug] magic number not match(0x%x)\n", static_cast<unsigned>(magic));
        return -1;
    }
    // Reset first, so that a failed version request leaves 0. That does not stop the server: the
    // rate handlers test just for version 1 and treat 0 like the newer ones.
    ioctl_version = 0;
    int32_t version = 0;
    if (driver_request(&s->ifr, WLC_GET_VERSION, &version, sizeof version, 0) < 0)
        puts("[debug] fail to get wl ioctl version info");
    else
        ioctl_version = version;
    if (ioctl_version == 1)
        puts("wl ioctl version is 1");
    else if (ioctl_version == 2)
        puts("wl ioctl version is 2");
    else
        puts("unknown wl ioctl version");
    return 0;
}

void emapi_server(void) {
    EmapiServer server;
    EmapiServer* s = &server;
    memset(s, 0, sizeof *s);
    // The one way out: without a matching driver the function returns before it claims the
    // console.
    if (emapi_check_driver(s) < 0) return;
    emapi_set_timer_slack();
    // Must be set before the loop, because emapi_read_line reads nothing and send_reply writes
    // nothing while it is 0.
    uart_open = 1;
    for (;;) {
        emapi_line_start(s);
        // Pending input is kept: the LF of a CR LF pair and a command sent right behind
        // another are already waiting when the next line starts.
        set_raw_mode(STDIN_FILENO, PendingInput::kKeep);
        emapi_read_line(s);
        emapi_handle_line(s);
    }
}
