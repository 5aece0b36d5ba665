// Console commands about the modem's state.
#pragma once

int cmd_getmdm9kserial(int argc, char** argv);
int cmd_waitfor(int argc, char** argv);
