/*
 * Builds a tzdata file in memory and writes it under the root. Zones with one offset are generated
 * as whole TZif records, and others are read from the workstation, leaving out those it lacks.
 * sim_tzdata_file then sorts the pairs by name and joins header, index and records, whose
 * positions are stored as 32-bit numbers.
 */
#include "sim/tzdata_file.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "sim/root.h"

namespace {

// Zones with summer time, taken from the workstation when it has them.
constexpr const char* kCopiedZones[] = {"America/New_York", "Europe/Paris", "Australia/Adelaide",
                                        "Asia/Kolkata", "America/St_Johns"};

// Most significant byte first, whatever the host's order: 3600 is 0x0e10 and gives the bytes 00 00
// 0e 10.
void put32(std::string* out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>(v >> shift));
}

// 44 bytes: 4 + 1 + 15 and six counts of 4. The four zero counts mean no indicators, leap seconds
// or transitions.
std::string tzif_header(char version, uint32_t types, uint32_t chars) {
    std::string h = "TZif";
    h.push_back(version);
    h.append(15, '\0');
    for (uint32_t count : {0u, 0u, 0u, 0u, types, chars}) put32(&h, count);
    return h;
}

std::string read_whole(const std::string& path) {
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    char buf[8192];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    fclose(f);
    return out;
}

}  // namespace

std::string sim_fixed_zone_tzif(int32_t offset, const char* abbreviation) {
    std::string chars = std::string(abbreviation) + '\0';
    std::string block;
    put32(&block, static_cast<uint32_t>(offset));
    block.push_back('\0');  // not summer time
    block.push_back('\0');  // abbreviation at 0
    block += chars;
    auto count = static_cast<uint32_t>(chars.size());
    // The POSIX rule: a quoted name and the offset west of UTC.
    int32_t west = -offset;
    char rule[64];
    // POSIX counts west as positive, so 10800 seconds east with the name +03 gives "<+03>-3". The
    // sign is printed apart from the number, so 1800 east still becomes "-0:30".
    snprintf(rule, sizeof rule, "\n<%s>%s%d", abbreviation, west < 0 ? "-" : "",
             (west < 0 ? -west : west) / 3600);
    // Version 2 repeats the data with 64-bit times after a 32-bit part; with no transition times,
    // both blocks are the same.
    std::string out = tzif_header('2', 1, count) + block + tzif_header('2', 1, count) + block;
    out += rule;
    if ((west < 0 ? -west : west) % 3600 != 0) {
        snprintf(rule, sizeof rule, ":%02d", ((west < 0 ? -west : west) % 3600) / 60);
        out += rule;
    }
    out += '\n';
    return out;
}

std::string sim_tzdata_file(std::vector<std::pair<std::string, std::string>> zones) {
    std::sort(zones.begin(), zones.end());
    constexpr size_t kHeader = 24, kEntry = 52, kName = 40;
    std::string index, records;
    for (const auto& [name, record] : zones) {
        std::string entry = name.substr(0, kName);
        entry.resize(kName, '\0');
        // Taken before the record is appended, so it is the record's start within the records
        // section: 0 for the first, the first's length for the second.
        put32(&entry, static_cast<uint32_t>(records.size()));
        put32(&entry, static_cast<uint32_t>(record.size()));
        put32(&entry, 0);
        index += entry;
        records += record;
    }
    // 11 characters, a zero byte and three 4-byte positions make the 24-byte header. With four
    // zones the records start at 24 + 4 * 52 = 232.
    std::string out = "tzdata2024a";
    out.push_back('\0');
    put32(&out, static_cast<uint32_t>(kHeader));
    put32(&out, static_cast<uint32_t>(kHeader + zones.size() * kEntry));
    put32(&out, static_cast<uint32_t>(kHeader + zones.size() * kEntry + records.size()));
    return out + index + records;
}

int sim_write_tzdata(const char* root) {
    std::vector<std::pair<std::string, std::string>> zones = {
        {"Etc/UTC", sim_fixed_zone_tzif(0, "UTC")},
        {"Etc/GMT-3", sim_fixed_zone_tzif(3 * 3600, "+03")},
        {"Etc/GMT+5", sim_fixed_zone_tzif(-5 * 3600, "-05")},
        {"Etc/GMT-14", sim_fixed_zone_tzif(14 * 3600, "+14")},
    };
    for (const char* name : kCopiedZones) {
        std::string record = read_whole(std::string("/usr/share/zoneinfo/") + name);
        // An unreadable file comes back as an empty string, which fails this test and is skipped.
        if (record.compare(0, 4, "TZif") == 0) zones.emplace_back(name, record);
    }
    std::string file = sim_tzdata_file(zones);
    return sim_write_file(root, kSimTzdataPath, file.data(), file.size());
}
