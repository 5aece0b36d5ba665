// wifitest as a test station sees it: benchd on a console of a simulated handset, the
// simulated Wi-Fi driver behind wlan0, every driver request read back from events.log.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

#include <ostream>
#include <string>
#include <vector>

#include "sim/wl_driver.h"
#include "tests/support/station.h"

namespace {

using namespace benchtest;

constexpr const char* kConsole = "/dev/ttyGS0";

// The children of a process, read from /proc.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> found;
    DIR* d = opendir("/proc");
    if (d == nullptr) return found;
    while (dirent* e = readdir(d)) {
        pid_t pid = static_cast<pid_t>(atoi(e->d_name));
        ProcStat st;
        if (pid > 0 && proc_stat(pid, &st) && st.parent == parent) found.push_back(pid);
    }
    closedir(d);
    return found;
}

// What the platform shell prints each time it runs, so the console shows where each shell
// command text ran between the messages.
constexpr const char* kShellMark = "(sh)";

// The start-up's text up to the server's version line, as the console's line mode shows it,
// with the shell runs marked.
std::string startup_text(const std::string& module_lines, const std::string& module) {
    std::string text = "monitor SIGTERM" + module_lines + "use module name: [" + module +
                       "]\n2009/11/18EMAPI_START\n  (sh)disable wifi\ndown interface\n"
                       "(sh)change firmware path\n(sh)up interface\n(sh)Emapi is ready...\n";
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

class Wifi : public testing::Test {
public:
    void TearDown() override { sim_wl_stop(); }

    void start_driver(int version, uint32_t magic = 0x14E46C77) {
        SimWlConfig config;
        config.version = version;
        config.magic = magic;
        config.version_text = version_text.c_str();
        ASSERT_EQ(sim_wl_start(handset.root().c_str(), &config), 0);
    }

    // benchd on the console, "wifitest" sent, the greeting seen.
    void start_benchd() {
        service = handset.start("benchd", {"-i", "-t", kConsole});
        ASSERT_TRUE(console->expect("benchcore> ")) << console->transcript();
        console->send("wifitest\n");
    }

    // A served session: driver, benchd, start-up done, the console raw.
    void serve(int version) {
        start_driver(version);
        start_benchd();
        ASSERT_TRUE(console->expect("wl ioctl version is " + std::to_string(version) + "\r\n"))
            << console->transcript();
        ASSERT_TRUE(station.wait_raw());
    }

    // Sends bytes and waits for the text that ends the answer; returns everything the console
    // showed from the sending on.
    std::string ask(const std::string& bytes, const std::string& until) {
        size_t from = console->position();
        console->send(bytes);
        EXPECT_TRUE(console->expect(until)) << console->transcript().substr(from);
        return console->transcript().substr(from, console->position() - from);
    }

    // The answer to one command line ended by CR: up to its OK or FAIL line.
    std::string command(const std::string& line) {
        size_t from = console->position();
        console->send(line + "\r");
        // The reply echoes the command without its leading blanks and without the bytes
        // the server drops, so the end is found as the first CR LF after an OK or FAIL.
        for (int i = 0; i < 2000; i++) {
            std::string seen = console->transcript().substr(from);
            size_t at = seen.find("OK   ");
            size_t fail = seen.find("FAIL ");
            if (fail != std::string::npos && (at == std::string::npos || fail < at)) at = fail;
            size_t ignore = seen.find("ignore CMD: ");
            if (ignore != std::string::npos && (at == std::string::npos || ignore < at)) at = ignore;
            if (at != std::string::npos) {
                size_t end = seen.find("\r\n", at);
                if (end != std::string::npos) {
                    console->expect(seen.substr(0, end + 2), 0);
                    return seen.substr(0, end + 2);
                }
            }
            if (!console->wait_more(10000)) break;
        }
        ADD_FAILURE() << "no reply to " << line << ": " << console->transcript().substr(from);
        return {};
    }

    // The wl lines events.log gained since the last call.
    std::vector<std::string> new_requests() {
        std::vector<std::string> all = handset.events(), fresh;
        for (size_t i = seen_events; i < all.size(); i++)
            if (all[i].rfind("wl ", 0) == 0) fresh.push_back(all[i]);
        seen_events = all.size();
        return fresh;
    }

    Handset handset;
    std::unique_ptr<PtyPeer> console = handset.device(kConsole);
    Station station{handset, *console};
    Process service;
    size_t seen_events = 0;
    std::string version_text = "wl0: Oct 12 2026 10:00:00 version 5.90.195.89 (sim)";
};

struct Case {
    std::string line;
    std::string output;  // what the console shows: diagnostics, then the reply
    std::vector<std::string> requests;
};

void run_cases(Wifi* t, const std::vector<Case>& cases) {
    t->new_requests();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(t->command(c.line), c.output);
        EXPECT_EQ(t->new_requests(), c.requests);
    }
}

class WifiServed : public Wifi {
protected:
    void check(int version, const std::vector<Case>& cases) {
        serve(version);
        run_cases(this, cases);
        EXPECT_TRUE(service.running());
    }
};

