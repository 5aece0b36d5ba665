// The modem and diagnostic relays and diag58 as a station sees them: benchd on a console of a
// simulated handset, with the simulated modem ports, NMEA port and diag device behind it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "sim/diag_device.h"
#include "sim/modem_device.h"
#include "tests/support/station.h"

namespace {

using namespace benchtest;

const std::string kConsole = "/dev/ttyGS0";

std::string type_word(uint32_t type) {
    std::string w(4, '\0');
    for (int i = 0; i < 4; i++) w[i] = static_cast<char>(type >> (8 * i));
    return w;
}

// diag58's request, with the NUL it has always sent.
const std::string kAt = std::string("at@pavix?\r\0", 11);

std::string all_byte_values() {
    std::string s;
    for (int i = 0; i < 256; i++) s += static_cast<char>(i);
    return s;
}

struct ModemCloser {
    void operator()(SimModem* m) const { sim_modem_close(m); }
};
struct DiagCloser {
    void operator()(SimDiag* d) const { sim_diag_close(d); }
};
using Modem = std::unique_ptr<SimModem, ModemCloser>;
using Diag = std::unique_ptr<SimDiag, DiagCloser>;

class Relay : public testing::Test {
protected:
    void SetUp() override {
        service = handset.start("benchd", {"-i", "-t", kConsole});
        ASSERT_TRUE(console->expect(kGreeting)) << console->transcript();
    }

    // A modem that only listens: it answers nothing unless told, and echoes nothing.
    Modem modem(const std::string& path) {
        Modem m(sim_modem_open(handset.root().c_str(), path.c_str(), false));
        if (m) sim_modem_silent(m.get(), true);
        return m;
    }

    // Starts a relay command: its line, its echo, and "[OK]" as the line mode shows it.
    void open_relay(const std::string& line) {
        console->send(line + "\n");
        ASSERT_TRUE(console->expect(crlf(line + "\n") + kOk)) << console->transcript();
        ASSERT_TRUE(station.wait_raw()) << "the console never left its line mode";
    }

    // After a relay: the loop's result line and prompt, then a line-mode command works.
    void expect_back_in_line_mode() {
        ASSERT_TRUE(console->expect(kOk + kPrompt)) << console->transcript();
        EXPECT_EQ(station.ask("waitfor modem"), kOk);
    }

    int log_count(const std::string& text) {
        std::string log = handset.log();
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
        return n;
    }
    bool wait_log(const std::string& text) {
        return handset.wait_file("/data/benchd.log", text);
    }

    // The events of the port-bridge service, in order.
    std::vector<std::string> bridge_events() {
        std::vector<std::string> out;
        for (const std::string& e : handset.events())
            if (e.find("port-bridge") != std::string::npos) out.push_back(e);
        return out;
    }

    Handset handset;
    std::unique_ptr<PtyPeer> console = handset.device(kConsole);
    Station station{handset, *console};
    Process service;
};

const std::vector<std::string> kBridgeStopStart = {"setprop ctl.stop port-bridge",
                                                   "setprop ctl.start port-bridge"};

// --- openmodem ---

TEST_F(Relay, OpenmodemRelaysBothWaysAndGivesThePortBridgeBack) {
    Modem m = modem("/dev/smd0");
    ASSERT_TRUE(m);
    console->send("openmodem\n");
    ASSERT_TRUE(console->expect(crlf("openmodem\n") + kOk)) << console->transcript();
    ASSERT_TRUE(handset.wait_event("setprop ctl.stop port-bridge"));
    // Sent right behind "[OK]": the console is raw already, nothing is lost.
    console->send("AT\r");
    EXPECT_TRUE(sim_modem_wait_received(m.get(), "AT\r", stretch(5000)));
    ASSERT_TRUE(station.wait_raw());

    // The modem's bytes reach the console unchanged, every byte value.
    const std::string binary = all_byte_values();
    sim_modem_send(m.get(), binary);
    EXPECT_TRUE(console->expect(binary)) << console->unread().size();

    // Two command lines in one read: only the first, ended by one carriage return; a NUL
    // ends a line too.
    console->send("AT+A\nAT+B\n");
    EXPECT_TRUE(sim_modem_wait_received(m.get(), "AT+A\r", stretch(5000)));
    console->send(std::string("AT+C\0junk", 9));
    EXPECT_TRUE(sim_modem_wait_received(m.get(), "AT+C\r", stretch(5000)));
    console->send("ATD\r\n");
    EXPECT_TRUE(sim_modem_wait_received(m.get(), "ATD\r", stretch(5000)));
    EXPECT_EQ(sim_modem_received(m.get()), "AT\rAT+A\rAT+C\rATD\r");

    // The marker in three pieces: the first two went to the modem like any bytes.
    console->send("close");
    EXPECT_TRUE(sim_modem_wait_received(m.get(), "close", stretch(5000)));
    console->send("mo");
    EXPECT_TRUE(sim_modem_wait_received(m.get(), "closemo", stretch(5000)));
    console->send("dem\n");
    expect_back_in_line_mode();
    EXPECT_EQ(sim_modem_received(m.get()), "AT\rAT+A\rAT+C\rATD\rclosemo");
    EXPECT_EQ(bridge_events(), kBridgeStopStart);
}

TEST_F(Relay, OpenmodemTypeWordsPickTheirPorts) {
    struct Case {
        std::string word, control, port;
    };
    const Case cases[] = {
        {"lte", "/dev/sdioctl0", "/dev/sdiotty0"},
        {"9x15", "/dev/ttyUSB1", "/dev/ttyUSB1"},
        {"qsc", "/dev/smuxctl11", "/dev/smuxctl11"},
    };
    handset.write("/proc/mdm9k_status", "1\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        Modem m = modem(c.port);
        if (c.control != c.port) handset.write(c.control, "");
        open_relay("openmodem " + c.word);
        console->send("ATI\r");
        EXPECT_TRUE(sim_modem_wait_received(m.get(), "ATI\r", stretch(5000)));
        console->send("closemodem\n");
        expect_back_in_line_mode();
    }
    std::vector<std::string> expected;
    for (int i = 0; i < 3; i++) expected.insert(expected.end(), kBridgeStopStart.begin(), kBridgeStopStart.end());
    EXPECT_EQ(bridge_events(), expected);
}

TEST_F(Relay, OpenmodemRefusesOtherWordsAtOnce) {
    handset.write("/dev/smd0", "");
    for (const std::string word : {"bogus", "modem", "LTE"}) {
        SCOPED_TRACE(word);
        EXPECT_EQ(station.ask("openmodem " + word), crlf("[ERROR] Errno: -1 Invalid argument\n"));
    }
    std::vector<std::string> expected;
    for (int i = 0; i < 3; i++) expected.insert(expected.end(), kBridgeStopStart.begin(), kBridgeStopStart.end());
    EXPECT_EQ(bridge_events(), expected);
}

TEST_F(Relay, OpenmodemWaitAndOpenFailures) {
    // No /dev/smd0: five tries, the waiting line without its end, then the loop's error line.
    EXPECT_EQ(station.ask("openmodem"), "Wait for modem: ....[ERROR] Errno: -1 No such file or directory\r\n");
    // A node that opens for reading but not as a port.
    ASSERT_EQ(mkdir(handset.real("/dev/smd0").c_str(), 0755), 0);
    EXPECT_EQ(station.ask("openmodem"), crlf("Retry opening /dev/smd0\nRetry opening /dev/smd0\n"
                                     "Retry opening /dev/smd0\nRetry opening /dev/smd0\n"
                                     "open /dev/smd0 fail\n[ERROR] Errno: -1 Is a directory\n"));
    std::vector<std::string> expected = kBridgeStopStart;
    expected.insert(expected.end(), kBridgeStopStart.begin(), kBridgeStopStart.end());
    // The property service records the last start on its own thread, maybe after the prompt.
    for (int i = 0; i < 500 && bridge_events().size() < expected.size(); i++) usleep(10000);
    EXPECT_EQ(bridge_events(), expected);
}

// The typed attachments wait 12 tries for their control node: eleven dots, then the error.
TEST_F(Relay, OpenmodemTypedWaitsTakeTwelveTries) {
    for (const std::string word : {"lte", "qsc"}) {
        SCOPED_TRACE(word);
        EXPECT_EQ(station.ask("openmodem " + word),
                  "Wait for " + word + ": ...........[ERROR] Errno: -1 No such file or directory\r\n");
    }
    std::vector<std::string> expected = kBridgeStopStart;
    expected.insert(expected.end(), kBridgeStopStart.begin(), kBridgeStopStart.end());
    // The property service records the last start on its own thread, maybe after the prompt.
    for (int i = 0; i < 500 && bridge_events().size() < expected.size(); i++) usleep(10000);
    EXPECT_EQ(bridge_events(), expected);
}

TEST_F(Relay, OpenmodemEndsOnAReadLongerThan253Bytes) {
    Modem m = modem("/dev/smd0");
    open_relay("openmodem");
    console->send(std::string(253, 'a'));
    EXPECT_TRUE(sim_modem_wait_received(m.get(), std::string(253, 'a'), stretch(5000)));
    console->send(std::string(254, 'b'));
    expect_back_in_line_mode();
    EXPECT_EQ(sim_modem_received(m.get()), std::string(253, 'a'));
}

TEST_F(Relay, OpenmodemOutlivesAPortThatHangsUp) {
    Modem m = modem("/dev/smd0");
    open_relay("openmodem");
    sim_modem_hang_up(m.get());
    ASSERT_TRUE(wait_log(", relay goes on without it\n"));
    // A pseudo-terminal whose far end closes reads end of file, or an I/O error if the read
    // comes while the line is still going down.
    EXPECT_EQ(log_count("openmodem: /dev/smd0 gone (end of file)") +
                  log_count("openmodem: /dev/smd0 gone (Input/output error)"),
              1)
        << handset.log();
    console->send("closemodem\n");
    expect_back_in_line_mode();
    // Seen once: the dead port is not read again and again.
    EXPECT_EQ(log_count("/dev/smd0 gone"), 1);
    EXPECT_EQ(bridge_events(), kBridgeStopStart);
}

// A marker completed in a read that held other text before it does not end a relay: the read
// goes to the port as any other, and the relay goes on.
TEST_F(Relay, MarkerBehindOtherTextInOneReadDoesNotEnd) {
    struct Case {
        std::string command, marker, read, at_port;
    };
    const Case cases[] = {
        {"openmodem", "closemodem", "ATE\nclosemodem\n", "ATE\r"},
        {"opennmea", "closenmea", "$P\nclosenmea\n", "$P\nclosenmea\n"},
    };
    Modem m = modem("/dev/smd0");
    auto nmea = handset.device("/dev/smd27");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        open_relay(c.command);
        // The relay still runs: what comes next reaches the port too.
        for (const std::string& piece : {c.read, std::string("more\r")}) {
            const std::string at_port = piece == c.read ? c.at_port : piece;
            console->send(piece);
            if (c.command == "openmodem") {
                EXPECT_TRUE(sim_modem_wait_received(m.get(), at_port, stretch(5000)))
                    << sim_modem_received(m.get());
            } else {
                EXPECT_TRUE(nmea->expect(at_port)) << nmea->transcript();
            }
        }
        console->send(c.marker + "\n");
        expect_back_in_line_mode();
    }
}

