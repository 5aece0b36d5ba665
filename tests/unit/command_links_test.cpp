// Every console command word is also a program name: the build has a link of that name to
// benchcore, as a station or an init script may call the word directly (make install leaves
// out the words a platform tool also has: packaging/platform-tools).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "shell/command_table.h"

namespace {

TEST(CommandLinks, EveryCommandWordIsALinkToBenchcore) {
    for (const CommandEntry* row = kCommandTable; row->name != nullptr; row++) {
        std::string path = std::string(BENCH_BIN_DIR) + "/" + row->name;
        char target[64] = {};
        ASSERT_GT(readlink(path.c_str(), target, sizeof target - 1), 0) << path;
        EXPECT_STREQ(target, "benchcore") << path;
    }
}

}  // namespace
