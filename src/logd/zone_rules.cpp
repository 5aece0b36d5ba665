#include "logd/zone_rules.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

namespace {

// tzdata: "tzdata" and a version, NUL-terminated in 12 bytes, then the big-endian offsets of
// the index and of the records (and of a table we do not read). An index entry is a name in
// 40 bytes, the record's start (from the records' offset), its length and a raw offset.
constexpr char kTzdataMagic[] = "tzdata";
constexpr size_t kTzdataHeaderSize = 24;
constexpr size_t kIndexEntrySize = kZoneNameSize + 12;
constexpr uint64_t kMaxIndexSize = 4u << 20;

// TZif: "TZif", a version byte, 15 reserved bytes, six big-endian counts.
constexpr char kTzifMagic[] = "TZif";
constexpr size_t kTzifHeaderSize = 44;
constexpr uint32_t kMaxTypes = 256;

uint32_t be32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

int64_t be64(const unsigned char* p) {
    return static_cast<int64_t>(static_cast<uint64_t>(be32(p)) << 32 | be32(p + 4));
}

struct TzifCounts {
    uint64_t isut, isstd, leap, time, type, chars;
};

bool read_counts(const unsigned char* data, size_t size, size_t at, TzifCounts* c) {
    if (size < kTzifHeaderSize || at > size - kTzifHeaderSize) return false;
    const unsigned char* h = data + at;
    if (memcmp(h, kTzifMagic, sizeof kTzifMagic - 1) != 0) return false;
    c->isut = be32(h + 20);
    c->isstd = be32(h + 24);
    c->leap = be32(h + 28);
    c->time = be32(h + 32);
    c->type = be32(h + 36);
    c->chars = be32(h + 40);
    return c->type >= 1 && c->type <= kMaxTypes;
}

uint64_t block_size(const TzifCounts& c, unsigned width) {
    return c.time * width + c.time + c.type * 6 + c.chars + c.leap * (width + 4) + c.isstd +
           c.isut;
}

// The transitions and types of one data block (4-byte times in version 1, 8-byte after).
bool read_block(const unsigned char* p, const TzifCounts& c, unsigned width, Zone* out) {
    out->times.clear();
    out->types.clear();
    out->offsets.clear();
    for (uint64_t i = 0; i < c.time; i++) {
        const unsigned char* t = p + i * width;
        int64_t when = width == 4 ? static_cast<int32_t>(be32(t)) : be64(t);
        if (!out->times.empty() && when <= out->times.back()) return false;
        out->times.push_back(when);
    }
    p += c.time * width;
    for (uint64_t i = 0; i < c.time; i++) {
        if (p[i] >= c.type) return false;
        out->types.push_back(p[i]);
    }
    p += c.time;
    for (uint64_t i = 0; i < c.type; i++) {
        int32_t off = static_cast<int32_t>(be32(p + i * 6));
        if (off < -kMaxUtcOffset || off > kMaxUtcOffset) return false;
        out->offsets.push_back(off);
    }
    return true;
}

// --- the POSIX rule ---

struct RuleCursor {
    const char* p;
};

bool parse_name(RuleCursor* c) {
    const char* p = c->p;
    if (*p == '<') {
        p++;
        const char* begin = p;
        while (*p && *p != '>') {
            if (!(isalnum(static_cast<unsigned char>(*p)) || *p == '+' || *p == '-')) return false;
            p++;
        }
        if (*p != '>' || p - begin < 1) return false;
        c->p = p + 1;
        return true;
    }
    const char* begin = p;
    while (isalpha(static_cast<unsigned char>(*p))) p++;
    if (p - begin < 1) return false;
    c->p = p;
    return true;
}

bool parse_number(RuleCursor* c, int max, int* out) {
    if (!isdigit(static_cast<unsigned char>(*c->p))) return false;
    int n = 0;
    while (isdigit(static_cast<unsigned char>(*c->p))) {
        n = n * 10 + (*c->p - '0');
        if (n > max) return false;
        c->p++;
    }
    *out = n;
    return true;
}

// [+-]hh[:mm[:ss]] in seconds; hours up to max_hours.
bool parse_clock(RuleCursor* c, int max_hours, int32_t* out) {
    int sign = 1;
    if (*c->p == '+' || *c->p == '-') {
        if (*c->p == '-') sign = -1;
        c->p++;
    }
    int h = 0, m = 0, s = 0;
    if (!parse_number(c, max_hours, &h)) return false;
    if (*c->p == ':') {
        c->p++;
        if (!parse_number(c, 59, &m)) return false;
        if (*c->p == ':') {
            c->p++;
            if (!parse_number(c, 59, &s)) return false;
        }
    }
    *out = sign * (h * 3600 + m * 60 + s);
    return true;
}

bool parse_when(RuleCursor* c, ZoneRule::When* w) {
    if (*c->p == 'J') {
        c->p++;
        w->kind = 'J';
        if (!parse_number(c, 365, &w->day) || w->day < 1) return false;
    } else if (*c->p == 'M') {
        c->p++;
        w->kind = 'M';
        if (!parse_number(c, 12, &w->month) || w->month < 1 || *c->p++ != '.' ||
            !parse_number(c, 5, &w->week) || w->week < 1 || *c->p++ != '.' ||
            !parse_number(c, 6, &w->day))
            return false;
    } else {
        w->kind = 'D';
        if (!parse_number(c, 365, &w->day)) return false;
    }
    w->time = 7200;
    if (*c->p == '/') {
        c->p++;
        if (!parse_clock(c, 167, &w->time)) return false;
    }
    return true;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, int m, int d) {
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int64_t year_of_days(int64_t z) {
    z += 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t m = mp + (mp < 10 ? 3 : -9);
    return yoe + era * 400 + (m <= 2);
}

bool is_leap(int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int64_t floor_div(int64_t a, int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// The day (since the epoch) a rule's date falls on in year y.
int64_t rule_day(int64_t y, const ZoneRule::When& w) {
    int64_t jan1 = days_from_civil(y, 1, 1);
    switch (w.kind) {
        case 'J':
            return jan1 + w.day - 1 + (is_leap(y) && w.day >= 60 ? 1 : 0);
        case 'D':
            return jan1 + w.day;
        default: {
            static const int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
            int64_t first = days_from_civil(y, w.month, 1);
            int len = kMonthDays[w.month - 1] + (w.month == 2 && is_leap(y) ? 1 : 0);
            int64_t weekday = ((first + 4) % 7 + 7) % 7;  // 1970-01-01 was a Thursday
            int64_t day = first + (w.day - weekday + 7) % 7 + 7 * (w.week - 1);
            while (day >= first + len) day -= 7;
            return day;
        }
    }
}

int32_t rule_offset_at(const ZoneRule& r, int64_t when) {
    if (!r.has_dst) return r.std_offset;
    int64_t y = year_of_days(floor_div(when + r.std_offset, 86400));
    // Summer time starts at a standard-time clock reading and ends at a summer-time one.
    int64_t start = rule_day(y, r.start) * 86400 + r.start.time - r.std_offset;
    int64_t end = rule_day(y, r.end) * 86400 + r.end.time - r.dst_offset;
    bool dst = start < end ? (when >= start && when < end) : !(when >= end && when < start);
    return dst ? r.dst_offset : r.std_offset;
}

// --- the tzdata file ---

struct MemorySource {
    const unsigned char* data;
    size_t size;
};

long read_memory(void* context, uint64_t offset, void* buffer, size_t count) {
    auto* m = static_cast<MemorySource*>(context);
    if (offset >= m->size) return 0;
    size_t n = std::min<uint64_t>(count, m->size - offset);
    memcpy(buffer, m->data + offset, n);
    return static_cast<long>(n);
}

bool read_exact(TzdataReader read, void* context, uint64_t offset, void* buffer, size_t count) {
    return read(context, offset, buffer, count) == static_cast<long>(count);
}

}  // namespace

int zone_rule_parse(const char* text, ZoneRule* out) {
    if (text == nullptr) return -1;
    ZoneRule r;
    RuleCursor c{text};
    int32_t west = 0;
    if (!parse_name(&c) || !parse_clock(&c, 24, &west)) return -1;
    r.std_offset = -west;
    if (*c.p != '\0') {
        if (!parse_name(&c)) return -1;
        r.has_dst = true;
        r.dst_offset = r.std_offset + 3600;
        if (*c.p != ',' && *c.p != '\0') {
            if (!parse_clock(&c, 24, &west)) return -1;
            r.dst_offset = -west;
        }
        if (*c.p == '\0') {
            // No dates: the rules the C library assumes as well.
            r.start = {'M', 0, 2, 3, 7200};
            r.end = {'M', 0, 1, 11, 7200};
        } else {
            if (*c.p++ != ',' || !parse_when(&c, &r.start) || *c.p++ != ',' ||
                !parse_when(&c, &r.end))
                return -1;
        }
    }
    if (*c.p != '\0') return -1;
    *out = r;
    return 0;
}

int zone_from_tzif(const unsigned char* data, size_t size, Zone* out) {
    if (data == nullptr || out == nullptr || size > kMaxZoneRecord) return -1;
    TzifCounts c;
    if (!read_counts(data, size, 0, &c)) return -1;
    unsigned char version = data[4];
    uint64_t v1 = block_size(c, 4);
    if (v1 > size - kTzifHeaderSize) return -1;
    Zone zone;
    if (version == 0) {
        if (!read_block(data + kTzifHeaderSize, c, 4, &zone)) return -1;
        *out = std::move(zone);
        return 0;
    }
    // Version 2 and later: a second header and block with 64-bit times, then the rule.
    size_t at = kTzifHeaderSize + static_cast<size_t>(v1);
    if (!read_counts(data, size, at, &c)) return -1;
    at += kTzifHeaderSize;
    uint64_t v2 = block_size(c, 8);
    if (v2 > size - at) return -1;
    if (!read_block(data + at, c, 8, &zone)) return -1;
    at += static_cast<size_t>(v2);
    if (at < size && data[at] == '\n') {
        const unsigned char* begin = data + at + 1;
        const void* nl = memchr(begin, '\n', size - at - 1);
        size_t len = nl ? static_cast<size_t>(static_cast<const unsigned char*>(nl) - begin) : 0;
        char text[kZoneRuleSize];
        // A rule we cannot read leaves the last transition's offset in force, which is right
        // until the zone's next change.
        if (nl != nullptr && len > 0 && len < sizeof text && memchr(begin, '\0', len) == nullptr) {
            memcpy(text, begin, len);
            text[len] = '\0';
            zone.has_rule = zone_rule_parse(text, &zone.rule) == 0;
        }
    }
    *out = std::move(zone);
    return 0;
}

int32_t zone_offset_at(const Zone& zone, int64_t when) {
    if (zone.offsets.empty()) return zone.has_rule ? rule_offset_at(zone.rule, when) : 0;
    if (zone.times.empty() || when < zone.times.front())
        return zone.times.empty() && zone.has_rule ? rule_offset_at(zone.rule, when)
                                                   : zone.offsets[0];
    if (when >= zone.times.back() && zone.has_rule) return rule_offset_at(zone.rule, when);
    size_t i = static_cast<size_t>(
        std::upper_bound(zone.times.begin(), zone.times.end(), when) - zone.times.begin() - 1);
    return zone.offsets[zone.types[i]];
}

int tzdata_load_zone(TzdataReader read, void* context, const char* name, Zone* out) {
    if (read == nullptr || name == nullptr || out == nullptr) return -1;
    size_t name_len = strlen(name);
    if (name_len == 0 || name_len > kZoneNameSize) return -1;
    unsigned char header[kTzdataHeaderSize];
    if (!read_exact(read, context, 0, header, sizeof header) || memcmp(header, kTzdataMagic, sizeof kTzdataMagic - 1) != 0)
        return -1;
    uint64_t index = be32(header + 12), records = be32(header + 16);
    if (index < kTzdataHeaderSize || records < index || records - index > kMaxIndexSize ||
        (records - index) % kIndexEntrySize != 0)
        return -1;
    unsigned char entries[64 * kIndexEntrySize];
    for (uint64_t at = index; at < records;) {
        size_t chunk = static_cast<size_t>(std::min<uint64_t>(sizeof entries, records - at));
        if (!read_exact(read, context, at, entries, chunk)) return -1;
        for (size_t e = 0; e < chunk; e += kIndexEntrySize) {
            const unsigned char* entry = entries + e;
            const char* entry_name = reinterpret_cast<const char*>(entry);
            if (strnlen(entry_name, kZoneNameSize) != name_len ||
                memcmp(entry_name, name, name_len) != 0)
                continue;
            uint64_t start = be32(entry + kZoneNameSize), length = be32(entry + kZoneNameSize + 4);
            if (length == 0 || length > kMaxZoneRecord) return -1;
            std::vector<unsigned char> record(static_cast<size_t>(length));
            if (!read_exact(read, context, records + start, record.data(), record.size()))
                return -1;
            return zone_from_tzif(record.data(), record.size(), out);
        }
        at += chunk;
    }
    return -1;
}

int tzdata_load_zone_from_memory(const unsigned char* data, size_t size, const char* name,
                                 Zone* out) {
    MemorySource m{data, size};
    return tzdata_load_zone(read_memory, &m, name, out);
}