// --- opennmea ---

TEST_F(Relay, OpennmeaRelaysWholeReadsAndEndsOnALoneQ) {
    auto port = handset.device("/dev/smd27");
    open_relay("opennmea");
    const std::string sentence = "$GPGGA,120000.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*67\r\n";
    port->send(sentence + all_byte_values());
    EXPECT_TRUE(console->expect(sentence + all_byte_values()));

    // Everything read goes to the port as it is: both lines, and "Q" with a line feed.
    console->send("$PXXX,1\r\n$PXXX,2\r\n");
    EXPECT_TRUE(port->expect("$PXXX,1\r\n$PXXX,2\r\n"));
    console->send("Q\n");
    EXPECT_TRUE(port->expect("Q\n"));
    console->send(all_byte_values());
    EXPECT_TRUE(port->expect(all_byte_values()));
    // A lone "Q" still reaches the port, then ends the relay.
    console->send("Q");
    EXPECT_TRUE(port->expect("Q"));
    expect_back_in_line_mode();
    EXPECT_EQ(bridge_events(), std::vector<std::string>{});
}

TEST_F(Relay, OpennmeaEndsOnItsMarker) {
    auto port = handset.device("/dev/smd27");
    open_relay("opennmea");
    console->send("closenmea\n");
    expect_back_in_line_mode();
    // Nothing can only be shown over a while: the end word never reaches the port.
    EXPECT_EQ(port->drain(50), "");
}

