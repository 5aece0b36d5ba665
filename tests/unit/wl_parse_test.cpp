#include "wifi/wl_parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

struct HexCase {
    std::string text;
    int ok;
    uint32_t value;
};

// The limit is eight characters, not the value, so nine zeros are refused, while empty text is
// accepted as 0. "a:W" combines the digits 10, 3 and 0 into 0xa30.
TEST(ParseHexWord, Cases) {
    const HexCase cases[] = {
        {"1007", 1, 0x1007},
        {"0x1007", 0, 0},  // 'x' is no digit
        {"", 1, 0},
        {"ffffffff", 1, 0xffffffff},
        {"DEADbeef", 1, 0xdeadbeef},
        {"123456789", 0, 0},  // nine characters
        {"000000000", 0, 0},
        {":", 1, 3},          // by the arithmetic: ':' - '0'
        {"W", 1, 0},          // 'W' - 87
        {"a:W", 1, 0xa30},
        {"g", 0, 0},
        {" 1", 0, 0},
        {"1007 x", 0, 0},
        {"\xff", 0, 0},
    };
    for (const HexCase& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t out = 0x5a5a5a5a;
        EXPECT_EQ(parse_hex_word(c.text.c_str(), &out), c.ok);
        EXPECT_EQ(out, c.ok ? c.value : 0x5a5a5a5au);  // untouched on failure
    }
}

// Refused texts give {} for mac, which is six zeros: the result expected after a failure.
struct MacCase {
    std::string text;
    int ok;
    uint8_t mac[6];
};