// The edge cases of the protocol, with the interface version 2 driver.
TEST_F(WifiServed, CommandsOfTheCurrentInterface) {
    check(2, {
        {"emapiInit", "ignore CMD: emapiInit\r\n", {}},
        {"  emapiUp", "OK   emapiUp\r\n", {"wl set 2 0"}},
        {"emapiUpAndAway", "OK   emapiUpAndAway\r\n", {"wl set 2 0"}},
        {" emapiDown", "OK   emapiDown\r\n", {"wl set 3 0"}},
        {"emapiChannel", "OK   emapiChannel\r\n", {}},
        {"emapiChannel 0", "FAIL emapiChannel 0\r\n", {}},
        {"emapiChannel -3", "FAIL emapiChannel -3\r\n", {}},
        {"emapiChannel 36", "[debug]set a band !!!\nOK   emapiChannel 36\r\n",
         {"wl set 142 4 1", "wl set 30 4 36"}},
        {"emapiChannel 14", "[debug]set b band !!!\nOK   emapiChannel 14\r\n",
         {"wl set 142 4 2", "wl set 30 4 14"}},
        {"emapiChannel 15", "[debug]set a band !!!\nOK   emapiChannel 15\r\n",
         {"wl set 142 4 1", "wl set 30 4 15"}},
        {"emapiTXpwr1 -m 100", "OK   emapiTXpwr1 -m 100\r\n", {"wl set 263 13 qtxpower 80"}},
        {"emapiTXpwr1 -m 2", "OK   emapiTXpwr1 -m 2\r\n", {"wl set 263 13 qtxpower 12"}},
        {"emapiTXpwr1 17", "OK   emapiTXpwr1 17\r\n", {"wl set 263 13 qtxpower 68"}},
        {"emapiTXpwr1 -d 17", "OK   emapiTXpwr1 -d 17\r\n", {"wl set 263 13 qtxpower 68"}},
        {"emapiTXpwr1 -o -q 60", "OK   emapiTXpwr1 -o -q 60\r\n",
         {"wl set 263 13 qtxpower 2147483708"}},
        {"emapiTXpwr1 -q -o 60", "OK   emapiTXpwr1 -q -o 60\r\n",
         {"wl set 263 13 qtxpower 2147483708"}},
        {"emapiTXpwr1 -1", "OK   emapiTXpwr1 -1\r\n", {"wl set 263 13 qtxpower 127"}},
        {"emapiTXpwr1 -m -1", "OK   emapiTXpwr1 -m -1\r\n", {"wl set 263 13 qtxpower 127"}},
        {"emapiTXpwr1 0", "FAIL emapiTXpwr1 0\r\n", {}},
        {"emapiTXpwr1 -5", "FAIL emapiTXpwr1 -5\r\n", {}},
        {"emapiTXpwr1 -o", "FAIL emapiTXpwr1 -o\r\n", {}},
        {"emapiTXpwr1 abc", "FAIL emapiTXpwr1 abc\r\n", {}},
        {"emapiTXpwr1", "OK   emapiTXpwr1\r\n", {}},
        // Huge numbers saturate at 2147483647 on every build; the product wraps unsigned.
        {"emapiTXpwr1 4294967295", "OK   emapiTXpwr1 4294967295\r\n",
         {"wl set 263 13 qtxpower 4294967292"}},
        {"emapiTXpwr1 -m 4294967295", "OK   emapiTXpwr1 -m 4294967295\r\n",
         {"wl set 263 13 qtxpower 192"}},
        {"emapiBand 2", "OK   emapiBand 2\r\n", {"wl set 142 4 2"}},
        {"emapiRate 54", "WLC_GET_BAND  band=2 \nOK   emapiRate 54\r\n",
         {"wl get 141 4", "wl set 263 12 2g_rate 108"}},
        {"emapiRate 5.5", "WLC_GET_BAND  band=2 \nOK   emapiRate 5.5\r\n",
         {"wl get 141 4", "wl set 263 12 2g_rate 11"}},
        {"emapiRate", "OK   emapiRate\r\n", {}},
        {"emapiBand 1", "OK   emapiBand 1\r\n", {"wl set 142 4 1"}},
        {"emapiRate 6", "WLC_GET_BAND  band=1 \nOK   emapiRate 6\r\n",
         {"wl get 141 4", "wl set 263 12 5g_rate 12"}},
        {"emapiBand 0", "OK   emapiBand 0\r\n", {"wl set 142 4 0"}},
        {"emapiRate 6", "WLC_GET_BAND  band=0 \n[debug] set rate fail!\nFAIL emapiRate 6\r\n",
         {"wl get 141 4"}},
        {"emapinRate -m 7", "OK   emapinRate -m 7\r\n", {"wl set 263 10 nrate 16777223"}},
        {"emapinRate -m 0", "OK   emapinRate -m 0\r\n", {"wl set 263 10 nrate 16777216"}},
        {"emapinRate -m 8", "FAIL emapinRate -m 8\r\n", {}},
        {"emapinRate -m 9", "FAIL emapinRate -m 9\r\n", {}},
        {"emapinRate 7", "OK   emapinRate 7\r\n", {}},
        {"emapi2gRate -v 7 -s 2", "OK   emapi2gRate -v 7 -s 2\r\n",
         {"wl set 263 12 2g_rate 33554471"}},
        {"emapi2gRate -v 7", "OK   emapi2gRate -v 7\r\n", {"wl set 263 12 2g_rate 33554455"}},
        {"emapi2gRate -v 3 -s", "OK   emapi2gRate -v 3 -s\r\n",
         {"wl set 263 12 2g_rate 33554451"}},
        {"emapi2gRate auto", "OK   emapi2gRate auto\r\n", {"wl set 263 12 2g_rate 0"}},
        {"emapi5gRate -v 9 -s 8", "OK   emapi5gRate -v 9 -s 8\r\n",
         {"wl set 263 12 5g_rate 33554569"}},
        {"emapi5gRate 7",
         "[debug] cmd error. emapixgrate auto or -v [0..9] -s [1..8]\nFAIL emapi5gRate 7\r\n", {}},
        {"emapi5gRate -v",
         "[debug] cmd error. emapixgrate auto or -v [0..9] -s [1..8]\nFAIL emapi5gRate -v\r\n", {}},
        {"emapi2gRate",
         "[debug] cmd error. emapixgrate auto or -v [0..9] -s [1..8]\nFAIL emapi2gRate\r\n", {}},
    });
}

