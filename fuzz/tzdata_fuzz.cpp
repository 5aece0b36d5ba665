// tzdata files, TZif records and POSIX rules of any content: nothing is read outside the
// input, and every offset a zone gives stays within a day or so of UTC.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "logd/local_time.h"

namespace {

void check(const Zone& zone) {
    static const int64_t kTimes[] = {INT64_MIN / 2, -1, 0, 1700000000, 4102444800, INT64_MAX / 4};
    for (int64_t t : kTimes) {
        int32_t off = zone_offset_at(zone, t);
        if (off < -2 * kMaxUtcOffset || off > 2 * kMaxUtcOffset) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Zone zone;
    // As a whole tzdata file: the zone its first index entry names, and one it does not have.
    char name[kZoneNameSize + 1] = {};
    if (size >= 24 + kZoneNameSize) memcpy(name, data + 24, kZoneNameSize);
    for (const char* n : {static_cast<const char*>(name), "Etc/UTC"})
        if (tzdata_load_zone_from_memory(data, size, n, &zone) == 0) check(zone);
    // As one record.
    if (zone_from_tzif(data, size, &zone) == 0) check(zone);
    // As a rule.
    std::string text(reinterpret_cast<const char*>(data), size);
    Zone ruled;
    if (zone_rule_parse(text.c_str(), &ruled.rule) == 0) {
        ruled.has_rule = true;
        check(ruled);
    }
    return 0;
}
