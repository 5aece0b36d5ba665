// The driver layer and the server's line handling, against an in-process fake driver.
#include "wifi/wl_driver.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/driver_ioctl.h"
#include "tests/support/in_process.h"
#include "wifi/emapi_console.h"
#include "wifi/emapi_server.h"

namespace {

using benchtest::StdoutCapture;

// One request as the fake driver received it. The bytes are a copy, because the caller may reuse
// its buffer before the test looks at them.
struct Seen {
    std::string ifname;
    uint32_t cmd, len;
    uint8_t set;
    bool buf_null;
    std::vector<uint8_t> bytes;
};

// Requests in the order they arrived. SetUp empties the list, so index 0 is the first request of
// the running test.
std::vector<Seen> g_seen;
int g_fail_errno = 0;  // the fake driver fails every request with this, when not 0

// Stands in for the ioctl call: it records the request first and only then fails or answers, so
// refused requests are in g_seen too. Like the real call it reports failure as -1 with errno set.
int fake_driver(int, struct ifreq* ifr) {
    DriverIoctl* io = reinterpret_cast<DriverIoctl*>(ifr->ifr_data);
    // strnlen bounds the name, since the fixture fills the ifreq with 0xff and a name that was not
    // rewritten would have no NUL.
    Seen s{std::string(ifr->ifr_name, strnlen(ifr->ifr_name, IFNAMSIZ)), io->cmd, io->len, io->set,
           io->buf == nullptr, {}};
    // A request without data, such as driver_up's, has a null buffer; bytes then stays empty and
    // buf_null tells it from an empty buffer.
    if (io->buf != nullptr) {
        const uint8_t* p = static_cast<const uint8_t*>(io->buf);
        s.bytes.assign(p, p + io->len);
    }
    // Both fields must be 0 on arrival, whatever the request.
    EXPECT_EQ(io->used, 0u);
    EXPECT_EQ(io->needed, 0u);
    g_seen.push_back(s);
    if (g_fail_errno != 0) {
        errno = g_fail_errno;
        return -1;
    }
    // Writes four bytes into the caller's buffer, so this request must come with one at least that
    // long.
    if (io->cmd == WLC_GET_BAND) {
        int32_t band = 2;
        memcpy(io->buf, &band, sizeof band);
    }
    return 0;
}

// Installs the fake driver around each test and resets the globals it shares with the tests, so a
// failure set by one test does not leak into the next.
class Driver : public testing::Test {
protected:
    void SetUp() override {
        wl_set_ioctl_transport(fake_driver);
        g_seen.clear();
        g_fail_errno = 0;
        memset(&ifr, 0xff, sizeof ifr);  // left over from elsewhere: the name is rewritten
    }
    void TearDown() override { wl_set_ioctl_transport(nullptr); }
    struct ifreq ifr;
};

TEST_F(Driver, RequestCarriesTheRecord) {
    // The record is the int32_t in host byte order, so 36 arrives as 36, 0, 0, 0 on a
    // little-endian machine.
    int32_t value = 36;
    EXPECT_EQ(driver_request(&ifr, WLC_SET_CHANNEL, &value, 4, 1), 0);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].ifname, "wlan0");
    EXPECT_EQ(g_seen[0].cmd, 30u);
    EXPECT_EQ(g_seen[0].len, 4u);
    EXPECT_EQ(g_seen[0].set, 1);
    EXPECT_EQ(g_seen[0].bytes, (std::vector<uint8_t>{36, 0, 0, 0}));
    EXPECT_EQ(driver_up(&ifr), 0);
    EXPECT_TRUE(g_seen[1].buf_null);
    EXPECT_EQ(g_seen[1].len, 0u);
}

