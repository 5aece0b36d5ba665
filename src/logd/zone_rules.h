// The zone data the handset keeps: the platform's tzdata file (a header, an index of zone
// names with the place of each zone's TZif record, and the records), TZif records and the
// POSIX TZ rules at their end. Pure parsing over bytes given to it: no files, no state.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <vector>

// Bounds of what a zone may say: a record larger than this is not a zone (the largest real
// ones are a few KiB), an offset outside a day either way is nonsense.
inline constexpr size_t kMaxZoneRecord = 256 * 1024;
inline constexpr int32_t kMaxUtcOffset = 26 * 3600;
inline constexpr size_t kZoneNameSize = 40;  // a name in the tzdata index, NUL-padded
inline constexpr size_t kZoneRuleSize = 64;  // the POSIX rule at the end of a TZif record

// A POSIX TZ rule ("EST5EDT,M3.2.0,M11.1.0"), as the end of a TZif record gives the rule for
// every time after its last transition.
struct ZoneRule {
    int32_t std_offset = 0;  // seconds east of UTC
    bool has_dst = false;
    int32_t dst_offset = 0;
    // Start and end of summer time: kind 'J' (day 1..365, no 29 February), 'D' (day 0..365),
    // 'M' (month, week 1..5, weekday 0..6); at a time of day in seconds, local.
    struct When {
        char kind = 'M';
        int day = 0, week = 0, month = 0;
        int32_t time = 7200;
    } start, end;
};

// One zone: its transitions and the offsets they lead to, and the rule after the last one.
struct Zone {
    std::vector<int64_t> times;    // transition instants, ascending
    std::vector<uint8_t> types;    // the type each transition leads to
    std::vector<int32_t> offsets;  // UTC offset of each type, seconds east
    bool has_rule = false;
    ZoneRule rule;
};

// Parses one TZif record (versions 1 to 4). 0, or -1 when it is not a sound record.
int zone_from_tzif(const unsigned char* data, size_t size, Zone* out);
// Parses a POSIX TZ rule. 0 or -1.
int zone_rule_parse(const char* text, ZoneRule* out);
// The UTC offset in seconds east that the zone gives the instant.
int32_t zone_offset_at(const Zone& zone, int64_t when);

// Reads bytes at an offset of a tzdata source: the count read, or -1.
using TzdataReader = long (*)(void* context, uint64_t offset, void* buffer, size_t count);
// Finds name in a tzdata source and parses its record. 0, or -1 when the source is not a
// tzdata file, has no such zone or its record is not sound.
int tzdata_load_zone(TzdataReader read, void* context, const char* name, Zone* out);
// The same over a tzdata file held in memory.
int tzdata_load_zone_from_memory(const unsigned char* data, size_t size, const char* name,
                                 Zone* out);

