// Bus client: connect to the broker, publish objects, look up, invoke, reply, events,
// subscriptions and notifications, and monitoring.
#pragma once

#include "blob/blobmsg.h"
#include "bus/bus_proto.h"
#include "loop/loop.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// The socket the daemon and the tools use unless told otherwise (mapped under the path root): the
// build's setting, and the places a broker is known to listen at, tried in this order by
// bus_connect when the socket asked for is one of them and does not exist.
#ifndef LR_UBUS_SOCKET
#define LR_UBUS_SOCKET "/var/run/ubus.sock"
#endif
#define BUS_DEFAULT_SOCKET LR_UBUS_SOCKET
#define BUS_CLASSIC_SOCKET "/var/run/ubus.sock"
#define BUS_PLATFORM_SOCKET "/var/run/ubus/ubus.sock"

// How long a client waits for the broker itself: its greeting, its answer to a lookup, a
// publication or an event, and room in the socket for a frame being written.  A broker silent
// for that long is taken as gone.
#define BUS_WAIT_LIMIT_MS 3000

struct bus_context;
struct bus_object;
struct bus_request;
struct bus_request_data;
struct bus_event_handler;
struct bus_subscriber;

// Method handler.  msg is the caller's DATA attribute: read it with blobmsg_parse_attr or
// blobmsg_for_each_attr.  The return value is the call's status (negative values included),
// unless the handler deferred the request.
typedef int (*bus_handler_t)(bus_context *ctx, bus_object *obj, bus_request_data *req,
                             const char *method, const blob_attr *msg);

struct bus_method {
    const char *name; // nullptr matches every method name
    bus_handler_t handler;
    const blobmsg_policy *policy; // what callers see in the signature; not enforced
    int n_policy;
};

struct bus_object_type {
    const char *name;
    uint32_t id; // filled by the broker when the first object of the type is published
    const bus_method *methods;
    int n_methods;
};

// Told to an object's owner when its first subscriber arrives or its last one leaves;
// obj->has_subscribers says which.
typedef void (*bus_subscribe_handler_t)(bus_context *ctx, bus_object *obj);

struct bus_object {
    const char *name; // nullptr: anonymous (not listed, no add/remove events)
    uint32_t id;      // filled by bus_add_object
    bus_object_type *type;
    const bus_method *methods;
    int n_methods;
    void *priv;
    bus_subscribe_handler_t subscribe_cb = nullptr;
    bool has_subscribers = false; // kept up to date by the library
};

// An incoming call being answered.  Copy it with bus_defer_request to answer later.
struct bus_request_data {
    uint32_t object;
    uint32_t peer;
    uint16_t seq;
    bool deferred;
    bool no_reply;
    char user[64];
    char group[64];
};

// What a lookup reports per object; the pointers are valid during the callback only.
struct bus_object_data {
    uint32_t id;
    uint32_t type_id;
    const char *path;
    const blob_attr *signature; // SIGNATURE attribute: one blobmsg TABLE per method
};

typedef void (*bus_lookup_handler_t)(bus_context *ctx, const bus_object_data *obj, void *priv);
// type is BUS_MSG_DATA; msg the DATA attribute of one reply.
typedef void (*bus_data_handler_t)(bus_request *req, int type, const blob_attr *msg);
typedef void (*bus_complete_handler_t)(bus_request *req, int status);
typedef void (*bus_event_handler_t)(bus_context *ctx, bus_event_handler *ev, const char *type,
                                    const blob_attr *msg);
typedef void (*bus_connection_lost_t)(bus_context *ctx);
// A notification for a subscriber: type is its name, msg its DATA attribute.  The return value
// is the status the notifier hears back (unless req->no_reply: it asked for none).
typedef int (*bus_notify_handler_t)(bus_context *ctx, bus_subscriber *sub, bus_request_data *req,
                                    const char *type, const blob_attr *msg);
// The watched object went away (id is its id); the subscription to it is over.
typedef void (*bus_remove_handler_t)(bus_context *ctx, bus_subscriber *sub, uint32_t id);

// An outgoing request.  Owned by the caller; it must stay in place until complete_cb has run
// (or bus_abort_request), after which the library no longer touches it.
struct bus_request {
    bus_data_handler_t data_cb = nullptr;
    bus_complete_handler_t complete_cb = nullptr;
    void *priv = nullptr;
    int status = 0;

