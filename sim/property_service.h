// The simulated property service: listens on <root>/dev/socket/property_service, takes the
// platform's 128-byte set messages, stores each value in <root>/sim/props/NAME and records
// "setprop NAME VALUE" in events.log. It closes each connection once the request is handled.
#pragma once

#include <pthread.h>

struct PropertyService {
    char root[4096];
    int listen_fd = -1;
    int stop_pipe[2] = {-1, -1};
    pthread_t thread{};
    bool running = false;
};

// Starts the service on a thread of the calling process. 0 or -1 with errno.
int property_service_start(PropertyService* svc, const char* root);
void property_service_stop(PropertyService* svc);

// Sets a property directly, as the service would (used to preset read-only properties).
int sim_set_property(const char* root, const char* name, const char* value);