TEST_F(WifiServed, PacketEngine) {
    const std::string mac = "00:11:22:33:44:55";
    const std::string start = "emapiPkteng_start " + mac;
    serve(2);
    const std::vector<std::pair<std::string, std::pair<std::string, std::vector<std::string>>>>
        cases = {
            {start + " tx 100 1024 500",
             {"pkteng_start for tx\nOK   ",
              {"wl set 263 39 pkteng mode=1 delay=100 nframes=500 length=1024 dest=" + mac}}},
            {start + " txwithack 100 1024 500",
             {"pkteng_start for tx\nOK   ",
              {"wl set 263 39 pkteng mode=6 delay=100 nframes=500 length=1024 dest=" + mac}}},
            {start + " tx 100 1024", {"pkteng_start for tx\nFAIL ", {}}},
            {start + " rx", {"pkteng_start for rx\nOK   ",
                             {"wl set 263 39 pkteng mode=4 delay=0 nframes=0 length=0 dest=" + mac}}},
            {start + " rxwithack", {"pkteng_start for rx\nOK   ",
                             {"wl set 263 39 pkteng mode=5 delay=0 nframes=0 length=0 dest=" + mac}}},
            {start + " zz", {"OK   ",
                             {"wl set 263 39 pkteng mode=0 delay=0 nframes=0 length=0 dest=" + mac}}},
            {start, {"OK   ",
                             {"wl set 263 39 pkteng mode=0 delay=0 nframes=0 length=0 dest=" + mac}}},
            // The address is read from its fixed place on, blanks and shorter groups
            // included; the mode word and the numbers follow wherever the address ends.
            {"emapiPkteng_start  00:11:22:33:44:55 rx", {"pkteng_start for rx\nOK   ",
                             {"wl set 263 39 pkteng mode=4 delay=0 nframes=0 length=0 dest=" + mac}}},
            {"emapiPkteng_start 00-11-22-33-44-55 rx", {"pkteng_start for rx\nOK   ",
                             {"wl set 263 39 pkteng mode=4 delay=0 nframes=0 length=0 dest=" + mac}}},
            {"emapiPkteng_start 0:1:2:3:4:5 txwithack 100 1024 500",
             {"pkteng_start for tx\nOK   ", {"wl set 263 39 pkteng mode=6 delay=100 nframes=500 "
                                             "length=1024 dest=00:01:02:03:04:05"}}},
            {"emapiPkteng_start 0:1:2:3:4:5 tx 100 1024", {"pkteng_start for tx\nFAIL ", {}}},
            {"emapiPkteng_start 00:11:22", {"FAIL ", {}}},
            {"emapiPkteng_start zz:11:22:33:44:55 tx 100 1024 500", {"FAIL ", {}}},
            {"emapiPkteng_start 00:11:22:33:44 rx", {"FAIL ", {}}},
            {"emapiPkteng_start", {"FAIL ", {}}},
            {"emapiPkteng_stop", {"OK   ",
              {"wl set 263 8192 pkteng mode=2 delay=0 nframes=0 length=0 dest=00:00:00:00:00:00"}}},
        };
    new_requests();
    for (const auto& [line, expected] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(command(line), expected.first + line + "\r\n");
        EXPECT_EQ(new_requests(), expected.second);
    }
}

TEST_F(WifiServed, SettersAndTests) {
    check(2, {
        {"emapiMpc 1", "OK   emapiMpc 1\r\n", {"wl set 263 8 mpc 1"}},
        {"emapiMpc", "OK   emapiMpc\r\n", {}},
        {"emapiMimo_bw_cap 1", "OK   emapiMimo_bw_cap 1\r\n", {"wl set 263 16 mimo_bw_cap 1"}},
        {"emapiMimo_txbw 4", "OK   emapiMimo_txbw 4\r\n", {"wl set 263 14 mimo_txbw 4"}},
        {"emapiChanspec 0x1007", "OK   emapiChanspec 0x1007\r\n", {"wl set 263 13 chanspec 0"}},
        {"emapiChanspec 1007", "OK   emapiChanspec 1007\r\n", {"wl set 263 13 chanspec 4103"}},
        {"emapiPhy_forcecal 1", "OK   emapiPhy_forcecal 1\r\n", {"wl set 263 17 phy_forcecal 1"}},
        {"emapiScanSuppress 1", "OK   emapiScanSuppress 1\r\n", {"wl set 116 4 1"}},
        {"emapiTxChain 3", "OK   emapiTxChain 3\r\n", {"wl set 263 28 txchain 3"}},
        {"emapiRxChain 2", "OK   emapiRxChain 2\r\n", {"wl set 263 28 rxchain 2"}},
        {"emapiOut", "OK   emapiOut\r\n", {"wl set 163 0"}},
        {"emapiFqacurcy 6", "[debug]set b band !!!\nOK   emapiFqacurcy 6\r\n",
         {"wl set 2 0", "wl set 142 4 2", "wl set 163 0", "wl set 92 4 6"}},
        {"emapiCrsuprs 36", "[debug]set a band !!!\nOK   emapiCrsuprs 36\r\n",
         {"wl set 2 0", "wl set 142 4 1", "wl set 163 0", "wl set 93 4 36"}},
        {"emapiCountry", "OK   emapiCountry\r\n", {"wl set 263 8200 country ALL 0 ALL"}},
        {"emapiCountry US", "OK   emapiCountry US\r\n", {"wl set 263 8200 country ALL 0 ALL"}},
        {"emapiEtheraddr 00:11:22", "FAIL emapiEtheraddr 00:11:22\r\n", {"wl set 3 0", "wl set 2 0"}},
        {"emapiEtheraddr 00:1a:2B:33:44:55", "OK   emapiEtheraddr 00:1a:2B:33:44:55\r\n",
         {"wl set 3 0", "wl set 263 20 cur_etheraddr 00:1a:2b:33:44:55", "wl set 2 0"}},
        {"emapiEtheraddr", "OK   emapiEtheraddr\r\n", {}},
        // Every text that names six bytes one way sets them.
        {"emapiEtheraddr 0-11-22-33-44-5a", "OK   emapiEtheraddr 0-11-22-33-44-5a\r\n",
         {"wl set 3 0", "wl set 263 20 cur_etheraddr 00:11:22:33:44:5a", "wl set 2 0"}},
        {"emapiEtheraddr 0:1:2:3:4:5", "OK   emapiEtheraddr 0:1:2:3:4:5\r\n",
         {"wl set 3 0", "wl set 263 20 cur_etheraddr 00:01:02:03:04:05", "wl set 2 0"}},
        {"emapiEtheraddr  00:11:22:33:44:55 x", "OK   emapiEtheraddr  00:11:22:33:44:55 x\r\n",
         {"wl set 3 0", "wl set 263 20 cur_etheraddr 00:11:22:33:44:55", "wl set 2 0"}},
        {"emapiVersion",
         "wl0: Oct 12 2026 10:00:00 version 5.90.195.89 (sim)\r\nOK   emapiVersion\r\n",
         {"wl get 262 512 ver"}},
    });
}

