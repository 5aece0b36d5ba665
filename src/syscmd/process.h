// Running a program for the station: as a child that the console waits for (exec), or in
// place of the shell itself (jump).
#pragma once

// Starts argv[1] with argv[1..] and waits for that child; the result is its raw wait status.
int cmd_exec(int argc, char** argv);
// Replaces the shell with argv[1]; comes back with -1 only when the program cannot be started.
int cmd_jump(int argc, char** argv);
