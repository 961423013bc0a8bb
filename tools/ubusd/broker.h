// The broker's state and message handling, independent of how client sockets are served.
#pragma once

#include "acl.h"
#include "blob/blob.h"
#include "base/unique_fd.h"
#include "bus/bus_proto.h"
#include "bus/bus_rx.h"
#include "loop/loop.h"

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

struct broker;
struct broker_client;

// Queued bytes per client beyond which further messages to it are dropped.
constexpr size_t BROKER_TXQ_LIMIT = 1048576;
// Messages queued while a batch of input is handled go out together once it is done, as long as
// they stay below this many bytes.
constexpr size_t BROKER_FLUSH_BATCH = 65536;
// Bytes of a queued message kept in its record; the rest lives in a buffer of its own, which
// the recipients of one event share.
constexpr size_t BROKER_FRAME_HEAD = 64;
// Outstanding calls remembered per object so their callers can be answered if it disappears.
constexpr size_t BROKER_MAX_TRACKED_CALLS = 4096;

struct broker_client_watch {
    loop_fd u{};
    broker_client *owner = nullptr;
};

// One queued message: head, then body.  A message that fits is all head.
struct broker_frame {
    uint8_t head[BROKER_FRAME_HEAD];
    uint32_t head_len = 0;
    std::shared_ptr<const std::vector<uint8_t>> body;

    size_t size() const { return head_len + (body ? body->size() : 0); }
};

struct broker_client {
    broker *b = nullptr;
    uint32_t id = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    pid_t pid = 0;
    char user[64] = "";
    char group[64] = "";
    // Supplementary groups the peer held when it connected (the access rules grant by group).
    gid_t groups[ACL_MAX_GROUPS] = {};
    size_t ngroups = 0;
    unique_fd fd; // invalid for clients that only exist in memory (fuzzing, tests)
    broker_client_watch watch;
    bool watching_write = false;
    bool dead = false;
    // Writing to the peer failed (it closed): nothing more goes to it, but what it sent before
    // closing is still read and handled, and it is removed when its input ends.
    bool tx_closed = false;

    bus_rx rx;
    std::deque<broker_frame> txq;
    size_t tx_off = 0;   // bytes of txq.front() already written
    size_t tx_bytes = 0; // bytes queued in total
    size_t tx_dropped = 0;
    // Queued during the batch being handled and not tried yet; linked from broker::flush_head.
    bool flush_pending = false;
    broker_client *flush_next = nullptr;

    std::vector<uint32_t> objects;
};

struct broker_method {
    std::string name;
    std::vector<uint8_t> element; // the method's TABLE element as received
};

struct broker_type {
    uint32_t id = 0;
    std::vector<broker_method> methods;
    int refs = 0;
};

struct broker_call {
    uint32_t caller;
    uint16_t seq;
};

struct broker_object {
    uint32_t id = 0;
    uint32_t owner = 0;
    bool has_path = false;
    std::string path;
    uint32_t type = 0;
    uint16_t notify_seq = 0;
    std::vector<broker_call> calls;
    std::vector<uint32_t> subscribers; // subscriber object ids
    std::vector<uint32_t> watching;    // objects this one subscribed to
};

struct broker_reap_timer {
    loop_timeout t{};
    broker *owner = nullptr;
};

struct broker {
    std::map<uint32_t, std::unique_ptr<broker_client>> clients;
    std::map<uint32_t, broker_object> objects;
    std::map<std::string, uint32_t> paths; // byte-wise order, as lookups list them
    std::map<uint32_t, broker_type> types;
    std::multimap<std::string, uint32_t> events; // pattern -> listening object
    std::set<uint32_t> monitors;
    uint16_t event_seq = 0;
    uint16_t monitor_seq = 0;
    uint32_t acl_seq = 0;
    bool loop_attached = false;            // false: nothing is written, queued bytes are discarded
    uint32_t (*random_source)() = nullptr; // tests and fuzzing want repeatable ids
    broker_reap_timer reap;
    std::vector<uint8_t> scratch; // the frame being handled, zero-padded
    blob_buf out;
    // While above zero, what is queued for a client that had nothing waiting is written when the
    // batch ends (broker_client_input, broker_client_remove), so that the messages one batch
    // produces for a client leave in one write.
    int batch_depth = 0;
    broker_client *flush_head = nullptr;
};

void broker_init(broker *b, bool loop_attached);
// Drops every client and object.
void broker_done(broker *b);

// A new connection (fd may be -1 for an in-memory client).  Sends the greeting.  nullptr when
// memory runs out.
broker_client *broker_client_add(broker *b, int fd, uid_t uid, gid_t gid, pid_t pid,
                                 const char *user, const char *group);
// Tears the client down at once: its objects go, with their removal events.
void broker_client_remove(broker *b, broker_client *c);

// Feeds bytes received from a client; complete frames are handled as they appear.  Returns
// false when the client sent a frame it must be dropped for (bad length, over the limit).
bool broker_client_input(broker *b, broker_client *c, const uint8_t *data, size_t len);
// For reading straight into the client's buffer while it holds the start of a frame: room for
// at least want bytes (throws std::bad_alloc), then the count read, handled as by
// broker_client_input.
uint8_t *broker_client_read_space(broker_client *c, size_t want, size_t *room);
bool broker_client_read_done(broker *b, broker_client *c, size_t n);

// Writes as much of the client's queue as the socket takes, several messages per system call.
// false on a hard error, after which the client is tx_closed (or dead, when nothing reads from it).
bool broker_client_flush(broker_client *c);

// Removes clients marked dead while handling others' messages.  Never throws: when memory runs
// out it logs one line and, with a loop, tries again later.
void broker_reap(broker *b);

// Access checks, called at every decision point: root and the broker's own user pass, everybody
// else needs a grant from the access rules in force (acl.h).
bool broker_acl_publish(const broker_client *c, const char *path);
bool broker_acl_access(const broker_client *c, const char *path, const char *method);
bool broker_acl_subscribe(const broker_client *c, const char *path);
bool broker_acl_listen(const broker_client *c, const char *pattern);
bool broker_acl_send(const broker_client *c, const char *event);
// After the access rules were (re)loaded: a new generation, announced as "ubus.acl.sequence".
void broker_acl_changed(broker *b);
