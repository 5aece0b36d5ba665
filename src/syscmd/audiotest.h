// Voice loopback through the platform's audio test tool, left running after the command.
#pragma once

int cmd_audiotest(int argc, char** argv);