TEST(OpennmeaSlowPort, FinishesWritesThePortTakesInPart) {
    // In handset time, as the relay waits for a port that stopped reading: the port below is
    // read only once the test gets to it, long after a scaled wait would have given up.
    Handset handset(true, 1);
    auto console = handset.device(kConsole);
    Station station{handset, *console};
    auto port = handset.device("/dev/smd27");
    Process service = handset.start("benchd", {"-i", "-t", kConsole});
    ASSERT_TRUE(console->expect(kGreeting)) << console->transcript();
    console->send("opennmea\n");
    ASSERT_TRUE(console->expect(crlf("opennmea\n") + kOk)) << console->transcript();
    ASSERT_TRUE(station.wait_raw());
    // Far more than the port's buffers hold while nobody reads them: the non-blocking port
    // refuses part of a write, and the relay must wait and finish it, not report it.
    std::string data;
    for (int i = 0; data.size() < 256 * 1024; i++) data += "$PXXX," + std::to_string(i) + "\r\n";
    std::thread sender([&] { console->send(data); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(port->expect(data, 20000));
    sender.join();
    console->send("closenmea\n");
    ASSERT_TRUE(console->expect(kOk + kPrompt)) << console->transcript().substr(0, 200);
    EXPECT_EQ(console->transcript().find("Bad"), std::string::npos);
}

TEST_F(Relay, OpennmeaOpenFailureAndHangUp) {
    std::string retries;
    for (int i = 0; i < 4; i++) retries += "Retry opening /dev/smd27\n";
    EXPECT_EQ(station.ask("opennmea"), crlf(retries + "[ERROR] Errno: -1 No such file or directory\n"));
    EXPECT_TRUE(station.log_has("open fail: No such file or directory\n"));

    // A port whose far end hangs up ends the relay, as a failed read does.
    auto port = handset.device("/dev/smd27");
    open_relay("opennmea");
    port->hang_up();
    expect_back_in_line_mode();
    EXPECT_TRUE(station.log_has("read fail: /dev/smd27 closed\n"));
}

// --- opendiag ---

class DiagRelay : public Relay {
protected:
    void SetUp() override {
        Relay::SetUp();
        diag.reset(sim_diag_open(handset.root().c_str(), "/dev/diag"));
        ASSERT_TRUE(diag);
    }
    void open_diag() {
        console->send("opendiag\n");
        // "[OK]" comes after the switch to raw bytes: no carriage return.
        ASSERT_TRUE(console->expect(crlf("opendiag\n") + "[OK]\n")) << console->transcript();
        ASSERT_TRUE(sim_diag_wait_connected(diag.get(), stretch(5000)));
    }
    std::string request(const std::string& body) { return type_word(64) + body; }
    Diag diag;
};

TEST_F(DiagRelay, RequestsInPiecesAndPacketsByType) {
    open_diag();
    EXPECT_TRUE(handset.wait_event("diag_ioctl 7 2"));
    EXPECT_TRUE(station.log_has("dev = /dev/diag\nioctl return 0\n"));

    // A request in two pieces reaches the device as one write; its answer comes back.
    console->send("\x01\x02");
    ASSERT_TRUE(wait_log("Request not complete, [1] = 2\n"));
    console->send("\x03\x7e");
    ASSERT_TRUE(sim_diag_wait_requests(diag.get(), 1, stretch(5000)));
    EXPECT_EQ(sim_diag_requests(diag.get())[0], request("\x01\x02\x03\x7e"));
    EXPECT_TRUE(console->expect("\x01\x02\x03\x7e"));
    EXPECT_EQ(log_count("Request not complete"), 1);

    // Every other byte value, NUL included, in one request that ends in 0x7E (a 0x7E ends a
    // request wherever it comes: inside a frame it is always escaped).
    std::string binary = all_byte_values();
    binary.erase(0x7e, 1);
    binary += "\x7e";
    console->send(binary);
    ASSERT_TRUE(sim_diag_wait_requests(diag.get(), 2, stretch(5000)));
    EXPECT_EQ(sim_diag_requests(diag.get())[1], request(binary));
    EXPECT_TRUE(console->expect(binary));

    // Type 64: the bytes behind the type word, exactly; any other type, or a packet shorter
    // than a type word: nothing.
    const std::string twenty = "twenty bytes exactly";
    sim_diag_send(diag.get(), 99, "not for the console");
    sim_diag_send_raw(diag.get(), std::string("\x40\x00", 2));
    sim_diag_send(diag.get(), 64, twenty);
    EXPECT_TRUE(console->expect(twenty));
    EXPECT_TRUE(wait_log("read 24 bytes from diag, type = 64, write 20 bytes\n"));
    EXPECT_TRUE(station.log_has("read 23 bytes from diag, type = 99, write 0 bytes\n"));
    EXPECT_TRUE(station.log_has("read 2 bytes from diag, type = 64, write 0 bytes\n"));

    // "closediag" at the start of a line: the pending partial request is dropped.
    console->send("\x05\x06");
    ASSERT_TRUE(wait_log("Request not complete, [1] = 6\n"));
    console->send("\nclosediag\n");
    expect_back_in_line_mode();
    EXPECT_EQ(sim_diag_requests(diag.get()).size(), 2u);
    EXPECT_EQ(console->transcript().find("not for the console"), std::string::npos);
}

TEST_F(DiagRelay, QEndsOnlyWhenItStartsTheRequest) {
    open_diag();
    console->send("\x01");
    ASSERT_TRUE(wait_log("Request not complete, [0] = 1\n"));
    console->send("Q");  // behind pending bytes: collected like any byte
    ASSERT_TRUE(wait_log("Request not complete, [1] = 51\n"));
    console->send("\x7e");
    ASSERT_TRUE(sim_diag_wait_requests(diag.get(), 1, stretch(5000)));
    EXPECT_EQ(sim_diag_requests(diag.get())[0], request("\x01Q\x7e"));
    console->send("Q");  // alone: the end, and not sent
    expect_back_in_line_mode();
    EXPECT_EQ(sim_diag_requests(diag.get()).size(), 1u);
}

// The reader of a later relay forwards as the first did: nothing of the earlier end lingers.
TEST_F(DiagRelay, ALaterRelayIsAnsweredToo) {
    for (int relay = 0; relay < 2; relay++) {
        SCOPED_TRACE(relay);
        open_diag();
        console->send("\x01\x7e");
        EXPECT_TRUE(console->expect("\x01\x7e")) << console->transcript();
        console->send("\nclosediag\n");
        ASSERT_TRUE(console->expect(kOk + kPrompt)) << console->transcript();
    }
}

TEST_F(DiagRelay, OversizedRequestIsDroppedAndTheRelayGoesOn) {
    open_diag();
    console->send(std::string(9000, 'A'));
    ASSERT_TRUE(wait_log("Request longer than 8188 bytes dropped\n"));
    console->send("\x7e");  // the end of the oversized request: skipped with it
    console->send("\x11\x7e");
    ASSERT_TRUE(sim_diag_wait_requests(diag.get(), 1, stretch(5000)));
    EXPECT_EQ(sim_diag_requests(diag.get())[0], request("\x11\x7e"));
    console->send("\nclosediag\n");
    expect_back_in_line_mode();
    EXPECT_EQ(sim_diag_requests(diag.get()).size(), 1u);
    EXPECT_EQ(console->transcript().find("Command not found"), std::string::npos);
}

// Far more small requests than the request buffer holds, in one write: each reaches the device
// on its own, in order, as soon as it is complete; none is lost behind another.
TEST_F(DiagRelay, ManyRequestsInOneWriteAllReachTheDevice) {
    open_diag();
    std::string burst;
    std::vector<std::string> expected;
    for (int i = 0; i < 3000; i++) {
        std::string frame = "req " + std::to_string(100000 + i) + "\x7e";
        expected.push_back(request(frame));
        burst += frame;
    }
    ASSERT_EQ(burst.size(), 33000u);
    std::thread sender([&] { console->send(burst); });
    // The device answers each request on the console: read it meanwhile.
    EXPECT_TRUE(console->expect("req 102999\x7e", 20000)) << console->unread().size();
    sender.join();
    ASSERT_TRUE(sim_diag_wait_requests(diag.get(), 3000, stretch(5000)));
    EXPECT_EQ(sim_diag_requests(diag.get()), expected);
    console->send("\nclosediag\n");
    expect_back_in_line_mode();
}

// The reader's waits are cut by the alarm every two handset seconds: a relay idle for several
// periods still answers (the interrupted wait is no failure of the device).
TEST_F(DiagRelay, AnswersAfterSittingIdleForAlarmPeriods) {
    open_diag();
    std::this_thread::sleep_for(std::chrono::milliseconds(stretch(100)));  // five periods
    console->send("\x01\x7e");
    EXPECT_TRUE(console->expect("\x01\x7e")) << console->transcript();
    EXPECT_FALSE(station.log_has("read fail in thread")) << handset.log();
    console->send("\nclosediag\n");
    expect_back_in_line_mode();
}

TEST_F(DiagRelay, DeviceThatHangsUpLeavesTheRelayToItsEnd) {
    open_diag();
    sim_diag_hang_up(diag.get());
    ASSERT_TRUE(wait_log("read fail in thread n=0\n"));
    console->send("\x01\x7e");
    ASSERT_TRUE(wait_log("Bad r=-1 "));
    console->send("\nclosediag\n");
    expect_back_in_line_mode();
}

TEST_F(DiagRelay, ArgumentsWaitsAndOpenFailures) {
    EXPECT_EQ(station.ask("opendiag bogus"), crlf("[ERROR] Errno: -1 Invalid argument\n"));
    struct Case {
        std::string word, label, log_line;
    };
    const Case cases[] = {
        {"lte", "lte", "Wait lte timeout!\n"},
        {"qsc", "qsc", "Wait QSC timeout!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(station.ask("opendiag " + c.word),
                  "Wait for " + c.label + ": ...........[ERROR] Errno: -1 No such file or directory\r\n");
        EXPECT_TRUE(station.log_has(c.log_line));
    }
    // The 9k modem's wait: without /proc/mdm9k_status it fails at once.
    EXPECT_EQ(station.ask("opendiag 9x15")
                  .rfind(crlf("Can not to open /proc/mdm9k_status(No such file or directory). Skip "
                              "mdm9k check.\n[ERROR] Errno: -1 "), 0),
              0u);
    EXPECT_TRUE(station.log_has("Wait 9x15 timeout!\n"));

    // Each attachment up, its diag device missing: the open failure names the device.
    handset.write("/dev/sdioctl0", "");
    handset.write("/proc/mdm9k_status", "1\n");
    handset.write("/dev/ttyUSB1", "");
    handset.write("/dev/smuxctl11", "");
    const std::pair<std::string, std::string> devices[] = {
        {"lte", "/dev/diag_mdm"}, {"9x15", "/dev/diag_mdm"}, {"qsc", "/dev/diag_qsc"}};
    for (const auto& [word, device] : devices) {
        SCOPED_TRACE(word);
        std::string retries;
        for (int i = 0; i < 4; i++) retries += "Retry opening " + device + "\n";
        EXPECT_EQ(station.ask("opendiag " + word), crlf(retries + "open " + device + " fail\n") +
                                               "[ERROR] Errno: -1 No such file or directory\r\n");
    }
}

// The edges of a session. Bytes sent in the same write as the command line arrive while the
// console is in line mode (echoed, CR made LF, erase and kill applied): they were never safe to
// keep, and the switch to raw bytes discards them (they used to be kept). Bytes sent right
// behind "[OK]" reach the far end byte for byte, line-editing characters and NUL included.
TEST(RelayStart, BytesAheadOfOkAreDiscardedAndBytesBehindItArriveWhole) {
    struct Case {
        std::string command, ok, ahead, behind;
    };
    const Case cases[] = {
        // openmodem sends the first line of a read, ended by its CR.
        {"openmodem", kOk, "ATZ\n", "AT\x7f\x15\x17\x01\r"},
        {"opennmea", kOk, "$PXXX,1\n", std::string("$PSAME,1*00\r\n\x7f\x15\x00\x17\r", 19)},
        // opendiag's "[OK]" has always come after its switch: no carriage return.
        {"opendiag", "[OK]\n", "\x01\x7e", std::string("\x4b\x0d\x01\x7f\x02\x15\x03\x17\x00\x7e", 10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        Handset handset;
        auto console = handset.device(kConsole);
        Modem modem(sim_modem_open(handset.root().c_str(), "/dev/smd0", false));
        sim_modem_silent(modem.get(), true);
        auto nmea = handset.device("/dev/smd27");
        Diag diag(sim_diag_open(handset.root().c_str(), "/dev/diag"));
        Process service = handset.start("benchd", {"-i", "-t", kConsole});
        ASSERT_TRUE(console->expect(kGreeting));
        console->send(c.command + "\n" + c.ahead);
        ASSERT_TRUE(console->expect(c.ok)) << console->transcript();
        console->send(c.behind);
        if (c.command == "openmodem") {
            EXPECT_TRUE(sim_modem_wait_received(modem.get(), c.behind, stretch(5000)));
            EXPECT_EQ(sim_modem_received(modem.get()), c.behind);
        } else if (c.command == "opennmea") {
            EXPECT_TRUE(nmea->expect(c.behind));
            EXPECT_EQ(nmea->transcript(), c.behind);
        } else {
            ASSERT_TRUE(sim_diag_wait_requests(diag.get(), 1, stretch(5000)));
            EXPECT_EQ(sim_diag_requests(diag.get())[0], type_word(64) + c.behind);
            EXPECT_EQ(sim_diag_requests(diag.get()).size(), 1u);
        }
    }
}

// What is pending when a session ends was meant for the far end: back in line mode it is
// discarded, never echoed or run as command lines. Each relay is left with bytes it has not
// read at its end: openmodem reads at most 256 bytes, opendiag at most what its request buffer
// has room for, and opennmea ends on its port's hang-up, which it looks at before the console.
TEST(RelayEnd, BytesPendingAtTheEndAreNeverRunAsCommandLines) {
    std::string lines;
    for (int i = 0; i < 60; i++) lines += "nosuchword\n";
    for (const std::string command : {"openmodem", "opennmea", "opendiag"}) {
        SCOPED_TRACE(command);
        Handset handset;
        auto console = handset.device(kConsole);
        Modem modem(sim_modem_open(handset.root().c_str(), "/dev/smd0", false));
        sim_modem_silent(modem.get(), true);
        auto nmea = handset.device("/dev/smd27");
        Diag diag(sim_diag_open(handset.root().c_str(), "/dev/diag"));
        Process service = handset.start("benchd", {"-i", "-t", kConsole});
        ASSERT_TRUE(console->expect(kGreeting));
        console->send(command + "\n");
        ASSERT_TRUE(console->expect("[OK]")) << console->transcript();
        if (command == "openmodem") {
            console->send("closemodem\n" + lines);
        } else if (command == "opendiag") {
            console->send(std::string(8000, '\x01'));
            ASSERT_TRUE(handset.wait_file("/data/benchd.log", "Request not complete, [7999] = 1\n",
                                          stretch(5000)));
            console->send("\nclosediag\n" + lines);
        } else {
            // Stopped, the relay cannot read the lines before the port is gone.
            ASSERT_EQ(kill(service.pid(), SIGSTOP), 0);
            console->send(lines);
            nmea->hang_up();
            ASSERT_EQ(kill(service.pid(), SIGCONT), 0);
        }
        ASSERT_TRUE(console->expect(kOk + kPrompt, 5000)) << console->transcript();
        console->send("waitfor modem\n");
        EXPECT_TRUE(console->expect(crlf("waitfor modem\n") + kOk + kPrompt)) << console->unread();
        EXPECT_EQ(console->transcript().find("nosuchword"), std::string::npos) << console->transcript();
    }
}

// A hold on a port's handset end, from which the test sees what is pending there: a far
// end's bytes reach the handset's end a little after they were sent (the simulated modem
// writes from its own thread, and the kernel moves them on later still), so a test that
// means bytes to be stale waits until they are pending before the command opens the port.
// Held for the test, as the simulated modem holds its own, so the bytes are not lost with the
// last descriptor of the port.
class PortHold {
public:
    PortHold(const Handset& handset, const std::string& path)
        : fd_(open(handset.real(path).c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}
    // True once at least bytes are pending, unread, at the handset's end.
    bool wait_pending(size_t bytes, int timeout_ms = 5000) const {
        auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(stretch(timeout_ms));
        for (;;) {
            int pending = 0;
            if (ioctl(fd_.get(), FIONREAD, &pending) == 0 && static_cast<size_t>(pending) >= bytes)
                return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

private:
    UniqueFd fd_;
};

// What a port sent before the session opened it (an answer to an earlier session) is no part
// of the session: only what the far end sends after the port is open reaches the console.
TEST(PortStart, BytesThePortSentBeforeTheSessionAreDiscarded) {
    for (const std::string command : {"openmodem", "opennmea"}) {
        SCOPED_TRACE(command);
        Handset handset;
        auto console = handset.device(kConsole);
        Station station{handset, *console};
        Modem modem(sim_modem_open(handset.root().c_str(), "/dev/smd0", false));
        sim_modem_silent(modem.get(), true);
        auto nmea = handset.device("/dev/smd27");
        Process service = handset.start("benchd", {"-i", "-t", kConsole});
        ASSERT_TRUE(console->expect(kGreeting));
        auto send = [&](const std::string& bytes) {
            if (command == "openmodem")
                sim_modem_send(modem.get(), bytes);
            else
                nmea->send(bytes);
        };
        PortHold port(handset, command == "openmodem" ? "/dev/smd0" : "/dev/smd27");
        const std::string stale = "\r\nSTALE\r\n";
        send(stale);
        ASSERT_TRUE(port.wait_pending(stale.size()));
        console->send(command + "\n");
        ASSERT_TRUE(console->expect("[OK]")) << console->transcript();
        ASSERT_TRUE(station.wait_raw());
        send("FRESH");
        EXPECT_TRUE(console->expect("FRESH")) << console->transcript();
        EXPECT_EQ(console->transcript().find("STALE"), std::string::npos) << console->transcript();
    }
}

// A pseudo-terminal's far end that has stopped reading: its buffer is filled from the
// handset's side, so every later write to the port is refused. Done once the relay has made
// the port raw, as a switch of its mode makes room again.
void fill_port(const Handset& handset, const std::string& path) {
    int fd = open(handset.real(path).c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // The kernel moves what was written on to the far end's buffer a little later, which
    // makes room again: full is when a while passes without room.
    const std::string block(4096, 'f');
    for (pollfd p{fd, POLLOUT, 0}; poll(&p, 1, 50) > 0;)
        if (write(fd, block.data(), block.size()) < 0 && errno != EAGAIN) break;
    close(fd);
}

// A diag device that takes a connection and never reads a request.
int deaf_diag_device(const Handset& handset, const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", handset.real(path).c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || listen(fd, 4) < 0)
        return -1;
    return fd;
}

// A far end that stops reading never holds a relay: the station's bytes it cannot take are
// said in the log, the end word still ends the relay, and once the far end reads again the
// bytes flow again.
TEST(FarEnd, ThatNeverReadsStillLetsTheEndWordEndTheRelay) {
    struct Case {
        std::string command, port, sent, not_written, end;
    };
    const std::string at = "AT" + std::string(200, 'x') + "\r";
    const std::string nmea = "$P" + std::string(1000, 'x') + "\r\n";
    const Case cases[] = {
        {"openmodem", "/dev/smd0", at, "openmodem: 203 of 203 bytes not written to /dev/smd0: it takes nothing\n",
         "closemodem\n"},
        {"opennmea", "/dev/smd27", nmea, " bytes not written to /dev/smd27: it takes nothing\n", "closenmea\n"},
        {"opendiag", "/dev/diag", "", "bytes not written to /dev/diag: it takes nothing\n", "\nclosediag\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        Handset handset;
        auto console = handset.device(kConsole);
        Station station{handset, *console};
        std::unique_ptr<PtyPeer> port;
        int diag = -1;
        if (c.command == "opendiag") {
            diag = deaf_diag_device(handset, c.port);
            ASSERT_GE(diag, 0);
        } else {
            port = handset.device(c.port);
        }
        Process service = handset.start("benchd", {"-i", "-t", kConsole});
        ASSERT_TRUE(console->expect(kGreeting));
        console->send(c.command + "\n");
        ASSERT_TRUE(console->expect("[OK]")) << console->transcript();
        ASSERT_TRUE(station.wait_raw());
        if (port) fill_port(handset, c.port);
        // The device's queue takes a few requests before it is full.
        std::string sent = c.sent;
        if (diag >= 0)
            for (int i = 0; i < 64; i++) sent += "\x01\x7e";
        // Should the port have found room after all, the station sends again.
        bool refused = false;
        for (int i = 0; i < 200 && !refused; i++) {
            console->send(sent);
            refused = handset.wait_file("/data/benchd.log", c.not_written, 50);
        }
        ASSERT_TRUE(refused) << handset.log();
        if (port) {
            port->drain(100);  // reading again: what the station sends now arrives
            console->send(c.sent);
            EXPECT_TRUE(port->expect(c.sent)) << port->unread();
        }
        console->send(c.end);
        EXPECT_TRUE(console->expect(kOk + kPrompt)) << console->transcript();
        if (diag >= 0) close(diag);
    }
}

// The bytes a process has read so far, by the kernel's count.
long long bytes_read(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return -1;
}

// A station that hangs up while a relay's write waits for a far end that takes nothing: the
// hang-up ends the wait, not the far end's patience, which at this time scale would last
// minutes. The port's output is suspended, so it takes no byte at all; the station's bytes
// are known to be in the relay's write once the service has read them.
TEST(FarEnd, HangUpEndsAWriteThatWaits) {
    struct Case {
        std::string command, port, sent;
    };
    const Case cases[] = {
        {"openmodem", "/dev/smd0", "AT" + std::string(200, 'x') + "\r"},
        {"opennmea", "/dev/smd27", "$P" + std::string(1000, 'x') + "\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        Handset handset(true, 0.01);
        auto console = handset.device(kConsole);
        Station station{handset, *console};
        auto port = handset.device(c.port);
        benchtest::StartOptions opts;
        opts.session_leader = true;  // or the hang-up would end it with SIGHUP
        Process service = handset.start("benchd", {"-i", "-t", kConsole}, opts);
        ASSERT_TRUE(console->expect(kGreeting));
        console->send(c.command + "\n");
        ASSERT_TRUE(console->expect("[OK]")) << console->transcript();
        ASSERT_TRUE(station.wait_raw());
        UniqueFd far(open(handset.real(c.port).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(far.ok());
        ASSERT_EQ(tcflow(far.get(), TCOOFF), 0);
        const long long taken = bytes_read(service.pid()) + static_cast<long long>(c.sent.size());
        console->send(c.sent);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(stretch(5000));
        while (bytes_read(service.pid()) < taken && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_GE(bytes_read(service.pid()), taken);
        console->hang_up();
        EXPECT_TRUE(handset.wait_file("/data/benchd.log",
                                      c.command + ": " + std::to_string(c.sent.size()) + " of " +
                                          std::to_string(c.sent.size()) + " bytes not written to " +
                                          c.port + ": the console hung up\n"))
            << handset.log();
        EXPECT_TRUE(handset.wait_file("/data/benchd.log", ":" + std::string(kConsole) + " closed\n"))
            << handset.log();
        EXPECT_TRUE(service.running());
    }
}

// SIGTERM to the service right after a command's request has reached its device: every line
// the service logged about the command line and the command is in the log. opendiag's device
// takes the first request and then reads no more, so the relay is still sending the rest.
TEST(Sigterm, RightAfterARequestReachesItsDeviceEveryLineIsLogged) {
    struct Case {
        std::string line, sent;
        std::vector<std::string> logged;
    };
    const std::string requests = [] {
        std::string r;
        for (int i = 0; i < 2000; i++) r += "\x01\x7e";  // more than the device's queue holds
        return r;
    }();
    const Case cases[] = {
        {"openmodem", "AT\r", {}},
        {"opennmea", "$PXXX\r\n", {}},
        {"opendiag", requests,
         {"dev = /dev/diag\n", "read len = ", " bytes from input\n", "01 7e 01 7e "}},
        {"diag58", "", {"Modem ready\n"}},
        {"exec started", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Handset handset;
        auto console = handset.device(kConsole);
        Station station{handset, *console};
        Modem modem(sim_modem_open(handset.root().c_str(), "/dev/smd0", false));
        sim_modem_silent(modem.get(), true);
        handset.write("/proc/mdm9k_status", "1\n");
        Modem modem_9k(sim_modem_open(handset.root().c_str(), "/dev/ttyUSB1", false));
        sim_modem_silent(modem_9k.get(), true);
        auto nmea = handset.device("/dev/smd27");
        const int diag = deaf_diag_device(handset, "/dev/diag");
        ASSERT_GE(diag, 0);
        handset.write("/system/bin/started", "#!/bin/sh\n: > \"$BENCHSIM_ROOT/data/started\"\nexec sleep 1\n");
        ASSERT_EQ(chmod(handset.real("/system/bin/started").c_str(), 0755), 0);
        Process service = handset.start("benchd", {"-i", "-t", kConsole});
        ASSERT_TRUE(console->expect(kGreeting));
        console->send(c.line + "\n");
        const std::string word = c.line.substr(0, c.line.find(' '));
        if (word == "diag58") {
            ASSERT_TRUE(sim_modem_wait_received(modem_9k.get(), kAt, stretch(5000)));
        } else if (word == "exec") {
            for (int i = 0; i < 500 && !handset.exists("/data/started"); i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_TRUE(handset.exists("/data/started"));
        } else {
            ASSERT_TRUE(console->expect("[OK]")) << console->transcript();
            ASSERT_TRUE(station.wait_raw());
            console->send(c.sent);
            if (word == "openmodem") {
                ASSERT_TRUE(sim_modem_wait_received(modem.get(), c.sent, stretch(5000)));
            } else if (word == "opennmea") {
                ASSERT_TRUE(nmea->expect(c.sent));
            } else {
                UniqueFd conn(accept(diag, nullptr, nullptr));
                char packet[64];
                ASSERT_EQ(recv(conn.get(), packet, sizeof packet, 0), 6);
            }
        }
        ASSERT_EQ(kill(service.pid(), SIGTERM), 0);
        EXPECT_EQ(service.wait(), 128 + SIGTERM);
        const std::string log = handset.log();
        std::vector<std::string> logged = {"0: " + word + "\n", "find for [" + word + "] " + word + " "};
        logged.insert(logged.end(), c.logged.begin(), c.logged.end());
        for (const std::string& line : logged) EXPECT_NE(log.find(line), std::string::npos) << line << " in:\n" << log;
        close(diag);
    }
}

// A station that unplugs in the middle of a relay: the relay ends (the port-bridge service is
// given back), and the service answers on the line plugged in behind the same path.
TEST(ConsoleHangUp, EndsTheRelayAndTheNextLineIsServed) {
    for (const std::string command : {"openmodem", "opennmea", "opendiag"}) {
        SCOPED_TRACE(command);
        Handset handset(true, 10);  // the reopen waits 100 ms: time to plug in again
        auto console = handset.device(kConsole);
        Modem modem(sim_modem_open(handset.root().c_str(), "/dev/smd0", false));
        auto nmea = handset.device("/dev/smd27");
        Diag diag(sim_diag_open(handset.root().c_str(), "/dev/diag"));
        benchtest::StartOptions opts;
        opts.session_leader = true;  // or the hang-up would end it with SIGHUP
        Process service = handset.start("benchd", {"-i", "-t", kConsole}, opts);
        ASSERT_TRUE(console->expect(kGreeting));
        console->send(command + "\n");
        ASSERT_TRUE(console->expect("[OK]"));
        console->hang_up();
        auto line = handset.device(kConsole);
        ASSERT_TRUE(handset.wait_file("/data/benchd.log", "open 3:/dev/ttyGS0\n", stretch(5000)))
            << handset.log();
        line->send("waitfor modem\n");
        EXPECT_TRUE(line->expect(kOk + kPrompt, 5000)) << line->transcript();
        if (command == "openmodem") {
            EXPECT_EQ(handset.events(), kBridgeStopStart);
        }
    }
}

// The reader's wait is bounded in real time, not only in the simulation's scaled time: with a
// device that sends nothing, "closediag" still gives the prompt back promptly.
TEST(DiagRealTime, ClosediagWithASilentDevice) {
    Handset handset(true, 1);
    auto console = handset.device(kConsole);
    Process service = handset.start("benchd", {"-i", "-t", kConsole});
    ASSERT_TRUE(console->expect(kGreeting));
    Diag diag(sim_diag_open(handset.root().c_str(), "/dev/diag"));
    console->send("opendiag\n");
    ASSERT_TRUE(console->expect("[OK]\n"));
    console->send("closediag\n");
    EXPECT_TRUE(console->expect(kOk + kPrompt, 2500)) << console->transcript();
    // No alarm is left armed to end the service later.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_TRUE(service.running());
    console->send("waitfor modem\n");
    EXPECT_TRUE(console->expect(kOk + kPrompt));
}

// The end of the relay stops the reader with a signal, not by waiting out the reader's own
// bound: here that bound is two hundred seconds (the handset's clock runs a hundred times
// slower), so only the signal can give the prompt back.
TEST(DiagStop, TheReaderIsWokenAtOnce) {
    Handset handset(true, 0.01);
    auto console = handset.device(kConsole);
    Process service = handset.start("benchd", {"-i", "-t", kConsole});
    ASSERT_TRUE(console->expect(kGreeting));
    Diag diag(sim_diag_open(handset.root().c_str(), "/dev/diag"));
    console->send("opendiag\n");
    ASSERT_TRUE(console->expect("[OK]\n"));
    ASSERT_TRUE(sim_diag_wait_connected(diag.get(), stretch(5000)));
    console->send("closediag\n");
    EXPECT_TRUE(console->expect(kOk + kPrompt)) << console->transcript();
}

// --- diag58 ---

class Diag58 : public Relay {
protected:
    // The 9k modem up and its port behind /dev/ttyUSB1.
    Modem modem_9k(bool echo = false) {
        handset.write("/proc/mdm9k_status", "1\n");
        Modem m(sim_modem_open(handset.root().c_str(), "/dev/ttyUSB1", echo));
        if (m) sim_modem_silent(m.get(), true);
        return m;
    }
    // Runs diag58 and returns what the console showed after its line, up to the restart.
    std::string run_to_restart() {
        console->send("diag58\n");
        EXPECT_TRUE(console->expect(crlf("diag58\n")));
        size_t from = console->position();
        EXPECT_EQ(service.wait(10000), 0) << console->transcript();
        EXPECT_TRUE(console->read_until_closed());
        return console->transcript().substr(from);
    }
};

std::string hex(const std::string& bytes) {
    std::string out;
    char b[8];
    for (unsigned char c : bytes) {
        snprintf(b, sizeof b, "%02x ", c);
        out += b;
    }
    return out;
}

const std::string kEntry = "Enter diag58 mode\nWaiting modem ready\n[OK]\n";

// Each answer, what the console shows for it, and the restart after the last.
TEST(Diag58Dialogue, AnswersAndTheirClasses) {
    struct Case {
        const char* name;
        std::vector<std::string> answers;
        std::vector<std::string> classes;  // the line printed for each answer
    };
    const Case cases[] = {
        {"ok after a line break", {"\r\nOK\r\n"}, {"OK 1"}},
        {"numeric ok", {"0\r"}, {"OK 0"}},
        {"error three times", {"ERROR\r\n", "ERROR\r\n", "ERROR\r\n", "OK\r\n"},
         {"ERROR 1", "ERROR 1", "ERROR 1", "OK 1"}},
        {"vendor line holding OK", {"+PAVIX: 1\r\nOK\r\n", "$1\r\n", "OK\r\n"},
         {"ZEL-defined Response", "ZEL-defined Response", "OK 1"}},
        {"numeric error", {"4\r", "OK\r\n"}, {"ERROR 0", "OK 1"}},
        {"other", {"what?\r\n", "OK\r\n"}, {"Other case [what?\r\n]", "OK 1"}},
        // Both oks in one answer: the numeric one is tested first.
        {"both oks", {"OK\r\n0\r"}, {"OK 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Handset h;
        auto console = h.device(kConsole);
        h.write("/proc/mdm9k_status", "1\n");
        Modem m(sim_modem_open(h.root().c_str(), "/dev/ttyUSB1", false));
        ASSERT_TRUE(m);
        sim_modem_silent(m.get(), true);
        for (const std::string& a : c.answers) sim_modem_answer(m.get(), a);
        Process p = h.start("benchd", {"-i", "-t", kConsole});
        ASSERT_TRUE(console->expect(kGreeting));
        console->send("diag58\n");
        ASSERT_TRUE(console->expect(crlf("diag58\n")));
        size_t from = console->position();
        ASSERT_EQ(p.wait(10000), 0) << console->transcript();
        EXPECT_TRUE(console->read_until_closed());

        std::string expected = kEntry;
        for (size_t i = 0; i < c.answers.size(); i++) {
            const std::string& a = c.answers[i];
            expected += "resp len = " + std::to_string(a.size()) + ", " + hex(a) + "->  " + a + "\n";
            expected += c.classes[i] + "\n";
            if (i + 1 < c.answers.size()) expected += "\nRetry\n";
        }
        EXPECT_EQ(console->transcript().substr(from), crlf(expected));
        std::string sent;
        for (size_t i = 0; i < c.answers.size(); i++) sent += kAt;
        EXPECT_EQ(sim_modem_received(m.get()), sent);
        EXPECT_EQ(h.events(), (std::vector<std::string>{"setprop ctl.stop port-bridge", "reboot restart"}));
    }
}

TEST_F(Diag58, ModemThatEchoesTheNulStillCountsAsOk) {
    Modem m = modem_9k(true);
    sim_modem_answer(m.get(), "\r\nOK\r\n");
    std::string shown = run_to_restart();
    EXPECT_NE(shown.find(crlf("OK 1\n")), std::string::npos) << shown;
    EXPECT_EQ(handset.events().back(), "reboot restart");
}

TEST_F(Diag58, ByebyeRestartsWhateverTheModemDoes) {
    Modem m = modem_9k();  // never answers
    console->send("diag58\n");
    ASSERT_TRUE(sim_modem_wait_received(m.get(), kAt, stretch(5000)));
    console->send("hello\n");
    console->send("byebye\n");
    EXPECT_EQ(service.wait(10000), 0);
    EXPECT_EQ(sim_modem_received(m.get()), kAt);  // the console lines never reach the modem
    EXPECT_EQ(handset.events(), (std::vector<std::string>{"setprop ctl.stop port-bridge", "reboot restart"}));

    // Also while it pauses before the next try.
    // At scale 1 the pause lasts 5 real seconds; byebye must not wait for it.
    Handset h(true, 1);
    auto con = h.device(kConsole);
    h.write("/proc/mdm9k_status", "1\n");
    Modem m2(sim_modem_open(h.root().c_str(), "/dev/ttyUSB1", false));
    sim_modem_silent(m2.get(), true);
    sim_modem_answer(m2.get(), "ERROR\r\n");
    Process p = h.start("benchd", {"-i", "-t", kConsole});
    ASSERT_TRUE(con->expect(kGreeting));
    con->send("diag58\n");
    ASSERT_TRUE(con->expect(crlf("ERROR 1\n")));
    con->send("byebye\n");
    EXPECT_EQ(p.wait(3000), 0);
    EXPECT_EQ(con->transcript().find("Retry"), std::string::npos);
}

// An answer and a console line waiting together: the pause before the next try takes the
// line, and the modem's next answer is still heard (no read left waiting on the console).
TEST_F(Diag58, ConsoleLineTakenDuringThePauseLeavesTheModemHeard) {
    Modem m = modem_9k();
    console->send("diag58\nhello\n");
    ASSERT_TRUE(sim_modem_wait_received(m.get(), kAt, stretch(5000)));
    sim_modem_send(m.get(), "ERROR\r\n");  // the answer and the line wait together
    ASSERT_TRUE(console->expect(crlf("ERROR 1\n\nRetry\n"))) << console->transcript();
    sim_modem_send(m.get(), "OK\r\n");
    EXPECT_EQ(service.wait(5000), 0) << console->transcript();
    EXPECT_EQ(handset.events().back(), "reboot restart");
}

// An "OK" left on the port by an earlier session is no answer to this one's request: the
// modem's own answer to it is the first one diag58 reads.
TEST_F(Diag58, StaleOkOnThePortIsNoAnswer) {
    Modem m = modem_9k();
    PortHold port(handset, "/dev/ttyUSB1");
    sim_modem_send(m.get(), "\r\nOK\r\n");
    ASSERT_TRUE(port.wait_pending(6));
    console->send("diag58\n");
    ASSERT_TRUE(sim_modem_wait_received(m.get(), kAt, stretch(5000)));
    sim_modem_send(m.get(), "\r\nERROR\r\n");
    ASSERT_TRUE(console->expect("ERROR 1")) << console->transcript();
    EXPECT_EQ(console->transcript().find("OK 1"), std::string::npos) << console->transcript();
    EXPECT_EQ(console->transcript().find("resp len = 6,"), std::string::npos) << console->transcript();
    console->send("byebye\n");
    EXPECT_EQ(service.wait(5000), 0) << console->transcript();
}

// The console's end of file is the station's way out too: the handset restarts.
TEST(Diag58HangUp, ConsoleEndOfFileRestarts) {
    Handset handset;
    auto console = handset.device(kConsole);
    handset.write("/proc/mdm9k_status", "1\n");
    Modem m(sim_modem_open(handset.root().c_str(), "/dev/ttyUSB1", false));
    sim_modem_silent(m.get(), true);
    benchtest::StartOptions opts;
    opts.session_leader = true;
    Process service = handset.start("benchd", {"-i", "-t", kConsole}, opts);
    ASSERT_TRUE(console->expect(kGreeting));
    console->send("diag58\n");
    ASSERT_TRUE(sim_modem_wait_received(m.get(), kAt, stretch(5000)));
    console->hang_up();
    EXPECT_EQ(service.wait(10000), 0);
    EXPECT_EQ(handset.events().back(), "reboot restart");
}

// A console read can fail before the end of file that follows it: a pseudo-terminal whose
// station hangs up can read an error for a moment, and a socket whose peer left with bytes
// unread reads a reset once. The failure is ignored and the console looked at again after a
// rest, so the end of file still restarts the handset.
TEST(Diag58HangUp, ConsoleErrorBeforeTheEndOfFileStillRestarts) {
    Handset handset;
    handset.write("/proc/mdm9k_status", "1\n");
    Modem m(sim_modem_open(handset.root().c_str(), "/dev/ttyUSB1", false));
    sim_modem_silent(m.get(), true);
    int station[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, station), 0);
    benchtest::StartOptions opts;
    opts.stdin_fd = opts.stdout_fd = station[1];
    Process service = handset.start("diag58", {}, opts);
    close(station[1]);
    ASSERT_TRUE(sim_modem_wait_received(m.get(), kAt, stretch(5000)));
    // What the command printed is still unread here when this end closes.
    close(station[0]);
    EXPECT_EQ(service.wait(10000), 0);
    EXPECT_EQ(handset.events().back(), "reboot restart");
}

// A console whose reads keep failing (here a directory: always readable, never read) is no
// restart and is not given up, but it is read again only after a second's rest, in the
// dialogue's wait and in the pauses before the retries, and those pauses keep their length.
TEST(Diag58HangUp, ConsoleWhoseReadsKeepFailingRestsBetweenReads) {
    constexpr double kScale = 100;
    constexpr int kPauses = 10;
    Handset handset(true, kScale);
    handset.write("/proc/mdm9k_status", "1\n");
    Modem m(sim_modem_open(handset.root().c_str(), "/dev/ttyUSB1", false));
    sim_modem_silent(m.get(), true);
    benchtest::StartOptions opts;
    opts.stdin_fd = open(handset.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(opts.stdin_fd, 0);
    Process service = handset.start("diag58", {}, opts);
    close(opts.stdin_fd);
    ASSERT_TRUE(sim_modem_wait_received(m.get(), kAt, stretch(5000)));

    // A rest of a handset second allows about one console read a second; a console read again
    // and again makes thousands.
    auto reads_while = [&](const char* phase, const std::function<void()>& during) {
        SCOPED_TRACE(phase);
        const auto start = std::chrono::steady_clock::now();
        const long long before = benchtest::io_counter(service.pid(), "syscr");
        during();
        const long long used = benchtest::io_counter(service.pid(), "syscr") - before;
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
        const double handset_s = spent.count() * kScale;
        EXPECT_GE(before, 0);
        EXPECT_LT(used, 3 * handset_s + 20) << used << " reads in " << handset_s << " s";
        return start;
    };
    reads_while("the dialogue's wait",
                [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
    ASSERT_TRUE(service.running());

    for (int i = 1; i < kPauses; i++) sim_modem_answer(m.get(), "ERROR\r\n");
    std::string sends;
    for (int i = 0; i <= kPauses; i++) sends += kAt;
    const auto first_answer = reads_while("the pauses", [&] {
        sim_modem_send(m.get(), "ERROR\r\n");
        EXPECT_TRUE(sim_modem_wait_received(m.get(), sends, stretch(10000)));
    });
    const double waited_ms = std::chrono::duration<double, std::milli>(
                                 std::chrono::steady_clock::now() - first_answer).count();
    EXPECT_GE(waited_ms, kPauses * 5000 / kScale);

    sim_modem_send(m.get(), "OK\r\n");
    EXPECT_EQ(service.wait(10000), 0);
    const std::string& out = service.out();
    int errors = 0;
    for (size_t at = 0; (at = out.find("ERROR 1\n", at)) != std::string::npos; at++) errors++;
    EXPECT_EQ(errors, kPauses) << out;
    EXPECT_NE(out.find("OK 1\n"), std::string::npos) << out;
    EXPECT_EQ(handset.events().back(), "reboot restart");
}

TEST_F(Diag58, WithoutThe9kModemRestartsAtOnce) {
    EXPECT_EQ(run_to_restart(), crlf(kEntry));
    EXPECT_EQ(handset.events(), (std::vector<std::string>{"setprop ctl.stop port-bridge", "reboot restart"}));
}

TEST_F(Diag58, FailuresGiveThePortBridgeBack) {
    handset.write("/proc/mdm9k_status", "0\n");
    EXPECT_EQ(station.ask("diag58").rfind(crlf("Enter diag58 mode\nWaiting modem ready\nCheck mdm9k_status timeout.\n"
                                        "Wait 9k modem timeout!\n[ERROR] Errno: -1 "), 0), 0u);
    handset.write("/proc/mdm9k_status", "1\n");
    ASSERT_EQ(mkdir(handset.real("/dev/ttyUSB1").c_str(), 0755), 0);
    std::string retries;
    for (int i = 0; i < 4; i++) retries += "Retry opening /dev/ttyUSB1\n";
    EXPECT_EQ(station.ask("diag58"), crlf("Enter diag58 mode\nWaiting modem ready\n" + retries +
                                  "open /dev/ttyUSB1 fail\n[ERROR] Errno: -1 Is a directory\n"));
    std::vector<std::string> expected = kBridgeStopStart;
    expected.insert(expected.end(), kBridgeStopStart.begin(), kBridgeStopStart.end());
    // The property service records the last start on its own thread, maybe after the prompt.
    for (int i = 0; i < 500 && bridge_events().size() < expected.size(); i++) usleep(10000);
    EXPECT_EQ(bridge_events(), expected);
}

TEST_F(Diag58, RefusedRestartIsReported) {
    handset.write("/sim/fail/reboot", "");
    EXPECT_EQ(station.ask("diag58"), crlf(kEntry + "reboot ret = -1\n[ERROR] Errno: -1 Operation not permitted\n"));
    EXPECT_TRUE(station.log_has("reboot: Operation not permitted\n"));
    EXPECT_EQ(handset.events(), (std::vector<std::string>{"setprop ctl.stop port-bridge", "reboot restart"}));
}

// Any boot-mode value that begins with diag58 selects it.
TEST(Diag58Boot, BootModeRunsItBeforeThePrompt) {
    Handset handset;
    auto console = handset.device(kConsole);
    handset.write("/proc/cmdline", "x androidboot.mode=benchcore:diag58_lte y\n");
    handset.write("/proc/mdm9k_status", "1\n");
    Modem m(sim_modem_open(handset.root().c_str(), "/dev/ttyUSB1", false));
    sim_modem_silent(m.get(), true);
    sim_modem_answer(m.get(), "OK\r\n");
    Process service = handset.start("benchd", {"-i", "-t", kConsole});
    EXPECT_EQ(service.wait(10000), 0);
    EXPECT_TRUE(console->read_until_closed());
    EXPECT_NE(console->transcript().find(crlf("Enter diag58 mode\n")), std::string::npos);
    EXPECT_NE(console->transcript().find(crlf("OK 1\n")), std::string::npos);
    EXPECT_EQ(console->transcript().find("benchcore> "), std::string::npos);
    EXPECT_EQ(handset.events(), (std::vector<std::string>{"setprop ctl.stop port-bridge", "reboot restart"}));
}

}  // namespace

namespace {

// benchsim, as a person or station software meets it: its devices answer every command.
TEST(BenchsimDevices, EveryModemCommandHasItsDevice) {
    Handset handset(false);  // only for starting programs; benchsim builds its own root
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    benchtest::StartOptions opts;
    opts.with_root = false;
    opts.stdout_fd = out[1];
    Process sim = handset.start("benchsim", {"--print-console", "--scale", "100"}, opts);
    close(out[1]);
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(stretch(10000));
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        char buf[256];
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    line = line.substr(0, line.find('\n'));
    int fd = open(line.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << line;
    PtyPeer port(fd, line);
    ASSERT_TRUE(port.expect(kGreeting)) << port.transcript();

    port.send("openmodem\n");
    ASSERT_TRUE(port.expect(crlf("openmodem\n") + kOk));
    port.send("AT\r");  // in line mode still, or raw already: the modem gets "AT\r" either way
    EXPECT_TRUE(port.expect("AT\r\r\nOK\r\n")) << port.transcript();
    port.send("closemodem\n");
    EXPECT_TRUE(port.expect(kOk + kPrompt));

    port.send("opennmea\n");
    EXPECT_TRUE(port.expect("$GPRMC,", 5000));
    port.send("\nclosenmea\n");
    EXPECT_TRUE(port.expect(kOk + kPrompt));

    port.send("opendiag\n");
    ASSERT_TRUE(port.expect("[OK]\n"));
    port.send("\x4b\x01\x7e");
    EXPECT_TRUE(port.expect("\x4b\x01\x7e"));
    port.send("\nclosediag\n");
    EXPECT_TRUE(port.expect(kOk + kPrompt));

    port.send("diag58\n");
    EXPECT_TRUE(port.expect(crlf("OK 1\n")));
    // The restart takes the handset down; it comes back on the same port with its devices.
    EXPECT_TRUE(port.expect(kGreeting, 10000)) << port.transcript() << sim.err();
    port.send("openmodem\n");
    ASSERT_TRUE(port.expect(crlf("openmodem\n") + kOk));
    port.send("AT\r");
    EXPECT_TRUE(port.expect("AT\r\r\nOK\r\n")) << port.transcript();
    port.send("closemodem\n");
    EXPECT_TRUE(port.expect(kOk + kPrompt));
    sim.kill(SIGTERM);
    EXPECT_EQ(sim.wait(10000), 0) << sim.err();
    EXPECT_NE(sim.err().find("simulated handset restarting (reboot restart)"), std::string::npos)
        << sim.err();
}

}  // namespace
