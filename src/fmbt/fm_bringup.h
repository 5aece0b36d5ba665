// FM chip bring-up: the chip family probe, the FM transport module, and the commands that
// start the factory-test daemon.
#pragma once

// Loads one kernel module file. Reports its own failures on standard output; a module that
// is already loaded counts as loaded.
void insmod(const char* path);

int cmd_btfmtest(int argc, char** argv);
int cmd_testfm(int argc, char** argv);
int cmd_testwcn3660(int argc, char** argv);
