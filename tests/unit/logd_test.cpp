// recordkeepd's logic in the test process, against a simulated handset: configuration,
// system logger arguments, options, kernel lines, the command line, rotation, pruning on
// small file systems, status files and the refusal to follow planted links.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "logd/config.h"
#include "logd/kernel_capture.h"
#include "logd/startup.h"
#include "logd/status_files.h"
#include "logd/free_space.h"
#include "logd/generations.h"
#include "logd/log_files.h"
#include "logd/sinks.h"
#include "logd/system_logger.h"
#include "sim/logd_sim.h"
#include "sim/property_service.h"
#include "tests/support/in_process.h"

namespace {

using benchtest::Handset;

// The stamp is two digits of month and day, a blank, the time and a blank, for example "03-09
// 12:34:56 ", which makes 15 characters. lines_of() cuts that length off, so this pattern and the
// 15 there have to change together. Digits are checked for place, not for range.
const std::regex kStamped(R"(^\d\d-\d\d \d\d:\d\d:\d\d )");

// Runs the command through the shell and gathers its standard output by byte count, so NUL bytes
// survive. The exit status from pclose is dropped: a command that fails before printing gives an
// empty string, just as one with nothing to say. The test of files left aside leans on this to
// tell a plain generation from a compressed one.
std::string run_output(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// A handset with recordkeepd's directories and a configuration as the start-up leaves it.
class Logd : public testing::Test {
   protected:
    // The handset has to be current before the simulated directories are prepared and the
    // configuration is built. A failed assertion here ends SetUp, and gtest then skips the test
    // body but still runs TearDown, so TearDown has to cope with sinks that were never opened.
    void SetUp() override {
        handset = std::make_unique<Handset>(false);
        benchtest::use_handset(*handset);
        ASSERT_EQ(sim_logd_prepare(handset->root().c_str(), true), 0);
        configure(true);
    }
    // The sinks and the compression mode are globals of the process, not members of the fixture.
    // They are put back here, while the handset's tree still exists, because the handset goes only
    // when the fixture object is destroyed and the next test starts with the same globals.
    void TearDown() override {
        set_background_compression(false);  // also after a failed assertion
        close_sink(&g_kernel_sink);
        close_sink(&g_fatal_sink);
    }
    // Starts from zeroed memory so that nothing an earlier test set survives. The paths are filled
    // in before sinks_init(), and a test that changes a path afterwards calls sinks_init() again.
    // The kernel line is reset because the splitter carries an unfinished line from read to read,
    // and a test may end in the middle of one, as LinesAcrossReads does.
    void configure(bool fatal) {
        memset(&g_config, 0, sizeof g_config);
        config_set_defaults(&g_config, fatal);
        g_config.fatal_enabled = fatal;
        strcpy(g_config.kernel_log_path, "/devlog/kernel_log");
        strcpy(g_config.fatal_log_path, fatal ? "/fataldevlog/kernel_log_fatal" : "");
        sinks_init();
        reset_kernel_line();
    }
    // Opens the sinks as a test needs them, taking the size found on opening as the starting byte
    // count, so that content put there beforehand counts towards rotation. The assertions end only
    // this helper; the calling test runs on after a failure. With the fatal log off, its sink
    // stays closed.
    void open_sinks() {
        int64_t size;
        g_kernel_sink.fd = open_sink_file(g_kernel_sink.path, &size);
        g_kernel_sink.bytes = size;
        ASSERT_GE(g_kernel_sink.fd, 0);
        if (g_config.fatal_enabled) {
            g_fatal_sink.fd = open_sink_file(g_fatal_sink.path, &size);
            g_fatal_sink.bytes = size;
            ASSERT_GE(g_fatal_sink.fd, 0);
        }
    }
    std::string real(const std::string& p) const { return handset->real(p); }
    void put(const std::string& p, const std::string& content) const { handset->write(p, content); }
    std::string get(const std::string& p) const { return handset->read(p); }
    bool exists(const std::string& p) const { return handset->exists(p); }
    // Uses lstat, so a symbolic link reports its own mode and not its target's. The mask keeps the
    // set-id and sticky bits beside the permissions. A name that does not exist gives 0, the same
    // as a file with no permission bits at all.
    mode_t mode_of(const std::string& p) const {
        struct stat st;
        return lstat(real(p).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    // Single quotes keep a name with a semicolon or a dollar sign one shell word, which the
    // compressor argument test needs; a name with a single quote in it would not work. With -c
    // gzip takes names without .gz, as compressed generations like kernel_log.1 have. A missing or
    // plain file gives an empty string.
    std::string unzipped(const std::string& p) const {
        return run_output("gzip -dc '" + real(p) + "'");
    }
    // The stored lines of a file with their stamps taken off.
    std::vector<std::string> lines_of(const std::string& text) const {
        // Text that ends in a newline yields no empty last entry, since the loop stops when the
        // position reaches the end: two stored lines give two entries, and an empty file gives
        // none. A last line without its newline is still returned. A line without a stamp fails
        // the test but is kept, whole if it is shorter than 15 characters.
        std::vector<std::string> out;
        size_t at = 0;
        while (at < text.size()) {
            size_t nl = text.find('\n', at);
            std::string line =
                text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
            EXPECT_TRUE(std::regex_search(line, kStamped)) << line;
            out.push_back(line.size() >= 15 ? line.substr(15) : line);
            if (nl == std::string::npos) break;
            at = nl + 1;
        }
        return out;
    }
    std::unique_ptr<Handset> handset;
};

// --- configuration and the system logger ---

TEST(LogdConfig, PriorityLetters) {
    // Upper and lower case are equal and a longer word such as "Verbose" is accepted. Whatever is
    // not known, the empty text and "S" included, ends at 3, the same number as "w", so a mistyped
    // priority falls back to warnings instead of being refused.
    struct Case {
        const char* text;
        int number;
    } cases[] = {{"v", 6}, {"Verbose", 6}, {"D", 5}, {"i", 4}, {"W", 3},   {"e", 2},
                 {"F", 1}, {"S", 3},       {"", 3},  {"x", 3}, {"warn", 3}};
    for (const Case& c : cases) EXPECT_EQ(priority_from_letter(c.text), c.number) << c.text;
    const char* letters[] = {"f", "e", "w", "i", "d", "v"};
    // The way back from number to letter: 1 gives "f" and 6 gives "v", always in lower case, which
    // is why an option of "E" reaches the system logger as "*:e".
    for (int p = 1; p <= 6; p++) EXPECT_STREQ(priority_letter(p), letters[p - 1]);
    EXPECT_STREQ(priority_letter(kDefaultSystemPriority), "w");
}

TEST(LogdConfig, PropertyWithDefault) {
    Handset handset(false);
    benchtest::use_handset(handset);
    // The buffer starts with other text to show that it is overwritten even when the default is
    // empty. The result is the length of what was stored, whether that came from the property or
    // from the default: 4 for "dflt", 2 for "11".
    char value[kPropValueMax] = "junk";
    EXPECT_EQ(get_property("ro.lb", value, ""), 0);
    EXPECT_STREQ(value, "");
    EXPECT_EQ(get_property("ro.lb", value, "dflt"), 4);
    EXPECT_STREQ(value, "dflt");
    sim_set_property(handset.root().c_str(), "ro.lb", "11");
    EXPECT_EQ(get_property("ro.lb", value, ""), 2);
    EXPECT_STREQ(value, "11");
}

// Walks to the terminating null pointer, so it takes any argument vector built the way execv wants
// it, and puts one blank between words.
std::string joined(char* const* argv) {
    std::string out;
    for (; *argv; argv++) out += std::string(out.empty() ? "" : " ") + *argv;
    return out;
}

TEST(LogdSystemLogger, ArgumentVector) {
    // Each expected text is the whole command line. The directory is compared as text: "/sbin"
    // picks logcat2_recvy, while "/sbin/" counts as another directory and gives the plain name
    // after a double slash. The fatal mode changes the count from 55 to 95. The size goes back out
    // in KiB, so the default of 1048576 bytes reads 1024, and the unknown priority "Q" becomes w.
    struct Case {
        std::vector<std::string> options;
        bool fatal;
        const char* expected;
    } cases[] = {
        {{},
         false,
         "/system/bin/logcat2 -v threadtime -b main -b system -b radio -f /devlog/system_log "
         "-F /system/bin -r 1024 -n 55 *:w"},
        {{},
         true,
         "/system/bin/logcat2 -v threadtime -b main -b system -b radio -f /devlog/system_log "
         "-F /system/bin -r 1024 -n 95 *:w"},
        {{"-F", "/sbin"},
         false,
         "/sbin/logcat2_recvy -v threadtime -b main -b system -b radio -f /devlog/system_log "
         "-F /sbin -r 1024 -n 55 *:w"},
        {{"-F", "/sbin/"},
         false,
         "/sbin//logcat2 -v threadtime -b main -b system -b radio -f /devlog/system_log "
         "-F /sbin/ -r 1024 -n 55 *:w"},
        {{"-r", "64", "-n", "3", "-p", "E", "-f", "/data/x"},
         false,
         "/system/bin/logcat2 -v threadtime -b main -b system -b radio -f /data/x/system_log "
         "-F /system/bin -r 64 -n 3 *:e"},
        {{"-p", "Q"},
         false,
         "/system/bin/logcat2 -v threadtime -b main -b system -b radio -f /devlog/system_log "
         "-F /system/bin -r 1024 -n 55 *:w"},
    };
    for (const Case& c : cases) {
        DaemonConfig config{};
        config_set_defaults(&config, c.fatal);
        std::vector<std::string> words = {"recordkeepd"};
        words.insert(words.end(), c.options.begin(), c.options.end());
        std::vector<char*> argv;
        // The pointers lead into the strings of words, so that vector must be complete before this
        // loop: adding a word later could move the strings and leave argv pointing at freed
        // memory.
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        StartFlags flags;
        ASSERT_EQ(parse_options(static_cast<int>(words.size()), argv.data(), &config, &flags), 0);
        SystemLoggerArgs args;
        ASSERT_EQ(build_system_logger_args(config, &args), 0);
        EXPECT_EQ(joined(args.argv), c.expected);
        // The slot behind the last argument must hold the null pointer. Both execv and joined()
        // stop there and have no other way to know the length.
        EXPECT_EQ(args.argv[kSystemLoggerArgs], nullptr);
    }
}

// --- options ---

TEST(LogdOptions, Values) {
    // Sizes are given in KiB and kept in bytes as an int: 2 becomes 2048, "12abc" is read as 12,
    // and 2097151 gives 2147482624, which still fits, while 2097152 would be 2147483648 and is
    // refused. A count that is too large is cut to INT_MAX instead. Rows with -1 leave the other
    // columns at zero, and these are not compared.
    struct Case {
        std::vector<std::string> options;
        int result;
        int system_bytes, kernel_bytes, system_count, kernel_count, kernel_priority;
    } cases[] = {
        {{"-r", "2"}, 0, 2048, 1048576, 55, 55, 6},
        {{"-r", "12abc"}, 0, 12288, 1048576, 55, 55, 6},
        {{"-r", "x"}, -1},
        {{"-r", "-5"}, -1},
        {{"-R", "2097151"}, 0, 1048576, 2097151 * 1024, 55, 55, 6},
        {{"-R", "2097152"}, -1},
        {{"-r", "99999999999999999999"}, -1},
        {{"-n", "3", "-N", "0"}, 0, 1048576, 1048576, 3, 0, 6},
        {{"-N", "99999999999999"}, 0, 1048576, 1048576, 55, INT_MAX, 6},
        {{"-P", "9"}, 0, 1048576, 1048576, 55, 55, 9},
        {{"-P", "x"}, -1},
        {{"-n", ""}, -1},
        {{"-r", "1", "-r", "2"}, 0, 2048, 1048576, 55, 55, 6},
        {{"-q"}, -1},
        {{"-r"}, -1},
        {{"-s", "-k", "-c"}, 0, 1048576, 1048576, 55, 55, 6},
        // Scanning stops at the first word that is not an option, as POSIX getopt does.
        {{"word", "-r", "x"}, 0, 1048576, 1048576, 55, 55, 6},
    };
    // Standard error goes to /dev/null while the refused options are tried, so their messages do
    // not clutter the test's output. The saved descriptor puts it back after the loop.
    int saved = dup(2);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(null);
    for (const Case& c : cases) {
        DaemonConfig config{};
        config_set_defaults(&config, false);
        std::vector<std::string> words = {"recordkeepd"};
        words.insert(words.end(), c.options.begin(), c.options.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        StartFlags flags;
        // Taken before the call, so a failure message shows the words as they were given, whatever
        // the parser does to the order of argv.
        std::string what = joined(argv.data());
        // Runs once per case in the same process, so no scanning position may survive from the
        // call before: otherwise a later case would begin behind its own options and report the
        // defaults.
        ASSERT_EQ(parse_options(static_cast<int>(words.size()), argv.data(), &config, &flags),
                  c.result)
            << what;
        if (c.result != 0) continue;
        EXPECT_EQ(config.system_rotate_bytes, c.system_bytes) << what;
        EXPECT_EQ(config.kernel_rotate_bytes, c.kernel_bytes) << what;
        EXPECT_EQ(config.system_rotate_count, c.system_count) << what;
        EXPECT_EQ(config.kernel_rotate_count, c.kernel_count) << what;
        EXPECT_EQ(config.kernel_priority, c.kernel_priority) << what;
    }
    dup2(saved, 2);
    close(saved);
}

TEST(LogdInstance, StatLines) {
    // Lines in the form of /proc/PID/stat: number, name in brackets, state letter. In the fifth
    // row the name itself holds ") Z"; a reader that stopped at the first bracket would take Z for
    // the state and report a live process as ended. An empty line counts as no instance.
    struct Case {
        const char* line;
        bool running;
    } cases[] = {
        {"412 (recordkeepd) S 1 412 412 0 -1", true},
        {"412 (recordkeepd) Z 1 412 412 0 -1", false},  // ended, not collected yet
        {"412 (recordkeepd) X 1 412 412 0 -1", false},
        {"412 (recordkeepd_st) R 1 412 412 0 -1", true},  // a name that begins so counts
        {"412 (recordkeepd) Z) S 1", true},                // the name ends at the last ")"
        {"412 (logd) S 1 412 412 0 -1", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(stat_line_is_running_instance(c.line), c.running) << c.line;
}

TEST(LogdOptions, DirectoryLengths) {
    // The longest accepted length and the one just above it are tried for both directories, and
    // for the log directory also one far beyond any limit.
    struct Case {
        const char* option;
        size_t length;
        int result;
    } cases[] = {{"-f", kMaxLogDirLength, 0},
                 {"-f", kMaxLogDirLength + 1, -1},
                 {"-f", 4000, -1},
                 {"-F", kMaxSysbinDirLength, 0},
                 {"-F", kMaxSysbinDirLength + 1, -1}};
    int saved = dup(2);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(null);
    for (const Case& c : cases) {
        DaemonConfig config{};
        config_set_defaults(&config, false);
        // The slash counts towards the length, so the rest is one character shorter and the whole
        // is exactly c.length long.
        std::string dir = "/" + std::string(c.length - 1, 'd');
        std::string name = "recordkeepd", opt = c.option;
        char* argv[] = {name.data(), opt.data(), dir.data(), nullptr};
        StartFlags flags;
        EXPECT_EQ(parse_options(3, argv, &config, &flags), c.result) << c.option << " " << c.length;
        if (c.result != 0) continue;
        // Every name formed from the directory still fits.
        strcpy(config.kernel_log_path, (std::string(config.log_dir) + "/kernel_log").c_str());
        char gen[kLogPathSize];
        // snprintf returns the length the whole name needs even when it had to cut it, so a result
        // below the buffer's size proves that the longest generation name, with the highest number
        // and the .gz ending, was written in full.
        int n = snprintf(gen, sizeof gen, "%s.%lld.gz", config.kernel_log_path, kMaxGeneration);
        EXPECT_LT(n, static_cast<int>(kLogPathSize));
        SystemLoggerArgs args;
        EXPECT_EQ(build_system_logger_args(config, &args), 0);
        // The command line is built once more with "/sbin", the directory that selects the program
        // with the longer name, to show that this variant can be built as well.
        if (strcmp(c.option, "-F") == 0) {
            strcpy(config.sysbin_dir, "/sbin");
            EXPECT_EQ(build_system_logger_args(config, &args), 0);
        }
    }
    dup2(saved, 2);
    close(saved);
}

// --- kernel lines ---

TEST_F(Logd, LevelsAndTheFatalCopy) {
    open_sinks();
    // The level is the number modulo 8: 14 is 8 + 6, so level 6 and kept; 11 is 8 + 3, so level 3
    // and copied to the fatal log; 15 is level 7, above the default priority of 6, and dropped. A
    // line needs at least five bytes with its newline, hence "<6>\n" is refused while "<14>\n" and
    // "<6>x\n" pass.
    struct Case {
        std::string line;
        int result;
        bool fatal;
    } cases[] = {
        {"<6>info\n", 0, false}, {"<7>debug\n", -1, false},     {"<3>err\n", 0, true},
        {"<4>warn\n", 0, false}, {"<0>emerg\n", 0, true},       {" <6>cont\n", -1, false},
        {"<6 x\n", -1, false},   {"<6>\n", -1, false},          {"<6>x\n", 0, false},
        // Records user space wrote: facility times 8 plus the level.
        {"<14>user info\n", 0, false}, {"<11>user err\n", 0, true}, {"<12>user warn\n", 0, false},
        {"<15>user debug\n", -1, false}, {"<9>user alert\n", 0, true}, {"<8>user emerg\n", 0, true},
        {"<190>local7 info\n", 0, false}, {"<014>zeros\n", 0, false}, {"<14>\n", 0, false},
        {"<1234>four digits\n", -1, false}, {"<>empty\n", -1, false}, {"<1x>y\n", -1, false},
        {"<11\n", -1, false},
    };
    // What each file should hold is built from the table's own verdicts, so the order of the lines
    // is checked as well as the choice of them.
    std::string kernel, fatal;
    for (const Case& c : cases) {
        EXPECT_EQ(handle_kernel_line(c.line.data(), static_cast<int>(c.line.size())), c.result)
            << c.line;
        if (c.result == 0) kernel += c.line;
        if (c.fatal) fatal += c.line;
    }
    auto strip = [&](const std::string& text) {
        std::string out;
        for (const std::string& l : lines_of(text)) out += l + "\n";
        return out;
    };
    EXPECT_EQ(strip(get("/devlog/kernel_log")), kernel);
    EXPECT_EQ(strip(get("/fataldevlog/kernel_log_fatal")), fatal);
    // The counter must match the real size, stamps included, because rotation is decided by the
    // counter and not by asking the file system.
    EXPECT_EQ(g_kernel_sink.bytes, static_cast<int64_t>(get("/devlog/kernel_log").size()));
}

// Priority 9 also admits the digit 9 as a single-digit prefix. The colon follows 9 in ASCII, so
// plain character arithmetic would make it 10; it is refused as it is no digit and lies above the
// limit.
TEST_F(Logd, PriorityNineLetsEveryLevelThrough) {
    g_config.kernel_priority = 9;
    open_sinks();
    EXPECT_EQ(handle_kernel_line("<7>debug\n", 9), 0);
    EXPECT_EQ(handle_kernel_line("<9>nine\n", 8), 0);
    EXPECT_EQ(handle_kernel_line("<:>ten\n", 7), -1);
}

TEST_F(Logd, LinesAcrossReads) {
    open_sinks();
    // With a limit of 4094 characters before the newline, "<6>" and 4091 letters just fit. The
    // line is fed in two pieces, cut at 4000, so the limit is also tried across a read boundary.
    const std::string long_line = "<6>" + std::string(kLongestLine - 3, 'a') + "\n";  // 4094 + \n
    const std::string too_long(kLongestLine + 1, 'b');                                // 4095, no \n
    // 4095 characters before the newline, in one read: dropped, though its prefix is valid.
    const std::string one_too_many = "<6>" + std::string(kLongestLine - 2, 'c') + "\n";
    // The pieces share one splitter state. The 4095 letters without a newline are dropped and the
    // splitter starts afresh, so the next piece is stored as a line of its own. The last piece has
    // no newline and stays pending, so it must not turn up in the file.
    struct Piece {
        std::string bytes;
    } pieces[] = {{"<6>first ha"},
                  {"lf\n<6>sec"},
                  {"ond\n"},
                  {long_line.substr(0, 4000)},
                  {long_line.substr(4000)},
                  {one_too_many},
                  {too_long},
                  {"<6>tail of the dropped one\n"},
                  {"<6>no newline yet"}};
    for (const Piece& p : pieces)
        EXPECT_EQ(split_kernel_lines(p.bytes.data(), static_cast<int>(p.bytes.size())), 0);
    // A null buffer or a length of zero is refused with -1; neither adds anything to the pending
    // line.
    EXPECT_EQ(split_kernel_lines(nullptr, 3), -1);
    EXPECT_EQ(split_kernel_lines("x", 0), -1);
    std::vector<std::string> got = lines_of(get("/devlog/kernel_log"));
    std::vector<std::string> want = {"<6>first half", "<6>second",
                                     long_line.substr(0, long_line.size() - 1),
                                     "<6>tail of the dropped one"};
    EXPECT_EQ(got, want);
}

// The way kernel lines were written before they went out a read at a time, kept as the
// yardstick: the stream cut byte by byte, and for each accepted line one write of its stamp and
// one of the line per sink.
class PieceByPiece {
   public:
    // The position survives between calls, so a line may span any number of reads. At 4095
    // characters without a newline the text is thrown away and counting starts again, which keeps
    // the index within the buffer. What follows of such a line is then taken as a new line and
    // falls out in one() for lack of a "<" at its start.
    void feed(const char* bytes, size_t n) {
        for (size_t i = 0; i < n; i++) {
            line_[pos_] = bytes[i];
            if (bytes[i] == '\n') {
                one(pos_ + 1);
                pos_ = 0;
            } else if (++pos_ > 4094) {
                pos_ = 0;
            }
        }
    }

   private:
    // Takes the line with its newline, so a length of 4 is "<6>" with nothing behind it. Only the
    // form with one digit is understood, which is enough here because the test's stream uses the
    // levels 0 to 7.
    void one(size_t len) {
        int level = line_[1] - '0';
        if (len <= 4 || line_[0] != '<' || line_[2] != '>' || level > g_config.kernel_priority)
            return;
        char stamp[64];
        // The stamp is made once, before the loop over the sinks, so the kernel log and the fatal
        // log carry the same time for the same line.
        int stamp_len = static_cast<int>(kernel_time_stamp(stamp, sizeof stamp));
        for (LogSink* sink : {&g_kernel_sink, &g_fatal_sink}) {
            if (sink == &g_fatal_sink && !(g_config.fatal_enabled && level <= 3)) continue;
            if (sink->disabled) continue;
            append_log(*sink, stamp, stamp_len, 0);
            append_log(*sink, line_, static_cast<int>(len), 1);
        }
    }
    char line_[4096];
    size_t pos_ = 0;
};

TEST_F(Logd, ReadAtATimeWritesTheSameFilesAsPieceByPiece) {
    // Levels that pass and that do not, lines that are not kernel lines, short ones, one too
    // long to keep, in reads of every size; rotation every 32 KiB, generations stored plain.
    std::string stream;
    // A linear congruential generator with a fixed start gives the same stream in every execution,
    // so a failure can be repeated. The low bits of such a generator repeat after short periods,
    // therefore the upper 24 bits are used; the result lies between 0 and n - 1.
    unsigned state = 7;
    auto next = [&](unsigned n) {
        state = state * 1103515245u + 12345u;
        return ((state >> 8) & 0xffffff) % n;
    };
    for (int i = 0; i < 3000; i++) {
        unsigned kind = next(20);
        std::string body(5 + next(200), 'a' + static_cast<char>(i % 26));
        if (kind == 0)
            stream += "continued " + body + "\n";
        else if (kind == 1)
            stream += "<6>\n";
        else if (i == 1500)
            stream += "<6>" + std::string(5000, 'L') + "\n";
        else
            stream += "<" + std::to_string(next(8)) + ">line " + std::to_string(i) + " " + body + "\n";
    }
    // The cuts are made once and used by both runs, with 1 to 4096 bytes a read and the last one
    // as long as what remains. A line may therefore begin in one read and end in another.
    std::vector<size_t> reads;
    for (size_t at = 0; at < stream.size();) {
        size_t n = std::min<size_t>(1 + next(4096), stream.size() - at);
        reads.push_back(n);
        at += n;
    }
    // Collects both directories into one map from path to content. The map is ordered by name, so
    // the order in which the directory is read does not matter, and names that begin with a dot
    // are left out.
    auto files = [&] {
        std::map<std::string, std::string> out;
        for (const char* dir : {"/devlog", "/fataldevlog"})
            if (DIR* d = opendir(real(dir).c_str())) {
                while (dirent* e = readdir(d))
                    if (e->d_name[0] != '.') {
                        std::string p = std::string(dir) + "/" + e->d_name;
                        out[p] = get(p);
                    }
                closedir(d);
            }
        return out;
    };
    // Each run starts from empty directories and a fresh configuration, which also clears a line
    // pending from the run before. The count of 1000 is far above what the stream produces at 32
    // KiB a file, so no generation is dropped and the whole output can be compared.
    auto run = [&](bool batched) {
        system(("rm -f " + real("/devlog") + "/* " + real("/fataldevlog") + "/*").c_str());
        configure(true);
        strcpy(g_config.sysbin_dir, "/nowhere");  // no compressor: generations stay plain
        g_config.kernel_rotate_bytes = 32768;
        g_config.kernel_rotate_count = 1000;
        open_sinks();
        PieceByPiece old_way;
        size_t at = 0;
        for (size_t n : reads) {
            if (batched)
                split_kernel_lines(stream.data() + at, static_cast<int>(n));
            else
                old_way.feed(stream.data() + at, n);
            at += n;
        }
        close_sink(&g_kernel_sink);
        close_sink(&g_fatal_sink);
        return files();
    };
    // The two runs may fall in different seconds: every line must carry a stamp, and the
    // stamps are compared by their form only (each is 15 characters, so the rotation points
    // are the same either way).
    auto unstamped = [&](std::map<std::string, std::string> files) {
        for (auto& [name, content] : files) {
            std::string out;
            for (const std::string& line : lines_of(content)) out += "MM-DD hh:mm:ss " + line + "\n";
            content = out;
        }
        return files;
    };
    std::map<std::string, std::string> before = unstamped(run(false)), after = unstamped(run(true));
    // Without these two checks, two runs that wrote next to nothing would agree as well. They make
    // certain that both series rotated before the contents are compared.
    ASSERT_GT(before.size(), 10u);
    ASSERT_TRUE(before.count("/fataldevlog/kernel_log_fatal.1"));
    EXPECT_EQ(before.size(), after.size());
    // The sizes are compared first because after[name] adds an empty entry for a name the second
    // run lacks; that entry then differs from the expected content and fails here. Comparing
    // inside EXPECT_TRUE prints just the name, not two files of 32 KiB.
    for (const auto& [name, content] : before) EXPECT_TRUE(after[name] == content) << name;
}

// A rotation size of 0 means no limit, for both logs. The 2 MiB are put in place before the sinks
// are opened, so the byte count already stands above the default limit of 1 MiB, and level 3 sends
// the line to both files.
TEST_F(Logd, NoRotationWithZeroSize) {
    g_config.kernel_rotate_bytes = 0;
    put("/devlog/kernel_log", std::string(2 * 1024 * 1024, 'x'));
    open_sinks();
    EXPECT_EQ(handle_kernel_line("<3>still here\n", 14), 0);
    EXPECT_FALSE(exists("/devlog/kernel_log.1"));
    EXPECT_FALSE(exists("/fataldevlog/kernel_log_fatal.1"));
}

TEST_F(Logd, ByteCountsPastTwoGibibytes) {
    open_sinks();
    // As a 32-bit int, 3 GiB would turn negative and never reach the limit. The counter is set by
    // hand, so no such file is needed. It reads 0 afterwards, which shows that the line went into
    // the old file before the rotation.
    g_kernel_sink.bytes = 3LL * 1024 * 1024 * 1024;  // a file of 3 GiB still rotates
    EXPECT_EQ(handle_kernel_line("<6>big\n", 7), 0);
    EXPECT_TRUE(exists("/devlog/kernel_log.1"));
    EXPECT_EQ(g_kernel_sink.bytes, 0);
    EXPECT_GE(g_kernel_sink.fd, 0);
}

// --- the kernel command line ---

TEST_F(Logd, CommandLineValues) {
    const std::string long_param(200, 'p');
    // The result is the length stored, without the terminating null: a size of 4 leaves room for
    // "012" and gives 3. The name has to match as a whole and be followed by "=", and the first
    // match wins. The newline that ends the command line stays part of the last value. A parameter
    // that is absent gives 0 and an empty text, not the default.
    struct Case {
        std::string cmdline;
        const char* key;
        int size;
        int result;
        const char* value;
    } cases[] = {
        {"console=ttyHSL0 abnrst=0 quiet\n", "abnrst", 4096, 1, "0"},
        {"console=ttyHSL0 quiet\n", "abnrst", 4096, 0, ""},
        {"console=ttyHSL0 abnrst=1\n", "abnrst", 4096, 2, "1\n"},
        {"abnrst=0123456", "abnrst", 4, 3, "012"},
        {"xabnrst=0 abnrst abnrst= ", "abnrst", 4096, 0, ""},
        {"a  abnrst=0", "abnrst", 4096, 1, "0"},
        {"abnrstx=1 abnrst=0", "abnrst", 4096, 1, "0"},
        {"abnrst=1 abnrst=0", "abnrst", 4096, 1, "1"},
        // A parameter too long to be the one looked for is skipped, not the end of the scan.
        {long_param + " abnrst=0\n", "abnrst", 4096, 2, "0\n"},
        {"abnrst=" + long_param, "abnrst", 4096, 0, ""},
    };
    for (const Case& c : cases) {
        put("/proc/cmdline", c.cmdline);
        char value[4096];
        EXPECT_EQ(read_cmdline_value(c.key, value, c.size, "dflt"), c.result) << c.cmdline;
        EXPECT_STREQ(value, c.value) << c.cmdline;
    }
    char value[8];
    // A key this long is refused with -1, and only on such errors is the default copied. It is cut
    // to the buffer: with a size of 4, "default" becomes "def" and the null.
    std::string long_key(128, 'k');
    EXPECT_EQ(read_cmdline_value(long_key.c_str(), value, sizeof value, "default"), -1);
    EXPECT_STREQ(value, "default");
    EXPECT_EQ(read_cmdline_value(long_key.c_str(), value, 4, "default"), -1);
    EXPECT_STREQ(value, "def");
    // With the file gone the call fails like any other error. The two calls after it give no room
    // for even a terminating null and no key to look for, and are refused too.
    unlink(real("/proc/cmdline").c_str());
    EXPECT_EQ(read_cmdline_value("abnrst", value, sizeof value, ""), -1);
    EXPECT_STREQ(value, "");
    EXPECT_EQ(read_cmdline_value("abnrst", value, 0, ""), -1);
    EXPECT_EQ(read_cmdline_value(nullptr, value, 4, ""), -1);
}

// --- generations ---

TEST(LogdGenerations, CanonicalNamesOnly) {
    // A number counts only if writing it out again gives the very same name. Were "07" read as 7,
    // a rename or removal built from the number would hit kernel_log_fatal.7, another file. 0
    // stands for no generation, so ".0" needs no result of its own. The highest accepted number is
    // 2147483646.
    struct Case {
        const char* name;
        long long n;
    } cases[] = {{"kernel_log_fatal.7", 7},
                 {"kernel_log_fatal.07", 0},
                 {"kernel_log_fatal. 7", 0},
                 {"kernel_log_fatal.7.gz", 0},
                 {"kernel_log_fatal.9x", 0},
                 {"kernel_log_fatal.0", 0},
                 {"kernel_log_fatal.-1", 0},
                 {"kernel_log_fatal.+1", 0},
                 {"kernel_log_fatal.", 0},
                 {"kernel_log_fatal7", 0},
                 {"kernel_log_fatal.2147483646", 2147483646},
                 {"kernel_log_fatal.2147483647", 0},
                 {"kernel_log_fatal.99999999999999999999", 0},
                 {"kernel_log.7", 0}};
    for (const Case& c : cases)
        EXPECT_EQ(generation_number(c.name, "kernel_log_fatal"), c.n) << c.name;
}

// Ten generations are there and the live file makes an eleventh, so "gen10" is dropped and each
// other one moves up by one. The old ones keep their content byte for byte, as they are only
// renamed; the new first one is compressed under its plain name. Unlike rotate_log(), this leaves
// no new live file behind.
TEST_F(Logd, RotateGenerationsDropsTheTenth) {
    for (int i = 1; i <= 10; i++)
        put("/fataldevlog/last_kmsg." + std::to_string(i), "gen" + std::to_string(i));
    put("/fataldevlog/last_kmsg", "newest\n");
    rotate_generations("/fataldevlog/last_kmsg");
    EXPECT_FALSE(exists("/fataldevlog/last_kmsg"));
    EXPECT_EQ(unzipped("/fataldevlog/last_kmsg.1"), "newest\n");
    EXPECT_EQ(mode_of("/fataldevlog/last_kmsg.1"), 0644u);
    for (int i = 2; i <= 10; i++)
        EXPECT_EQ(get("/fataldevlog/last_kmsg." + std::to_string(i)),
                  "gen" + std::to_string(i - 1));
    EXPECT_FALSE(exists("/fataldevlog/last_kmsg.11"));
}

// The fatal series has no count to stop at here: four generations become five although the kernel
// count is 2. The name ending in ".07" is not a generation and stays where it is. A new, empty
// live file with mode 0644 is open afterwards.
TEST_F(Logd, FatalRotationShiftsEveryGeneration) {
    g_config.kernel_rotate_count = 2;  // the kernel series' count: not the fatal one's
    open_sinks();
    for (int i = 1; i <= 4; i++)
        put("/fataldevlog/kernel_log_fatal." + std::to_string(i), "f" + std::to_string(i));
    put("/fataldevlog/kernel_log_fatal.07", "planted");
    // Written straight to the descriptor, past the byte counter. rotate_log() is called directly,
    // so the rotation does not depend on the count.
    EXPECT_EQ(write(g_fatal_sink.fd, "live\n", 5), 5);
    rotate_log(g_fatal_sink.path);
    EXPECT_EQ(unzipped("/fataldevlog/kernel_log_fatal.1"), "live\n");
    for (int i = 2; i <= 5; i++)
        EXPECT_EQ(get("/fataldevlog/kernel_log_fatal." + std::to_string(i)),
                  "f" + std::to_string(i - 1));
    EXPECT_EQ(get("/fataldevlog/kernel_log_fatal.07"), "planted");
    EXPECT_GE(g_fatal_sink.fd, 0);
    EXPECT_EQ(g_fatal_sink.bytes, 0);
    EXPECT_EQ(get("/fataldevlog/kernel_log_fatal"), "");
    EXPECT_EQ(mode_of("/fataldevlog/kernel_log_fatal"), 0644u);
}

// With a count of 3 the old third generation is lost, the second takes its name, and nothing is
// ever called ".4". The file ".5" lies outside the series, so it is neither moved nor removed.
TEST_F(Logd, KernelRotationKeepsTheCount) {
    g_config.kernel_rotate_count = 3;
    open_sinks();
    put("/devlog/kernel_log.1", "k1");
    put("/devlog/kernel_log.2", "k2");
    put("/devlog/kernel_log.3", "k3");
    put("/devlog/kernel_log.5", "beyond the count");
    EXPECT_EQ(write(g_kernel_sink.fd, "live\n", 5), 5);
    rotate_log(g_kernel_sink.path);
    EXPECT_EQ(unzipped("/devlog/kernel_log.1"), "live\n");
    EXPECT_EQ(get("/devlog/kernel_log.2"), "k1");
    EXPECT_EQ(get("/devlog/kernel_log.3"), "k2");
    EXPECT_FALSE(exists("/devlog/kernel_log.4"));
    EXPECT_EQ(get("/devlog/kernel_log.5"), "beyond the count");
}

// With no generation to keep, the file is opened again and its content stays. The counter still
// goes back to 0 although 5 bytes are there; if it kept its value, a file past the limit would ask
// for a rotation with each further line.
TEST_F(Logd, ZeroCountReopensTheSameFile) {
    g_config.kernel_rotate_count = 0;
    open_sinks();
    EXPECT_EQ(write(g_kernel_sink.fd, "kept\n", 5), 5);
    g_kernel_sink.bytes = 5;
    rotate_log(g_kernel_sink.path);
    EXPECT_FALSE(exists("/devlog/kernel_log.1"));
    EXPECT_EQ(get("/devlog/kernel_log"), "kept\n");
    EXPECT_GE(g_kernel_sink.fd, 0);
    EXPECT_EQ(g_kernel_sink.bytes, 0);
}

// Walking the numbers down from INT_MAX would mean some two thousand million file operations for
// each rotation. The generous time limit separates that from work bounded by the files that are
// really there.
TEST_F(Logd, HugeCountsVisitOnlyWhatExists) {
    g_config.kernel_rotate_count = INT_MAX;
    g_config.system_rotate_count = INT_MAX;
    open_sinks();
    put("/devlog/kernel_log.1", "k1");
    put("/devlog/kernel_log.2147483646", "planted");
    auto start = std::chrono::steady_clock::now();
    rotate_log(g_kernel_sink.path);
    ensure_free_space(g_kernel_sink.path);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(get("/devlog/kernel_log.2"), "k1");
    // Beyond the hole at 3: not part of the run that moves.
    EXPECT_EQ(get("/devlog/kernel_log.2147483646"), "planted");
    EXPECT_TRUE(exists("/devlog/kernel_log.1"));
}

TEST_F(Logd, FailedCompressionKeepsThePlainFile) {
    // The root's gzip is a link to the workstation's: take the link away, never write through it.
    ASSERT_EQ(unlink(real("/system/bin/gzip").c_str()), 0);
    put("/system/bin/gzip", "#!/bin/sh\necho refusing\nexit 1\n");
    // The replacement script must be executable, or it could not be started at all and the result
    // would be that of a missing program instead of the script's own 1.
    chmod(real("/system/bin/gzip").c_str(), 0755);
    put("/devlog/plain", "text\n");
    chmod(real("/devlog/plain").c_str(), 0600);
    // The result tells three failures apart: the compressor's own exit status (1), -1 when a
    // signal ended it, and 127 when it could not be started. The rotation carries on in spite of
    // the failure, so the plain text becomes generation 1 and has its mode raised from 0600 to
    // 0644.
    EXPECT_EQ(compress_file("/devlog/plain"), 1);
    rotate_generations("/devlog/plain");
    EXPECT_EQ(get("/devlog/plain.1"), "text\n");
    EXPECT_EQ(mode_of("/devlog/plain.1"), 0644u);

    // "$$" is the shell's own process number, so the script kills itself and leaves no exit status
    // to hand on.
    put("/system/bin/gzip", "#!/bin/sh\nkill -9 $$\n");
    chmod(real("/system/bin/gzip").c_str(), 0755);
    EXPECT_EQ(compress_file("/devlog/plain.1"), -1);
    unlink(real("/system/bin/gzip").c_str());
    EXPECT_EQ(compress_file("/devlog/plain.1"), 127);
}

TEST_F(Logd, CompressorArgumentIsNeverAShellText) {
    // With a shell in between, this name would run a second command.
    const std::string name = "/devlog/x;touch $BENCHSIM_ROOT/devlog/pwned";
    put(name, "data\n");
    // The whole name reaches the compressor as one argument, semicolon and dollar sign included,
    // and the output is that same name with .gz added.
    EXPECT_EQ(compress_file(name.c_str()), 0);
    EXPECT_EQ(unzipped(name + ".gz"), "data\n");
    EXPECT_FALSE(exists("/devlog/pwned"));
}

TEST_F(Logd, CompressorVariantOnlyForSbin) {
    // The root has /sbin/gzip_recvy but no /sbin/gzip.
    struct Case {
        // "/sbin" alone selects gzip_recvy. With a slash behind it the text no longer matches, the
        // plain name is looked for, and starting it fails with 127.
        const char* sysbin;
        int status;
    } cases[] = {{"/sbin", 0}, {"/sbin/", 127}, {"/system/bin", 0}};
    for (const Case& c : cases) {
        strcpy(g_config.sysbin_dir, c.sysbin);
        put("/devlog/plain", "text\n");
        // Every case begins with a plain input and without the output of the case before, so its
        // status depends on the program chosen and on nothing left over.
        unlink(real("/devlog/plain.gz").c_str());
        EXPECT_EQ(compress_file("/devlog/plain"), c.status) << c.sysbin;
    }
}

TEST_F(Logd, InterruptedCompressionLeavesNoTrace) {
    // What a compressor killed halfway leaves: the file aside and part of its output.
    open_sinks();
    put("/devlog/kernel_log.rotating", "first\n");
    put("/devlog/kernel_log.rotating.gz", "half a compression");
    // The compressor records what its standard input is, then does its work.
    ASSERT_EQ(mkdir(real("/tools").c_str(), 0755), 0);
    put("/tools/gzip", "#!/bin/sh\nreadlink /proc/self/fd/0 > \"$BENCHSIM_ROOT/sim/gzip_stdin\"\n"
                       "exec gzip \"$@\"\n");
    chmod(real("/tools/gzip").c_str(), 0755);
    strcpy(g_config.sysbin_dir, "/tools");
    // Our own standard input is a pipe nobody writes: the compressor must not be given it.
    int saved = dup(0), pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    dup2(pipefd[0], 0);
    // The left-over file becomes generation 1 first, and the rotation after it moves it to 2, so
    // the older text keeps the higher number. The partial .gz is thrown away and the work done
    // again, which is possible because its input is still there.
    finish_unfinished_rotation(g_kernel_sink.path);
    EXPECT_EQ(write(g_kernel_sink.fd, "second\n", 7), 7);
    rotate_log(g_kernel_sink.path);
    dup2(saved, 0);
    close(saved);
    close(pipefd[0]);
    close(pipefd[1]);
    EXPECT_EQ(unzipped("/devlog/kernel_log.1"), "second\n");
    EXPECT_EQ(unzipped("/devlog/kernel_log.2"), "first\n");
    EXPECT_FALSE(exists("/devlog/kernel_log.rotating.gz"));
    EXPECT_FALSE(exists("/devlog/kernel_log.rotating"));
    // Read from the descriptor link by the compressor itself in its last run. Had it inherited the
    // daemon's input, the link would name the pipe.
    EXPECT_EQ(get("/sim/gzip_stdin"), "/dev/null\n");
}

TEST_F(Logd, LeftAsideFilesAreSettledInOrderIntoAShiftCutShort) {
    // A shift of -N 5 cut short after 4 -> 5 and 3 -> 4: the hole at 3 is where it stopped.
    // Files set aside behind the one being compressed wait under rising names; one of them
    // was compressed completely (its input gone), one is plain, one has a partial output.
    g_config.kernel_rotate_count = 5;
    for (const char* g : {"1", "2", "4", "5"}) put(std::string("/devlog/kernel_log.") + g, g);
    ASSERT_EQ(system(("printf a | gzip > " + real("/devlog/kernel_log.rotating.gz")).c_str()), 0);
    put("/devlog/kernel_log.rotating.1", "b");
    put("/devlog/kernel_log.rotating.2", "c");
    put("/devlog/kernel_log.rotating.2.gz", "part");
    // Settled oldest first, with a count of 5. After "a" the series reads a, 1, 2, 4, 5; after "b"
    // it is b, a, 1, 2, 4; after "c" it is c, b, a, 1, 2. The partial output beside the second
    // waiting file is dropped, since that file itself is still present.
    finish_unfinished_rotation(g_kernel_sink.path);
    std::vector<std::string> got;
    for (int g = 1; g <= 5; g++) {
        std::string name = "/devlog/kernel_log." + std::to_string(g);
        std::string text = unzipped(name);
        // Unpacking a plain file gives an empty text, so the raw content is taken then; a dash
        // marks a number that does not exist.
        got.push_back(exists(name) ? (text.empty() ? get(name) : text) : "-");
    }
    // The first settled closes the hole (1 a, 2 1, 3 2, 4 4, 5 5: nothing dropped); the
    // next two each drop the fifth.
    EXPECT_EQ(got, (std::vector<std::string>{"c", "b", "a", "1", "2"}));
    for (const char* gone : {".rotating", ".rotating.gz", ".rotating.1", ".rotating.2",
                             ".rotating.2.gz", ".6"})
        EXPECT_FALSE(exists(std::string("/devlog/kernel_log") + gone)) << gone;
}

TEST_F(Logd, KernelLogBesideTheFatalLogKeepsTheSeriesApart) {
    // "kernel_log" is a prefix of "kernel_log_fatal": each sink must still be found exactly.
    strcpy(g_config.kernel_log_path, "/fataldevlog/kernel_log");
    g_config.kernel_rotate_bytes = 64;
    sinks_init();
    open_sinks();
    std::vector<std::string> all, fatal;
    // Even numbers are level 3 and go to both logs, odd ones only to the kernel log. A stored line
    // is 15 bytes of stamp and 11 of text, so the third takes a file to 78 bytes, past the limit
    // of 64. Both series therefore rotate several times side by side in one directory.
    for (int i = 0; i < 12; i++) {
        char line[64];
        snprintf(line, sizeof line, "<%d>line %02d\n", i % 2 ? 6 : 3, i);
        split_kernel_lines(line, static_cast<int>(strlen(line)));
        all.push_back(std::string(line, strlen(line) - 1));
        if (i % 2 == 0) fatal.push_back(all.back());
    }
    // Reads a series back in the order it was written: from the highest generation down to 1, then
    // the live file. The count stops at the first number missing, so a hole would show up as lost
    // lines.
    auto series = [&](const std::string& live) {
        std::vector<std::string> out;
        int top = 0;
        while (exists(live + "." + std::to_string(top + 1))) top++;
        for (int g = top; g >= 1; g--)
            for (const std::string& l : lines_of(unzipped(live + "." + std::to_string(g))))
                out.push_back(l);
        for (const std::string& l : lines_of(get(live))) out.push_back(l);
        return out;
    };
    EXPECT_EQ(series("/fataldevlog/kernel_log"), all);
    EXPECT_EQ(series("/fataldevlog/kernel_log_fatal"), fatal);
}

TEST_F(Logd, OneDirectoryScanPerRotationWhateverTheGenerations) {
    // Each time the daemon opens the fatal directory, inotify says so; the compressor's own
    // look at it, if any, is the same in both runs. The renames are watched too, so that two
    // opens in a row are not merged into one event.
    open_sinks();
    auto scans = [&](int generations) {
        for (int i = 1; i <= generations; i++)
            put("/fataldevlog/kernel_log_fatal." + std::to_string(i), "g");
        // Watched only after the generations are in place, so their creation is not counted. The
        // descriptor does not block: the read loop below ends when the queue is empty.
        int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        EXPECT_GE(inotify_add_watch(in, real("/fataldevlog").c_str(), IN_OPEN | IN_MOVED_FROM), 0);
        EXPECT_EQ(write(g_fatal_sink.fd, "live\n", 5), 5);
        rotate_log(g_fatal_sink.path);
        int opens = 0;
        // The kernel packs records of varying length into the buffer, each a header with len bytes
        // of name behind it. The buffer needs the header's alignment for the cast, and the step to
        // the next record has to include len.
        alignas(inotify_event) char buf[65536];
        for (ssize_t n; (n = read(in, buf, sizeof buf)) > 0;)
            for (char* p = buf; p < buf + n;) {
                auto* e = reinterpret_cast<inotify_event*>(p);
                // An event on the watched directory itself carries no name, so len is 0; opening a
                // file inside it comes with that file's name and is not a scan.
                if ((e->mask & IN_OPEN) && (e->mask & IN_ISDIR) && e->len == 0) opens++;
                p += sizeof(inotify_event) + e->len;
            }
        close(in);
        system(("rm -f " + real("/fataldevlog") + "/kernel_log_fatal.*").c_str());
        return opens;
    };
    int few = scans(2);
    // At least one open must have been seen, otherwise the equality below would also hold with a
    // watch that reports nothing. Then 40 generations may cost no more scans than 2.
    EXPECT_GE(few, 1);
    EXPECT_EQ(scans(40), few);
}

// The children of this process now.
std::vector<pid_t> children_of_this_process() {
    // The list belongs to one thread: it names the children that the calling thread has started,
    // separated by blanks. If the file cannot be opened, the result is empty.
    std::ifstream in("/proc/self/task/" + std::to_string(gettid()) + "/children");
    std::vector<pid_t> out;
    for (pid_t pid; in >> pid;) out.push_back(pid);
    return out;
}

// Takes what the helper says until it has ended, calling each after every look.
void until_the_helper_ends(const std::function<void()>& each = [] {}) {
    // select has no time limit here, so each turn sleeps until the helper's descriptor has
    // something to read. The descriptor is asked for anew in every turn, and the state is brought
    // up to date before the caller's function looks at it.
    while (background_compression_running()) {
        fd_set rd;
        FD_ZERO(&rd);
        int fd = background_compression_fd();
        ASSERT_GE(fd, 0);
        FD_SET(fd, &rd);
        select(fd + 1, &rd, nullptr, nullptr, nullptr);
        reap_background_compression();
        each();
    }
}

TEST_F(Logd, CaptureLoopNeitherWaitsNorForksPerRotation) {
    // The compressor stand-in is held until let go; meanwhile the capture rotates five
    // times. Each rotation only sets its file aside and hands it over: the one child the
    // capture ever has is the helper, and the series (200 generations of -N 300) is shifted
    // once all five are compressed, in order.
    g_config.kernel_rotate_count = 300;
    for (int i = 1; i <= 200; i++) put("/devlog/kernel_log." + std::to_string(i), std::to_string(i));
    ASSERT_EQ(mkdir(real("/tools").c_str(), 0755), 0);
    // The script reports that it has started and then waits for a file that the test creates
    // later. This holds the first compression for as long as the test needs and does not depend on
    // timing.
    put("/tools/gzip", "#!/bin/sh\ntouch \"$BENCHSIM_ROOT/sim/gzip_started\"\n"
                       "while [ ! -e \"$BENCHSIM_ROOT/sim/gzip_go\" ]; do sleep 0.01; done\n"
                       "exec gzip \"$@\"\n");
    chmod(real("/tools/gzip").c_str(), 0755);
    strcpy(g_config.sysbin_dir, "/tools");
    open_sinks();
    set_background_compression(true);
    std::set<pid_t> seen;
    for (int r = 0; r < 5; r++) {
        std::string line = "rotation " + std::to_string(r) + "\n";
        ASSERT_EQ(write(g_kernel_sink.fd, line.data(), line.size()), ssize_t(line.size()));
        rotate_log(g_kernel_sink.path);
        ASSERT_GE(g_kernel_sink.fd, 0);
        // Held until the first compression started: the rest come while it is held.
        while (r == 0 && !exists("/sim/gzip_started")) {
            fd_set rd;
            FD_ZERO(&rd);
            int fd = background_compression_fd();
            ASSERT_GE(fd, 0);
            FD_SET(fd, &rd);
            timeval tv = {0, 10000};
            select(fd + 1, &rd, nullptr, nullptr, &tv);
            reap_background_compression();
        }
        for (pid_t pid : children_of_this_process()) seen.insert(pid);
    }
    // The first file set aside is called ".rotating" and the later ones are numbered from 1, so
    // the fifth is ".rotating.4".
    EXPECT_TRUE(exists("/devlog/kernel_log.rotating.4"));
    EXPECT_EQ(get("/devlog/kernel_log.1"), "1");  // nothing shifted while it compresses
    put("/sim/gzip_go", "");
    until_the_helper_ends([&] {
        for (pid_t pid : children_of_this_process()) seen.insert(pid);
    });
    ASSERT_EQ(seen.size(), 1u);
    // The name is read while the helper is still there: having no work left does not end it, only
    // switching background compression off does. Read later, the entry in /proc would be gone.
    std::ifstream comm("/proc/" + std::to_string(*seen.begin()) + "/comm");
    std::string name;
    std::getline(comm, name);
    EXPECT_EQ(name, "logshift");
    set_background_compression(false);
    EXPECT_TRUE(children_of_this_process().empty());  // the helper ends with the capture
    // The latest rotation holds the lowest number: rotation 4 is in ".1" and rotation 0 in ".5".
    // The old generations have all moved by five, so the old 200 is now 205 and there is no 206.
    for (int r = 0; r < 5; r++)
        EXPECT_EQ(unzipped("/devlog/kernel_log." + std::to_string(5 - r)),
                  "rotation " + std::to_string(r) + "\n");
    for (int i : {1, 100, 200})
        EXPECT_EQ(get("/devlog/kernel_log." + std::to_string(i + 5)), std::to_string(i));
    EXPECT_FALSE(exists("/devlog/kernel_log.206"));
    EXPECT_FALSE(exists("/devlog/kernel_log.rotating"));
}

TEST_F(Logd, FilesSetAsideTogetherTakeTheNamesOneRotationAtATimeWouldGive) {
    // Generations present (their content is their old number) and k files left aside
    // ("a" the oldest); what generations 1.. hold once they are settled in one shift.
    struct Case {
        int keep;
        std::vector<int> present;
        int aside;
        std::vector<std::string> want;
    } cases[] = {
        // A full series: the old top k go.
        {5, {1, 2, 3, 4, 5}, 3, {"c", "b", "a", "1", "2"}},
        // More files than the series keeps: the oldest of them go too.
        {2, {1, 2}, 3, {"c", "b"}},
        // A shift by 2 cut short (4 and 5 moved to 6..8 already): the hole is closed.
        {300, {1, 2, 3, 6, 7, 8}, 2, {"b", "a", "1", "2", "3", "6", "7", "8"}},
        // A hole narrower than the batch: closed first, then everything moves.
        {300, {1, 2, 3, 5, 6}, 3, {"c", "b", "a", "1", "2", "3", "5", "6"}},
        // Nothing kept below the one dropped.
        {1, {1}, 2, {"b"}},
    };
    strcpy(g_config.sysbin_dir, "/nowhere");  // kept plain
    for (const Case& c : cases) {
        // The cases share one directory, so each begins by removing the series and the files set
        // aside by the one before.
        system(("rm -f " + real("/devlog") + "/kernel_log*").c_str());
        g_config.kernel_rotate_count = c.keep;
        for (int g : c.present) put("/devlog/kernel_log." + std::to_string(g), std::to_string(g));
        for (int i = 0; i < c.aside; i++)
            put("/devlog/kernel_log.rotating" + (i ? "." + std::to_string(i) : std::string()),
                std::string(1, static_cast<char>('a' + i)));
        // In the third case, two files need two places: 1 to 3 move to 3 to 5, the hole at 4 and 5
        // takes them up, and 6 to 8 stay. In the fourth the hole is only one wide, so 5 and 6
        // first move down to 4 and 5, and then all five go up by three.
        finish_unfinished_rotation(g_kernel_sink.path);
        // Looks beyond the expected length on purpose: a hole inside it is entered as a dash, and
        // a surplus file above it lengthens the list, so both make the comparison fail.
        std::vector<std::string> got;
        for (int g = 1; g <= 20; g++) {
            std::string name = "/devlog/kernel_log." + std::to_string(g);
            if (exists(name)) got.push_back(get(name));
            else if (g <= static_cast<int>(c.want.size())) got.push_back("-");
        }
        EXPECT_EQ(got, c.want) << "keep " << c.keep << ", " << c.aside << " aside";
        for (int i = 0; i < c.aside; i++)
            EXPECT_FALSE(exists("/devlog/kernel_log.rotating" +
                                (i ? "." + std::to_string(i) : std::string())));
    }
}

// The first mode removes the live files and generations of the kernel and system series and leaves
// the previous boots' logs and the status files. The second takes those too, including names with
// a leading dot. Neither touches a directory, even one whose name begins like a log, and a
// directory that cannot be opened gives -1.
TEST_F(Logd, CleanLogDirModes) {
    for (const char* f : {"kernel_log", "kernel_log.2", "kernel_log_fatal.2", "system_log",
                          "system_log.3", "last_kmsg.1", "sys_blk_usage", ".rom_ver"})
        put(std::string("/fataldevlog/") + f, "x");
    mkdir(real("/fataldevlog/kernel_log_dir").c_str(), 0755);
    EXPECT_EQ(clean_log_dir("/fataldevlog", kCleanLogSeries), 0);
    for (const char* gone :
         {"kernel_log", "kernel_log.2", "kernel_log_fatal.2", "system_log", "system_log.3"})
        EXPECT_FALSE(exists(std::string("/fataldevlog/") + gone)) << gone;
    for (const char* kept : {"last_kmsg.1", "sys_blk_usage", ".rom_ver", "kernel_log_dir"})
        EXPECT_TRUE(exists(std::string("/fataldevlog/") + kept)) << kept;
    EXPECT_EQ(clean_log_dir("/fataldevlog", kCleanAllFiles), 0);
    EXPECT_FALSE(exists("/fataldevlog/last_kmsg.1"));
    EXPECT_FALSE(exists("/fataldevlog/.rom_ver"));
    EXPECT_TRUE(exists("/fataldevlog/kernel_log_dir"));
    EXPECT_EQ(clean_log_dir("/nowhere", kCleanAllFiles), -1);
}

// Counts on the disk under the handset having more free space than the daemon's floor. The
// opposite is tried on the small file systems of LogdDiskFull.
TEST_F(Logd, EnoughSpaceRemovesNothing) {
    open_sinks();
    put("/devlog/kernel_log.1", "k");
    put("/devlog/system_log.1", "s");
    put("/fataldevlog/kernel_log_fatal.1", "f");
    ensure_free_space(g_kernel_sink.path);
    ensure_free_space(g_fatal_sink.path);
    EXPECT_TRUE(exists("/devlog/kernel_log.1"));
    EXPECT_TRUE(exists("/devlog/system_log.1"));
    EXPECT_TRUE(exists("/fataldevlog/kernel_log_fatal.1"));
    EXPECT_FALSE(g_kernel_sink.disabled);
    EXPECT_FALSE(g_fatal_sink.disabled);
}

// --- planted links ---

TEST_F(Logd, PlantedLinksAreNotFollowed) {
    char outside_name[] = "/tmp/logd-outside.XXXXXX";
    int fd = mkstemp(outside_name);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string outside = outside_name;
    // Mode 0600 and a size of 0 are the marks to compare with: a change of mode or a single byte
    // written through one of the links would show in them.
    chmod(outside.c_str(), 0600);
    for (const char* link : {"/devlog/kernel_log", "/devlog/kernel_log.1", "/devlog/.rom_ver",
                             "/devlog/sys_blk_usage", "/devlog/.sys_keyword"})
        ASSERT_EQ(symlink(outside.c_str(), real(link).c_str()), 0) << link;

    int64_t size;
    EXPECT_EQ(open_sink_file("/devlog/kernel_log", &size), -1);
    EXPECT_EQ(chmod_log_file("/devlog/kernel_log.1", 0644), -1);
    sim_set_property(handset->root().c_str(), "ro.build.description", "build");
    write_status_files();

    struct stat st;
    ASSERT_EQ(stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    unlink(outside.c_str());

    // A FIFO under a log name neither blocks the daemon nor becomes a sink.
    unlink(real("/devlog/kernel_log").c_str());
    // Opening a FIFO for writing normally waits until somebody reads it, so a daemon that opened
    // the name without care would hang here for good.
    ASSERT_EQ(mkfifo(real("/devlog/kernel_log").c_str(), 0644), 0);
    EXPECT_EQ(open_sink_file("/devlog/kernel_log", &size), -1);
    EXPECT_EQ(chmod_log_file("/devlog/kernel_log", 0600), -1);
    sim_write_last_kmsg(handset->root().c_str(), "previous\n", 9, false);
    EXPECT_EQ(append_last_kmsg(), -1);
    for (const char* f : {"/devlog/.rom_ver", "/devlog/sys_blk_usage", "/devlog/.sys_keyword"}) {
        unlink(real(f).c_str());
        ASSERT_EQ(mkfifo(real(f).c_str(), 0600), 0);
    }
    write_status_files();  // returns: nothing waits on a FIFO
    // A regular keyword file ends up with mode 0644, so the 0600 still found here shows that the
    // FIFO was left alone.
    EXPECT_EQ(mode_of("/devlog/.sys_keyword"), 0600u);
}

// A hard link is an ordinary regular file, so refusing symbolic links does not catch it; what
// gives it away is a link count above 1. The other file lies inside the handset's tree because
// hard links cannot cross file systems. Content and mode must both be as before.
TEST_F(Logd, PlantedHardLinksAreNotWritten) {
    // Somebody else's file given a second name under each of our names.
    put("/data/theirs", "theirs\n");
    chmod(real("/data/theirs").c_str(), 0600);
    const char* names[] = {"/devlog/kernel_log", "/fataldevlog/kernel_log_fatal",
                           "/devlog/.rom_ver", "/devlog/sys_blk_usage", "/devlog/.sys_keyword"};
    for (const char* name : names)
        ASSERT_EQ(link(real("/data/theirs").c_str(), real(name).c_str()), 0) << name;
    int64_t size;
    EXPECT_EQ(open_sink_file("/devlog/kernel_log", &size), -1);
    EXPECT_EQ(open_sink_file("/fataldevlog/kernel_log_fatal", &size), -1);
    EXPECT_EQ(chmod_log_file("/devlog/kernel_log", 0644), -1);
    sim_set_property(handset->root().c_str(), "ro.build.description", "build");
    write_status_files();
    sim_write_last_kmsg(handset->root().c_str(), "previous\n", 9, false);
    EXPECT_EQ(append_last_kmsg(), -1);
    EXPECT_EQ(get("/data/theirs"), "theirs\n");
    EXPECT_EQ(mode_of("/data/theirs"), 0600u);
}

// --- status files ---

class LogdStatus : public Logd {
   protected:
    void set(const char* name, const char* value) {
        sim_set_property(handset->root().c_str(), name, value);
    }
    // Only text closed by a newline becomes an entry; an unfinished last line is left out.
    std::vector<std::string> history() const {
        std::vector<std::string> out;
        std::string text = get("/devlog/sys_blk_usage");
        for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
            out.push_back(text.substr(at, nl - at));
        return out;
    }
};

TEST_F(LogdStatus, TwoStartsOfOneBuild) {
    set("ro.build.description", "sim-user 1.0 test-keys");
    // The first start of a build writes two lines, the description and the usage figures. A second
    // start finds the same description in .rom_ver and adds only the figures, making 3. A new
    // description brings both lines again, making 5, with the description at index 3.
    write_status_files();
    std::vector<std::string> first = history();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0], "sim-user 1.0 test-keys");
    EXPECT_TRUE(std::regex_match(
        first[1],
        std::regex(
            R"(\d\d-\d\d \d\d:\d\d:\d\d SYS_Blk_Usg\(All, Used, Free\): \((\d+), (\d+), (\d+)\) Bytes; )"
            R"(BootLoader Status: Locked\(Prop\.=, Length=0\))")))
        << first[1];
    EXPECT_EQ(get("/devlog/.rom_ver"), "sim-user 1.0 test-keys");
    EXPECT_EQ(mode_of("/devlog/.rom_ver"), 0600u);
    EXPECT_EQ(mode_of("/devlog/sys_blk_usage"), 0644u);
    EXPECT_EQ(get("/devlog/.sys_keyword"), "DEBUG:I,[embedded]:I,[embedded]:D\n<HER>\n");
    EXPECT_EQ(mode_of("/devlog/.sys_keyword"), 0644u);

    write_status_files();
    std::vector<std::string> second = history();
    ASSERT_EQ(second.size(), 3u);
    EXPECT_NE(second[2].find("SYS_Blk_Usg"), std::string::npos);

    set("ro.build.description", "sim-user 1.1 test-keys");
    write_status_files();
    std::vector<std::string> third = history();
    ASSERT_EQ(third.size(), 5u);
    EXPECT_EQ(third[3], "sim-user 1.1 test-keys");
    // A shorter description replaces the whole of the old one.
    set("ro.build.description", "sim 2");
    write_status_files();
    EXPECT_EQ(get("/devlog/.rom_ver"), "sim 2");
}

TEST_F(LogdStatus, UsageFiguresAddUp) {
    write_status_files();
    std::smatch m;
    // No description is set in this test, so the usage line is the first one. The pattern wants
    // three numbers and therefore passes over the words in the first pair of brackets.
    std::string line = history().at(0);
    ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(\((\d+), (\d+), (\d+)\))")));
    unsigned long long total = std::stoull(m[1]), used = std::stoull(m[2]),
                       free = std::stoull(m[3]);
    struct statfs fs;
    ASSERT_EQ(statfs(real("/system").c_str(), &fs), 0);
    // The total is fixed for a mounted file system and can be compared with a second statfs. The
    // free part may change between the two calls, so used and free are checked only by their sum.
    EXPECT_EQ(total, static_cast<unsigned long long>(fs.f_blocks) * fs.f_bsize);
    EXPECT_EQ(used + free, total);
}

TEST_F(LogdStatus, NoDescriptionNoLine) {
    // An empty record and an unset description are equal, so the build counts as unchanged and
    // only the usage line is written.
    put("/devlog/.rom_ver", "");
    write_status_files();
    ASSERT_EQ(history().size(), 1u);
}

TEST_F(LogdStatus, HistoryGeneration) {
    // The limit of 65536 bytes is still allowed; one byte more moves the history to ".1". A start
    // adds one line here, as no description is set: the file that stays has two lines, the one
    // begun anew has one. Old and new file both end with mode 0644, though the old one had 0600.
    struct Case {
        size_t size;
        bool moved;
    } cases[] = {{65536, false}, {65537, true}};
    for (const Case& c : cases) {
        unlink(real("/devlog/sys_blk_usage.1").c_str());
        put("/devlog/sys_blk_usage", std::string(c.size - 1, 'h') + "\n");
        chmod(real("/devlog/sys_blk_usage").c_str(), 0600);
        write_status_files();
        if (c.moved) {
            EXPECT_EQ(get("/devlog/sys_blk_usage.1").size(), c.size);
            EXPECT_EQ(mode_of("/devlog/sys_blk_usage.1"), 0644u);
            EXPECT_EQ(history().size(), 1u);
        } else {
            EXPECT_FALSE(exists("/devlog/sys_blk_usage.1"));
            EXPECT_EQ(history().size(), 2u);
        }
        EXPECT_EQ(mode_of("/devlog/sys_blk_usage"), 0644u);
    }
}

TEST_F(LogdStatus, HistoryThatCannotMoveIsAppendedTo) {
    put("/devlog/sys_blk_usage", std::string(70000, 'h') + "\n");
    // rename cannot put a file over a directory, and the entry inside keeps the directory from
    // being removed as empty. The history then simply grows past its limit: the first 70001 bytes
    // are unchanged and the new line follows them.
    mkdir(real("/devlog/sys_blk_usage.1").c_str(), 0755);  // in the way of the rename
    put("/devlog/sys_blk_usage.1/x", "");
    write_status_files();
    std::string text = get("/devlog/sys_blk_usage");
    EXPECT_EQ(text.substr(0, 70001), std::string(70000, 'h') + "\n");
    EXPECT_NE(text.find("SYS_Blk_Usg", 70001), std::string::npos);
}

TEST_F(LogdStatus, BootloaderState) {
    // Only the exact value "1" means unlocked. "11" begins with it but counts as locked, as does a
    // property that is not set. The length printed is that of the value.
    struct Case {
        const char* value;  // nullptr: unset
        const char* expected;
    } cases[] = {{"1", "BootLoader Status: Unlocked(Prop.=1, Length=1)"},
                 {"0", "BootLoader Status: Locked(Prop.=0, Length=1)"},
                 {"11", "BootLoader Status: Locked(Prop.=11, Length=2)"},
                 {nullptr, "BootLoader Status: Locked(Prop.=, Length=0)"}};
    for (const Case& c : cases) {
        // Removes what the case before has set, so the row without a value really finds the
        // property unset.
        unlink(real("/sim/props/ro.lb").c_str());
        if (c.value) set("ro.lb", c.value);
        write_status_files();
        std::string last = history().back();
        EXPECT_EQ(last.substr(last.find("BootLoader")), c.expected);
    }
}

TEST_F(LogdStatus, KeywordFile) {
    const std::string fresh = "DEBUG:I,[embedded]:I,[embedded]:D\n<HER>\n";
    // A file is kept if both of its lines begin with the expected text; what follows on a line, be
    // it a carriage return or more words, does no harm. If the second line is missing or the first
    // is cut short, the whole file is written anew. The mode is brought to 0644 either way.
    struct Case {
        std::string content;
        bool kept;
    } cases[] = {{"DEBUG:I,[embedded]:I,[embedded]:D\r\n<HER>\r\n", true},
                 {"DEBUG:I,[embedded]:I,[embedded]:D,more\n<HER> and more\n", true},
                 {"DEBUG:I,[embedded]:I,[embedded]:D\n", false},
                 {"DEBUG:I,[embedded]:I,[embedded]:D", false},
                 {"DEBUG:I,[embedded]:I\n<HER>\n", false},
                 {"WRONG" + std::string(200, 'x') + "\n<HER>\n", false},  // longer than the text
                 {"", false}};
    for (const Case& c : cases) {
        put("/devlog/.sys_keyword", c.content);
        chmod(real("/devlog/.sys_keyword").c_str(), 0600);
        write_status_files();
        EXPECT_EQ(get("/devlog/.sys_keyword"), c.kept ? c.content : fresh) << c.content;
        EXPECT_EQ(mode_of("/devlog/.sys_keyword"), 0644u);
    }
}

// --- small file systems ---

// /devlog and /fataldevlog on tmpfs file systems of their own, in a mount namespace of this
// test process only.
class LogdDiskFull : public Logd {
   protected:
    // Mounting needs rights a test run may not have; a skip here passes over the test body, while
    // TearDown still runs. The namespace must be separated and its mounts made private before the
    // first tmpfs, since a copied namespace can still pass new mounts on to the system's own.
    void SetUp() override {
        Logd::SetUp();
        if (unshare(CLONE_NEWNS) != 0)
            GTEST_SKIP() << "no private mount namespace here: " << strerror(errno);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "cannot make mounts private: " << strerror(errno);
        for (const char* dir : {"/devlog", "/fataldevlog"}) {
            if (mount("tmpfs", real(dir).c_str(), "tmpfs", 0, "size=16m,mode=0755") != 0)
                GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
            // Noted only once the mount has succeeded, so TearDown undoes exactly what was done
            // even if the second mount fails.
            mounted.push_back(real(dir));
        }
    }
    // The base class first stops the helper and closes the sinks, which have files open on these
    // mounts. Detaching then works even if something is still in use.
    void TearDown() override {
        Logd::TearDown();
        for (const std::string& m : mounted) umount2(m.c_str(), MNT_DETACH);
    }
    static constexpr off_t kMiB = 1024 * 1024;
    // fallocate really takes the blocks without writing any data; a file merely stretched to this
    // size would be sparse and leave the free space as it was.
    void allocate(const std::string& p, off_t size) {
        int fd = open(real(p).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << p;
        if (size > 0) {
            ASSERT_EQ(fallocate(fd, 0, 0, size), 0) << p << ": " << strerror(errno);
        }
        close(fd);
    }
    off_t free_of(const char* dir) {
        struct statfs fs;
        EXPECT_EQ(statfs(real(dir).c_str(), &fs), 0);
        return static_cast<off_t>(fs.f_bfree * fs.f_bsize);
    }
    // Leaves exactly `left` bytes free.
    void fill_up(const char* dir, off_t left) {
        // The free space is measured before allocate() cuts an old filler to nothing. A second
        // call must therefore remove the filler first, or the new one would be sized as if the old
        // one still took its room.
        allocate(std::string(dir) + "/filler", free_of(dir) - left);
    }
    std::vector<std::string> mounted;
};

// Free space is what the superuser may still use, counted in 64 bits: a file system whose
// reserved blocks leave users less than the floor, and one with a little over 4 GiB free
// (below the floor once cut to 32 bits), are not short of space.
TEST_F(LogdDiskFull, FreeSpaceCountsReservedBlocksAndPastFourGibibytes) {
    umount2(real("/devlog").c_str(), MNT_DETACH);
    mounted.clear();
    const std::string image = real("/sim/devlog.img");
    struct Case {
        const char* what;
        std::function<bool()> mount_it;
    } cases[] = {
        {"past 4 GiB",
         [&] {
             // 4099 MiB is 4 GiB and 3 MiB, so a value cut to 32 bits would leave only the 3 MiB
             // and call for pruning.
             return mount("tmpfs", real("/devlog").c_str(), "tmpfs", 0, "size=4099m,mode=0755") == 0;
         }},
        {"reserved blocks",
         [&] {
             // 10 MiB with half reserved: about 9.5 MiB free for the superuser, 4.5 for users.
             std::string make = "mke2fs -q -F -t ext2 -m 50 -b 1024 '" + image + "' 10240";
             return system(make.c_str()) == 0 &&
                    system(("mount -o loop '" + image + "' '" + real("/devlog") + "' 2>/dev/null")
                               .c_str()) == 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A loop device is not to be had everywhere; the 4 GiB case comes first.
        if (!c.mount_it()) GTEST_SKIP() << "cannot mount a file system for " << c.what;
        mounted.push_back(real("/devlog"));
        struct statfs fs;
        ASSERT_EQ(statfs(real("/devlog").c_str(), &fs), 0);
        if (std::string(c.what) == "reserved blocks") {
            // Makes sure the case proves something: what ordinary users may still take is below
            // the floor of 6 MiB, so a measurement by that figure would remove the generation.
            ASSERT_LT(static_cast<uint64_t>(fs.f_bavail) * fs.f_bsize, 6u * kMiB);
        }
        sinks_init();
        open_sinks();
        put("/devlog/kernel_log.1", "k1");
        ensure_free_space(g_kernel_sink.path);
        EXPECT_TRUE(exists("/devlog/kernel_log.1"));
        EXPECT_FALSE(g_kernel_sink.disabled);
        // The sinks are closed before the unmount, so the next round opens its files on the new
        // file system and not on the detached one.
        close_sink(&g_kernel_sink);
        close_sink(&g_fatal_sink);
        umount2(real("/devlog").c_str(), MNT_DETACH);
        mounted.clear();
    }
    unlink(image.c_str());
}

TEST_F(LogdDiskFull, DevlogPrunesOldestKernelFirstAndMeasuresEachTime) {
    g_config.kernel_rotate_count = 55;
    open_sinks();
    for (const char* f : {"kernel_log.55", "kernel_log.54", "kernel_log.2", "kernel_log.56",
                          "system_log.2", "system_log.1", "last_kmsg.1"})
        allocate(std::string("/devlog/") + f, kMiB);
    fill_up("/devlog", 4 * kMiB);  // three removals reach the floor
    // The highest kernel generation within the count goes first, and the space is measured after
    // each removal. Removing 55 and 54 takes it from 4 to 6 MiB, and there it ends: generation 2,
    // the system logs and the previous boot's log stay.
    ensure_free_space(g_kernel_sink.path);
    EXPECT_FALSE(exists("/devlog/kernel_log.55"));
    EXPECT_FALSE(exists("/devlog/kernel_log.54"));
    EXPECT_TRUE(exists("/devlog/kernel_log.2"));
    EXPECT_TRUE(exists("/devlog/kernel_log.56"));  // beyond the count: not the daemon's
    EXPECT_TRUE(exists("/devlog/system_log.2"));
    EXPECT_TRUE(exists("/devlog/last_kmsg.1"));
    EXPECT_FALSE(g_kernel_sink.disabled);
}

TEST_F(LogdDiskFull, PruningWaitsForAShiftUnderWay) {
    // The helper holds the directory's lock while it shifts a series; a removal meanwhile
    // would take a generation from under its renames.
    g_config.kernel_rotate_count = 55;
    open_sinks();
    set_background_compression(true);
    // Gets the helper running and lets it finish its own shift, so that from here on the lock is
    // held by the test alone.
    rotate_log(g_kernel_sink.path);  // starts the helper
    until_the_helper_ends();
    allocate("/devlog/kernel_log.5", kMiB);
    fill_up("/devlog", 5 * kMiB);  // one removal reaches the floor
    int dir = open(real("/devlog").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    ASSERT_EQ(flock(dir, LOCK_EX), 0);  // a shift under way
    // The call runs in a thread of its own because it is expected to wait for the lock. Until
    // join() only EXPECT checks may follow: leaving the test with the thread still joinable would
    // end the whole process.
    std::thread prune([] { ensure_free_space(g_kernel_sink.path); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(exists("/devlog/kernel_log.5"));
    // The lock belongs to this open directory, so closing its one descriptor releases it and lets
    // the pruning go on.
    close(dir);
    prune.join();
    EXPECT_FALSE(exists("/devlog/kernel_log.5"));
    EXPECT_FALSE(g_kernel_sink.disabled);
}

TEST_F(LogdDiskFull, DevlogGoesOnToSystemLogsAndKeepsTheSinkWhenTheLastRemovalSuffices) {
    open_sinks();
    for (const char* f : {"kernel_log.1", "system_log.3", "system_log.2", "system_log.1"})
        allocate(std::string("/devlog/") + f, kMiB);
    // From 2 MiB it takes all four files to reach 6. The kernel generation goes before the system
    // ones, and the space must be measured once more after the last removal, or the sink would be
    // given up although the floor has just been reached.
    fill_up("/devlog", 2 * kMiB);
    ensure_free_space(g_kernel_sink.path);
    for (const char* f : {"kernel_log.1", "system_log.3", "system_log.2", "system_log.1"})
        EXPECT_FALSE(exists(std::string("/devlog/") + f)) << f;
    EXPECT_FALSE(g_kernel_sink.disabled);
    EXPECT_GE(g_kernel_sink.fd, 0);
}

TEST_F(LogdDiskFull, DevlogGivesUpWhenNothingIsLeft) {
    open_sinks();
    allocate("/devlog/kernel_log.1", kMiB);
    allocate("/devlog/last_kmsg.1", kMiB);
    fill_up("/devlog", kMiB);
    // Only one file may be pruned, which brings 1 MiB to 2, still short of the floor. The previous
    // boot's log is not sacrificed, so the kernel sink is closed and marked as disabled; the fatal
    // sink lives in another directory and goes on.
    ensure_free_space(g_kernel_sink.path);
    EXPECT_FALSE(exists("/devlog/kernel_log.1"));
    EXPECT_TRUE(exists("/devlog/last_kmsg.1"));
    EXPECT_TRUE(g_kernel_sink.disabled);
    EXPECT_EQ(g_kernel_sink.fd, -1);
    EXPECT_FALSE(g_fatal_sink.disabled);
    // A later rotation does not bring the given-up sink back.
    rotate_log(g_kernel_sink.path);
    EXPECT_EQ(g_kernel_sink.fd, -1);

    g_config.kernel_rotate_count = g_config.system_rotate_count = 0;
    configure(true);
    // configure() fills g_config from the defaults again, so the zero counts have to be set after
    // it. With them no generation may be pruned at all, and a lack of space leads straight to
    // giving up.
    g_config.kernel_rotate_count = g_config.system_rotate_count = 0;
    ensure_free_space(g_kernel_sink.path);
    EXPECT_TRUE(g_kernel_sink.disabled);
}

TEST_F(LogdDiskFull, FatalPrunesTheOlderOfTheTwoOldest) {
    open_sinks();
    allocate("/fataldevlog/kernel_log_fatal.3", kMiB);
    allocate("/fataldevlog/kernel_log_fatal.1", kMiB);
    allocate("/fataldevlog/system_log_fatal.7", kMiB);
    allocate("/fataldevlog/last_kmsg.1", kMiB);
    // Planted names that are not generations: never chosen, never a reason to loop.
    for (const char* f : {"kernel_log_fatal.07", "kernel_log_fatal. 9", "kernel_log_fatal.9x",
                          "kernel_log_fatal.4.gz", "system_log_fatal.99999999999"})
        allocate(std::string("/fataldevlog/") + f, 0);
    mkdir(real("/fataldevlog/kernel_log_fatal.50").c_str(), 0755);
    // The first entry of each pair is the access time and the second the modification time. The
    // times are set by hand because files made one after the other could otherwise be too close to
    // tell apart.
    struct timespec older[2] = {{1000, 0}, {1000, 0}}, newer[2] = {{2000, 0}, {2000, 0}};
    utimensat(AT_FDCWD, real("/fataldevlog/kernel_log_fatal.3").c_str(), newer, 0);
    utimensat(AT_FDCWD, real("/fataldevlog/system_log_fatal.7").c_str(), older, 0);
    fill_up("/fataldevlog", 5 * kMiB);  // one removal reaches the floor
    // The candidates are the highest number of each series, kernel 3 and system 7, and the one
    // last modified earlier goes. That is system 7, with 1000 against 2000, although its number is
    // higher. One MiB takes the space from 5 to the 6 that are needed.
    ensure_free_space(g_fatal_sink.path);
    EXPECT_FALSE(exists("/fataldevlog/system_log_fatal.7"));
    EXPECT_TRUE(exists("/fataldevlog/kernel_log_fatal.3"));
    EXPECT_FALSE(g_fatal_sink.disabled);

    // Equal times: the kernel generation goes first.
    allocate("/fataldevlog/system_log_fatal.7", kMiB);
    utimensat(AT_FDCWD, real("/fataldevlog/kernel_log_fatal.3").c_str(), older, 0);
    utimensat(AT_FDCWD, real("/fataldevlog/system_log_fatal.7").c_str(), older, 0);
    ensure_free_space(g_fatal_sink.path);
    EXPECT_FALSE(exists("/fataldevlog/kernel_log_fatal.3"));
    EXPECT_TRUE(exists("/fataldevlog/system_log_fatal.7"));

    // Nothing prunable left: given up, and the previous boots' logs stay.
    unlink(real("/fataldevlog/filler").c_str());
    fill_up("/fataldevlog", kMiB);
    // Starting at 1 MiB, the two generations still there bring it to 3, so both go and the sink is
    // given up all the same. The odd names and the directory ending in ".50" are not taken for
    // generations.
    ensure_free_space(g_fatal_sink.path);
    EXPECT_FALSE(exists("/fataldevlog/kernel_log_fatal.1"));
    EXPECT_FALSE(exists("/fataldevlog/system_log_fatal.7"));
    EXPECT_TRUE(exists("/fataldevlog/last_kmsg.1"));
    EXPECT_TRUE(exists("/fataldevlog/kernel_log_fatal.07"));
    EXPECT_TRUE(g_fatal_sink.disabled);
    EXPECT_FALSE(g_kernel_sink.disabled);
}

TEST_F(LogdDiskFull, FatalRemovalThatFailsGivesUp) {
    open_sinks();
    // A mount point cannot be removed: the same generation would be picked again and again.
    allocate("/fataldevlog/kernel_log_fatal.2", 0);
    allocate("/devlog/cover", 0);
    ASSERT_EQ(mount(real("/devlog/cover").c_str(), real("/fataldevlog/kernel_log_fatal.2").c_str(),
                    nullptr, MS_BIND, nullptr),
              0)
        << strerror(errno);
    fill_up("/fataldevlog", kMiB);
    // The call is made in a child so that an endless loop ends with the alarm's signal and not
    // with a test run that hangs. The change to the sink exists only in the child's memory, hence
    // the answer comes back as the exit status, and _exit keeps gtest's own clean-up from running
    // twice.
    pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        ensure_free_space(g_fatal_sink.path);
        _exit(g_fatal_sink.disabled ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    umount2(real("/fataldevlog/kernel_log_fatal.2").c_str(), MNT_DETACH);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(LogdDiskFull, ReadThatFillsTheDiskHalfwayKeepsEveryLineOnce) {
    open_sinks();
    EXPECT_EQ(handle_kernel_line("<6>before\n", 10), 0);
    allocate("/devlog/kernel_log.1", 7 * kMiB);
    // The live file already owns one page of 4096 bytes and uses 25 of them. The 60 lines need
    // about 7000 bytes with their stamps, so the write gets as far as the page's end and no
    // further. Removing the 7 MiB generation then lifts the space above the floor.
    fill_up("/devlog", 0);
    // More than the rest of the live file's page: the read's one write stops short there, and
    // the rest goes on after pruning, from the byte where it stopped.
    std::string read;
    std::vector<std::string> want{"<6>before"};
    for (int i = 0; i < 60; i++) {
        want.push_back("<6>line " + std::to_string(i) + " " + std::string(90, 'x'));
        read += want.back() + "\n";
    }
    EXPECT_EQ(split_kernel_lines(read.data(), static_cast<int>(read.size())), 0);
    EXPECT_FALSE(exists("/devlog/kernel_log.1"));
    // Comparing the whole list shows a line that was lost, written twice or torn at the place
    // where the first write stopped.
    EXPECT_EQ(lines_of(get("/devlog/kernel_log")), want);
    EXPECT_EQ(g_kernel_sink.bytes, static_cast<int64_t>(get("/devlog/kernel_log").size()));
}

TEST_F(LogdDiskFull, FullWriteIsRetriedOnceAfterPruning) {
    open_sinks();
    allocate("/devlog/kernel_log.1", 7 * kMiB);
    fill_up("/devlog", 0);
    // The live file is still empty and has no page, so the first attempt can store nothing.
    // Pruning frees 7 MiB, more than the floor asks for, and the second attempt writes the line
    // once.
    EXPECT_EQ(handle_kernel_line("<6>written after pruning\n", 25), 0);
    EXPECT_FALSE(exists("/devlog/kernel_log.1"));
    EXPECT_EQ(lines_of(get("/devlog/kernel_log")),
              std::vector<std::string>{"<6>written after pruning"});
    EXPECT_FALSE(g_kernel_sink.disabled);

    // With nothing left to prune the line is dropped and the sink given up; no crash, no loop.
    unlink(real("/devlog/filler").c_str());
    fill_up("/devlog", 0);
    // Longer than what is left of the file's last page.
    const std::string dropped = "<6>" + std::string(6000, 'x') + " dropped\n";
    // The result is 0 for a line that was accepted by its level, even if it could not be stored,
    // and the same holds for the later line that meets a disabled sink. The end of the long line
    // must not be found in the file.
    EXPECT_EQ(handle_kernel_line(dropped.data(), static_cast<int>(dropped.size())), 0);
    EXPECT_TRUE(g_kernel_sink.disabled);
    EXPECT_EQ(handle_kernel_line("<6>not even tried\n", 18), 0);
    EXPECT_EQ(get("/devlog/kernel_log").find("dropped"), std::string::npos);
}

}  // namespace
