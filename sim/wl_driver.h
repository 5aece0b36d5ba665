// The simulated Wi-Fi driver behind "wlan0": serves <root>/sim/wl.sock (the records of
// wl_protocol.h) on a thread of its owner, answers the numbered commands and named variables
// the EMAPI server uses, and records every request in events.log as
// "wl set|get CMD LENGTH [VARIABLE] [VALUE]".
#pragma once

#include <stdint.h>

inline constexpr int kSimWlCounterWords = 384;  // 1536 bytes: the whole counters request

struct SimWlConfig {
    uint32_t magic = 0x14E46C77;
    int32_t version = 2;  // the interface version: 1 legacy, 2 current
    int32_t band = 2;     // the band WLC_GET_BAND answers until one is set
    const char* version_text = "wl0: Oct 12 2026 10:00:00 version 5.90.195.89 (sim)";
    unsigned counters_version = 7;
    // Counters that grow with time, as a radio's do: for people trying the shell.
    bool live_counters = false;
};

// Starts the driver for the handset at root. 0, or -1 with errno (one driver per process).
int sim_wl_start(const char* root, const SimWlConfig* config);
void sim_wl_stop(void);

// What the counters record holds: word k is the 32-bit word at byte offset 4k; word 0 (version
// and length) is kept by the driver.
void sim_wl_set_counter(int word, uint32_t value);
void sim_wl_set_counters_version(unsigned version);
void sim_wl_set_band(int32_t band);
