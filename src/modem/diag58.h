// diag58: the handset's diag58 boot mode. Waits for the 9k modem, asks it "at@pavix?" until it
// answers OK, then restarts the handset; "byebye" on the console restarts it at once.
#pragma once

#include <stddef.h>

int cmd_diag58(int argc, char** argv);

// How the modem's answer is taken, tested in this order.
enum class Diag58Class { kVendor, kNumericOk, kOk, kNumericError, kError, kOther };

// Classifies the bytes read from the port (the bytes themselves: a NUL among them hides
// nothing behind it).
Diag58Class diag58_classify(const char* resp, size_t length);