TEST_F(WifiServed, CommandsOfTheLegacyInterface) {
    check(1, {
        {"emapiBand 1", "OK   emapiBand 1\r\n", {"wl set 142 4 1"}},
        {"emapiRate 5", "WLC_GET_BAND  band=1 \nOK   emapiRate 5\r\n",
         {"wl get 141 4", "wl set 263 12 a_rate 11"}},
        {"emapiBand 2", "OK   emapiBand 2\r\n", {"wl set 142 4 2"}},
        {"emapiRate 11", "WLC_GET_BAND  band=2 \nOK   emapiRate 11\r\n",
         {"wl get 141 4", "wl set 263 12 bg_rate 22"}},
        {"emapinRate -m 7", "OK   emapinRate -m 7\r\n", {"wl set 263 10 nrate 135"}},
        {"emapi2gRate auto",
         "[debug] cmd is not supported in this wl version.\nFAIL emapi2gRate auto\r\n", {}},
        {"emapi5gRate -v 7 -s 2",
         "[debug] cmd is not supported in this wl version.\nFAIL emapi5gRate -v 7 -s 2\r\n", {}},
    });
}

// What arrives on the line besides well-formed commands.
TEST_F(WifiServed, LineHandling) {
    serve(2);
    new_requests();
    // The LF of a CR LF pair ends a second, empty line, answered OK as stations expect; a
    // command sent right behind is not lost to the mode switch of the next line.
    EXPECT_EQ(ask("emapiUp\r\nemapiDown\r\n", "OK   emapiDown\r\nunknown command! OK   \r\n"),
              "OK   emapiUp\r\nunknown command! OK   \r\nOK   emapiDown\r\nunknown command! OK   \r\n");
    EXPECT_EQ(new_requests(), (std::vector<std::string>{"wl set 2 0", "wl set 3 0"}));
    EXPECT_EQ(ask("emapiUp\n", "\r\n"), "OK   emapiUp\r\n");
    new_requests();
    // A line that is no command fails.
    EXPECT_EQ(command("emapiup"), "unknown command! emapiupFAIL emapiup\r\n");
    EXPECT_EQ(command("   "), "unknown command! OK   \r\n");
    // Only blanks are removed from the start, not other white space.
    EXPECT_EQ(command("\temapiUp"), "unknown command! \temapiUpFAIL \temapiUp\r\n");
    // NUL bytes are ignored.
    EXPECT_EQ(command(std::string("emapi\0U\0p", 9)), "OK   emapiUp\r\n");
    EXPECT_EQ(new_requests(), std::vector<std::string>{"wl set 2 0"});
    // Past 127 characters the rest of a line is dropped.
    std::string long_line = "emapiMpc 5" + std::string(990, '9');
    EXPECT_EQ(command(long_line), "OK   " + long_line.substr(0, 127) + "\r\n");
    EXPECT_EQ(new_requests(), std::vector<std::string>{"wl set 263 8 mpc 2147483647"});
    // Bytes of every value but the line ends.
    std::string bytes = "emapiMpc ";
    for (int c = 1; c < 256; c++)
        if (c != '\r' && c != '\n') bytes += static_cast<char>(c);
    std::string kept = bytes.substr(0, 127);
    EXPECT_EQ(command(bytes), "OK   " + kept + "\r\n");
    EXPECT_EQ(new_requests(), std::vector<std::string>{"wl set 263 8 mpc 0"});
    std::string junk;
    for (int c = 1; c < 256; c++)
        if (c != '\r' && c != '\n') junk += static_cast<char>(c);
    EXPECT_EQ(command(junk), "unknown command! " + junk.substr(0, 127) + "FAIL " + junk.substr(0, 127) + "\r\n");
    EXPECT_EQ(command("emapiInit"), "ignore CMD: emapiInit\r\n");
    EXPECT_TRUE(service.running());
}

// A version text longer than the request is cut so that it and its CR LF fit in 512 bytes.
TEST_F(Wifi, LongVersionTextIsCut) {
    version_text = std::string(600, 'v');
    start_driver(2);
    start_benchd();
    ASSERT_TRUE(console->expect("wl ioctl version is 2\r\n"));
    ASSERT_TRUE(station.wait_raw());
    EXPECT_EQ(command("emapiVersion"), std::string(510, 'v') + "\r\nOK   emapiVersion\r\n");
}

// Answers that once said OK for something not done: a rate whose band could not be read, an
// address that is not one. The requests the commands make first are still made.
TEST_F(WifiServed, NothingDoneIsNoSuccess) {
    serve(2);
    struct FailCase {
        const char* fail;  // a request made to fail, or null
        Case c;
    };
    const std::vector<std::string> down_up = {"wl set 3 0", "wl set 2 0"};
    const FailCase cases[] = {
        {"/sim/fail/wl.141",
         {"emapiRate 54", "WLC_GET_BAND  fail \nFAIL emapiRate 54\r\n", {"wl get 141 4"}}},
        {nullptr, {"emapiEtheraddr zz:11:22:33:44:55", "FAIL emapiEtheraddr zz:11:22:33:44:55\r\n",
                   down_up}},
        {nullptr, {"emapiEtheraddr 00:11:22:33:44", "FAIL emapiEtheraddr 00:11:22:33:44\r\n",
                   down_up}},
        {nullptr, {"emapiEtheraddr 00:11:22:33:44:55:66",
                   "FAIL emapiEtheraddr 00:11:22:33:44:55:66\r\n", down_up}},
        {nullptr, {"emapiEtheraddr 000:11:22:33:44:55",
                   "FAIL emapiEtheraddr 000:11:22:33:44:55\r\n", down_up}},
        {nullptr, {"emapiEtheraddr 0x0:11:22:33:44:55",
                   "FAIL emapiEtheraddr 0x0:11:22:33:44:55\r\n", down_up}},
        {"/sim/fail/wl.counters",
         {"emapiCounters", "[wl_counters] pos1\nFAIL emapiCounters\r\n",
          {"wl get 262 1536 counters"}}},
    };
    new_requests();
    for (const FailCase& f : cases) {
        if (f.fail != nullptr) handset.write(f.fail, "");
        run_cases(this, {f.c});
        if (f.fail != nullptr) unlink(handset.real(f.fail).c_str());
    }
    EXPECT_EQ(command("emapiRate 54"), "WLC_GET_BAND  band=2 \nOK   emapiRate 54\r\n");
}

