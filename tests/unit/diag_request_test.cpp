/*
 * Checks how diagnostic requests arriving in arbitrary pieces are reassembled into frames ending
 * in 0x7e, and how bytes are dumped as hex lines. The run helper plays the relay: it copies input
 * into the tail the assembler offers, adds it, and drains collected frames with diag_request_next
 * before calling diag_request_finish. The resulting steps and frames are compared with a table.
 * The dump cases use data whose bytes equal their index, so a wrong offset shows in the text.
 */
#include "modem/diag_request.h"

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "modem/opendiag.h"

namespace {

struct Assembly {
    std::vector<std::string> reads;
    // One entry per diag_request_add call, not per read: a read larger than the room is added in
    // several parts.
    std::vector<DiagStep> steps;
    std::vector<std::string> sent;  // the requests handed on, without the type word
};

// Feeds the reads as the relay does and records what would be written to the device.
Assembly run(const std::vector<std::string>& reads) {
    // One object serves all the cases, so diag_request_init has to clear pending bytes or a skip
    // that the case before left behind.
    static DiagRequest req;
    diag_request_init(&req);
    Assembly a{reads, {}, {}};
    for (const std::string& r : reads) {
        for (size_t off = 0; off < r.size();) {
            size_t room;
            unsigned char* tail = diag_request_tail(&req, &room);
            size_t n = std::min(room, r.size() - off);
            memcpy(tail, r.data() + off, n);
            off += n;
            DiagStep step = diag_request_add(&req, n);
            if (step == DiagStep::kCollected) {
                const unsigned char* data;
                size_t size;
                // Frames are drained until none is left; only then does diag_request_finish give
                // the step that is recorded in place of kCollected.
                while (diag_request_next(&req, &data, &size)) {
                    const char* text = reinterpret_cast<const char*>(data);
                    // The length 4 is spelled out because the zeros in the type word would end a C
                    // string after its first byte.
                    EXPECT_EQ(std::string(text, 4), std::string("\x40\0\0\0", 4));
                    a.sent.emplace_back(text + 4, size - 4);
                }
                step = diag_request_finish(&req);
            }
            a.steps.push_back(step);
        }
    }
    return a;
}

using S = DiagStep;

TEST(DiagRequest, Assembly) {
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        std::vector<DiagStep> steps;
        std::vector<std::string> sent;
    };
    // full has no frame end and overflows; full.substr(1) leaves one byte for the 0x7e and just
    // fits.
    const std::string full(kDiagRequestMax, 'A');
    // 3,000 small frames in one write, four times the buffer: every one is handed on.
    std::string many;
    std::vector<std::string> many_sent;
    // Each frame is 11 bytes, so the write is 33,000 bytes long and takes the five adds listed in
    // its case.
    for (int i = 0; i < 3000; i++) {
        many_sent.push_back("frame " + std::to_string(1000 + i) + "\x7e");
        many += many_sent.back();
    }
    // A one-byte read quits when it is Q with nothing pending or while skipping, or when the
    // pending bytes begin with Q, as "y" after "Qx" does. Q behind 0x01 is data.
    const Case cases[] = {
        {"whole", {"\x01\x02\x7e"}, {S::kComplete}, {"\x01\x02\x7e"}},
        {"two pieces", {"\x01\x02", "\x03\x7e"}, {S::kPending, S::kComplete}, {"\x01\x02\x03\x7e"}},
        {"frame end inside: handed on, the rest pending", {"\x7e\x01"}, {S::kPending}, {"\x7e"}},
        {"several frames in one read", {"\x01\x7e\x02\x7e\x03", "\x04\x7e"},
         {S::kPending, S::kComplete}, {"\x01\x7e", "\x02\x7e", "\x03\x04\x7e"}},
        {"frames in a read larger than the buffer",
         {many},
         {S::kPending, S::kPending, S::kPending, S::kPending, S::kComplete},
         many_sent},
        {"a request as long as the buffer behind a short one",
         {"\x01\x7e" + full.substr(1) + "\x7e"},
         {S::kPending, S::kComplete},
         {"\x01\x7e", full.substr(1) + "\x7e"}},
        {"lone Q", {"Q"}, {S::kQuit}, {}},
        {"Q behind pending bytes", {"\x01", "Q", "\x7e"}, {S::kPending, S::kPending, S::kComplete},
         {"\x01Q\x7e"}},
        {"one byte while a Q request is pending", {"Qx", "y"}, {S::kPending, S::kQuit}, {}},
        {"Q with more bytes", {"Q\n"}, {S::kPending}, {}},
        {"exactly full with its end", {full.substr(1) + "\x7e"}, {S::kComplete}, {full.substr(1) + "\x7e"}},
        {"overflow skips to the frame end",
         {full, "AAAA", "B\x7e\x11\x7e"},
         {S::kOverflow, S::kSkipped, S::kComplete},
         {"\x11\x7e"}},
        {"overflow ended by a lone frame end", {full, "\x7e", "\x22\x7e"},
         {S::kOverflow, S::kSkipped, S::kComplete}, {"\x22\x7e"}},
        {"lone Q while skipping", {full, "Q"}, {S::kOverflow, S::kQuit}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Assembly a = run(c.reads);
        EXPECT_EQ(a.steps, c.steps);
        EXPECT_EQ(a.sent, c.sent);
    }
}

TEST(DiagRequest, HexDumpLines) {
    struct Case {
        size_t length;
        std::string expected;
    };
    // bytes(32, 34) gives "20 21 ": each byte keeps its trailing space, also before a newline.
    auto bytes = [](size_t from, size_t to) {
        std::string s;
        char b[8];
        for (size_t i = from; i < to; i++) {
            snprintf(b, sizeof b, "%02x ", static_cast<unsigned>(i));
            s += b;
        }
        return s;
    };
    const Case cases[] = {
        {1, bytes(0, 1) + "\n"},
        {32, bytes(0, 32) + "\n"},
        {33, bytes(0, 32) + "\n" + bytes(32, 33) + "\n"},
        {40, bytes(0, 32) + "\n" + bytes(32, 34) + "\n"},
        {100, bytes(0, 32) + "\n" + bytes(32, 34) + "\n"},  // 34 bytes at most, not 32
    };
    unsigned char data[256];
    for (int i = 0; i < 256; i++) data[i] = static_cast<unsigned char>(i);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        char out[512];
        size_t n = format_hex_dump(out, sizeof out, data, c.length, 32);
        EXPECT_EQ(std::string(out, n), c.expected);
    }
    // The log's dump of the same bytes, with the relay's limit and with a larger one.
    struct LogCase {
        size_t length, limit;
        std::string expected;
    };
    // The limit is again exceeded by two: 98 lets all 100 bytes through, while with a limit of 200
    // the length of 64 decides.
    const LogCase log_cases[] = {
        {40, 32, bytes(0, 32) + "\n" + bytes(32, 34) + "\n"},
        {100, 98, bytes(0, 32) + "\n" + bytes(32, 64) + "\n" + bytes(64, 96) + "\n" + bytes(96, 100) + "\n"},
        {64, 200, bytes(0, 32) + "\n" + bytes(32, 64) + "\n"},
    };
    for (const LogCase& c : log_cases) {
        SCOPED_TRACE(c.limit);
        int pipe_fds[2];
        ASSERT_EQ(pipe(pipe_fds), 0);
        int saved = dup(STDERR_FILENO);
        dup2(pipe_fds[1], STDERR_FILENO);
        // The dump has to fit in the pipe's buffer, as nothing reads until it returns; the longest
        // here is about 300 bytes.
        log_hex_dump(data, c.length, c.limit);
        dup2(saved, STDERR_FILENO);
        close(saved);
        // Both copies of the write end must be gone, this one and standard error above, or the
        // read loop would never see the end of the file.
        close(pipe_fds[1]);
        std::string got;
        char buf[512];
        for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
        close(pipe_fds[0]);
        EXPECT_EQ(got, c.expected);
    }
    // Every byte value prints as two digits.
    char out[16];
    // Widened from a signed char, this byte would print as ffffffff.
    unsigned char ff = 0xff;
    format_hex_dump(out, sizeof out, &ff, 1, 32);
    EXPECT_STREQ(out, "ff \n");
}

}  // namespace
