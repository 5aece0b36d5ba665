// The counter report of emapiCounters: the driver's statistics record summarised in five
// titled sections, printed and sent line by line.
#pragma once

#include <net/if.h>
#include <stddef.h>
#include <stdint.h>

inline constexpr uint32_t kCountersRequestSize = 1536;

// Where three counters sit differs between record version 6 and versions 7, 8 and 10.
enum class CountersLayout { kV6, kV7 };

struct CounterLine {
    const char* text;  // a title as it is, or a format with one %d
    int word_v6;       // counter word (32-bit word at byte offset 4 x word); 0 for a title
    int word_v7;
};
inline constexpr int kCounterLineCount = 55;
extern const CounterLine kCounterLines[kCounterLineCount];

// The layout of a record version; false for versions the report does not know (9 among them).
bool counters_layout_for(unsigned version, CountersLayout* layout);

// Prints each line on standard output and sends the same bytes with send_reply. record holds
// at least kCountersRequestSize bytes.
void report_counters(const uint8_t* record, CountersLayout layout);

// The emapiCounters command: fetches "counters" into var (kCountersRequestSize bytes at
// least) and reports it. 0 after a report; -1 when the get failed or the record's version has
// no known layout (after its version line).
int emapi_counters(struct ifreq* ifr, uint8_t* var);