    // Owned by the library.
    void (*msg_cb)(bus_request *req, const bus_msg_attrs &a) = nullptr; // library's own requests
    // A request answered from more than one peer (a notification: by the broker, then by each
    // subscriber) says which other peers are its own, and which STATUS completes it.
    bool (*accepts)(const bus_request *req, uint32_t peer) = nullptr;
    bool (*status_cb)(bus_request *req, uint32_t peer, const bus_msg_attrs &a,
                      int *status) = nullptr;
    bus_context *ctx = nullptr;
    uint16_t seq = 0;
    uint64_t seq_serial = 0; // tells how far behind the newest request it is
    uint32_t peer = 0;
    bool pending = false;
    bool blocking = false;
    bool done = false;
    loop_timeout timer{};
    bus_request *prev = nullptr;
    bus_request *next = nullptr;
};

struct bus_event_handler {
    bus_object obj{};
    bus_event_handler_t cb = nullptr;
    void *priv = nullptr;
};

// Receives the notifications of the objects it subscribed to through an anonymous object.
struct bus_subscriber {
    bus_object obj{};
    bus_notify_handler_t cb = nullptr;
    bus_remove_handler_t remove_cb = nullptr; // optional
    void *priv = nullptr;
};

// One message the broker received (sent = false) or sent, as a monitor is shown it.
struct bus_monitor_msg {
    uint32_t client; // the client that sent or receives it
    uint32_t peer;   // its header's peer field
    uint32_t seq;
    uint32_t type;          // bus_msg_type
    bool sent;              // true: sent by the broker
    const blob_attr *attrs; // the message's attributes, as a container
};
typedef void (*bus_monitor_handler_t)(bus_context *ctx, const bus_monitor_msg *msg);

// Connects (path nullptr: the default socket under the path root) and reads the broker's
// greeting.  A known socket (above) that does not exist gives way to the first known one that
// does.  nullptr on failure, with errno set.
bus_context *bus_connect(const char *path);
// Closes the connection; the broker drops this client's objects with it.  Pending requests are
// forgotten without their callbacks, and published objects are not touched.
void bus_free(bus_context *ctx);
// Owns a connection and frees it with bus_free.
struct bus_ctx_deleter {
    void operator()(bus_context *ctx) const { bus_free(ctx); }
};
using bus_ctx_ptr = std::unique_ptr<bus_context, bus_ctx_deleter>;

// Serves the connection from the event loop.
void bus_add_loop(bus_context *ctx);
// Called when the broker closes the connection; the default ends the event loop.
void bus_set_connection_lost(bus_context *ctx, bus_connection_lost_t cb);
uint32_t bus_local_id(const bus_context *ctx);
int bus_fd(const bus_context *ctx);

// Publishing; both wait for the broker's answer (as every wait for the broker itself below, at
// most BUS_WAIT_LIMIT_MS: then BUS_STATUS_TIMEOUT, and the connection is dropped as lost).
// Return a bus_status.
int bus_add_object(bus_context *ctx, bus_object *obj);
int bus_remove_object(bus_context *ctx, bus_object *obj);

// Lookups wait for the broker's answer.  path nullptr: every object; a trailing '*' matches by
// prefix.  Return a bus_status (BUS_STATUS_NOT_FOUND when nothing matched).
int bus_lookup(bus_context *ctx, const char *path, bus_lookup_handler_t cb, void *priv);
int bus_lookup_id(bus_context *ctx, const char *path, uint32_t *id);

// Calls method on object obj with msg (a buffer head holding blobmsg members; nullptr for an
// empty body).  Waits for this request alone, at most timeout_ms (0: no limit); calls to this
// client's objects that arrive meanwhile are served after it returns.  Returns the call's status,
// BUS_STATUS_TIMEOUT or BUS_STATUS_CONNECTION_FAILED.
int bus_invoke(bus_context *ctx, uint32_t obj, const char *method, const blob_attr *msg,
               bus_data_handler_t data_cb, void *priv, int timeout_ms);
// Sends the call and returns at once; req's callbacks run from the event loop.  timeout_ms 0
// waits without limit.  Returns 0, or a bus_status if the call could not be sent (complete_cb is
// not called then).
int bus_invoke_async(bus_context *ctx, uint32_t obj, const char *method, const blob_attr *msg,
                     bus_request *req, int timeout_ms);
// Forgets a pending request without calling its callbacks.
void bus_abort_request(bus_context *ctx, bus_request *req);

