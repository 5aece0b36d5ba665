// events.log of a simulated handset: one line per platform event, in the order they happened.
#pragma once

// Appends one line (a line feed is added) to <root>/sim/events.log with a single write on a
// descriptor opened for appending, so lines of concurrent processes never interleave.
int sim_event_append(const char* root, const char* line);
int sim_eventf(const char* root, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The simulation's "make this operation behave otherwise" switches: returns false when
// <root>/sim/<name> is absent; else true, with the decimal number it holds in *value (fallback
// when it holds none).
bool sim_control_number(const char* root, const char* name, long fallback, long* value);
