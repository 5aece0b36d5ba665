/*
 * Runs split_line on a writable copy of each case's text and compares the word count, the words
 * and the closing null pointer with the expected ones. A word counts only once a space, tab or
 * line feed follows it. The null takes a slot of its own, so a capacity of 16 keeps at most 15
 * words.
 */
#include "shell/split_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct SplitCase {
    const char* name;
    std::string text;
    int capacity;
    std::vector<std::string> words;
};

std::string many_words(int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += "w" + std::to_string(i) + " ";
    return s + "\n";
}

std::vector<std::string> first(int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; i++) v.push_back("w" + std::to_string(i));
    return v;
}

// gtest finds this overload by argument type, so a failure prints the case name instead of raw
// bytes.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitLine : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitLine, SplitsInPlace) {
    const SplitCase& c = GetParam();
    std::vector<char> buf(c.text.begin(), c.text.end());
    buf.push_back('\0');
    // Filled with a non-null pointer, so the null check below passes only if split_line wrote that
    // slot itself.
    std::vector<char*> slots(static_cast<size_t>(c.capacity) + 1, reinterpret_cast<char*>(1));
    int n = split_line(buf.data(), slots.data(), c.capacity);
    ASSERT_EQ(n, static_cast<int>(c.words.size()));
    for (int i = 0; i < n; i++) EXPECT_EQ(slots[static_cast<size_t>(i)], c.words[static_cast<size_t>(i)]);
    EXPECT_EQ(slots[static_cast<size_t>(n)], nullptr);
}

// The case names become gtest test names: unique, and only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitLine,
    testing::Values(
        SplitCase{"two_words", "opendiag lte\n", 16, {"opendiag", "lte"}},
        SplitCase{"runs_of_separators", "  opendiag \t\t lte \n", 16, {"opendiag", "lte"}},
        SplitCase{"carriage_return_stays", "waitfor\r\n", 16, {"waitfor\r"}},
        SplitCase{"last_word_without_line_end_is_lost", "waitfor modem", 16, {"waitfor"}},
        SplitCase{"only_separators", " \t \n", 16, {}},
        SplitCase{"empty", "", 16, {}},
        SplitCase{"twenty_words_keep_fifteen", many_words(20), 16, first(15)},
        SplitCase{"exactly_fifteen", many_words(15), 16, first(15)},
        SplitCase{"capacity_one_stores_nothing", "a b c\n", 1, {}},
        SplitCase{"high_bytes_are_word_bytes", "\xff\x80 x\n", 16, {"\xff\x80", "x"}}),
    [](const testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

// A case text built from a literal would end at the NUL, so this needs its own array. "ab" meets
// the NUL before any separator and is lost, and "cd ef" is not reached.
TEST(SplitLineStops, AtTheFirstNul) {
    char buf[] = "ab\0cd ef\n";
    char* words[16];
    EXPECT_EQ(split_line(buf, words, 16), 0);
}

}  // namespace
