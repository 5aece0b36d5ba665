// The modem's AT ports of a simulated handset: each a pseudo-terminal behind its device path,
// answered by an emulator thread the way a test scripts it. Also the files through which the
// 9k modem shows that it is up.
#pragma once

#include <stddef.h>

#include <string>

struct SimModem;

// A modem on a new pseudo-terminal behind path (a handset path under root). With echo set, the
// bytes it is sent come back before its answers, as a modem in its default echo mode does.
// A command line ends in a carriage return; line feeds and NUL bytes around it are not part
// of it. Unscripted, a line that begins with "AT" (any case) is answered "\r\nOK\r\n", an
// empty line is not answered, and any other line gets "\r\nERROR\r\n".
SimModem* sim_modem_open(const char* root, const char* path, bool echo);
// Queues the answer to the next command line; queued answers are used in order. An empty
// answer is silence: the line is not answered at all.
void sim_modem_answer(SimModem* modem, const std::string& bytes);
// Answers every later line with nothing at all (a modem that never answers); false undoes it.
void sim_modem_silent(SimModem* modem, bool silent);
// Sends bytes on the port now, unasked.
void sim_modem_send(SimModem* modem, const std::string& bytes);
// Every byte the port was sent so far.
std::string sim_modem_received(SimModem* modem);
// Waits until the bytes received hold text; false at the deadline.
bool sim_modem_wait_received(SimModem* modem, const std::string& text, int timeout_ms);
// Command lines answered so far.
int sim_modem_lines(SimModem* modem);
// Hangs the line up: the handset's end of the port then reads end of file.
void sim_modem_hang_up(SimModem* modem);
void sim_modem_close(SimModem* modem);

// /proc/mdm9k_status and /sys/module/mdm/parameters/debug: plain files a test rewrites at will.
// A null text leaves that file out.
int sim_mdm9k_files(const char* root, const char* status, const char* serial);

// The modem of benchsim: every AT port of the handset (the attachments table of
// src/modem/attachments.h) with echo and unscripted answers, the control node of an
// attachment that has one of its own ("/dev/sdioctl0"), and the 9k modem shown as up.
int sim_modems_start(const char* root);
void sim_modems_stop(void);
