#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/tty.h"

namespace {

struct MarkerCase {
    const char* name;
    std::vector<std::string> reads;  // successive reads of one relay
    // One result per read, in order; the vectors are compared whole, so a missing entry fails too.
    std::vector<int> results;
};

// GoogleTest finds this by argument lookup and shows a failing case by its name.
void PrintTo(const MarkerCase& c, std::ostream* os) { *os << c.name; }

class MatchEndMarker : public testing::TestWithParam<MarkerCase> {};

TEST_P(MatchEndMarker, ReadByRead) {
    const MarkerCase& c = GetParam();
    // Declared outside the loop so that "close", "mo", "dem" add up to one match; 0 stands for a
    // line's start.
    int position = 0;
    std::vector<int> got;
    for (const std::string& r : c.reads) got.push_back(match_end_marker("closemodem", r.data(), r.size(), &position));
    EXPECT_EQ(got, c.results);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MatchEndMarker,
    testing::Values(
        MarkerCase{"split_in_three", {"close", "mo", "dem\n"}, {-1, -1, 0}},
        MarkerCase{"at_relay_start", {"closemodem"}, {0}},
        MarkerCase{"after_line_feed", {"\nclosemodem"}, {0}},
        MarkerCase{"after_carriage_return", {"\rclosemodem"}, {0}},
        MarkerCase{"after_a_word_in_the_same_read", {"word\nclosemodem"}, {1}},
        MarkerCase{"stray_letter_spoils_the_line", {"x", "closemodem", "\nclosemodem"}, {-1, -1, 0}},
        // The rest of a spoiled line skipped in the next read is still other text before it.
        MarkerCase{"spoiled_line_ends_in_the_next_read", {"x", "yz\nclosemodem"}, {-1, 1}},
        MarkerCase{"inside_a_line", {"say closemodem\n"}, {-1}},
        MarkerCase{"broken_marker", {"closeXmodem\n"}, {-1}},
        MarkerCase{"bytes_after_marker_ignored", {"closemodemXYZ"}, {0}},
        MarkerCase{"byte_by_byte", {"c", "l", "o", "s", "e", "m", "o", "d", "e", "m"},
                   {-1, -1, -1, -1, -1, -1, -1, -1, -1, 0}},
        MarkerCase{"new_line_after_mismatch", {"ab", "\r", "closemodem"}, {-1, -1, 0}}),
    [](const testing::TestParamInfo<MarkerCase>& info) { return std::string(info.param.name); });

// After a result of 1 the relay goes on with the position at the marker's end; what follows,
// NUL bytes included, must never be compared past the marker.
TEST(MatchEndMarkerAfterMatch, NulBytesDoNotRunPastTheMarker) {
    int position = 0;
    std::string first = "x\nclosemodem";
    ASSERT_EQ(match_end_marker("closemodem", first.data(), first.size(), &position), 1);
    // A NUL equals the terminator after the marker's ten letters, so an unchecked comparison would
    // match there and run on.
    std::string nuls(64, '\0');
    EXPECT_EQ(match_end_marker("closemodem", nuls.data(), nuls.size(), &position), -1);
    // -1 marks a spoiled line; the line feed below starts matching afresh.
    EXPECT_EQ(position, -1);
    std::string again = "\nclosemodem";
    EXPECT_EQ(match_end_marker("closemodem", again.data(), again.size(), &position), 0);
}

}  // namespace