// Every request failing once the server runs: each handler's failure text, then FAIL.
TEST_F(WifiServed, FailingDriver) {
    serve(2);
    handset.write("/sim/fail/wl", "1");
    const std::string perm = "Operation not permitted\n";
    run_cases(this, {
        {"emapiDown", "[debug] down interface fail!\nFAIL emapiDown\r\n", {"wl set 3 0"}},
        {"emapiUp", "[debug] up interface fail!\nFAIL emapiUp\r\n", {"wl set 2 0"}},
        {"emapiVersion", "[debug] fail to get version info\nver\r\nFAIL emapiVersion\r\n",
         {"wl get 262 512 ver"}},
        {"emapiMpc 1", "[debug] set Mpc fail!\nFAIL emapiMpc 1\r\n", {"wl set 263 8 mpc 1"}},
        {"emapiChannel 6",
         "[debug]set b band !!!\n[debug] set band - fail!\n[debug] fail to set channel\n"
         "FAIL emapiChannel 6\r\n",
         {"wl set 142 4 2", "wl set 30 4 6"}},
        {"emapiCountry", "[debug] s set country ALL - fai!\nFAIL emapiCountry\r\n",
         {"wl set 263 8200 country ALL 0 ALL"}},
        {"emapiRate 54", "WLC_GET_BAND  fail \nFAIL emapiRate 54\r\n", {"wl get 141 4"}},
        {"emapiTXpwr1 10", "[debug] set tx power fail!\nFAIL emapiTXpwr1 10\r\n",
         {"wl set 263 13 qtxpower 40"}},
        {"emapiPkteng_stop", "FAIL emapiPkteng_stop\r\n",
         {"wl set 263 8192 pkteng mode=2 delay=0 nframes=0 length=0 dest=00:00:00:00:00:00"}},
        {"emapiEtheraddr 00:11:22:33:44:55",
         ("[debug] down interface fail!\n" + perm +
          "[debug] up interface fail!\nFAIL emapiEtheraddr 00:11:22:33:44:55\r\n"),
         {"wl set 3 0", "wl set 263 20 cur_etheraddr 00:11:22:33:44:55", "wl set 2 0"}},
        {"emapiOut", (perm + "FAIL emapiOut\r\n"), {"wl set 163 0"}},
        {"emapiFqacurcy 6",
         ("[debug] up interface fail!\n[debug]set b band !!!\n[debug] set band - fail!\n" + perm +
          perm + "FAIL emapiFqacurcy 6\r\n"),
         {"wl set 2 0", "wl set 142 4 2", "wl set 163 0", "wl set 92 4 6"}},
        {"emapinRate -m 3", "[debug] set nrate fail!\nFAIL emapinRate -m 3\r\n",
         {"wl set 263 10 nrate 16777219"}},
        {"emapiMimo_bw_cap 1", "[debug] set mimo_bw_cap fail!\nFAIL emapiMimo_bw_cap 1\r\n",
         {"wl set 263 16 mimo_bw_cap 1"}},
        {"emapiMimo_txbw 1", "[debug] set mimo_txbw fail!\nFAIL emapiMimo_txbw 1\r\n",
         {"wl set 263 14 mimo_txbw 1"}},
        {"emapiChanspec 1007", "[debug] set chanspec fail!\nFAIL emapiChanspec 1007\r\n",
         {"wl set 263 13 chanspec 4103"}},
        {"emapiBand 1", "[debug] set bandcommand - fail!\nFAIL emapiBand 1\r\n", {"wl set 142 4 1"}},
        {"emapi2gRate auto", "[debug] set xgrate fail!\nFAIL emapi2gRate auto\r\n",
         {"wl set 263 12 2g_rate 0"}},
        {"emapiPhy_forcecal 1", "[debug] set phy_forcecal fail!\nFAIL emapiPhy_forcecal 1\r\n",
         {"wl set 263 17 phy_forcecal 1"}},
        {"emapiScanSuppress 1", "[debug] set scansuppress fail!\nFAIL emapiScanSuppress 1\r\n",
         {"wl set 116 4 1"}},
        {"emapiTxChain 1", "[debug] set txchain fail!\nFAIL emapiTxChain 1\r\n",
         {"wl set 263 28 txchain 1"}},
        {"emapiRxChain 1", "[debug] set rxchain fail!\nFAIL emapiRxChain 1\r\n",
         {"wl set 263 28 rxchain 1"}},
    });
    // The counters get fails: its line, and the FAIL reply in place of the report.
    new_requests();
    EXPECT_EQ(ask("emapiCounters\remapiInit\r", "ignore CMD: emapiInit\r\n"),
              "[wl_counters] pos1\nFAIL emapiCounters\r\nignore CMD: emapiInit\r\n");
    EXPECT_EQ(new_requests(), std::vector<std::string>{"wl get 262 1536 counters"});
}

// The counters report: every word holds its own number, so each line shows the word it read.
class Counters : public Wifi, public testing::WithParamInterface<unsigned> {};

