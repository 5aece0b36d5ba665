// Small pieces the simulated device peers share: the listening socket a device node stands for,
// and the nudge that wakes a peer's serving thread out of its poll.
#pragma once

// A SOCK_SEQPACKET listener at <root><path> (any old socket there removed first), close-on-exec.
// Returns the descriptor or -1 with errno set (ENAMETOOLONG when the path does not fit).
int sim_listen_unix(const char* root, const char* path, int backlog);

// Adds one to the eventfd a serving thread polls, so that it looks at its state again.
void sim_wake(int eventfd);
