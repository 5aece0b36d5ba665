#include "sim/benchsim_transcript.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>

#include "common/io.h"

namespace {

constexpr size_t kRecordBytes = 4096;  // of traffic per piece spelled into one record

// "2026-12-18 16:55:39.123": the wall clock, as engineers put transcripts beside station logs.
void stamp(char* out, size_t size) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local;
    localtime_r(&ts.tv_sec, &local);
    char sec[24];
    strftime(sec, sizeof sec, "%Y-%m-%d %H:%M:%S", &local);
    snprintf(out, size, "%s.%03ld", sec, ts.tv_nsec / 1000000);
}

}  // namespace

int transcript_open(Transcript* t, const char* console, const char* path) {
    t->console = console;
    t->fd.reset(safe_open(path, O_WRONLY | O_CREAT | O_APPEND | O_TRUNC, 0644));
    return t->fd.ok() ? 0 : -1;
}

// One record per line of traffic, so a transcript shows exactly what crossed the line.
void transcript_write(const Transcript& t, char direction, const char* data, size_t len) {
    if (!t.fd.ok() || len == 0) return;
    char when[40];
    stamp(when, sizeof when);
    size_t start = 0;
    while (start < len) {
        size_t end = start;
        while (end < len && end - start < kRecordBytes && data[end] != '\n') end++;
        if (end < len && data[end] == '\n') end++;  // the line feed belongs to its line
        // The console's name is the runner's to choose (--attach NAME=PATH), so the record
        // grows to fit it rather than assume a size.
        std::string rec = when;
        rec += ' ';
        rec += t.console;
        rec += ' ';
        rec += direction;
        rec += ' ';
        for (size_t i = start; i < end; i++) {
            unsigned char c = static_cast<unsigned char>(data[i]);
            if (c == '\r') {
                rec += "\\r";
            } else if (c == '\n') {
                rec += "\\n";
            } else if (c == '\t') {
                rec += "\\t";
            } else if (c == '\\') {
                rec += "\\\\";
            } else if (c < 0x20 || c >= 0x7f) {
                char hex[5];
                snprintf(hex, sizeof hex, "\\x%02x", c);
                rec += hex;
            } else {
                rec += static_cast<char>(c);
            }
        }
        rec += '\n';
        write_full(t.fd.get(), rec.data(), rec.size());
        start = end;
    }
}

void transcript_note(const Transcript& t, const char* text) {
    if (!t.fd.ok()) return;
    char when[40], rec[512];
    stamp(when, sizeof when);
    int n = snprintf(rec, sizeof rec, "%s %s * %s\n", when, t.console, text);
    if (n > 0)
        write_full(t.fd.get(), rec, static_cast<size_t>(n) < sizeof rec ? n : sizeof rec - 1);
}