// The report's lines and the counter word of each, for version 6 and for 7, 8 and 10.
struct ReportLine {
    const char* name;  // null for a title
    const char* title;
    int v6, v7;
};
const ReportLine kReport[] = {
    {nullptr, "\r\n====== rx info ======\r\n", 0, 0},
    {"rxdfrmucastmbss", nullptr, 72, 72}, {"rxackucast", nullptr, 77, 77},
    {"rxdfrmmcast", nullptr, 83, 83},
    {nullptr, "====== receive stat counters ======\r\n", 0, 0},
    {"rxframe", nullptr, 16, 16}, {"rxbyte", nullptr, 17, 17}, {"rxerror", nullptr, 18, 18},
    {"rxctl", nullptr, 19, 19}, {"rxnobuf", nullptr, 20, 20}, {"rxnack", nullptr, 101, 101},
    {"rxnondata", nullptr, 21, 21}, {"rxcrc", nullptr, 117, 117}, {"rxbadds", nullptr, 22, 22},
    {"rxbadcm", nullptr, 23, 23}, {"rxfragerr", nullptr, 24, 24},
    {nullptr, "====== rx MAC counters ======\r\n", 0, 0},
    {"rxbadfcs", nullptr, 68, 68}, {"rxmfrmucastmbss", nullptr, 73, 73},
    {"rxcfrmucast", nullptr, 74, 74}, {"rxrtsucast", nullptr, 75, 75},
    {"rxctsucast", nullptr, 76, 76}, {"rxackucast", nullptr, 77, 77},
    {"rxdfrmocast", nullptr, 78, 78}, {"rxmfrmocast", nullptr, 79, 79},
    {"rxcfrmocast", nullptr, 80, 80}, {"rxrtsocast", nullptr, 81, 81},
    {"rxctsocast", nullptr, 82, 82}, {"rxdfrmmcast", nullptr, 83, 83},
    {"rxmfrmmcast", nullptr, 84, 84}, {"rxcfrmmcast", nullptr, 85, 85},
    {"rxbeaconmbss", nullptr, 86, 86}, {"rxdfrmucastobss", nullptr, 87, 87},
    {"rxbeaconobss", nullptr, 88, 88}, {"rxrsptmout", nullptr, 89, 89},
    {nullptr, "====== tx info ======\r\n", 0, 0},
    {"txframe", nullptr, 1, 1}, {"txbyte", nullptr, 2, 2}, {"txretrans", nullptr, 3, 3},
    {"txretrie", nullptr, 110, 110}, {"txretry", nullptr, 109, 109}, {"txerror", nullptr, 4, 4},
    {"txackfrm", nullptr, 52, 52}, {"txallfrm", nullptr, 49, 49}, {"txbcnfrm", nullptr, 54, 54},
    {"txchanrej", nullptr, 145, 132}, {"txctl", nullptr, 5, 5}, {"txctsfrm", nullptr, 51, 51},
    {"txctsfrm", nullptr, 51, 51}, {"txprshort", nullptr, 6, 6}, {"txfrag", nullptr, 106, 106},
    {"txmulti", nullptr, 107, 107},
    {nullptr, "======  pkteng rx  ======\r\n", 0, 0},
    {"pktengrxducast", nullptr, 177, 163}, {"pktengrxdmcast", nullptr, 178, 164},
};

TEST_P(Counters, ReportShowsTheWordsOfItsLayout) {
    const unsigned version = GetParam();
    start_driver(2);
    for (int k = 1; k < kSimWlCounterWords; k++) sim_wl_set_counter(k, static_cast<uint32_t>(k));
    sim_wl_set_counter(1, 2147483648u);  // txframe: shown as a signed number
    sim_wl_set_counters_version(version);
    start_benchd();
    ASSERT_TRUE(console->expect("wl ioctl version is 2\r\n"));
    ASSERT_TRUE(station.wait_raw());

    std::string expected = "Version of counters struct: " + std::to_string(version) + "\n";
    if (version == 9 || version == 0x106) {  // 0x106: a 16-bit version, not its low byte 6
        expected += "FAIL emapiCounters\r\n";  // no layout known, no report
    } else {
        ASSERT_EQ(sizeof kReport / sizeof kReport[0], 55u);
        for (const ReportLine& line : kReport) {
            std::string text = line.title != nullptr ? line.title : "";
            if (line.name != nullptr) {
                int word = version == 6 ? line.v6 : line.v7;
                text = std::string(line.name) + " : " +
                       (word == 1 ? std::string("-2147483648") : std::to_string(word)) + "\r\n";
            }
            expected += text + text;  // printed, then sent
        }
    }
    // No OK line follows a report: the next command's answer comes right after it.
    new_requests();
    EXPECT_EQ(ask("emapiCounters\remapiInit\r", "ignore CMD: emapiInit\r\n"),
              expected + "ignore CMD: emapiInit\r\n");
    EXPECT_EQ(new_requests(), std::vector<std::string>{"wl get 262 1536 counters"});
}

INSTANTIATE_TEST_SUITE_P(Versions, Counters, testing::Values(6u, 7u, 8u, 9u, 10u, 0x106u));

// The start-up, the module files found, and the way out when the driver is not there.
struct ModuleCase {
    std::vector<std::string> files;
    std::string lines;
    std::string module;
};

void PrintTo(const ModuleCase& c, std::ostream* os) { *os << c.module; }

class Startup : public Wifi, public testing::WithParamInterface<ModuleCase> {};

