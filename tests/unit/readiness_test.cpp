// getmdm9kserial against the modem driver's debug parameter of a simulated handset.
#include "modem/readiness.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/in_process.h"

namespace {

using benchtest::Handset;
using benchtest::StdoutCapture;

// A second of the command is 20 ms: 60 attempts take about 1.2 s.
constexpr double kScale = 50;
constexpr const char* kDebug = "/sys/module/mdm/parameters/debug";
const std::string kWaiting = "mdm9k is not up yet, please wait for a while...\n";

enum class Up {
    kNever,          // the parameter keeps what it held at the start
    kOnceWaiting,    // rewritten once the command has said it waits (after its first attempt)
    kOnLastAttempt,  // served per attempt through a FIFO: only the sixtieth finds the serial
};

struct SerialCase {
    const char* name;
    std::string at_start;  // what the parameter holds when the command starts
    Up up;                 // when "SN1234567890" appears
    int result;
    std::string out;
};

// Hands each attempt of the command one read of the parameter through a FIFO that is held open
// for reading too, so what is written waits for the next attempt: an empty serial of 9 bytes,
// and the serial to the attempt numbered `up_on`. Counted by the serials taken, so the serial
// turns up late by attempts, not by a clock raced against the command's own pauses.
class ParameterByAttempt {
public:
    ParameterByAttempt(const std::string& fifo, int up_on) : fifo_(fifo), up_on_(up_on) {
        EXPECT_EQ(unlink(fifo_.c_str()), 0);
        EXPECT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~ParameterByAttempt() {
        done_.store(true);
        thread_.join();
    }

private:
    void serve() {
        int fd = open(fifo_.c_str(), O_RDWR);
        if (fd < 0) return;
        const char empty[9] = {};
        const std::string serial = "SN1234567890";
        int written = 0, pending = 0;
        while (!done_.load()) {
            if (ioctl(fd, FIONREAD, &pending) == 0 && pending == 0) {
                // Attempts past the serial's get empty ones too: a command that missed it ends
                // with its give-up line instead of blocking on the FIFO.
                if (++written == up_on_)
                    EXPECT_EQ(write(fd, serial.data(), serial.size()), ssize_t(serial.size()));
                else
                    EXPECT_EQ(write(fd, empty, sizeof empty), 9);
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        close(fd);
    }

    std::string fifo_;
    int up_on_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

TEST(GetMdm9kSerial, WaitsUpToSixtyAttempts) {
    const SerialCase cases[] = {
        {"at_once", "SN1234567890", Up::kNever, 0, "SN1234567"},
        {"short_serial_zero_filled", "SN12", Up::kNever, 0, std::string("SN12\0\0\0\0\0", 9)},
        {"up_after_a_while", std::string(9, '\0'), Up::kOnceWaiting, 0, kWaiting + "SN1234567"},
        // Late, but on the sixtieth attempt (about 59 seconds in), the last one there is.
        {"up_late", "", Up::kOnLastAttempt, 0, kWaiting + "SN1234567"},
        {"never_up", std::string(4, '\0'), Up::kNever, -1, kWaiting + "Wait for 60, but mdm9k isn't up.\n"},
    };
    for (const SerialCase& c : cases) {
        SCOPED_TRACE(c.name);
        Handset handset(false);
        benchtest::use_handset(handset, kScale);
        handset.write(kDebug, c.at_start);
        StdoutCapture out;
        std::unique_ptr<ParameterByAttempt> by_attempt;
        if (c.up == Up::kOnLastAttempt) by_attempt = std::make_unique<ParameterByAttempt>(handset.real(kDebug), 60);
        std::thread writer;
        if (c.up == Up::kOnceWaiting) {
            // The device appears once the first attempt has failed and said so; a generous
            // deadline keeps a command that never says it from holding the test.
            writer = std::thread([&handset, &out] {
                out.wait_printed(kWaiting, 30000);
                handset.write(kDebug, "SN1234567890");
            });
        }
        auto t0 = std::chrono::steady_clock::now();
        char word[] = "getmdm9kserial";
        char* argv[] = {word, nullptr};
        int rc = cmd_getmdm9kserial(1, argv);
        double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (writer.joinable()) writer.join();
        by_attempt.reset();
        std::string text = out.take();
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(text, c.out);
        if (c.result != 0) {
            EXPECT_GE(waited * kScale, 59 * 0.95);  // 59 pauses of a second
        }
    }
}

// The parameter behind a FIFO that always holds one empty serial of 9 bytes for the next
// attempt: each attempt takes one, so the attempts are counted exactly by the serials taken,
// not guessed from the time taken nor from opens and closes that the next attempt can race.
TEST(GetMdm9kSerial, GivesUpAfterTheSixtiethRead) {
    Handset handset(false);
    benchtest::use_handset(handset, kScale);
    handset.write(kDebug, "");
    const std::string fifo = handset.real(kDebug);
    ASSERT_EQ(unlink(fifo.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> done{false};
    int written = 0, left = 0;
    std::thread parameter([&] {
        // Held open for reading too, so what is written waits in the FIFO for the next attempt
        // while no attempt has it open.
        int fd = open(fifo.c_str(), O_RDWR);
        if (fd < 0) return;
        const char empty[9] = {};
        int pending = 0;
        while (!done.load()) {
            if (ioctl(fd, FIONREAD, &pending) == 0 && pending == 0) {
                EXPECT_EQ(write(fd, empty, sizeof empty), 9);
                written++;
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        if (ioctl(fd, FIONREAD, &pending) == 0) left = pending;
        close(fd);
    });
    StdoutCapture out;
    char word[] = "getmdm9kserial";
    char* argv[] = {word, nullptr};
    int rc = cmd_getmdm9kserial(1, argv);
    std::string text = out.take();
    done.store(true);
    parameter.join();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(text, kWaiting + "Wait for 60, but mdm9k isn't up.\n");
    EXPECT_EQ(left % 9, 0);
    EXPECT_EQ(written - left / 9, 60);
}

TEST(GetMdm9kSerial, NoDriverFailsAtOnce) {
    Handset handset(false);
    benchtest::use_handset(handset, kScale);
    StdoutCapture out;
    char word[] = "getmdm9kserial";
    char* argv[] = {word, nullptr};
    errno = 0;
    EXPECT_EQ(cmd_getmdm9kserial(1, argv), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(out.take(), "Failed to open file /sys/module/mdm/parameters/debug\n");
}

}  // namespace
