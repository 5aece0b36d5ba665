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
    req->start = 0;
    req->skipping = false;
}

unsigned char* diag_request_tail(DiagRequest* req, size_t* room) {
    // A full buffer never stays full (diag_request_finish drops it), so the room is never 0
    // and a read never asks for nothing.
    *room = kDiagRequestMax - req->count;
    return req->buf + kDiagTypeSize + req->count;
}

DiagStep diag_request_add(DiagRequest* req, size_t length) {
    unsigned char* request = req->buf + kDiagTypeSize;
    unsigned char* fresh = request + req->count;
    if (length > kDiagRequestMax - req->count) length = kDiagRequestMax - req->count;
    req->start = 0;
    if (length == 0) return req->count > 0 ? DiagStep::kCollected : DiagStep::kSkipped;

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
    return DiagStep::kCollected;
}

bool diag_request_next(DiagRequest* req, const unsigned char** data, size_t* size) {
    unsigned char* request = req->buf + kDiagTypeSize;
    if (req->start >= req->count) return false;
    const void* end = memchr(request + req->start, kDiagFrameEnd, req->count - req->start);
    if (end == nullptr) return false;
    const size_t stop = static_cast<size_t>(static_cast<const unsigned char*>(end) - request) + 1;
    // The type word goes over the four bytes in front of the request: the type word itself for
    // the first, bytes already handed on for the others.
    unsigned char* head = req->buf + req->start;
    put_type_word(head);
    *data = head;
    *size = kDiagTypeSize + stop - req->start;
    req->start = stop;
    return true;
}

DiagStep diag_request_finish(DiagRequest* req) {
    unsigned char* request = req->buf + kDiagTypeSize;
    const size_t left = req->count - req->start;
    memmove(request, request + req->start, left);
    put_type_word(req->buf);
    req->count = left;
    req->start = 0;
    if (left == 0) return DiagStep::kComplete;
    if (left == kDiagRequestMax) {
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
