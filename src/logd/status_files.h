// The status files in /devlog, written once at every start: the storage and bootloader
// history, the last build description seen, and the keyword file for log filtering.
#pragma once

inline constexpr long kHistoryLimit = 65536;  // bytes; a larger history becomes sys_blk_usage.1
inline constexpr const char* kKeywordLine1 = "DEBUG:I,[embedded]:I,[embedded]:D";
inline constexpr const char* kKeywordLine2 = "<HER>";

// Ends the daemon (status 0) when /system cannot be measured.
void write_status_files(void);
