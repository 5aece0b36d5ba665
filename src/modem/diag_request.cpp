#include "modem/diag_request.h"

#include <stdio.h>
#include <string.h>

namespace {

constexpr size_t kHexLine = 32;

void put_type_word(unsigned char* buf) {
    for (size_t i = 0; i < kDiagTypeSize; i++)
        buf[i] = static_cast<unsigned char>(kDiagTypeRequest >> (8 * i));
}

}  // namespace

void diag_request_init(DiagRequest* req) {
    put_type_word(req->buf);
    req->count = 0;
    req->skipping = false;
}

unsigned char* diag_request_tail(DiagRequest* req, size_t* room) {
    // A full buffer never stays full (diag_request_add drops it), so the room is never 0 and
    // a read never asks for nothing.
    *room = kDiagRequestMax - req->count;
    return req->buf + kDiagTypeSize + req->count;
}

void diag_request_clear(DiagRequest* req) { req->count = 0; }

DiagStep diag_request_add(DiagRequest* req, size_t length) {
    unsigned char* request = req->buf + kDiagTypeSize;
    unsigned char* fresh = request + req->count;
    if (length > kDiagRequestMax - req->count) length = kDiagRequestMax - req->count;
    if (length == 0) return req->count > 0 ? DiagStep::kPending : DiagStep::kSkipped;

    // The station's quit key: a read of one byte when the request it completes begins with
    // "Q". Also while a dropped request is being skipped, so the station can always leave.
    if (length == 1 && request[0] == 'Q') {
        req->count++;
        return DiagStep::kQuit;
    }
    if (req->skipping) {
        const void* end = memchr(fresh, kDiagFrameEnd, length);
        if (end == nullptr) return DiagStep::kSkipped;
        size_t skipped = static_cast<size_t>(static_cast<const unsigned char*>(end) - fresh) + 1;
        req->skipping = false;
        length -= skipped;
        memmove(request, fresh + skipped, length);  // the count is 0 while skipping
        if (length == 0) return DiagStep::kSkipped;
    }
    req->count += length;
    if (request[req->count - 1] == kDiagFrameEnd) return DiagStep::kComplete;
    if (req->count == kDiagRequestMax) {
        // No frame end fits any more: this request can never be sent whole.
        req->count = 0;
        req->skipping = true;
        return DiagStep::kOverflow;
    }
    return DiagStep::kPending;
}

size_t format_hex_dump(char* out, size_t size, const unsigned char* data, size_t length,
                       size_t limit) {
    if (size == 0) return 0;
    size_t len = 0;
    auto put = [&](const char* text) {
        size_t n = strlen(text);
        if (n > size - 1 - len) n = size - 1 - len;
        memcpy(out + len, text, n);
        len += n;
    };
    size_t written = 0;
    bool line_done = false;
    for (size_t i = 0; i < length; i++) {
        char hex[4];
        snprintf(hex, sizeof hex, "%02x ", data[i]);
        put(hex);
        written++;
        line_done = written % kHexLine == 0;
        if (line_done) put("\n");
        if (i == limit + 1) break;  // the limit counts from 0 and the byte after it is shown too
    }
    if (!line_done) put("\n");
    out[len] = '\0';
    return len;
}
