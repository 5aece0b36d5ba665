// FM audio routing: the mixer steps of the two FM routes, and the commands that set them and
// start the capture, playback and audio-tool children that carry the audio.
#pragma once

#include <stddef.h>

// One mixer step of the fmpath1 route, with the lines that report it. The lines are numbered
// 1 to 5 and 7 to 9, as the station's scripts know them.
struct AmixStep {
    const char* control;
    const char* value;
    const char* failure_line;  // printf format, given the raw wait status
    const char* success_line;  // puts
};

inline constexpr AmixStep kFmpath1Steps[] = {
    {"SLIMBUS_0_RX Port Mixer INTERNAL_FM_TX", "1", "[FAILED]run amix1 error, ret=%d\n", "[OK]run amix1 succeed"},
    {"SLIMBUS_DL_HL Switch", "1", "[FAILED]run amix2 error, ret=%d\n", "[OK]run amix2 succeed"},
    {"RX1 MIX1 INP1", "RX1", "[FAILED]run amix3 error, ret=%d\n", "[OK]run amix3 succeed"},
    {"RX2 MIX1 INP1", "RX2", "[FAILED]run amix4 error, ret=%d\n", "[OK]run amix4 succeed"},
    {"HPHL DAC Switch", "1", "[FAILED]run amix5 error, ret=%d\n", "[OK]run amix5 succeed"},
    {"HPHL Volume", "100", "[FAILED]run amix7 error, ret=%d\n", "[OK]run amix7 succeed"},
    {"HPHR Volume", "100", "[FAILED]run amix8 error, ret=%d\n", "[OK]run amix8 succeed"},
    {"SLIM_0_RX Channels", "Two", "[FAILED]run amix9 error, ret=%d\n", "[OK]run amix9 succeed"},
};

// One mixer step of the fmpath route: the label line printed before it, then the control.
struct LabeledAmixStep {
    const char* label;
    const char* control;
    const char* value;
};

inline constexpr LabeledAmixStep kFmpathSteps[] = {
    {"amix 'HS AMP EN Switch' 1", "HS AMP EN Switch", "1"},
    {"amix 'SLIMBUS_0_RX Port Mixer PRI_TX' 1", "SLIMBUS_0_RX Port Mixer PRI_TX", "1"},
    {"amix 'SLIMBUS_DL_HL Switch' 1", "SLIMBUS_DL_HL Switch", "1"},
    {"amix 'SLIM_0_RX Channels' Two", "SLIM_0_RX Channels", "Two"},
    {"amix 'RX3 MIX1 INP1' RX1", "RX3 MIX1 INP1", "RX1"},
    {"amix 'RX3 MIX1 INP2' RX6", "RX3 MIX1 INP2", "RX6"},
    {"amix 'RX5 MIX1 INP1' RX2", "RX5 MIX1 INP1", "RX2"},
    {"amix 'RX5 MIX1 INP2' RX7", "RX5 MIX1 INP2", "RX7"},
    {"amix 'RX4 DSM MUX' DSM_INV", "RX4 DSM MUX", "DSM_INV"},
    {"amix 'RX6 DSM MUX' DSM_INV", "RX6 DSM MUX", "DSM_INV"},
    {"amix 'LINEOUT1 Volume' 20", "LINEOUT1 Volume", "20"},
    {"amix 'LINEOUT2 Volume' 20", "LINEOUT2 Volume", "20"},
    {"amix 'LINEOUT3 Volume' 20", "LINEOUT3 Volume", "20"},
    {"amix 'LINEOUT4 Volume' 20", "LINEOUT4 Volume", "20"},
};

// Runs the mixer tool for one control and gives its raw wait status (0: set). A mixer tool
// that could not be forked reads as -1, a failure like any other.
int run_amix(const char* control, const char* value);

// Starts the FM capture and playback children, which keep running. failure_line is what a
// child prints when its program cannot be started.
void start_fm_capture(const char* failure_line);
void start_fm_playback(const char* failure_line);

// The fmpath sequence: the second route's mixer steps, then capture and playback.
int fmpath(void);

int cmd_fmpath1(int argc, char** argv);
int cmd_fmpath2(int argc, char** argv);
int cmd_fmpath(int argc, char** argv);
int cmd_fmaudio(int argc, char** argv);
