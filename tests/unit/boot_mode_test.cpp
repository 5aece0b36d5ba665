#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "shell/startup.h"
#include "tests/support/in_process.h"

namespace {

struct BootModeCase {
    const char* cmdline;
    BootMode mode;
};

TEST(ParseBootMode, Cases) {
    const BootModeCase cases[] = {
        {"", BootMode::kNone},
        {"console=ttyHSL0 androidboot.mode=normal", BootMode::kNone},
        {"androidboot.mode=benchcore", BootMode::kNone},  // no colon: not the key
        {"androidboot.mode=benchcore:diag58", BootMode::kDiag58},
        {"a androidboot.mode=benchcore:diag58lte b", BootMode::kDiag58},
        {"androidboot.mode=benchcore:diag5", BootMode::kOther},  // ends before six characters
        {"androidboot.mode=benchcore:diag59", BootMode::kOther},  // the sixth character counts
        {"androidboot.mode=benchcore:", BootMode::kOther},
        {"androidboot.mode=benchcore:ffbm", BootMode::kOther},
        {"androidboot.mode=benchcore:Diag58", BootMode::kOther},
    };
    for (const BootModeCase& c : cases) {
        std::string text = c.cmdline;
        EXPECT_EQ(parse_boot_mode(text.data(), text.size()), c.mode) << c.cmdline;
    }
}

TEST(ParseBootMode, OnlyTheBytesReadCount) {
    // The bytes after the length are not the command line, even if they would complete it.
    std::string text = "androidboot.mode=benchcore:diag58";
    EXPECT_EQ(parse_boot_mode(text.data(), text.size() - 1), BootMode::kOther);
    EXPECT_EQ(parse_boot_mode(text.data(), 20), BootMode::kNone);
    std::string with_nul("x\0androidboot.mode=benchcore:diag58", 35);
    EXPECT_EQ(parse_boot_mode(with_nul.data(), with_nul.size()), BootMode::kDiag58);
}

// What run_default_mode starts for the kernel command line of a handset: the diag58 handler
// (recorded here instead of run, since the real mode restarts the handset) or nothing.
std::vector<std::string> g_diag58_argv;
int record_diag58(int argc, char** argv) {
    g_diag58_argv.assign(argv, argv + argc);
    return argv[argc] == nullptr ? 42 : -2;
}

TEST(RunBootMode, StartsWhatTheCommandLineSelects) {
    struct Case {
        const char* name;
        const char* cmdline;  // null: /proc/cmdline cannot be opened
        bool diag58_runs;
        const char* logged;
    } cases[] = {
        {"diag58", "x androidboot.mode=benchcore:diag58_lte y\n", true, ""},
        {"no_key", "console=ttyHSL0 androidboot.mode=normal\n", false, ""},
        {"other_value", "androidboot.mode=benchcore:ffbm quiet\n", false, "No default mode matches\n"},
        {"no_cmdline", nullptr, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        benchtest::Handset handset(false);
        benchtest::use_handset(handset);
        if (c.cmdline != nullptr)
            handset.write("/proc/cmdline", c.cmdline);
        else
            unlink(handset.real("/proc/cmdline").c_str());
        g_diag58_argv.clear();
        fflush(stderr);
        int saved = dup(STDERR_FILENO);
        FILE* log = tmpfile();
        dup2(fileno(log), STDERR_FILENO);
        int rc = run_boot_mode(record_diag58);
        fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
        char text[256] = {};
        rewind(log);
        size_t n = fread(text, 1, sizeof text - 1, log);
        fclose(log);
        EXPECT_EQ(std::string(text, n), c.logged);
        if (c.diag58_runs) {
            EXPECT_EQ(rc, 42);  // the mode's own result
            EXPECT_EQ(g_diag58_argv, std::vector<std::string>{"diag58"});
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_TRUE(g_diag58_argv.empty());
        }
    }
}

}  // namespace
