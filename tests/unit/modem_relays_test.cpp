// The byte-level rules of the modem commands: what of a console read goes to the AT port, and
// how diag58 takes the modem's answers.
#include <gtest/gtest.h>

#include <string>

#include "modem/diag58.h"
#include "modem/openmodem.h"

namespace {

TEST(ModemFirstLine, OnlyTheFirstLineEndedByOneCarriageReturn) {
    struct Case {
        std::string read, sent;
    };
    const Case cases[] = {
        {"AT\r", "AT\r"},
        {"AT\n", "AT\r"},
        {"AT\r\n", "AT\r"},
        {"AT+A\nAT+B\n", "AT+A\r"},
        {std::string("AT\0X\r", 5), "AT\r"},
        {"ATI", "ATI"},
        {"\nAT", "\r"},
    };
    for (const Case& c : cases) {
        std::string buf = c.read;
        size_t n = modem_first_line(buf.data(), buf.size());
        EXPECT_EQ(buf.substr(0, n), c.sent) << c.read;
    }
}

TEST(Diag58Classify, FirstMatchingClassInOrder) {
    using C = Diag58Class;
    struct Case {
        std::string resp;
        Diag58Class cls;
    };
    const Case cases[] = {
        {"+PAVIX: 1\r\nOK\r\n", C::kVendor},
        {"$GPGGA", C::kVendor},
        {"0\r", C::kNumericOk},
        {"ERROR 10\r\n", C::kNumericOk},  // "0\r" anywhere comes before ERROR
        {"\r\nOK\r\n", C::kOk},
        {"OK\r\n0\r", C::kNumericOk},  // both oks: the numeric one is tested first
        {std::string("at@pavix?\r\0\r\nOK\r\n", 17), C::kOk},  // behind an echoed NUL
        {"4\r", C::kNumericError},
        {"\r\nERROR\r\n", C::kError},
        {"OK", C::kOther},
        {"", C::kOther},
    };
    for (const Case& c : cases)
        EXPECT_EQ(diag58_classify(c.resp.data(), c.resp.size()), c.cls) << c.resp;
}

}  // namespace
