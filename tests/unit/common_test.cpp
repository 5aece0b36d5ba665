// Property access and spawn_program against the simulated property service and fake tools.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "common/properties.h"
#include "common/spawn.h"
#include "tests/support/in_process.h"

namespace {

using benchtest::Handset;

TEST(Properties, SetThenRead) {
    Handset handset;
    benchtest::use_handset(handset);
    EXPECT_EQ(property_set("ctl.start", "port-bridge"), 0);
    EXPECT_TRUE(handset.wait_event("setprop ctl.start port-bridge"));
    char value[kPropValueMax];
    EXPECT_EQ(property_get("ctl.start", value), 11);
    EXPECT_STREQ(value, "port-bridge");

    std::string longest(91, 'v');
    EXPECT_EQ(property_set("ro.build.description", longest.c_str()), 0);
    EXPECT_TRUE(handset.wait_event("setprop ro.build.description " + longest));
    EXPECT_EQ(property_get("ro.build.description", value), 91);
    EXPECT_EQ(std::string(value), longest);
}

TEST(Properties, NeverSetReadsEmpty) {
    Handset handset;
    benchtest::use_handset(handset);
    char value[kPropValueMax] = "junk";
    EXPECT_EQ(property_get("ro.lb", value), 0);
    EXPECT_STREQ(value, "");
}

TEST(Properties, RefusedSetsChangeNothing) {
    Handset handset(false);  // no property service running
    benchtest::use_handset(handset);
    EXPECT_EQ(property_set("ctl.stop", "port-bridge"), -1);
    std::string name32(32, 'n'), value92(92, 'v');
    EXPECT_EQ(property_set(name32.c_str(), "1"), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(property_set("hw.fm.init", value92.c_str()), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(handset.events().empty());
    EXPECT_FALSE(handset.exists("/sim/props/ctl.stop"));
}

int wait_status(pid_t pid) {
    int status = -1;
    waitpid(pid, &status, 0);
    return status;
}

TEST(SpawnProgram, RunsByNameAndByPath) {
    Handset handset;
    benchtest::use_handset(handset);
    char a0[] = "amix", a1[] = "set", a2[] = "x y";
    char* argv[] = {a0, a1, a2, nullptr};
    pid_t pid = spawn_program("amix", argv, "cannot start amix\n");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_status(pid), 0);  // the raw wait status
    EXPECT_TRUE(handset.wait_event("exec /system/bin/amix set x y"));

    handset.write("/sim/tools/aplay.status", "3\n");
    pid = spawn_program("/system/bin/aplay", argv, nullptr);
    int status = wait_status(pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST(SpawnProgram, FailureLineAnd127) {
    Handset handset;
    benchtest::use_handset(handset);
    char a0[] = "nosuch";
    char* argv[] = {a0, nullptr};
    benchtest::StdoutCapture out;
    pid_t pid = spawn_program("nosuch", argv, "Can not run nosuch\n");
    int status = wait_status(pid);
    EXPECT_EQ(out.take(), "Can not run nosuch\n");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 127);
}

}  // namespace
