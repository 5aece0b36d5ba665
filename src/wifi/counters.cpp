/*
 * Fetches the driver's counter record and turns it into text, one line per table row.
 * emapi_counters asks for the record and reads its version, counters_layout_for maps that version
 * to a layout, and report_counters walks the table with the word positions of that layout. The
 * same buffer carries the request's name in and the record out.
 */
#include "wifi/counters.h"

#include <stdio.h>
#include <string.h>

#include "wifi/emapi_console.h"
#include "wifi/wl_driver.h"

// A row's word number times 4 is its byte offset: txchanrej sits at 145 x 4 = 580 in version 6 and
// at 132 x 4 = 528 in the later layout. The array size is fixed, so removing a row without
// lowering kCounterLineCount leaves a last row with null text.
const CounterLine kCounterLines[kCounterLineCount] = {
    {"\r\n====== rx info ======\r\n", 0, 0},
    {"rxdfrmucastmbss : %d\r\n", 72, 72},
    {"rxackucast : %d\r\n", 77, 77},
    {"rxdfrmmcast : %d\r\n", 83, 83},
    {"====== receive stat counters ======\r\n", 0, 0},
    {"rxframe : %d\r\n", 16, 16},
    {"rxbyte : %d\r\n", 17, 17},
    {"rxerror : %d\r\n", 18, 18},
    {"rxctl : %d\r\n", 19, 19},
    {"rxnobuf : %d\r\n", 20, 20},
    {"rxnack : %d\r\n", 101, 101},
    {"rxnondata : %d\r\n", 21, 21},
    {"rxcrc : %d\r\n", 117, 117},
    {"rxbadds : %d\r\n", 22, 22},
    {"rxbadcm : %d\r\n", 23, 23},
    {"rxfragerr : %d\r\n", 24, 24},
    {"====== rx MAC counters ======\r\n", 0, 0},
    {"rxbadfcs : %d\r\n", 68, 68},
    {"rxmfrmucastmbss : %d\r\n", 73, 73},
    {"rxcfrmucast : %d\r\n", 74, 74},
    {"rxrtsucast : %d\r\n", 75, 75},
    {"rxctsucast : %d\r\n", 76, 76},
    {"rxackucast : %d\r\n", 77, 77},
    {"rxdfrmocast : %d\r\n", 78, 78},
    {"rxmfrmocast : %d\r\n", 79, 79},
    {"rxcfrmocast : %d\r\n", 80, 80},
    {"rxrtsocast : %d\r\n", 81, 81},
    {"rxctsocast : %d\r\n", 82, 82},
    {"rxdfrmmcast : %d\r\n", 83, 83},
    {"rxmfrmmcast : %d\r\n", 84, 84},
    {"rxcfrmmcast : %d\r\n", 85, 85},
    {"rxbeaconmbss : %d\r\n", 86, 86},
    {"rxdfrmucastobss : %d\r\n", 87, 87},
    {"rxbeaconobss : %d\r\n", 88, 88},
    {"rxrsptmout : %d\r\n", 89, 89},
    {"====== tx info ======\r\n", 0, 0},
    {"txframe : %d\r\n", 1, 1},
    {"txbyte : %d\r\n", 2, 2},
    {"txretrans : %d\r\n", 3, 3},
    {"txretrie : %d\r\n", 110, 110},
    {"txretry : %d\r\n", 109, 109},
    {"txerror : %d\r\n", 4, 4},
    {"txackfrm : %d\r\n", 52, 52},
    {"txallfrm : %d\r\n", 49, 49},
    {"txbcnfrm : %d\r\n", 54, 54},
    {"txchanrej : %d\r\n", 145, 132},
    {"txctl : %d\r\n", 5, 5},
    {"txctsfrm : %d\r\n", 51, 51},
    {"txctsfrm : %d\r\n", 51, 51},
    {"txprshort : %d\r\n", 6, 6},
    {"txfrag : %d\r\n", 106, 106},
    {"txmulti : %d\r\n", 107, 107},
    {"======  pkteng rx  ======\r\n", 0, 0},
    {"pktengrxducast : %d\r\n", 177, 163},
    {"pktengrxdmcast : %d\r\n", 178, 164},
};

namespace {

constexpr size_t kReportLineSize = 256;
// 1536 / 4 - 1 = 383, the last word that lies wholly inside the record.
constexpr int kMaxWord = static_cast<int>(kCountersRequestSize / 4) - 1;

// The record is little-endian whatever the host.
uint32_t le32(const uint8_t* p) {
    // Bytes 2c 01 00 00 give 300. The casts come before the shifts so that a high byte of 0x80 or
    // more is not shifted into an int's sign bit.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

bool counters_layout_for(unsigned version, CountersLayout* layout) {
    switch (version) {
        case 6:
            *layout = CountersLayout::kV6;
            return true;
        case 7:
        case 8:
        case 10:
            *layout = CountersLayout::kV7;
            return true;
        default:
            return false;
    }
}

void report_counters(const uint8_t* record, CountersLayout layout) {
    char line[kReportLineSize];
    for (const CounterLine& row : kCounterLines) {
        // A row whose word lies past the record stays an empty line, for which send_reply writes
        // nothing.
        memset(line, 0, sizeof line);
        const int word = layout == CountersLayout::kV6 ? row.word_v6 : row.word_v7;
        if (word == 0) {
            snprintf(line, sizeof line, "%s", row.text);
        } else if (word <= kMaxWord) {
            // Shown as signed: a counter past 2147483647 prints as a negative number.
            const int32_t value = static_cast<int32_t>(le32(record + 4 * word));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            snprintf(line, sizeof line, row.text, static_cast<int>(value));
#pragma GCC diagnostic pop
        }
        // The printed copy, then the sent copy: flushed in between so the station gets them
        // in that order.
        printf("%s", line);
        fflush(stdout);
        send_reply(line, static_cast<int>(strlen(line)));
    }
}

int emapi_counters(struct ifreq* ifr, uint8_t* var) {
    // The name with its NUL goes in front of a zeroed buffer; a successful get replaces it with
    // the record read below.
    memset(var, 0, kCountersRequestSize);
    memcpy(var, "counters", sizeof "counters");
    if (get_driver_variable(ifr, var, kCountersRequestSize) < 0) {
        printf("[%s] pos1\n", "wl_counters");
        return -1;
    }
    const unsigned version = static_cast<unsigned>(var[0]) | static_cast<unsigned>(var[1]) << 8;
    printf("Version of counters struct: %u\n", version);
    CountersLayout layout;
    // Leaves before layout is used, since an unknown version never sets it.
    if (!counters_layout_for(version, &layout)) return -1;
    report_counters(var, layout);
    return 0;
}
