#include <gtest/gtest.h>

#include <string>

#include "shell/startup.h"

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

}  // namespace
