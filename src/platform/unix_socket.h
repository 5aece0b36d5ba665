// Connecting a unix socket to a real path: shared by both backends of the seam.
#pragma once

// Returns the connected descriptor (close-on-exec) or -1 with errno.
int connect_unix_path(const char* real_path, int type);
