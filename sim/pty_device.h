// Devices that the simulation stands in for with a pseudo-terminal: the device path under the
// root becomes a symbolic link to the slave, and the peer holds the master.
#pragma once

#include <stddef.h>

// Creates the pair and the link <root><path>. Returns the master descriptor (close-on-exec,
// non-blocking) or -1; slave_out, when not null, receives the slave's real path.
int sim_pty_device(const char* root, const char* path, char* slave_out, size_t slave_size);
