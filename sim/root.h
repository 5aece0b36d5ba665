// Building the file system of a simulated handset.
#pragma once

#include <stddef.h>
#include <sys/types.h>

// The fake platform tools installed in <root>/system/bin. Each records
// "exec /system/bin/NAME ARG..." in sim/events.log and ends with the status held in
// sim/tools/NAME.status (0 when absent); sim/tools/NAME.hang makes it wait until killed,
// sim/tools/NAME.sleep makes it take that many seconds first, and sim/tools/NAME.stdout is
// copied to its standard output first.
extern const char* const kFakeToolNames[];

// Lays out a fresh handset under root (which must exist and be empty): the directories of the
// handset's paths, sim/ with events.log, props/, tools/ and fail/, /proc/cmdline, and the fake
// platform tools. Returns 0, or -1 with errno.
int sim_build_root(const char* root);

// Makes a new directory under $TMPDIR (or /tmp) and builds a handset in it. out receives its
// path. Returns 0 or -1.
int sim_new_root(char* out, size_t size);

// Removes a root and everything under it.
int sim_remove_root(const char* root);

// The directory of the running program: the build's bin, where benchd and recordkeepd are.
int sim_own_bin_dir(char* out, size_t size);

// Writes a file of the workstation with its mode. A symbolic link at the path is replaced,
// never written through.
int sim_write_real(const char* path, const char* data, size_t length, mode_t mode);

// Writes a file of the handset (path is a handset path, parents are created).
int sim_write_file(const char* root, const char* path, const char* data, size_t length);
