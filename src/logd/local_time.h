// The handset's local time for the stamps of the logs. A handset keeps its zone as a property
// (persist.sys.timezone) naming a zone of the platform's tzdata file: a header, an index of
// zone names with the place of each zone's TZif record, and the records. A static C library on
// the handset finds neither TZ nor /etc/localtime, so the daemon reads the zone itself; TZ is
// the fallback, then UTC.
#pragma once

#include <time.h>

#include "logd/zone_rules.h"

// Where the zone comes from now.
enum class ZoneSource { kTzdata, kTzVariable, kUtc };
// Reads the zone again: the property and the tzdata file, else TZ as the daemon was started
// with it, else UTC (said once on standard error when it comes to that). Called at start-up.
ZoneSource local_time_reload(void);
// The same when the zone was last read a minute (handset time) ago or more; else nothing is
// read and the zone stays. Called at each rotation.
ZoneSource local_time_reload_if_due(void);
// Counts the reloads, so a cached stamp knows it may be stale.
unsigned local_time_serial(void);
// The local time of an instant, as localtime_r would give it.
void local_time(time_t when, struct tm* out);