// Reply data for the call being served (any number of times before its status).
int bus_send_reply(bus_context *ctx, bus_request_data *req, const blob_attr *msg);
// Takes over the call: the handler's return value is then not sent; finish with
// bus_complete_deferred_request.
void bus_defer_request(bus_context *ctx, bus_request_data *req, bus_request_data *out);
int bus_complete_deferred_request(bus_context *ctx, bus_request_data *req, int status);

// Events.  msg is a buffer head holding blobmsg members (nullptr: an empty body).
int bus_send_event(bus_context *ctx, const char *id, const blob_attr *msg);
// Registers ev for a pattern (a trailing '*' matches by prefix); may be called for several
// patterns.  The first call publishes ev's anonymous object.
int bus_register_event_handler(bus_context *ctx, bus_event_handler *ev, const char *pattern);
int bus_unregister_event_handler(bus_context *ctx, bus_event_handler *ev);

// Subscriptions.  Registering publishes the subscriber's anonymous object; subscribing and
// unsubscribing name the watched object by id.  All wait for the broker's answer and return a
// bus_status.
int bus_register_subscriber(bus_context *ctx, bus_subscriber *sub);
int bus_unregister_subscriber(bus_context *ctx, bus_subscriber *sub);
int bus_subscribe(bus_context *ctx, bus_subscriber *sub, uint32_t id);
int bus_unsubscribe(bus_context *ctx, bus_subscriber *sub, uint32_t id);

// Notifies obj's subscribers of type with msg (a buffer head holding blobmsg members; nullptr
// for an empty body).  timeout_ms < 0: no answers are asked for, and it returns once sent.
// Otherwise it waits until every subscriber the broker delivered to has answered, at most
// timeout_ms (0: no limit); as with bus_invoke, calls that arrive meanwhile are served after it
// returns.  Returns 0 (also when nobody subscribed), the broker's refusal, BUS_STATUS_TIMEOUT
// or BUS_STATUS_CONNECTION_FAILED.  The subscribers' own statuses are not reported.
int bus_notify(bus_context *ctx, bus_object *obj, const char *type, const blob_attr *msg,
               int timeout_ms);

// Monitoring (root only): from now on cb sees a copy of every message the broker receives or
// sends, served from the event loop.  Returns a bus_status.
int bus_monitor_start(bus_context *ctx, bus_monitor_handler_t cb);
int bus_monitor_stop(bus_context *ctx);

// A connection kept up from the event loop.  After a loss it connects again, first after
// BUS_RETRY_FIRST_MS and then twice as long each time up to BUS_RETRY_MAX_MS, at once when the
// broker's socket is created anew, and hands each new connection to on_reconnect so the owner
// publishes its objects and registers its handlers again.  Everything else the owner keeps
// stays as it is: the same process goes on with the same tables.
#define BUS_RETRY_FIRST_MS 100
#define BUS_RETRY_MAX_MS 2000
struct bus_keeper {
    const char *path = nullptr; // nullptr: the default socket
    // A new connection, already served from the loop.  Anything but BUS_STATUS_OK drops it again
    // (on_lost is told) and the next attempt follows the back-off.
    int (*on_reconnect)(bus_keeper *k, bus_context *ctx) = nullptr;
    // The connection is gone; k->ctx is already nullptr.  Optional.
    void (*on_lost)(bus_keeper *k) = nullptr;
    void *priv = nullptr;

    // Owned by the library.
    bus_context *ctx = nullptr;        // the working connection; nullptr while the broker is away
    bus_context *dead = nullptr;       // a lost one, freed from the loop
    int retry_ms = BUS_RETRY_FIRST_MS; // the wait before the next attempt
    unsigned reconnects = 0;           // connections made after a loss
    loop_timeout retry{};
    loop_fd socket_watch{}; // the socket's folder, to hear of the broker's return
};

// The first connection, made at once (nothing is retried when it fails: a program that cannot
// reach the broker at start says so and ends).  BUS_STATUS_OK, or BUS_STATUS_CONNECTION_FAILED
// with errno set.  The owner publishes and registers on k->ctx itself.
int bus_keeper_connect(bus_keeper *k);
// For a program that waits for the broker: connects now or, when the broker is not there yet,
// with the back-off, and on_reconnect sets up every connection, the first one included.
void bus_keeper_start(bus_keeper *k);
// Closes the connection and stops reconnecting.
void bus_keeper_close(bus_keeper *k);