// A failed request gives -1 or -2 depending on the command, so callers must not test for -1 alone.
// errno still holds the driver's value after set_driver_variable.
TEST_F(Driver, FailureResults) {
    g_fail_errno = EIO;
    int32_t v = 0;
    EXPECT_EQ(driver_request(&ifr, WLC_GET_MAGIC, &v, 4, 0), -1);
    EXPECT_EQ(driver_request(&ifr, WLC_GET_VERSION, &v, 4, 0), -2);
    EXPECT_EQ(set_driver_variable(&ifr, &v, 4), -2);
    EXPECT_EQ(errno, EIO);
    StdoutCapture out;
    EXPECT_EQ(driver_up(&ifr), -1);
    EXPECT_EQ(driver_down(&ifr), -1);
    EXPECT_EQ(driver_out(&ifr), -1);
    // A null ifreq is refused with the same -1. The four calls from driver_up to here print three
    // lines in all.
    EXPECT_EQ(driver_up(nullptr), -1);
    EXPECT_EQ(out.take(),
              "[debug] up interface fail!\n[debug] down interface fail!\nInput/output error\n");
}

// Channels 1 to 14 select band value 2 and channels from 15 up select 1. Both sides of the
// boundary are tried.
TEST_F(Driver, BandForChannel) {
    StdoutCapture out;
    EXPECT_EQ(set_band_for_channel(&ifr, 14), 0);
    EXPECT_EQ(set_band_for_channel(&ifr, 15), 0);
    EXPECT_EQ(set_band_for_channel(&ifr, 1), 0);
    EXPECT_EQ(set_band_for_channel(&ifr, 0), -1);
    EXPECT_EQ(set_band_for_channel(&ifr, -4), -1);
    EXPECT_EQ(set_band_for_channel(nullptr, 6), -1);
    EXPECT_EQ(out.take(), "[debug]set b band !!!\n[debug]set a band !!!\n[debug]set b band !!!\n");
    // Six calls but three requests: channel 0, a negative channel and a null ifreq are refused
    // before the driver is asked, and print nothing.
    ASSERT_EQ(g_seen.size(), 3u);
    for (const Seen& s : g_seen) EXPECT_EQ(s.cmd, 142u);
    EXPECT_EQ(g_seen[0].bytes[0], 2);
    EXPECT_EQ(g_seen[1].bytes[0], 1);
}

TEST_F(Driver, BandRequestFailing) {
    g_fail_errno = EPERM;
    StdoutCapture out;
    EXPECT_EQ(set_band_for_channel(&ifr, 36), -1);
    // The band is announced before the request goes out, so a failure adds a second line rather
    // than replacing the first.
    EXPECT_EQ(out.take(), "[debug]set a band !!!\n[debug] set band - fail!\n");
}


// uart_open is a global that gates replies: while it is 0 even a good reply gets -22. With it set,
// an empty or null reply is still refused. The test puts it back to 0 for those that follow.
TEST(SendReply, RefusesWithoutTheConsole) {
    uart_open = 0;
    EXPECT_EQ(send_reply("x", 1), -22);
    uart_open = 1;
    EXPECT_EQ(send_reply("x", 0), -22);
    EXPECT_EQ(send_reply(nullptr, 3), -22);
    StdoutCapture out;
    printf("before ");
    EXPECT_EQ(send_reply("reply\r\n", 7), 0);
    uart_open = 0;
    EXPECT_EQ(out.take(), "before reply\r\n");  // what was printed first comes out first
}

// The line as the server assembles it from single bytes.
TEST(EmapiLine, Assembly) {
    static EmapiServer s;
    emapi_line_start(&s);
    // The explicit length of 4 keeps the embedded NUL in the string. The server drops that byte
    // and goes on, so the line reads "abc".
    for (unsigned char c : std::string("ab\0c", 4)) EXPECT_EQ(emapi_line_byte(&s, c), 0);
    EXPECT_STREQ(s.line, "abc");
    EXPECT_EQ(emapi_line_byte(&s, '\r'), 1);
    emapi_line_start(&s);
    // Either line end completes a line, even an empty one. A CR LF pair therefore gives the typed
    // line and then an empty one.
    EXPECT_EQ(emapi_line_byte(&s, '\n'), 1);
    EXPECT_STREQ(s.line, "");
    // Bytes beyond 127 are dropped without ending the line, which leaves the last place for the
    // NUL.
    for (int i = 0; i < 1000; i++) emapi_line_byte(&s, 'x');
    EXPECT_EQ(strlen(s.line), 127u);
    EXPECT_EQ(s.line[127], '\0');
}

