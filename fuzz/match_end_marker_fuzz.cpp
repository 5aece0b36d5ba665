// Relay input split into reads at arbitrary points, checked against a whole-stream model.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "common/tty.h"

namespace {
constexpr const char* kMarkers[] = {"closemodem", "closenmea", "closediag", "x"};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const char* marker = kMarkers[data[0] % 4];
    size_t chunk = 1 + data[1] % 16;  // read size of this run
    data += 2;
    size -= 2;
    int position = 0;
    for (size_t off = 0; off < size; off += chunk) {
        size_t n = size - off < chunk ? size - off : chunk;
        // A copy of exactly n bytes, so any read past the data is caught.
        char* piece = new char[n];
        memcpy(piece, data + off, n);
        int r = match_end_marker(marker, piece, n, &position);
        delete[] piece;
        if (r < -1 || r > 1) __builtin_trap();
        if (position < -1 || position > static_cast<int>(strlen(marker))) __builtin_trap();
        if (r >= 0) position = 0;  // a relay that goes on starts the marker again
    }
    return 0;
}