TEST_P(Startup, FindsTheModuleAndEndsWithoutADriver) {
    for (const std::string& file : GetParam().files) handset.write(file, "");
    handset.write("/sim/tools/sh.stdout", kShellMark);
    start_benchd();
    std::string expected = startup_text(GetParam().lines, GetParam().module);
    ASSERT_TRUE(console->expect("benchcore> ")) << console->transcript();
    std::string transcript = console->transcript();
    std::string after = transcript.substr(transcript.find("wifitest\r\n") + 10);
    EXPECT_EQ(after, expected +
                         "[debug] wl driver adapter not found\r\ndown interface\r\n(sh)EMAPI_CLOSE\r\n"
                         "[OK]\r\nbenchcore> ");
    std::vector<std::string> want = {
        "exec /system/bin/sh -c /system/bin/svc wifi disable",
        "exec /system/bin/sh -c /system/bin/ifconfig wlan0 down",
        "exec /system/bin/sh -c echo -n \"/system/vendor/firmware/bcm_mfg.bin\" > "
        "/sys/module/bcmdhd/parameters/firmware_path",
        "exec /system/bin/sh -c /system/bin/ifconfig wlan0 up",
        "exec /system/bin/sh -c /system/bin/ifconfig wlan0 down",
    };
    EXPECT_EQ(handset.events(), want);
    EXPECT_TRUE(service.running());
}

INSTANTIATE_TEST_SUITE_P(
    Modules, Startup,
    testing::Values(
        ModuleCase{{"/system/lib/modules/bcmdhd.ko", "/system/lib/modules/bcm4330.ko"}, "", "bcmdhd"},
        ModuleCase{{"/system/lib/modules/bcm4329.ko"}, "bcmdhd.ko does not exist\n", "bcm4329"},
        ModuleCase{{},
                   "bcmdhd.ko does not exist\nbcm4329.ko does not exist, either.\n"
                   "bcm4330.ko does not exist, either.\n",
                   "build-in"}),
    [](const testing::TestParamInfo<ModuleCase>& info) {
        return info.param.module == "build-in" ? std::string("none") : info.param.module;
    });

TEST_F(Wifi, WrongMagicEndsTheTest) {
    start_driver(2, 0x12345678);
    start_benchd();
    ASSERT_TRUE(console->expect(
        "Emapi is ready...\r\n[debug] magic number not match(0x12345678)\r\ndown interface\r\n"
        "EMAPI_CLOSE\r\n[OK]\r\nbenchcore> "))
        << console->transcript();
    // The handler stays: a later SIGTERM still removes the module.
    service.kill(SIGTERM);
    EXPECT_EQ(service.wait(), 1);
    EXPECT_TRUE(handset.wait_event("exec /system/bin/sh -c rmmod dhd"));
}

TEST_F(Wifi, VersionRequestFailingCountsAsUnknown) {
    handset.write("/sim/fail/wl.1", "");
    start_driver(1);
    start_benchd();
    ASSERT_TRUE(console->expect(
        "[debug] fail to get wl ioctl version info\r\nunknown wl ioctl version\r\n"))
        << console->transcript();
    ASSERT_TRUE(station.wait_raw());
    // Version 0 is not the legacy interface.
    EXPECT_EQ(command("emapinRate -m 1"), "OK   emapinRate -m 1\r\n");
    EXPECT_TRUE(handset.wait_event("wl set 263 10 nrate 16777217"));
}

TEST_F(Wifi, SigtermWhileServing) {
    serve(2);
    EXPECT_EQ(command("emapiUp"), "OK   emapiUp\r\n");
    service.kill(SIGTERM);
    EXPECT_EQ(service.wait(), 1);
    EXPECT_TRUE(console->expect("uart_closeremove module\n")) << console->transcript();
    std::vector<std::string> events = handset.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "exec /system/bin/sh -c rmmod dhd");
}

// The process ends only once the module removal is over: the handset must not go on with the
// driver half removed.
TEST_F(Wifi, SigtermWaitsForTheModuleRemoval) {
    serve(2);
    handset.write("/sim/tools/sh.hang", "");
    service.kill(SIGTERM);
    EXPECT_TRUE(console->expect("uart_closeremove module\n")) << console->transcript();
    ASSERT_TRUE(handset.wait_event("exec /system/bin/sh -c rmmod dhd"));
    EXPECT_EQ(service.wait(300), -1);
    std::vector<pid_t> shells = children_of(service.pid());
    EXPECT_EQ(shells.size(), 1u);
    for (pid_t pid : shells) kill(pid, SIGTERM);
    EXPECT_EQ(service.wait(), 1);
}

// A SIGTERM that reaches the module removal's child before its exec finds SIGTERM at its
// default there: the handler does not run a second time in the child (a second text and a
// second removal). The child is held by a tracer from its fork on, so the signal is waiting
// for it when it goes on; where tracing is not allowed (under qemu's user mode) the case
// is skipped.
TEST_F(Wifi, SigtermBeforeTheRemovalsExecRunsNoSecondHandler) {
    serve(2);
    const pid_t pid = service.pid();
    if (ptrace(PTRACE_SEIZE, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEFORK)) != 0)
        GTEST_SKIP() << "the service cannot be traced here: " << strerror(errno);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    pid_t child = -1;
    int status = 0;
    // The signal's delivery, then the handler's fork: the stops the tracer sees in the service.
    while (child < 0) {
        ASSERT_EQ(waitpid(pid, &status, __WALL), pid);
        ASSERT_TRUE(WIFSTOPPED(status)) << status;
        int deliver = 0;
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_FORK << 8))) {
            unsigned long msg = 0;
            ASSERT_EQ(ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &msg), 0);
            child = static_cast<pid_t>(msg);
            break;
        }
        if (status >> 16 == 0) deliver = WSTOPSIG(status);  // a signal, passed on
        ASSERT_EQ(ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(deliver)), 0);
    }
    // The child's first stop, before it has run a single instruction of its own.
    ASSERT_EQ(waitpid(child, &status, __WALL), child);
    ASSERT_TRUE(WIFSTOPPED(status)) << status;
    ASSERT_EQ(kill(child, SIGTERM), 0);
    ASSERT_EQ(ptrace(PTRACE_DETACH, child, nullptr, nullptr), 0);
    ASSERT_EQ(ptrace(PTRACE_DETACH, pid, nullptr, nullptr), 0);
    EXPECT_EQ(service.wait(), 1);
    EXPECT_TRUE(console->read_until_closed()) << console->transcript();
    const std::string seen = console->transcript();
    const size_t first = seen.find("uart_close");
    ASSERT_NE(first, std::string::npos) << seen;
    EXPECT_EQ(seen.find("uart_close", first + 1), std::string::npos) << seen;
    for (const std::string& e : handset.events()) EXPECT_NE(e, "exec /system/bin/sh -c rmmod dhd");
}