// A set request carries the name, its NUL, the value and zeros up to its length, whatever an
// earlier command left in the variable buffer.
TEST_F(Driver, VariableRequestsAreZeroBeyondTheValue) {
    static EmapiServer s;
    // len is the whole request and may exceed name, NUL and value: mpc needs 3 + 1 + 4 = 8
    // exactly, while txchain needs 12 and is sent as 28. The chain value is decimal, 258 giving
    // bytes 2, 1; the chanspec is hexadecimal, 1007 giving 0x07, 0x10.
    const struct {
        const char* line;
        std::string name;
        std::vector<uint8_t> value;
        uint32_t len;
    } cases[] = {
        {"emapiTxChain 3", "txchain", {3, 0, 0, 0}, 28},
        {"emapiRxChain 258", "rxchain", {2, 1, 0, 0}, 28},
        {"emapiMpc 1", "mpc", {1, 0, 0, 0}, 8},
        {"emapiCountry", "country", {'A', 'L', 'L', 0, 0, 0, 0, 0, 'A', 'L', 'L', 0}, 8200},
        {"emapiChanspec 1007", "chanspec", {0x07, 0x10, 0, 0}, 13},
        {"emapiPkteng_start 00:11:22:33:44:55 rx", "pkteng",
         {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55},
         39},
    };
    StdoutCapture out;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        memset(s.var, 0xA5, sizeof s.var);  // what a version text or a counters record leaves
        emapi_line_start(&s);
        // Copied without its NUL, so the rest of the line must already be zero: "emapiMpc 1"
        // follows the longer "emapiRxChain 258".
        memcpy(s.line, c.line, strlen(c.line));
        g_seen.clear();
        emapi_handle_line(&s);
        ASSERT_EQ(g_seen.size(), 1u);
        EXPECT_EQ(g_seen[0].cmd, 263u);
        ASSERT_EQ(g_seen[0].bytes.size(), c.len);
        // Starting from zeros, any 0xA5 sent from the variable buffer shows up as a difference.
        std::vector<uint8_t> want(c.len, 0);
        memcpy(want.data(), c.name.c_str(), c.name.size());
        memcpy(want.data() + c.name.size() + 1, c.value.data(), c.value.size());
        EXPECT_EQ(g_seen[0].bytes, want);
    }
    out.take();
}

TEST(EmapiTable, MatchesByKeywordPrefix) {
    // Every keyword reaches its own row: none is taken by an earlier row's prefix.
    for (const EmapiCommand* row = kEmapiCommands; row->keyword != nullptr; row++)
        EXPECT_EQ(emapi_find_command(row->keyword), row) << row->keyword;
    const std::pair<const char*, int> cases[] = {
        {"emapiUp", 2},          {"emapiUpper", 2},         {"emapiPkteng_stop", 10},
        {"emapiPkteng_start", 9}, {"emapinRate -m 1", 16},   {"emapiRate 1", 7},
        {"emapiChanspec 1", 19}, {"emapiChannel", 5},       {"emapiRxChain", 26},
        {"emapi", -1},           {"EMAPIUP", -1},           {"", -1},
        {" emapiUp", -1},
    };
    for (auto [text, id] : cases) {
        const EmapiCommand* row = emapi_find_command(text);
        EXPECT_EQ(row != nullptr ? row->id : -1, id) << text;
    }
}

}  // namespace
