// recordkeepd's reading of the handset's zone: the tzdata index, TZif records and the POSIX
// rule after their last transition, checked against the C library's own reading of the same
// zones, and refusing files that are not sound.
#include <algorithm>
#include <limits>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "logd/local_time.h"
#include "sim/tzdata_file.h"

namespace {

std::string read_file(const std::string& path) {
    std::string out;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        char buf[8192];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
        fclose(f);
    }
    return out;
}

int load(const std::string& file, const char* name, Zone* zone) {
    return tzdata_load_zone_from_memory(reinterpret_cast<const unsigned char*>(file.data()),
                                        file.size(), name, zone);
}

// The C library's offset for a zone file of the workstation.
long libc_offset(const char* name, time_t when) {
    std::string tz = std::string(":/usr/share/zoneinfo/") + name;
    setenv("TZ", tz.c_str(), 1);
    tzset();
    struct tm tm;
    localtime_r(&when, &tm);
    return tm.tm_gmtoff;
}

TEST(LogdZone, RealZonesAgreeWithTheCLibraryPastAndFuture) {
    // 1990 to 2060: transitions of the records, and the rule after the last of them.
    const char* zones[] = {"America/New_York", "Europe/Paris", "Australia/Adelaide",
                           "Asia/Kolkata", "America/St_Johns"};
    const char* saved = getenv("TZ");
    std::string saved_tz = saved ? saved : "";
    int checked = 0;
    for (const char* name : zones) {
        std::string record = read_file(std::string("/usr/share/zoneinfo/") + name);
        if (record.compare(0, 4, "TZif") != 0) continue;
        std::string file = sim_tzdata_file({{"Etc/UTC", sim_fixed_zone_tzif(0, "UTC")},
                                            {name, record}});
        Zone zone;
        ASSERT_EQ(load(file, name, &zone), 0) << name;
        // A 32-bit time_t (the ARM build) ends in 2038; the walk stops short of it there.
        constexpr int64_t kStep = 3 * 3600 + 17 * 60;
        const int64_t end = std::min<int64_t>(2871763200, std::numeric_limits<time_t>::max() - kStep);
        for (int64_t w = 631152000; w < end; w += kStep) {
            time_t t = static_cast<time_t>(w);
            ASSERT_EQ(zone_offset_at(zone, t), libc_offset(name, t)) << name << " at " << w;
        }
        checked++;
    }
    if (saved) setenv("TZ", saved_tz.c_str(), 1); else unsetenv("TZ");
    tzset();
    if (checked == 0) GTEST_SKIP() << "no zone files on this workstation";
}

TEST(LogdZone, PosixRules) {
    struct Case {
        const char* rule;
        int64_t when;
        int32_t offset;
    } cases[] = {
        {"EST5EDT,M3.2.0,M11.1.0", 1710054000 - 1, -5 * 3600},  // 2024-03-10 01:59:59 EST
        {"EST5EDT,M3.2.0,M11.1.0", 1710054000, -4 * 3600},      // 03:00 EDT
        {"EST5EDT,M3.2.0,M11.1.0", 1730613600 - 1, -4 * 3600},  // 2024-11-03 01:59:59 EDT
        {"EST5EDT,M3.2.0,M11.1.0", 1730613600, -5 * 3600},
        {"ACST-9:30ACDT,M10.1.0,M4.1.0/3", 1719792000, 9 * 3600 + 1800},  // July: winter
        {"ACST-9:30ACDT,M10.1.0,M4.1.0/3", 1704067200, 10 * 3600 + 1800},  // January: summer
        {"<+0545>-5:45", 1704067200, 5 * 3600 + 45 * 60},
        {"<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", 1719792000, -2 * 3600},  // hours below zero
        {"EST5EDT4,0/0,J365/25", 1719792000, -4 * 3600},  // summer time all year
        // Jn never counts 29 February: J60 is 1 March in a leap year as in any other.
        {"UTC0SUM-1,J60/0,J300/0", 1709208000, 0},         // 2024-02-29 12:00
        {"UTC0SUM-1,J60/0,J300/0", 1709251200, 3600},      // 2024-03-01 00:00
        {"UTC0SUM-1,J60/0,J300/0", 1677628800 - 1, 0},     // 2023-02-28 23:59:59
        {"UTC0SUM-1,J60/0,J300/0", 1677628800, 3600},      // 2023-03-01 00:00
    };
    for (const Case& c : cases) {
        ZoneRule rule;
        ASSERT_EQ(zone_rule_parse(c.rule, &rule), 0) << c.rule;
        Zone zone;
        zone.has_rule = true;
        zone.rule = rule;
        EXPECT_EQ(zone_offset_at(zone, c.when), c.offset) << c.rule << " at " << c.when;
    }
    for (const char* bad : {"", "5", "EST", "EST5EDT,M3.2.0", "EST5EDT,M13.1.0,M11.1.0",
                            "EST5EDT,M3.6.0,M11.1.0", "EST5EDT,J0,J365", "<EST5", "EST25",
                            "EST5EDT,M3.2.0,M11.1.0x", "EST5:60"}) {
        ZoneRule rule;
        EXPECT_EQ(zone_rule_parse(bad, &rule), -1) << bad;
    }
}

