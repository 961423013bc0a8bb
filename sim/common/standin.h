// The shared start of the simulator's bus stand-ins: options, connection, publication, loop.
#pragma once

#include <cstddef>
#include <string>

#include "bus/bus.h"

struct standin_options {
    std::string socket_path; // the node's broker socket, under the path root by default
    std::string lan_device = "br-lan";
};

// Reads "[-s socket] [-h] [lan-device]".  Returns -1 to go on, or the exit status to end with
// (0 after -h, 2 after a bad option).
int standin_parse(int argc, char **argv, const char *prog, standin_options *opt);

// The connection standin_serve made, while it serves; null otherwise.
extern bus_context *standin_bus;

// Connects to the broker, publishes the objects and serves them until SIGINT/SIGTERM; on_ready,
// when given, runs once the loop is set up and the objects are published.
// Returns the exit status: 0 after a clean end, 1 when the loop, the connection or a
// publication failed (with a message on stderr).
int standin_serve(const char *prog, const std::string &socket_path, bus_object *const *objects,
                  size_t count, void (*on_ready)() = nullptr);