TEST(ParseMacAddress, Cases) {
    const MacCase cases[] = {
        {"00:11:22:33:44:55", 1, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {"00:11:22:33:44:55 tx 100 1024 500", 1, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {"aa:bb:cc:dd:ee:ff", 1, {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}},
        {"AA:Bb:0C:d9:E0:fF", 1, {0xaa, 0xbb, 0x0c, 0xd9, 0xe0, 0xff}},
        // Every form that names six bytes one way.
        {"0-11-22-33-44-55", 1, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {"00-11-22-33-44-55", 1, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {"0:1:2:3:4:5", 1, {0, 1, 2, 3, 4, 5}},
        {"0:11:22:33:44:f", 1, {0x00, 0x11, 0x22, 0x33, 0x44, 0x0f}},
        {"00:11-22:33-44:55", 1, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {" 00:11:22:33:44:55", 1, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {"  \t00:11:22:33:44:55  rx", 1, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {"00:11:22:33:44:55\tx", 1, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
        // Anything else would program some other address than the station meant.
        {"zz:11:22:33:44:55", 0, {}},
        {"00:11:2g:33:44:55", 0, {}},
        {"00:11:g2:33:44:55", 0, {}},  // a bad first digit, a good second one
        {"00:11:22:33:44", 0, {}},     // five groups
        {"00:11:22", 0, {}},
        {"", 0, {}},
        {"   ", 0, {}},
        {"000:11:22:33:44:55", 0, {}},  // three digits: over 0xFF or a padded byte
        {"00:11:22:33:44:555", 0, {}},
        {"100:11:22:33:44:55", 0, {}},
        {"00:11:22:33:44:55:66", 0, {}},  // a seventh group
        {"00:11:22:33:44:55-", 0, {}},
        {"00:11:22:33:44:55x", 0, {}},
        {"00::11:22:33:44:55", 0, {}},  // an empty group
        {"00:11:22:33:44:", 0, {}},
        {"::::::", 0, {}},
        {"00 11 22 33 44 55", 0, {}},
        {"00.11.22.33.44.55", 0, {}},
        {"00:11: 22:33:44:55", 0, {}},
        {"0x:11:22:33:44:55", 0, {}},
        {"0x0:11:22:33:44:55", 0, {}},
        {"00:0x1:22:33:44:55", 0, {}},
        {"-1:11:22:33:44:55", 0, {}},
        {"+1:11:22:33:44:55", 0, {}},
        {"00:-1:22:33:44:55", 0, {}},
        {"00:+1:22:33:44:55", 0, {}},
    };
    for (const MacCase& c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t out[6] = {9, 9, 9, 9, 9, 9};
        EXPECT_EQ(parse_mac_address(c.text.c_str(), out), c.ok);
        for (int i = 0; i < 6; i++) EXPECT_EQ(out[i], c.mac[i]) << i;  // cleared on failure
    }
}

// Inputs above 65535 count as 65535, and 0 and 1 both give 0. 6492 and 6493 lie on either side of
// the point where scaling by ten begins.
TEST(MwToQdbm, Cases) {
    const std::pair<uint32_t, int> cases[] = {
        {100, 80}, {2, 12},    {65535, 192}, {65536, 192}, {4294967295u, 192}, {1, 0},
        {0, 0},    {10, 40},   {1000, 120},  {10000, 160}, {50, 68},           {6493, 153},
        {6492, 152}, {3, 19},
    };
    for (auto [mw, qdbm] : cases) EXPECT_EQ(mw_to_qdbm(mw), qdbm) << mw;
}

// Every entry of the table against its definition, and every input of its range against the
// conversion written out from that definition: a wrong entry shows here even where it moves
// no threshold.
TEST(MwToQdbm, TableAndEveryInputFollowTheFormula) {
    uint32_t entry[kMwToQdbmTableSize];
    for (int k = 0; k < kMwToQdbmTableSize; k++) {
        // Entry k is the power whose result is 153 + k, rounded to a whole number: k = 7 gives
        // 10^(160/40) = 10000.
        entry[k] = static_cast<uint32_t>(std::lround(std::pow(10.0, (153.0 + k) / 40.0)));
        EXPECT_EQ(kMwToQdbmTable[k], entry[k]) << "entry " << k;
    }
    auto expected = [&](uint32_t mw) {
        if (mw > 65535) mw = 65535;
        if (mw <= 1) return 0;
        int offset = 153;
        // Ten times the power adds 40 to the result, so each scaling step takes 40 off. For 100
        // two steps reach 10000 with offset 73; entry 7 matches, and 7 + 73 = 80.
        for (; mw < 6493; mw *= 10) offset -= 40;
        int k = 0;
        while (k < kMwToQdbmTableSize - 1 && mw >= entry[k] + (entry[k + 1] - entry[k]) / 2) k++;
        return k + offset;
    };
    // Goes one past 65535 to cover the clamp as well.
    for (uint32_t mw = 0; mw <= 65536; mw++) ASSERT_EQ(mw_to_qdbm(mw), expected(mw)) << mw;
}

// Runs beyond 65535, so the clamped part must not drop either.
TEST(MwToQdbm, NeverDecreases) {
    int last = 0;
    for (uint32_t mw = 1; mw <= 70000; mw++) {
        int q = mw_to_qdbm(mw);
        ASSERT_GE(q, last) << mw;
        last = q;
    }
}

// Leading white space and one sign are accepted, and reading stops at the first other character,
// so "- 5" gives 0. Values out of range stick at the nearest limit: 4294967295 gives 2147483647
// and does not wrap to -1.
TEST(EmapiAtoi, SaturatesLikeTheHandset) {
    const std::pair<std::string, int32_t> cases[] = {
        {"17", 17},
        {"  -5x", -5},
        {"+8", 8},
        {"", 0},
        {"abc", 0},
        {"\t\n 42", 42},
        {"2147483647", 2147483647},
        {"2147483648", 2147483647},
        {"4294967295", 2147483647},
        {"99999999999999999999999", 2147483647},
        {"-2147483648", INT32_MIN},
        {"-99999999999999999999", INT32_MIN},
        {"- 5", 0},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(emapi_atoi(text.c_str()), value) << text;
}

}  // namespace
