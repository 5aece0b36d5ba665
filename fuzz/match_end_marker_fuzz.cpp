// Relay input split into reads at arbitrary points, checked against the matcher's rule taken
// byte by byte (the matcher itself skips over lines that cannot hold the marker).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "common/tty.h"

namespace {
constexpr const char* kMarkers[] = {"closemodem", "closenmea", "closediag", "x"};

int model(const char* marker, const char* data, size_t length, int* position) {
    const int marker_len = static_cast<int>(strlen(marker));
    bool other_seen = false;
    for (size_t i = 0; i < length; i++) {
        const char c = data[i];
        if (*position >= 0 && *position < marker_len && marker[*position] == c) {
            if (++*position == marker_len) return other_seen ? 1 : 0;
        } else if (c == '\r' || c == '\n') {
            *position = 0;
        } else {
            *position = -1;
            other_seen = true;
        }
    }
    return -1;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const char* marker = kMarkers[data[0] % 4];
    size_t chunk = 1 + data[1] % 16;  // read size of this run
    data += 2;
    size -= 2;
    int position = 0, model_position = 0;
    for (size_t off = 0; off < size; off += chunk) {
        size_t n = size - off < chunk ? size - off : chunk;
        // A copy of exactly n bytes, so any read past the data is caught.
        char* piece = new char[n];
        memcpy(piece, data + off, n);
        int r = match_end_marker(marker, piece, n, &position);
        int expected = model(marker, piece, n, &model_position);
        delete[] piece;
        if (r != expected || position != model_position) __builtin_trap();
        if (r < -1 || r > 1) __builtin_trap();
        if (position < -1 || position > static_cast<int>(strlen(marker))) __builtin_trap();
        if (r >= 0) position = model_position = 0;  // a relay that goes on starts the marker again
    }
    return 0;
}