// The pauses of the start-up (1 ms, 3 s, 3 s, 2 s, here divided by 10) come after their
// steps: each message is seen no earlier than the pauses before it allow.
TEST(WifiStartup, PausesComeAfterTheirSteps) {
    Handset handset(true, 10);
    auto console = handset.device(kConsole);
    Process service = handset.start("benchd", {"-i", "-t", kConsole});
    ASSERT_TRUE(console->expect("benchcore> "));
    const auto sent = std::chrono::steady_clock::now();
    console->send("wifitest\n");
    const std::pair<const char*, int> after_pauses[] = {
        {"change firmware path", 300}, {"up interface", 600}, {"Emapi is ready...", 800}};
    for (auto [text, ms] : after_pauses) {
        ASSERT_TRUE(console->expect(text)) << console->transcript();
        EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(ms)) << text;
    }
    EXPECT_TRUE(console->expect("EMAPI_CLOSE"));
}

// In real time, so the signal lands in the 3-second pause after the interface went down.
TEST(WifiStartup, SigtermDuringThePauses) {
    Handset handset(true, 1);
    auto console = handset.device(kConsole);
    Process service = handset.start("benchd", {"-i", "-t", kConsole});
    ASSERT_TRUE(console->expect("benchcore> "));
    console->send("wifitest\n");
    ASSERT_TRUE(console->expect("down interface\r\n")) << console->transcript();
    service.kill(SIGTERM);
    EXPECT_EQ(service.wait(), 1);
    // Nothing printed before the signal is lost.
    EXPECT_TRUE(console->expect("uart_closeremove module\r\n")) << console->transcript();
    EXPECT_TRUE(handset.wait_event("exec /system/bin/sh -c rmmod dhd"));
    EXPECT_FALSE(handset.wait_event("exec /system/bin/sh -c /system/bin/ifconfig wlan0 up", 100));
}

}  // namespace

namespace {

// Waits until the process has made `reads` read calls in all.
bool wait_reads(pid_t pid, long long reads) {
    for (int i = 0; i < 5000; i++) {
        if (io_counter(pid, "syscr") >= reads) return true;
        usleep(1000);
    }
    return false;
}

// A station that went away does not end the test: the server waits for input until SIGTERM.
TEST_F(Wifi, HungUpConsoleKeepsTheServerUntilSigterm) {
    serve(2);
    EXPECT_EQ(command("emapiUp"), "OK   emapiUp\r\n");
    const long long reads_before = io_counter(service.pid(), "syscr");
    console->hang_up();
    // End of input and read errors are asked again after a pause, not in a busy loop: once
    // the server has met the dead console (a read and the next one), a server that spun
    // would never be seen asleep.
    ASSERT_TRUE(wait_reads(service.pid(), reads_before + 2));
    EXPECT_TRUE(seen_asleep(service.pid()));
    EXPECT_TRUE(service.running());
    service.kill(SIGTERM);
    EXPECT_EQ(service.wait(), 1);
    EXPECT_TRUE(handset.wait_event("exec /system/bin/sh -c rmmod dhd"));
}

// A console whose reads fail (a directory in its place here: always ready, never readable) is
// asked again after the same pause as one that hung up.
TEST_F(Wifi, FailingConsoleReadsAreAskedAgainAfterAPause) {
    start_driver(2);
    const char* out_path = "/data/wifitest.out";
    const int out = open(handset.real(out_path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int dir = open(handset.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(out, 0);
    ASSERT_GE(dir, 0);
    StartOptions opts;
    opts.stdin_fd = dir;
    opts.stdout_fd = out;
    Process server = handset.start("wifitest", {}, opts);
    close(dir);
    close(out);
    // Two failures said: the server has met the error and looked again.
    ASSERT_TRUE(handset.wait_file(out_path, "read: Is a directoryread: Is a directory"))
        << handset.read(out_path);
    EXPECT_TRUE(seen_asleep(server.pid()));
    server.kill(SIGTERM);
    EXPECT_EQ(server.wait(), 1);
}

}  // namespace

namespace {

// The station stops reading while the server is answering: the console's output queue fills
// and the server blocks in a write. SIGTERM must still remove the module and end the process,
// whatever the console does.
TEST_F(Wifi, SigtermWithAConsoleThatTakesNoOutput) {
    serve(2);
    new_requests();
    // Each report is some 5 KB; 100 of them are far more than a pseudo-terminal holds.
    std::string many;
    for (int i = 0; i < 100; i++) many += "emapiCounters\r";
    console->send(many);
    // The server is stuck once the driver sees no further counter request for a while.
    size_t asked = 0;
    for (int quiet = 0; quiet < 40;) {
        usleep(10000);
        size_t now = asked + new_requests().size();
        quiet = now == asked ? quiet + 1 : 0;
        asked = now;
    }
    ASSERT_LT(asked, 100u) << "the console took every report";
    service.kill(SIGTERM);
    EXPECT_EQ(service.wait(), 1);
    EXPECT_TRUE(handset.wait_event("exec /system/bin/sh -c rmmod dhd"));
}

// The same with the console's output stopped, as a UART whose station holds back its flow
// control: then no write gets through at all, however little it is, and the queue keeps no
// room that a short text could still slip into.
TEST_F(Wifi, SigtermWithTheConsoleOutputStopped) {
    serve(2);
    int tty = open(console->slave().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(tty, 0);
    ASSERT_EQ(tcflow(tty, TCOOFF), 0);
    console->send("emapiUp\r");  // its reply cannot go out
    ASSERT_TRUE(handset.wait_event("wl set 2 0"));
    service.kill(SIGTERM);
    EXPECT_EQ(service.wait(), 1);
    EXPECT_TRUE(handset.wait_event("exec /system/bin/sh -c rmmod dhd"));
    tcflow(tty, TCOON);
    close(tty);
}

}  // namespace
