// The simulated handset's tzdata file: the platform's layout (a header, an index of zone names
// with the place of each zone's TZif record, the records), so recordkeepd reads its zone there
// as it does on a handset.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

// Where the root keeps it.
inline constexpr const char* kSimTzdataPath = "/system/usr/share/zoneinfo/tzdata";

// A TZif record (version 2) of a zone with one offset all the time, seconds east of UTC.
std::string sim_fixed_zone_tzif(int32_t offset, const char* abbreviation);
// A tzdata file of (name, TZif record) pairs, indexed in name order.
std::string sim_tzdata_file(std::vector<std::pair<std::string, std::string>> zones);
// Writes the root's tzdata file: fixed zones made here (Etc/UTC, Etc/GMT-3, Etc/GMT+5,
// Etc/GMT-14, whose offsets are the opposite of their names' signs, as in the zone database)
// and a few zones with summer time copied from the workstation's /usr/share/zoneinfo when it
// has them. 0, or -1 with errno.
int sim_write_tzdata(const char* root);
