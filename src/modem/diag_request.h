// Assembly of diag requests from console input, which may arrive in pieces: bytes are
// collected behind the request type word until a frame ends in 0x7E. Pure logic, no I/O.
#pragma once

#include <stddef.h>
#include <stdint.h>

inline constexpr size_t kDiagBufferSize = 8192;
inline constexpr size_t kDiagTypeSize = 4;
inline constexpr size_t kDiagRequestMax = kDiagBufferSize - kDiagTypeSize;  // 8188
inline constexpr uint32_t kDiagTypeRequest = 64;
inline constexpr unsigned char kDiagFrameEnd = 0x7E;

struct DiagRequest {
    // The little-endian type word 64, then the console bytes collected so far: the unfinished
    // request, and after a read the complete requests in front of it until they are handed on.
    unsigned char buf[kDiagBufferSize];
    size_t count;   // request bytes collected
    size_t start;   // where the next complete request begins, while they are being handed on
    bool skipping;  // the rest of a request too long for the buffer is skipped up to its 0x7E
};

enum class DiagStep {
    kCollected,  // bytes collected: hand on the complete requests, then finish
    kQuit,       // a lone "Q" (one byte read, and the collected request begins with it)
    kSkipped,    // bytes of a dropped request skipped (nothing left pending)
    kPending,    // after finishing: the start of a request waits for its end
    kComplete,   // after finishing: every collected byte was handed on
    kOverflow,   // after finishing: a request outgrew the buffer: dropped, its rest will be skipped
};

void diag_request_init(DiagRequest* req);
// Where the next console read goes, and how much it may take (never 0).
unsigned char* diag_request_tail(DiagRequest* req, size_t* room);
// Takes the length bytes that were just read into the tail. length must not exceed the room.
DiagStep diag_request_add(DiagRequest* req, size_t length);
// After kCollected: the next complete request (up to and including its 0x7E), with the type
// word in front, as one write to the device carries it. Every one is handed on as soon as it is
// complete, however many one read brought. false when none is left.
bool diag_request_next(DiagRequest* req, const unsigned char** data, size_t* size);
// After the complete requests: keeps the unfinished one at the front for the next read.
DiagStep diag_request_finish(DiagRequest* req);

// The hex dump of the diag log: "%02x " per byte, a line feed after every 32nd, at most
// limit + 2 bytes (34 for the limit 32), and a final line feed unless a line of 32 was just
// completed. Writes at most size - 1 characters and a NUL; returns the length written.
size_t format_hex_dump(char* out, size_t size, const unsigned char* data, size_t length,
                       size_t limit);
