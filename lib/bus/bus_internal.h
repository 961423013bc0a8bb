// Bus client internals: the connection record, the frame entry point tests and fuzzers drive,
// and what the library's parts (connection and framing, requests and waits, objects and
// dispatch, events and subscriptions) call in each other.
#pragma once

#include "blob/blob.h"
#include "bus/bus.h"
#include "bus/bus_rx.h"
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
    uint64_t seq_serial = 0; // sequence numbers handed out so far, never wrapping
    bool in_loop = false;
    bool eof = false;
    bool lost_notified = false;
    // Depth of synchronous waits in progress; while it is above zero only the replies of the
    // waited-for requests are handled and everything else waits in the backlog.
    int stack_depth = 0;
    bus_connection_lost_t connection_lost = nullptr;
    bus_keeper *keeper = nullptr; // set when a keeper owns the connection
    bus_monitor_handler_t monitor_cb = nullptr;

    bus_rx rx; // bytes read but not yet cut into frames
    std::deque<std::vector<uint8_t>> backlog;
    bus_request *requests = nullptr;       // pending, newest first
    bus_request *oldest_request = nullptr; // the end of that list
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

// Connection and framing (bus_conn.cpp).

// Starts a message in ctx->out; attributes are then added with blob_put_*.
void bus_msg_start(bus_context *ctx);
// Adds the DATA attribute: msg's members, or an empty one for nullptr.
void bus_put_data(bus_context *ctx, const blob_attr *msg);
// Writes the message built in ctx->out with this header.  Returns a bus_status.
int bus_msg_send(bus_context *ctx, uint8_t type, uint16_t seq, uint32_t peer);
// The same with a DATA attribute of msg's members (an empty one for nullptr) after what ctx->out
// holds, as bus_put_data would add it, written from msg where it lies instead of copied.
int bus_msg_send_data(bus_context *ctx, uint8_t type, uint16_t seq, uint32_t peer,
                      const blob_attr *msg);
// Marks the connection lost: asynchronous requests complete with CONNECTION_FAILED.
void bus_connection_gone(bus_context *ctx);
// Tells the owner once about a lost connection, outside synchronous waits.
void bus_notify_lost(bus_context *ctx);
// Reads what is available without blocking.  Returns false once the connection is gone.
bool bus_read_some(bus_context *ctx);

// Requests and waits (bus_req.cpp).

// Monotonic milliseconds.  Synchronous waits sleep in poll, in real time, so they measure real
// time too (the loop's clock may be steered by a test).
int64_t bus_now_ms();

// The sequence number of the next message that expects answers.
uint16_t bus_next_seq(bus_context *ctx);
void bus_unlink_request(bus_context *ctx, bus_request *req);
void bus_complete_request(bus_context *ctx, bus_request *req, int status);
// Sends the built message as a new request and links req to it.
int bus_start_request(bus_context *ctx, bus_request *req, uint8_t type, uint32_t peer);
bus_request *bus_find_request(bus_context *ctx, uint16_t seq, uint32_t peer);
// A DATA or STATUS that belongs to req.
void bus_process_reply(bus_context *ctx, bus_request *req, const bus_msghdr &hdr,
                       const bus_msg_attrs &a);
// Runs req to completion: only its replies (and those of outer waits) are handled meanwhile.
int bus_wait_request(bus_context *ctx, bus_request *req, int timeout_ms);
// bus_wait_request for a request the broker answers itself, within BUS_WAIT_LIMIT_MS; a broker
// that stays silent that long has the connection dropped.
int bus_wait_broker(bus_context *ctx, bus_request *req);
// Builds an INVOKE of method on obj in ctx->out.
int bus_build_invoke(bus_context *ctx, uint32_t obj, const char *method, const blob_attr *msg);

// The library's own requests (lookups, publishing) need every attribute of a DATA reply, not
// just its body.
struct bus_internal_request {
    bus_request req;
    void (*on_data)(bus_internal_request *ir, const bus_msg_attrs &a) = nullptr;
    void *arg = nullptr;
    void *arg2 = nullptr;
};

// Sends the message built in ctx->out and waits for the broker's answer (bus_wait_broker),
// handing every DATA reply's attributes to on_data.
int bus_run_internal(bus_context *ctx, uint8_t type, uint32_t peer,
                     void (*on_data)(bus_internal_request *, const bus_msg_attrs &), void *arg,
                     void *arg2 = nullptr);

// Objects and dispatch (bus_obj.cpp).

// Dispatches one frame, or keeps it for later when a synchronous wait is in progress and the
// frame is not an answer to a waited-for request.  Returns false if it was kept.
bool bus_dispatch(bus_context *ctx, const std::vector<uint8_t> &frame, bool from_backlog);
// Dispatches a frame just read, or queues it behind the backlog.
void bus_deliver(bus_context *ctx, std::vector<uint8_t> &&frame);
// Queued frames, and a loss noticed inside a synchronous wait, are dealt with from the loop
// once the outermost wait has returned.
void bus_schedule_backlog(bus_context *ctx);
void bus_run_backlog(bus_context *ctx);
int bus_send_status(bus_context *ctx, const bus_request_data *req, int status);

// Events, subscriptions and monitoring (bus_event.cpp): what the broker sends unasked.

// NOTIFY {OBJID, ACTIVE}: whether one of our objects has subscribers.
void bus_process_notify(bus_context *ctx, const bus_msg_attrs &a);
// UNSUBSCRIBE {OBJID, TARGET}: an object our subscriber watched is gone.
void bus_process_unsubscribe(bus_context *ctx, const bus_msg_attrs &a);
// MONITOR: a copy of a message; container holds the monitor attributes.
void bus_process_monitor(bus_context *ctx, const blob_attr *container);
