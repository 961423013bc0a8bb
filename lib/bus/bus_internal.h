// Bus client internals: the connection record and the frame entry point tests and fuzzers drive.
#pragma once

#include "blob/blob.h"
#include "bus/bus.h"
#include "base/unique_fd.h"

#include <deque>
#include <map>
#include <set>
#include <vector>

// Loop records with a way back to their connection (the record is the first member).
struct bus_sock_watch {
    loop_fd u{};
    bus_context *owner = nullptr;
};
struct bus_backlog_timer {
    loop_timeout t{};
    bus_context *owner = nullptr;
};

struct bus_context {
    unique_fd fd;
    bus_sock_watch sock;
    bus_backlog_timer backlog_timer;
    uint32_t local_id = 0;
    uint16_t request_seq = 0;
    bool in_loop = false;
    bool eof = false;
    bool lost_notified = false;
    // Depth of synchronous waits in progress; while it is above zero only the replies of the
    // waited-for requests are handled and everything else waits in the backlog.
    int stack_depth = 0;
    bus_connection_lost_t connection_lost = nullptr;

    std::vector<uint8_t> rx; // bytes read but not yet cut into frames
    std::deque<std::vector<uint8_t>> backlog;
    bus_request *requests = nullptr; // pending, newest first
    std::map<uint32_t, bus_object *> objects;
    // Type ids the broker handed out on this connection: an id kept in a bus_object_type from
    // an earlier connection may name nothing (or another type) now.
    std::set<uint32_t> types;
    blob_buf out; // the message being built; sent before any callback can run
};

// A context around an already-greeted socket (or -1 for a context that only parses).
bus_context *bus_context_new(int fd, uint32_t local_id);

// Handles bytes as if they had just been read from the socket: complete frames are dispatched,
// a partial one waits for more.  Returns false once the stream is unusable (a length out of
// bounds), which also marks the connection lost.
bool bus_handle_bytes(bus_context *ctx, const uint8_t *data, size_t len);

// Serves whatever the socket holds now (what the loop watcher calls).
void bus_handle_input(bus_context *ctx);