TEST(LogdZone, TransitionsAndTheTimeBeforeTheFirst) {
    // Before its first transition a zone keeps its first type, not the one that transition
    // leads to; after the last one without a rule, the last one's type.
    Zone zone;
    zone.times = {1000, 2000};
    zone.types = {1, 2};
    zone.offsets = {3600, 7200, -1800};
    for (auto [when, offset] : std::vector<std::pair<int64_t, int32_t>>{
             {-5000000000LL, 3600}, {999, 3600}, {1000, 7200}, {1999, 7200}, {2000, -1800},
             {5000000000LL, -1800}})
        EXPECT_EQ(zone_offset_at(zone, when), offset) << when;
}

TEST(LogdZone, UnsoundFilesAreRefused) {
    const std::string good = sim_fixed_zone_tzif(3 * 3600, "+03");
    const std::string file = sim_tzdata_file({{"Etc/GMT-3", good}});
    Zone zone;
    ASSERT_EQ(load(file, "Etc/GMT-3", &zone), 0);
    EXPECT_EQ(zone_offset_at(zone, 0), 3 * 3600);
    const std::string long_name(40, 'z');  // fills its 40 bytes, no NUL
    ASSERT_EQ(load(sim_tzdata_file({{long_name, good}}), long_name.c_str(), &zone), 0);

    auto with = [](std::string s, size_t at, const std::string& bytes) {
        return s.replace(at, bytes.size(), bytes);
    };
    const size_t record = 24 + 52;  // the one record starts after the header and one entry
    struct Case {
        const char* what;
        std::string file;
        const char* name;
    } cases[] = {
        {"no such zone", file, "Etc/GMT-4"},
        {"a name longer than the index holds", file, "Etc/GMT-3/and/then/some/more/to/pass/40"},
        {"empty name", file, ""},
        {"truncated header", file.substr(0, 20), "Etc/GMT-3"},
        {"not tzdata", with(file, 0, "tzdaty"), "Etc/GMT-3"},
        {"index before the header", with(file, 12, std::string("\0\0\0\x04", 4)), "Etc/GMT-3"},
        {"index not whole entries", with(file, 16, std::string("\0\0\0\x4d", 4)), "Etc/GMT-3"},
        {"records before the index", with(file, 16, std::string("\0\0\0\x10", 4)), "Etc/GMT-3"},
        {"record past the end", with(file, 24 + 44, std::string("\0\0\x10\0", 4)), "Etc/GMT-3"},
        {"record of no bytes", with(file, 24 + 44, std::string(4, '\0')), "Etc/GMT-3"},
        {"record cut short", file.substr(0, file.size() - 20), "Etc/GMT-3"},
        {"not TZif", with(file, record, "TZix"), "Etc/GMT-3"},
        {"no types", with(file, record + 36, std::string(4, '\0')), "Etc/GMT-3"},
        // The first offset of the 64-bit block, after the first header and block (10 bytes).
        {"offset of days", with(file, record + 98, std::string("\x01\0\0\0", 4)), "Etc/GMT-3"},
    };
    for (const Case& c : cases) EXPECT_EQ(load(c.file, c.name, &zone), -1) << c.what;

    // A transition to a type that does not exist, and transitions out of order.
    auto tzif1 = [](std::vector<std::pair<int32_t, uint8_t>> transitions) {
        std::string h = "TZif";
        h.append(16, '\0');
        auto put = [&](uint32_t v) {
            for (int sh = 24; sh >= 0; sh -= 8) h.push_back(static_cast<char>(v >> sh));
        };
        for (uint32_t n : {0u, 0u, 0u, static_cast<uint32_t>(transitions.size()), 1u, 4u}) put(n);
        for (auto& t : transitions) put(static_cast<uint32_t>(t.first));
        for (auto& t : transitions) h.push_back(static_cast<char>(t.second));
        put(3600);
        h += std::string("\0\0ABC\0", 6);
        return h;
    };
    EXPECT_EQ(zone_from_tzif(reinterpret_cast<const unsigned char*>(tzif1({{0, 0}}).data()),
                             tzif1({{0, 0}}).size(), &zone),
              0);
    for (const std::string& bad : {tzif1({{0, 1}}), tzif1({{10, 0}, {5, 0}})})
        EXPECT_EQ(zone_from_tzif(reinterpret_cast<const unsigned char*>(bad.data()), bad.size(),
                                 &zone),
                  -1);
}

}  // namespace
