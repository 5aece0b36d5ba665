// A console's transcript: every byte in both directions, one time-stamped record per line,
// and notes of what happened. Consoles may share a file.
#pragma once

#include <stddef.h>

#include "common/unique_fd.h"

struct Transcript {
    UniqueFd fd;                    // not open: no transcript
    const char* console = nullptr;  // the handset path of the console, in every record
};

// Opens (truncates) path for the console's records. 0, or -1 with errno.
int transcript_open(Transcript* t, const char* console, const char* path);
// "2026-12-18 16:55:39.123 /dev/ttyGS0 > waitfor\n": ">" to the handset, "<" from it, control
// bytes spelled \r \n \t \\ \xNN. Nothing when no transcript is open.
void transcript_write(const Transcript& t, char direction, const char* data, size_t len);
// A "*" record: client connected, benchd started again, handset restarting...
void transcript_note(const Transcript& t, const char* text);
