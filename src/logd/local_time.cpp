#include "logd/local_time.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "common/io.h"
#include "common/unique_fd.h"
#include "logd/config.h"
#include "platform/platform.h"

namespace {

// The platform's tzdata files, the one an update installed first.
constexpr const char* kTzdataPaths[] = {
    "/data/misc/zoneinfo/current/tzdata",
    "/apex/com.android.tzdata/etc/tz/tzdata",
    "/system/usr/share/zoneinfo/tzdata",
};
constexpr const char* kZoneProperty = "persist.sys.timezone";

// Context points to an open descriptor, which stays the caller's. Short reads are continued until
// count is met or the file ends, so a short result means end of file.
long read_file(void* context, uint64_t offset, void* buffer, size_t count) {
    int fd = *static_cast<int*>(context);
    size_t done = 0;
    while (done < count) {
        ssize_t n = retry_eintr([&] {
            return pread(fd, static_cast<char*>(buffer) + done, count - done,
                         static_cast<off_t>(offset + done));
        });
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<long>(done);
}

// --- the daemon's zone ---

Zone g_zone;
ZoneSource g_source = ZoneSource::kUtc;
bool g_loaded = false;
bool g_said_utc = false;
unsigned g_serial = 0;
// The zone property is read again at most this often (handset time): reading it costs a
// property look-up and a tzdata search, and a zone changes seldom.
constexpr long long kZoneRecheckUs = 60LL * 1000 * 1000;
long long g_loaded_at_us = 0;
// TZ as the daemon was started with it; read once, before anything of ours could change it.
char g_start_tz[256];
bool g_start_tz_read = false;

bool load_from_tzdata(const char* name) {
    for (const char* path : kTzdataPaths) {
        UniqueFd fd(retry_eintr([&] { return plat_open(path, O_RDONLY | O_CLOEXEC); }));
        if (!fd.ok()) continue;
        int raw = fd.get();
        Zone zone;
        // Decoded into a local Zone and moved over only on success, so a file that is damaged or
        // lacks the name leaves g_zone alone and the next path is tried.
        if (tzdata_load_zone(read_file, &raw, name, &zone) == 0) {
            g_zone = std::move(zone);
            return true;
        }
    }
    return false;
}

}  // namespace

ZoneSource local_time_reload_if_due(void) {
    if (g_loaded && plat_monotonic_us() - g_loaded_at_us < kZoneRecheckUs) return g_source;
    return local_time_reload();
}

ZoneSource local_time_reload(void) {
    g_loaded_at_us = plat_monotonic_us();
    if (!g_start_tz_read) {
        const char* tz = getenv("TZ");
        snprintf(g_start_tz, sizeof g_start_tz, "%s", tz != nullptr ? tz : "");
        g_start_tz_read = true;
    }
    g_loaded = true;
    g_serial++;
    char name[kPropValueMax];
    get_property(kZoneProperty, name, "");
    if (name[0] != '\0' && load_from_tzdata(name)) {
        g_source = ZoneSource::kTzdata;
        g_said_utc = false;
        return g_source;
    }
    if (g_start_tz[0] != '\0') {
        setenv("TZ", g_start_tz, 1);
        tzset();
        g_source = ZoneSource::kTzVariable;
        g_said_utc = false;
        return g_source;
    }
    if (!g_said_utc) {
        if (name[0] == '\0')
            fprintf(stderr, "recordkeepd: %s is not set and neither is TZ: stamps are in UTC\n",
                    kZoneProperty);
        else
            fprintf(stderr,
                    "recordkeepd: zone %s of %s is not in the platform's tzdata and TZ is not "
                    "set: stamps are in UTC\n",
                    name, kZoneProperty);
        g_said_utc = true;
    }
    g_source = ZoneSource::kUtc;
    return g_source;
}

unsigned local_time_serial(void) {
    return g_serial;
}

void local_time(time_t when, struct tm* out) {
    if (!g_loaded) local_time_reload();
    switch (g_source) {
        case ZoneSource::kTzdata: {
            int32_t offset = zone_offset_at(g_zone, static_cast<int64_t>(when));
            // The instant is shifted and then split as if it were UTC: time 0 with an offset of
            // 3600 reads 01:00. gmtime_r reports an offset of zero, so the real one is put in
            // afterwards.
            time_t shifted = when + offset;
            gmtime_r(&shifted, out);
            out->tm_gmtoff = offset;
            break;
        }
        case ZoneSource::kTzVariable:
            localtime_r(&when, out);
            break;
        case ZoneSource::kUtc:
            gmtime_r(&when, out);
            break;
    }
}
