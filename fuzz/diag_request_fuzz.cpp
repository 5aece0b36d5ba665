// Console input for the diag relay, cut into reads at arbitrary points and repeated so that
// requests outgrow the buffer: whatever is handed on is one complete request taken from the
// stream, and the collected count never leaves the buffer.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "modem/diag_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const size_t chunk = 1 + (static_cast<size_t>(data[0]) << 8 | data[1]) % 9000;
    const size_t repeat = 1 + data[2] % 64;
    data += 3;
    size -= 3;
    std::vector<unsigned char> stream;
    for (size_t i = 0; i < repeat; i++) stream.insert(stream.end(), data, data + size);

    static DiagRequest req;
    diag_request_init(&req);
    for (size_t off = 0; off < stream.size();) {
        size_t room;
        unsigned char* tail = diag_request_tail(&req, &room);
        if (room == 0 || room > kDiagRequestMax) __builtin_trap();
        size_t n = stream.size() - off < chunk ? stream.size() - off : chunk;
        if (n > room) n = room;
        memcpy(tail, stream.data() + off, n);
        off += n;
        DiagStep step = diag_request_add(&req, n);
        if (req.count > kDiagRequestMax) __builtin_trap();
        if (step == DiagStep::kCollected) {
            const unsigned char* r;
            size_t len;
            while (diag_request_next(&req, &r, &len)) {
                if (len <= kDiagTypeSize || r[len - 1] != kDiagFrameEnd) __builtin_trap();
                if (r[0] != 64 || r[1] != 0 || r[2] != 0 || r[3] != 0) __builtin_trap();
                // One request the station really sent: a run of its bytes, with no frame end
                // inside.
                r += kDiagTypeSize;
                len -= kDiagTypeSize;
                if (memchr(r, kDiagFrameEnd, len - 1) != nullptr) __builtin_trap();
                if (memmem(stream.data(), stream.size(), r, len) == nullptr) __builtin_trap();
            }
            step = diag_request_finish(&req);
        }
        if (req.buf[0] != 64 || req.buf[1] != 0 || req.buf[2] != 0 || req.buf[3] != 0) __builtin_trap();
        switch (step) {
            case DiagStep::kQuit:
                if (n != 1 || req.buf[kDiagTypeSize] != 'Q') __builtin_trap();
                diag_request_init(&req);
                break;
            case DiagStep::kComplete:
            case DiagStep::kOverflow:
            case DiagStep::kSkipped:
                if (req.count != 0) __builtin_trap();
                break;
            case DiagStep::kPending:
                if (req.count == 0 || req.buf[kDiagTypeSize + req.count - 1] == kDiagFrameEnd)
                    __builtin_trap();
                break;
            case DiagStep::kCollected:
                __builtin_trap();
        }
    }
    return 0;
}
