#include "modem/attachments.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "common/io.h"
#include "tests/support/in_process.h"

namespace {

using benchtest::Handset;
using benchtest::StdoutCapture;

// 20 makes a 5-second retry 250 ms: slow enough that a node created between two tries is
// found on the right one, fast enough for a unit test.
constexpr double kScale = 20;

class Attachments : public testing::Test {
protected:
    // No property service is started. The handset must exist before use_handset() can pass on its
    // root, and each test sets the root afresh because the environment is shared by the process.
    Attachments() : handset(false) { benchtest::use_handset(handset, kScale); }
    Handset handset;
};

TEST_F(Attachments, WaitForDeviceThatExistsIsSilent) {
    handset.write("/dev/sdioctl0", "");
    StdoutCapture out;
    EXPECT_EQ(wait_for_device("lte", "/dev/sdioctl0", 12), 0);
    EXPECT_EQ(out.take(), "");
}

// Either name missing is refused. The two messages run together because neither ends with a line
// feed.
TEST_F(Attachments, WaitForDeviceWithoutNames) {
    StdoutCapture out;
    EXPECT_EQ(wait_for_device(nullptr, "/dev/smd0", 1), -1);
    EXPECT_EQ(wait_for_device("modem", nullptr, 1), -1);
    EXPECT_EQ(out.take(), "[wait_for_device] ERR: dev name can not be NULL."
                          "[wait_for_device] ERR: dev name can not be NULL.");
}

// With a single try there is no wait to announce, so even a failure prints nothing.
TEST_F(Attachments, WaitForDeviceOneTryFailsSilently) {
    StdoutCapture out;
    EXPECT_EQ(wait_for_device("modem", "/dev/smd0", 1), -1);
    EXPECT_EQ(out.take(), "");
}

TEST_F(Attachments, WaitForDeviceThatAppearsAfterSevenSeconds) {
    StdoutCapture out;
    // The device appears once the first retry has failed (its dot is out), as one would that
    // turns up between the second and third looks; timing the maker with a sleep raced the
    // waiter's own sleeps on a busy machine.
    std::thread maker([this, &out] {
        out.wait_printed(".", 10000);
        handset.write("/dev/sdioctl0", "");
    });
    int rc = wait_for_device("lte", "/dev/sdioctl0", 12);
    std::string text = out.take();
    maker.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(text, "Wait for lte: ..\n");
}

TEST_F(Attachments, WaitForDeviceThatNeverAppears) {
    StdoutCapture out;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_for_device("lte", "/dev/sdioctl0", 12), -1);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(out.take(), "Wait for lte: ...........");
    // 55 handset seconds are 2.75 s of real time at scale 20. The 5% margin accepts anything from
    // about 2.61 s.
    EXPECT_GE(waited * kScale, 55 * 0.95);  // eleven waits of 5 seconds, scaled
}

TEST_F(Attachments, Mdm9kReadiness) {
    {
        StdoutCapture out;
        EXPECT_EQ(has_mdm9k(), 0);
        // Without the status file the wait fails with a message of its own, unlike the time-out
        // further down.
        EXPECT_EQ(wait_mdm9k_ready(20), -1);
        EXPECT_EQ(out.take(),
                  "Can not to open /proc/mdm9k_status(No such file or directory). Skip mdm9k check.\n");
    }
    handset.write("/proc/mdm9k_status", "0\n");
    {
        StdoutCapture out;
        // The file's presence is what counts here: it holds 0, and the answer is still 1.
        EXPECT_EQ(has_mdm9k(), 1);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(wait_mdm9k_ready(20), -1);
        double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(out.take(), "Check mdm9k_status timeout.\n");
        // Twenty handset seconds take 1 s here, and at least 0.95 s must have passed.
        EXPECT_GE(waited * kScale, 20 * 0.95);  // polled once a second, twenty times
    }
    // The 1 is accepted behind other text too, not just as a bare number.
    handset.write("/proc/mdm9k_status", "status: 1\n");
    StdoutCapture out;
    EXPECT_EQ(wait_mdm9k_ready(20), 0);
    EXPECT_EQ(out.take(), "");
}

TEST_F(Attachments, Mdm9kThatComesUpWhileWaitedFor) {
    handset.write("/proc/mdm9k_status", "0\n");
    std::thread up([this] {
        // 5500 / 20 is 275 ms, or 5.5 handset seconds: between two of the once-a-second polls and
        // well inside the limit of 20.
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(5500 / kScale)));
        handset.write("/proc/mdm9k_status", "1\n");
    });
    StdoutCapture out;
    int rc = wait_mdm9k_ready(20);
    std::string text = out.take();
    up.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(text, "");
}

TEST_F(Attachments, WaitForModemChecksThe9kFirst) {
    // The port exists from the start, so the first failure can come only from the missing status
    // file. The same call succeeds once that file says 1.
    handset.write("/dev/ttyUSB1", "");
    StdoutCapture out;
    EXPECT_EQ(wait_for_modem(ModemType::k9x15, 12), -1);
    // take() ends the capture, so the output of the calls after it is not checked.
    EXPECT_EQ(out.take(),
              "Can not to open /proc/mdm9k_status(No such file or directory). Skip mdm9k check.\n");
    handset.write("/proc/mdm9k_status", "1");
    EXPECT_EQ(wait_for_modem(ModemType::k9x15, 12), 0);
    handset.write("/dev/smd0", "");
    EXPECT_EQ(wait_for_modem(ModemType::kModem, 5), 0);
    // No node was made for this type, so its single try fails although the other two devices are
    // there.
    EXPECT_EQ(wait_for_modem(ModemType::kQsc, 1), -1);
}

// One row per attachment: the default without an argument, a word for each of the others.
TEST(PickAttachment, OneRowPerWord) {
    struct Case {
        std::vector<const char*> args;
        const char* word;  // nullptr: refused
        const char* at_port;
        int at_tries;
        const char* diag_path;
        int diag_tries;
    };
    // The second argument in the 9x15 row shows that extra words do not change the choice, and the
    // "LTE" row that case matters.
    const Case cases[] = {
        {{}, "modem", "/dev/smd0", 5, "/dev/diag", 0},
        {{"lte"}, "lte", "/dev/sdiotty0", 12, "/dev/diag_mdm", 12},
        {{"9x15", "3"}, "9x15", "/dev/ttyUSB1", 12, "/dev/diag_mdm", 12},
        {{"qsc"}, "qsc", "/dev/smuxctl11", 12, "/dev/diag_qsc", 12},
        {{"modem"}, nullptr, nullptr, 0, nullptr, 0},  // the default takes no word
        {{"LTE"}, nullptr, nullptr, 0, nullptr, 0},
        {{"q6"}, nullptr, nullptr, 0, nullptr, 0},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv{const_cast<char*>("openmodem")};
        for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
        // Built as main() receives it: for "lte" the vector holds the program name, the word and a
        // null pointer, so its size is 3 and the count passed is 2.
        argv.push_back(nullptr);
        const ModemAttachment* row = pick_attachment(static_cast<int>(argv.size() - 1), argv.data());
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        if (c.word == nullptr) {
            EXPECT_EQ(row, nullptr);
            continue;
        }
        // Ends the test on a null row, which the checks below would dereference.
        ASSERT_NE(row, nullptr);
        EXPECT_STREQ(row->word, c.word);
        EXPECT_STREQ(row->at_port, c.at_port);
        EXPECT_EQ(row->at_tries, c.at_tries);
        EXPECT_STREQ(row->diag_path, c.diag_path);
        EXPECT_EQ(row->diag_tries, c.diag_tries);
    }
}

}  // namespace
