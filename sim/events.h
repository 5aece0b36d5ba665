// events.log of a simulated handset: one line per platform event, in the order they happened.
#pragma once

// Appends one line (a line feed is added) to <root>/sim/events.log with a single write on a
// descriptor opened for appending, so lines of concurrent processes never interleave.
int sim_event_append(const char* root, const char* line);
int sim_eventf(const char* root, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Reads the decimal number held in <root>/sim/<name>; -1 when the file is absent, fallback
// when it holds no number. The simulation's "make this operation fail" switches use it.
long sim_control_number(const char* root, const char* name, long fallback);
