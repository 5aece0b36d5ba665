// The diag device of a simulated handset: a unix SOCK_SEQPACKET socket at the device path, so
// that each write of the program is one request packet and each read one answer packet, as
// the diag driver keeps them. An emulator thread answers each request with packets of the
// types a test chooses.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

struct SimDiag;

struct SimDiagPacket {
    uint32_t type;     // the little-endian type word in front of the body
    std::string body;
};

// Listens at path (a handset path under root). Unscripted, a request of type 64 is answered
// by one packet of type 64 holding the request's body; other requests get no answer.
SimDiag* sim_diag_open(const char* root, const char* path);
// Queues the answer to the next request: these packets, in order (none: no answer).
void sim_diag_answer(SimDiag* diag, const std::vector<SimDiagPacket>& packets);
// Sends a packet now, unasked, to the program connected (type word and body).
void sim_diag_send(SimDiag* diag, uint32_t type, const std::string& body);
// Sends bytes as one packet as they are (for packets shorter than a type word).
void sim_diag_send_raw(SimDiag* diag, const std::string& bytes);
// Every request packet received so far, whole (type word included).
std::vector<std::string> sim_diag_requests(SimDiag* diag);
// Waits until count requests have arrived; false at the deadline.
bool sim_diag_wait_requests(SimDiag* diag, size_t count, int timeout_ms);
// Waits until a program is connected; false at the deadline.
bool sim_diag_wait_connected(SimDiag* diag, int timeout_ms);
// Drops the connected program's end: it then reads end of file.
void sim_diag_hang_up(SimDiag* diag);
void sim_diag_close(SimDiag* diag);

// The diag devices of benchsim: "/dev/diag", "/dev/diag_mdm", "/dev/diag_qsc", unscripted.
int sim_diags_start(const char* root);
void sim_diags_stop(void);
