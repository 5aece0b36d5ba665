// The delay word of sysattr: read as atoi reads it, without its overflow and negative sleeps.
#include "syscmd/sysattr.h"

#include <gtest/gtest.h>
#include <limits.h>

namespace {

TEST(ParseDelay, ReadsLikeAtoiWithinRange) {
    struct Case {
        const char* word;
        unsigned seconds;
    } cases[] = {
        {"3", 3},
        {"0", 0},
        {"x", 0},
        {"", 0},
        {"12abc", 12},
        {"  7", 7},
        {"+4", 4},
        {"-5", 0},
        {"-0", 0},
        {"2147483647", INT_MAX},
        {"2147483648", INT_MAX},
        {"99999999999999999999999999", INT_MAX},
        {"-99999999999999999999999999", 0},
        {nullptr, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_delay(c.word), c.seconds) << (c.word ? c.word : "(null)");
}

}  // namespace
