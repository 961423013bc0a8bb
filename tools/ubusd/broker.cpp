/*
 * Routes messages between the clients of a bus and keeps the registry of their objects, types,
 * subscriptions and event listeners. Received bytes are cut into frames by handle_frames and
 * dispatched in handle_frame; the handlers build replies in the shared buffer b->out, which
 * send_msg copies into a client's queue for broker_client_flush to write. Records refer to each
 * other by number and are looked up anew, so a missing partner is simply skipped. A failed write
 * never frees a client on the spot: it is marked, and broker_reap removes it later. broker_init
 * has to run before anything else.
 */
#include "broker.h"

#include "blob/blobmsg.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/text_copy.h"
#include <exception>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace
{

// Both names start with "ubus.", the prefix handle_event_send refuses to clients, so a listener
// can rely on these events coming from the broker itself.
const char *const EVENT_OBJECT_ADD = "ubus.object.add";
const char *const EVENT_OBJECT_REMOVE = "ubus.object.remove";
// Pause before a removal that failed (out of memory) is tried again.
constexpr int REAP_RETRY_MS = 1000;
// Buffers handed to one system call when a queue is written.
constexpr int FLUSH_IOV = 64;
// A receive buffer grown past this by one large message is given back once it has been handled.
constexpr size_t RX_KEEP = 262144;

uint32_t random_u32()
{
    uint32_t v = 0;
    while (getrandom(&v, sizeof(v), 0) != sizeof(v)) {
        if (errno != EINTR)
            break;
    }
    return v;
}

// Draws numbers until one is at least BUS_ID_MIN, below which the system objects live, and is not
// a key of m. It is unique within that map only: a client and an object may share a number. A
// random_source that is set replaces the kernel's numbers and must sooner or later yield a free
// one, or the loop does not end.
template <typename Map> uint32_t new_id(const broker *b, const Map &m)
{
    for (;;) {
        uint32_t id = b->random_source ? b->random_source() : random_u32();
        if (id >= BUS_ID_MIN && m.find(id) == m.end())
            return id;
    }
}

// A client marked dead counts as missing although its record still exists, so nothing more is
// routed to it while it waits for removal.
broker_client *find_client(broker *b, uint32_t id)
{
    auto it = b->clients.find(id);
    if (it == b->clients.end() || it->second->dead)
        return nullptr;
    return it->second.get();
}

// The pointer refers to the record inside the map and is void once object_destroy has erased that
// id.
broker_object *find_object(broker *b, uint32_t id)
{
    auto it = b->objects.find(id);
    return it == b->objects.end() ? nullptr : &it->second;
}

void update_write_watch(broker_client *c)
{
    if (!c->b->loop_attached || !c->fd || c->dead)
        return;
    bool want = !c->txq.empty();
    // The loop is only called when the wish changes, not for each queued message. watching_write
    // is updated on success alone, so a failed change is tried again at the next call.
    if (want == c->watching_write)
        return;
    if (loop_fd_add(&c->watch.u, LOOP_READ | (want ? LOOP_WRITE : 0u)) == 0)
        c->watching_write = want;
}

void reap_cb(loop_timeout *t)
{
    // The cast works only while the loop_timeout is the first member of broker_reap_timer.
    broker_reap(reinterpret_cast<broker_reap_timer *>(t)->owner);
}

void reap_failed(broker *b, const char *why)
{
    fprintf(stderr, "ubusd: removing a closed connection failed (%s), trying again later\n", why);
    // Without a loop there is no timer, and the next attempt has to come from whoever calls
    // broker_reap.
    if (b->loop_attached)
        loop_timeout_set(&b->reap.t, REAP_RETRY_MS);
}

// Sets a flag and arms the timer with no delay instead of removing the client here, because
// callers further up may still hold c or be walking a list that the removal would change.
void mark_dead(broker_client *c)
{
    if (c->dead)
        return;
    c->dead = true;
    broker *b = c->b;
    if (b->loop_attached)
        loop_timeout_set(&b->reap.t, 0);
}

// Declared early because the two functions can call each other: writer_gone answers callers, and
// writing such an answer may find that caller closed as well.
void answer_owner_gone(broker *b, broker_client *caller, uint16_t seq, uint32_t id);

// A peer that closed cannot be written to, but may have sent more than was read so far: a
// client whose socket is watched stays until its input ends; one nobody reads from goes now.
void writer_gone(broker_client *c)
{
    if (!c->watch.u.registered) {
        mark_dead(c);
        return;
    }
    c->tx_closed = true;
    // The queue and its two counters describe one state and are reset together. From here on
    // queue_frame refuses the client because tx_closed is set.
    c->txq.clear();
    c->tx_bytes = 0;
    c->tx_off = 0;
    // Calls forwarded to it in the batch that found it closed will never be answered either.
    broker *b = c->b;
    for (uint32_t oid : c->objects) {
        broker_object *o = find_object(b, oid);
        if (!o)
            continue;
        // The list is taken out of the object before any answer is sent, since an answer can lead
        // back into writer_gone. A nested run then finds it empty and answers no call twice.
        std::vector<broker_call> waiting;
        waiting.swap(o->calls);
        for (const broker_call &call : waiting)
            answer_owner_gone(b, find_client(b, call.caller), call.seq, oid);
    }
    // With the queue empty this drops the write interest and leaves the read watch, through which
    // the remaining input still arrives.
    update_write_watch(c);
}

// The default for keep stands here because C++ lets it be given only once; the definition further
// down repeats the parameter without it.
void queue_frame(broker_client *c, broker_frame &&frame, bool keep = false);

// A frame with this header and container; small ones are held whole in the record.
broker_frame make_frame(const bus_msghdr &hdr, const void *container, size_t len)
{
    broker_frame f;
    bus_msghdr_encode(f.head, &hdr);
    f.head_len = BUS_HDR_LEN;
    // Either branch copies the container, so the caller may reuse b->out or the receive buffer as
    // soon as this returns. The larger form sits behind a shared pointer, which lets a frame be
    // moved or copied without its bytes.
    if (BUS_HDR_LEN + len <= BROKER_FRAME_HEAD) {
        memcpy(f.head + BUS_HDR_LEN, container, len);
        f.head_len += uint32_t(len);
    } else {
        const uint8_t *p = static_cast<const uint8_t *>(container);
        f.body = std::make_shared<const std::vector<uint8_t>>(p, p + len);
    }
    return f;
}

// Writes the clients whose messages waited for the end of a batch.
void flush_batch(broker *b)
{
    while (broker_client *c = b->flush_head) {
        // The client is taken off the list before it is written, and the head is read afresh each
        // round, so the list stays valid when a failed write answers other clients and queues
        // frames for them.
        b->flush_head = c->flush_next;
        c->flush_next = nullptr;
        c->flush_pending = false;
        if (!c->dead)
            broker_client_flush(c); // a failure makes the client tx_closed or dead
    }
}

// The list holds plain pointers, so a client must leave it before its record is freed.
void unlink_flush(broker *b, broker_client *c)
{
    if (!c->flush_pending)
        return;
    // p points at the link and not at the client, so the first entry and a later one are removed
    // the same way.
    for (broker_client **p = &b->flush_head; *p; p = &(*p)->flush_next) {
        if (*p == c) {
            *p = c->flush_next;
            break;
        }
    }
    c->flush_next = nullptr;
    c->flush_pending = false;
}

// Holds back writes to clients with nothing in flight until the outermost batch ends, also when
// handling it throws.
struct batch_scope {
    broker *b;
    explicit batch_scope(broker *owner) : b(owner) { b->batch_depth++; }
    ~batch_scope()
    {
        // Scopes nest: a removal inside an input handler brings the depth from 2 back to 1 and
        // writes nothing; only the step from 1 to 0 flushes.
        if (--b->batch_depth == 0)
            flush_batch(b);
    }
    // A copy would lower the depth a second time when destroyed.
    batch_scope(const batch_scope &) = delete;
    batch_scope &operator=(const batch_scope &) = delete;
};

void monitor_copy(broker *b, const broker_client *c, bool sent, const bus_msghdr &hdr,
                  const blob_attr *container)
{
    // A monitor message is not copied again; otherwise each copy would give rise to further
    // copies.
    if (b->monitors.empty() || hdr.type == BUS_MSG_MONITOR)
        return;
    // A buffer of its own is needed: when called from send_msg, container lies in b->out, which
    // must stay intact until the message itself has been queued.
    blob_buf m;
    blob_buf_init(&m, 0);
    blob_put_u32(&m, 0, c->id);
    blob_put_u32(&m, 1, hdr.peer);
    blob_put_u8(&m, 2, sent ? 1 : 0);
    blob_put_u32(&m, 3, hdr.seq);
    blob_put_u32(&m, 4, hdr.type);
    blob_put(&m, 5, blob_data(container), blob_len(container));
    // A copy of a message near the size limit would not fit one; the monitor goes without.
    if (m.failed || blob_pad(blob_raw_len(blob_head(&m))) > BUS_MAX_MSGLEN)
        return;
    const blob_attr *head = blob_head(&m);
    size_t len = blob_raw_len(head);
    for (uint32_t id : b->monitors) {
        broker_client *mc = find_client(b, id);
        if (!mc)
            continue;
        // Queued directly and not through send_msg, which would come back here. A monitor whose
        // write fails is only marked, so the set being walked does not change.
        bus_msghdr mh{0, BUS_MSG_MONITOR, ++b->monitor_seq, 0};
        queue_frame(mc, make_frame(mh, head, len));
    }
}

// keep: the message may not be dropped (lookup results, whose number the object registry
// bounds); the limit then does not apply to it.
void queue_frame(broker_client *c, broker_frame &&frame, bool keep)
{
    // Input may still be handled for a tx_closed client, so its handlers keep producing answers;
    // they end here.
    if (c->dead || c->tx_closed)
        return;
    if (!c->fd || !c->b->loop_attached) {
        // In-memory clients have nowhere to write to.
        return;
    }
    broker *b = c->b;
    // Held-back messages go out before they could make the limit below drop one that would
    // have been accepted had they been written at once.
    if (c->flush_pending && c->tx_bytes + frame.size() > BROKER_FLUSH_BATCH &&
        !broker_client_flush(c))
        return;
    // The limit is on bytes waiting behind the message being written: that one has to go out
    // whole or the stream breaks, and the short status that usually follows a large reply must
    // not be lost because the reply is still on its way.
    size_t waiting = c->txq.empty() ? 0 : c->tx_bytes - (c->txq.front().size() - c->tx_off);
    if (!keep && !c->txq.empty() && waiting + frame.size() > BROKER_TXQ_LIMIT) {
        c->tx_dropped++;
        return;
    }
    c->tx_bytes += frame.size();
    c->txq.push_back(std::move(frame));
    // The frame joins a queue that flush_batch will write, so neither a write nor a watch is
    // needed now.
    if (c->flush_pending)
        return;
    // Only a queue that was empty is held back. With more than one frame waiting, an earlier write
    // was cut short and the write watch already takes care of the rest, so the client is not put
    // on the flush list.
    if (c->txq.size() == 1 && b->batch_depth > 0) {
        c->flush_pending = true;
        c->flush_next = b->flush_head;
        b->flush_head = c;
        return;
    }
    // A failed write has already made the client tx_closed or dead.
    if (c->txq.size() == 1 && !broker_client_flush(c))
        return;
    update_write_watch(c);
}

bool out_fits(const broker *b)
{
    // The padded length counts: a container of 13 bytes is measured as 16. The failed flag covers
    // a buffer that could not grow, whose content would be incomplete.
    return !b->out.failed && blob_pad(blob_raw_len(blob_head(&b->out))) <= BUS_MAX_MSGLEN;
}

// Sends the container built in b->out.  A message over the limit is never sent: the receiver
// would have to drop its connection for it.
void send_msg(broker *b, broker_client *c, uint8_t type, uint16_t seq, uint32_t peer,
              bool keep = false)
{
    // A null or dead client and a container that does not fit all end quietly here, so a caller
    // that needs to report the size problem has to test out_fits first, as handle_invoke does.
    if (!c || c->dead || !out_fits(b))
        return;
    const blob_attr *head = blob_head(&b->out);
    size_t len = blob_raw_len(head);
    bus_msghdr hdr{0, type, seq, peer};
    // The monitors get their copy first, and it is made whether or not queue_frame then accepts
    // the message.
    monitor_copy(b, c, true, hdr, head);
    queue_frame(c, make_frame(hdr, head, len), keep);
}

// Sends a received container on, with a new header.
void send_raw(broker *b, broker_client *c, uint8_t type, uint16_t seq, uint32_t peer,
              const blob_attr *container)
{
    // No size test is needed as in send_msg: the container came in as part of a frame that had
    // already passed bus_frame_peek.
    if (!c || c->dead)
        return;
    size_t len = blob_raw_len(container);
    bus_msghdr hdr{0, type, seq, peer};
    monitor_copy(b, c, true, hdr, container);
    queue_frame(c, make_frame(hdr, container, len));
}

// There is one buffer for all outgoing containers, so this discards whatever was built before.
// Build, send, then start the next one, and do not keep a pointer from blob_head across it.
void out_start(broker *b)
{
    blob_buf_init(&b->out, 0);
}

// Repeats the sequence number and peer of the request, by which the sender can match the answer.
// keep is set for the status that ends a listing, so that the end is not lost behind its entries.
void send_status(broker *b, broker_client *c, const bus_msghdr &hdr, int status, bool keep = false)
{
    out_start(b);
    blob_put_u32(&b->out, BUS_ATTR_STATUS, uint32_t(status));
    send_msg(b, c, BUS_MSG_STATUS, hdr.seq, hdr.peer, keep);
}

// An event's container begins with its own header and the listener's OBJID attribute.
constexpr size_t EVENT_LEAD_LEN = 12;
// The container header takes bytes 0 to 3, the attribute header 4 to 7 and the object id 8 to 11,
// which gives the 12 bytes above.
constexpr size_t EVENT_OBJID_AT = 8;

broker_frame shared_event_frame(broker *b, const uint8_t *lead,
                                const std::shared_ptr<const std::vector<uint8_t>> &rest,
                                uint32_t listener)
{
    broker_frame f;
    // The header is made per recipient because each copy carries its own sequence number.
    bus_msghdr hdr{0, BUS_MSG_INVOKE, ++b->event_seq, 0};
    bus_msghdr_encode(f.head, &hdr);
    memcpy(f.head + BUS_HDR_LEN, lead, EVENT_LEAD_LEN);
    uint8_t *id = f.head + BUS_HDR_LEN + EVENT_OBJID_AT;
    // Overwrites the id that lead was copied with, highest byte first: 0x12345678 becomes 12 34 56
    // 78.
    id[0] = uint8_t(listener >> 24);
    id[1] = uint8_t(listener >> 16);
    id[2] = uint8_t(listener >> 8);
    id[3] = uint8_t(listener);
    f.head_len = uint32_t(BUS_HDR_LEN + EVENT_LEAD_LEN);
    f.body = rest;
    return f;
}

// Delivers an event to every matching listener except those of the sending connection, each
// listening object at most once.  data is the members of the event body.
void send_event(broker *b, const broker_client *sender, const char *name, const void *data,
                size_t data_len)
{
    // An object may have registered several patterns that fit: with "a*" and "ab*" the event "abc"
    // still reaches it once.
    std::set<uint32_t> done;
    // Past the listener's object id every copy is the same: a large event is queued once and
    // shared by all its recipients.
    std::shared_ptr<const std::vector<uint8_t>> shared;
    uint8_t lead[EVENT_LEAD_LEN];
    for (auto &reg : b->events) {
        if (!bus_pattern_match(reg.first.c_str(), name))
            continue;
        broker_object *o = find_object(b, reg.second);
        // The set is only touched after the other two tests, so an object of the sending
        // connection is not entered. A null sender excludes nobody, which the broker's own events
        // use.
        if (!o || (sender && o->owner == sender->id) || !done.insert(o->id).second)
            continue;
        broker_client *lc = find_client(b, o->owner);
        if (!lc)
            continue;
        if (shared) {
            queue_frame(lc, shared_event_frame(b, lead, shared, o->id));
            continue;
        }
        out_start(b);
        blob_put_u32(&b->out, BUS_ATTR_OBJID, o->id);
        blob_put_string(&b->out, BUS_ATTR_METHOD, name);
        blob_put(&b->out, BUS_ATTR_DATA, data, data_len);
        // Ends the whole delivery and not just this recipient: the containers differ only in an id
        // of fixed size, so if one does not fit, none does.
        if (!out_fits(b))
            return;
        const uint8_t *head = reinterpret_cast<const uint8_t *>(blob_head(&b->out));
        size_t len = blob_raw_len(blob_head(&b->out));
        // Monitors are shown each message as sent; they keep the copy per recipient.
        if (BUS_HDR_LEN + len <= BROKER_FRAME_HEAD || !b->monitors.empty()) {
            send_msg(b, lc, BUS_MSG_INVOKE, ++b->event_seq, 0);
            continue;
        }
        // The first recipient splits the container and later ones reuse it. If 5000 bytes go to
        // ten listeners this way, 4988 of them are stored once and only the 12 leading bytes ten
        // times.
        memcpy(lead, head, EVENT_LEAD_LEN);
        shared = std::make_shared<const std::vector<uint8_t>>(head + EVENT_LEAD_LEN, head + len);
        queue_frame(lc, shared_event_frame(b, lead, shared, o->id));
    }
}

void send_object_event(broker *b, const char *name, const broker_object &o)
{
    blob_buf body;
    // Built outside b->out because send_event restarts that buffer while it still reads these
    // members.
    blob_buf_init(&body, 0);
    blobmsg_add_u32(&body, "id", o.id);
    blobmsg_add_string(&body, "path", o.path.c_str());
    if (body.failed)
        return;
    const blob_attr *head = blob_head(&body);
    send_event(b, nullptr, name, blob_data(head), blob_len(head));
}

// Sent only at the two edges: when the first subscriber arrives and when the last one leaves. An
// owner can therefore skip producing notifications while nobody listens.
void send_notify_active(broker *b, broker_object &target, bool active)
{
    broker_client *oc = find_client(b, target.owner);
    if (!oc)
        return;
    out_start(b);
    blob_put_u32(&b->out, BUS_ATTR_OBJID, target.id);
    blob_put_u8(&b->out, BUS_ATTR_ACTIVE, active ? 1 : 0);
    send_msg(b, oc, BUS_MSG_NOTIFY, ++target.notify_seq, 0);
}

void unsubscribe(broker *b, broker_object &sub, broker_object &target)
{
    auto &s = target.subscribers;
    auto it = std::find(s.begin(), s.end(), sub.id);
    // Without such a subscription nothing changes and the owner is not told anything.
    if (it == s.end())
        return;
    s.erase(it);
    auto &w = sub.watching;
    w.erase(std::remove(w.begin(), w.end(), target.id), w.end());
    // Sent after the entry is gone from both lists, so the state is consistent when the owner
    // hears of it.
    if (s.empty())
        send_notify_active(b, target, false);
}

// Each object with a type holds one reference, and the type disappears with the last of them. An
// unknown number is ignored.
void type_unref(broker *b, uint32_t type)
{
    auto it = b->types.find(type);
    if (it != b->types.end() && --it->second.refs <= 0)
        b->types.erase(it);
}

// The end of a call whose object's owner has gone: a caller would otherwise wait for its own
// timeout, or forever without one.
void answer_owner_gone(broker *b, broker_client *caller, uint16_t seq, uint32_t id)
{
    if (!caller)
        return;
    out_start(b);
    // Shaped like a forwarded reply: the object's id stands both in the attribute and in the
    // header's peer field, as handle_reply would send it.
    blob_put_u32(&b->out, BUS_ATTR_STATUS, BUS_STATUS_NO_DATA);
    blob_put_u32(&b->out, BUS_ATTR_OBJID, id);
    send_msg(b, caller, BUS_MSG_STATUS, seq, id);
}

// Everything that goes with an object: subscriptions both ways, event registrations, its path,
// callers still waiting for it, and its type reference.
void object_destroy(broker *b, uint32_t id)
{
    broker_object *o = find_object(b, id);
    if (!o)
        return;

    std::vector<uint32_t> subs = o->subscribers;
    for (uint32_t sid : subs) {
        broker_object *so = find_object(b, sid);
        if (!so)
            continue;
        // The entry is removed directly and not with unsubscribe, which would also tell the
        // vanishing object's owner that it is no longer active.
        so->watching.erase(std::remove(so->watching.begin(), so->watching.end(), id),
                           so->watching.end());
        broker_client *sc = find_client(b, so->owner);
        if (sc) {
            out_start(b);
            // The subscriber learns which of its objects lost which target, since one connection
            // can hold several of both.
            blob_put_u32(&b->out, BUS_ATTR_OBJID, sid);
            blob_put_u32(&b->out, BUS_ATTR_TARGET, id);
            send_msg(b, sc, BUS_MSG_UNSUBSCRIBE, ++so->notify_seq, 0);
        }
    }
    o->subscribers.clear();
    // A copy, because unsubscribe erases from o->watching while this loop runs.
    std::vector<uint32_t> watching = o->watching;
    for (uint32_t tid : watching) {
        broker_object *t = find_object(b, tid);
        if (t)
            unsubscribe(b, *o, *t);
    }

    // erase returns the following entry, so the iterator is advanced by hand only when nothing was
    // removed.
    for (auto it = b->events.begin(); it != b->events.end();) {
        if (it->second == id)
            it = b->events.erase(it);
        else
            ++it;
    }

    for (const broker_call &call : o->calls)
        answer_owner_gone(b, find_client(b, call.caller), call.seq, id);

    // The records go before the event is sent: a removal cut short by a failed allocation is
    // finished by a later attempt, which must find nothing half gone.
    broker_object gone = std::move(*o);
    b->objects.erase(id);
    if (gone.has_path)
        b->paths.erase(gone.path);
    if (gone.type)
        type_unref(b, gone.type);
    // During the removal of a client its owner is already marked dead and not found here, so that
    // client's own list stays as it is and is freed with the record.
    broker_client *owner = find_client(b, gone.owner);
    if (owner) {
        auto &v = owner->objects;
        v.erase(std::remove(v.begin(), v.end(), id), v.end());
    }
    // Uses the moved-out copy, as the record itself is no longer in the map. Listeners that look
    // the path up on this event find it free.
    if (gone.has_path)
        send_object_event(b, EVENT_OBJECT_REMOVE, gone);
}

// Lists only the methods the asking client may call, each copied byte for byte as it was
// registered, so two clients can see different signatures of one object.
void put_signature(broker *b, const broker_client *c, const broker_object &o, const broker_type &t)
{
    size_t sig = blob_nest_start(&b->out, BUS_ATTR_SIGNATURE);
    for (const broker_method &m : t.methods)
        if (broker_acl_access(c, o.path.c_str(), m.name.c_str()))
            blob_put_raw(&b->out, m.element.data(), m.element.size());
    blob_nest_end(&b->out, sig);
}

bool any_method_visible(const broker_client *c, const broker_object &o, const broker_type &t)
{
    // An object that declares no methods is shown to everybody, whereas one whose methods are all
    // denied is hidden.
    if (t.methods.empty())
        return true;
    for (const broker_method &m : t.methods)
        if (broker_acl_access(c, o.path.c_str(), m.name.c_str()))
            return true;
    return false;
}

void lookup_send(broker *b, broker_client *c, const bus_msghdr &hdr, const broker_object &o)
{
    auto t = b->types.find(o.type);
    // Objects without a known type are left out as well. The caller of this function still sends
    // its status, so an exact lookup of such a path ends with OK and no data.
    if (!o.type || t == b->types.end() || !any_method_visible(c, o, t->second))
        return;
    out_start(b);
    blob_put_string(&b->out, BUS_ATTR_OBJPATH, o.path.c_str());
    blob_put_u32(&b->out, BUS_ATTR_OBJID, o.id);
    blob_put_u32(&b->out, BUS_ATTR_OBJTYPE, o.type);
    put_signature(b, c, o, t->second);
    // A listing is never cut short: the caller could not tell a dropped entry from a missing
    // object.
    send_msg(b, c, BUS_MSG_DATA, hdr.seq, 0, true);
}

void handle_lookup(broker *b, broker_client *c, const bus_msghdr &hdr, const bus_msg_attrs &a)
{
    bus_msghdr rh = hdr;
    // Replies to a lookup carry peer 0, whatever number the request had there.
    rh.peer = 0;
    const char *path = bus_attr_str(a.tb[BUS_ATTR_OBJPATH]);
    if (!path) {
        for (auto &p : b->paths)
            lookup_send(b, c, rh, b->objects[p.second]);
        send_status(b, c, rh, BUS_STATUS_OK, true);
        return;
    }
    size_t n = strlen(path);
    if (n == 0) {
        send_status(b, c, rh, BUS_STATUS_INVALID_ARGUMENT);
        return;
    }
    if (path[n - 1] != '*') {
        auto it = b->paths.find(path);
        if (it == b->paths.end()) {
            send_status(b, c, rh, BUS_STATUS_NOT_FOUND);
            return;
        }
        lookup_send(b, c, rh, b->objects[it->second]);
        send_status(b, c, rh, BUS_STATUS_OK, true);
        return;
    }
    // The star is cut off: "net*" becomes "net", and "*" alone leaves an empty prefix that fits
    // each path.
    std::string prefix(path, n - 1);
    bool found = false;
    // Paths are sorted, so those with a common prefix lie side by side. For "net" the walk starts
    // at the first path not below it, takes "net" and "network.lan", and stops at "ntp".
    for (auto it = b->paths.lower_bound(prefix); it != b->paths.end(); ++it) {
        if (it->first.compare(0, prefix.size(), prefix) != 0)
            break;
        // Set before the access check in lookup_send, so a prefix whose objects are all hidden
        // ends with OK and no entries.
        found = true;
        lookup_send(b, c, rh, b->objects[it->second]);
    }
    send_status(b, c, rh, found ? BUS_STATUS_OK : BUS_STATUS_NOT_FOUND, true);
}

// handle_add_object reads names and lengths from each element without testing them again, so all
// must pass. One bad element makes it ignore the signature, and the object is then added without a
// type.
bool signature_valid(const blob_attr *sig)
{
    const blob_attr *m;
    size_t rem;
    blob_for_each_attr(m, sig, rem)
    {
        if (!blobmsg_check_attr(m, true))
            return false;
    }
    return true;
}

void handle_add_object(broker *b, broker_client *c, const bus_msghdr &hdr, const bus_msg_attrs &a)
{
    uint32_t type = 0;
    bool new_type = false;
    if (a.tb[BUS_ATTR_OBJTYPE]) {
        // A given type number takes precedence, and the signature is not looked at then. If the
        // number is unknown, type stays 0.
        uint32_t t = bus_attr_u32(a.tb[BUS_ATTR_OBJTYPE]);
        if (b->types.count(t))
            type = t;
    } else if (a.tb[BUS_ATTR_SIGNATURE] && signature_valid(a.tb[BUS_ATTR_SIGNATURE])) {
        // The new type enters the map with no references before the path has been checked, which
        // is why the refusal below has to take it out again.
        broker_type t;
        t.id = new_id(b, b->types);
        const blob_attr *m;
        size_t rem;
        blob_for_each_attr(m, a.tb[BUS_ATTR_SIGNATURE], rem)
        {
            broker_method bm;
            bm.name = blobmsg_name(m);
            const uint8_t *p = reinterpret_cast<const uint8_t *>(m);
            // The element lies in the received frame, whose memory is reused after the handler, so
            // its bytes are copied.
            bm.element.assign(p, p + blob_raw_len(m));
            t.methods.push_back(std::move(bm));
        }
        type = t.id;
        new_type = true;
        b->types.emplace(type, std::move(t));
    }

    const char *path = bus_attr_str(a.tb[BUS_ATTR_OBJPATH]);
    // A forbidden path and one already taken get the same status. An object without a path passes:
    // it can be reached by its number only.
    if (path && (!broker_acl_publish(c, path) || b->paths.count(path))) {
        if (new_type)
            b->types.erase(type);
        send_status(b, c, hdr, BUS_STATUS_INVALID_ARGUMENT);
        return;
    }

    broker_object o;
    o.id = new_id(b, b->objects);
    o.owner = c->id;
    o.type = type;
    if (type)
        b->types[type].refs++;
    if (path) {
        o.has_path = true;
        o.path = path;
        b->paths[o.path] = o.id;
    }
    // The id is kept because o is moved into the map two lines on.
    uint32_t id = o.id;
    c->objects.push_back(id);
    broker_object &stored = b->objects.emplace(id, std::move(o)).first->second;
    if (stored.has_path)
        send_object_event(b, EVENT_OBJECT_ADD, stored);

    out_start(b);
    blob_put_u32(&b->out, BUS_ATTR_OBJID, id);
    // The number is returned only to a client that sent a signature; it can name that type when
    // adding further objects, and one that sent the number already has it.
    if (a.tb[BUS_ATTR_SIGNATURE] && type)
        blob_put_u32(&b->out, BUS_ATTR_OBJTYPE, type);
    send_msg(b, c, BUS_MSG_DATA, hdr.seq, hdr.peer);
    send_status(b, c, hdr, BUS_STATUS_OK);
}

void handle_remove_object(broker *b, broker_client *c, const bus_msghdr &hdr,
                          const bus_msg_attrs &a)
{
    if (!a.tb[BUS_ATTR_OBJID]) {
        send_status(b, c, hdr, BUS_STATUS_INVALID_ARGUMENT);
        return;
    }
    uint32_t id = bus_attr_u32(a.tb[BUS_ATTR_OBJID]);
    broker_object *o = find_object(b, id);
    if (!o) {
        send_status(b, c, hdr, BUS_STATUS_NOT_FOUND);
        return;
    }
    if (o->owner != c->id) {
        send_status(b, c, hdr, BUS_STATUS_PERMISSION_DENIED);
        return;
    }
    // The answer is built before object_destroy, which frees the record and perhaps the type, and
    // which uses b->out for its own messages.
    out_start(b);
    blob_put_u32(&b->out, BUS_ATTR_OBJID, id);
    auto t = b->types.find(o->type);
    // A count of 1 means this object is the last user, so the client is told that the type number
    // ends with it.
    if (o->type && t != b->types.end() && t->second.refs == 1)
        blob_put_u32(&b->out, BUS_ATTR_OBJTYPE, o->type);
    send_msg(b, c, BUS_MSG_DATA, hdr.seq, hdr.peer);
    object_destroy(b, id);
    send_status(b, c, hdr, BUS_STATUS_OK);
}

void handle_event_send(broker *b, broker_client *c, const bus_msghdr &hdr, const blob_attr *data)
{
    enum { EV_ID, EV_DATA, EV_MAX };
    static const blobmsg_policy policy[EV_MAX] = {{"id", BLOBMSG_TYPE_STRING},
                                                  {"data", BLOBMSG_TYPE_TABLE}};
    blob_attr *tb[EV_MAX];
    if (!data || blobmsg_parse_attr(policy, EV_MAX, tb, data) < 0 || !tb[EV_ID] || !tb[EV_DATA]) {
        send_status(b, c, hdr, BUS_STATUS_INVALID_ARGUMENT);
        return;
    }
    const char *name = blobmsg_get_string(tb[EV_ID]);
    // The prefix test comes before the access rules, so no rule can permit a client to send under
    // the broker's own names.
    if (strncmp(name, "ubus.", 5) == 0 || !broker_acl_send(c, name)) {
        send_status(b, c, hdr, BUS_STATUS_PERMISSION_DENIED);
        return;
    }
    // The data is read from the received frame and not from b->out, which send_event restarts for
    // its recipients.
    send_event(b, c, name, blobmsg_data(tb[EV_DATA]), blobmsg_data_len(tb[EV_DATA]));
    send_status(b, c, hdr, BUS_STATUS_OK);
}

void handle_event_register(broker *b, broker_client *c, const bus_msghdr &hdr,
                           const blob_attr *data)
{
    enum { REG_OBJECT, REG_PATTERN, REG_MAX };
    static const blobmsg_policy policy[REG_MAX] = {{"object", BLOBMSG_TYPE_INT32},
                                                   {"pattern", BLOBMSG_TYPE_STRING}};
    blob_attr *tb[REG_MAX];
    if (!data || blobmsg_parse_attr(policy, REG_MAX, tb, data) < 0 || !tb[REG_OBJECT] ||
        !tb[REG_PATTERN]) {
        send_status(b, c, hdr, BUS_STATUS_INVALID_ARGUMENT);
        return;
    }
    uint32_t id = blobmsg_get_u32(tb[REG_OBJECT]);
    const char *pattern = blobmsg_get_string(tb[REG_PATTERN]);
    if (id < BUS_ID_MIN) {
        send_status(b, c, hdr, BUS_STATUS_PERMISSION_DENIED);
        return;
    }
    broker_object *o = find_object(b, id);
    if (!o) {
        send_status(b, c, hdr, BUS_STATUS_NOT_FOUND);
        return;
    }
    // The access rules are asked about the text without the final star: "net.*" is checked as
    // "net.".
    std::string checked(pattern);
    if (!checked.empty() && checked.back() == '*')
        checked.pop_back();
    // An empty pattern and an object of another client are refused with the same status as a
    // denied name.
    if (o->owner != c->id || !*pattern || !broker_acl_listen(c, checked.c_str())) {
        send_status(b, c, hdr, BUS_STATUS_PERMISSION_DENIED);
        return;
    }
    // Nothing here prevents overlapping patterns for one object; send_event sorts that out when it
    // delivers.
    b->events.emplace(pattern, id);
    send_status(b, c, hdr, BUS_STATUS_OK);
}

void handle_system_invoke(broker *b, broker_client *c, const bus_msghdr &hdr, uint32_t id,
                          const char *method, const blob_attr *data)
{
    if (id == BUS_SYSTEM_OBJECT_EVENT) {
        if (strcmp(method, "send") == 0)
            handle_event_send(b, c, hdr, data);
        else if (strcmp(method, "register") == 0)
            handle_event_register(b, c, hdr, data);
        else
            send_status(b, c, hdr, BUS_STATUS_INVALID_COMMAND);
        return;
    }
    if (id == BUS_SYSTEM_OBJECT_ACL) {
        if (strcmp(method, "query") != 0) {
            send_status(b, c, hdr, BUS_STATUS_METHOD_NOT_FOUND);
            return;
        }
        // Without access rules there is nothing to report beyond the generation number.
        blob_buf body;
        blob_buf_init(&body, 0);
        // The same counter that broker_acl_changed announces, so a client can tell whether what it
        // knows is still current.
        blobmsg_add_u32(&body, "seq", b->acl_seq);
        blobmsg_close_array(&body, blobmsg_open_array(&body, "acl"));
        out_start(b);
        const blob_attr *head = blob_head(&body);
        blob_put(&b->out, BUS_ATTR_DATA, blob_data(head), blob_len(head));
        send_msg(b, c, BUS_MSG_DATA, hdr.seq, hdr.peer);
        send_status(b, c, hdr, BUS_STATUS_OK);
        return;
    }
    // Monitor.
    if (c->uid != 0 || c->gid != 0) {
        send_status(b, c, hdr, BUS_STATUS_PERMISSION_DENIED);
        return;
    }
    // The set holds client numbers, so adding twice or removing an absent one changes nothing.
    // broker_client_remove takes the number out when the connection ends.
    if (strcmp(method, "add") == 0)
        b->monitors.insert(c->id);
    else if (strcmp(method, "remove") == 0)
        b->monitors.erase(c->id);
    else {
        send_status(b, c, hdr, BUS_STATUS_METHOD_NOT_FOUND);
        return;
    }
    send_status(b, c, hdr, BUS_STATUS_OK);
}

void handle_invoke(broker *b, broker_client *c, const bus_msghdr &hdr, const bus_msg_attrs &a)
{
    const char *method = bus_attr_str(a.tb[BUS_ATTR_METHOD]);
    if (!method || !a.tb[BUS_ATTR_OBJID]) {
        send_status(b, c, hdr, BUS_STATUS_INVALID_ARGUMENT);
        return;
    }
    uint32_t id = bus_attr_u32(a.tb[BUS_ATTR_OBJID]);
    // These numbers are served by the broker itself and have no record in b->objects, so they must
    // be handled before the lookup.
    if (id >= BUS_SYSTEM_OBJECT_EVENT && id <= BUS_SYSTEM_OBJECT_MONITOR) {
        handle_system_invoke(b, c, hdr, id, method, a.tb[BUS_ATTR_DATA]);
        return;
    }
    broker_object *o = find_object(b, id);
    if (!o) {
        send_status(b, c, hdr, BUS_STATUS_NOT_FOUND);
        return;
    }
    // The rules match on paths, so an object without one has nothing to be checked against.
    if (o->has_path && !broker_acl_access(c, o->path.c_str(), method)) {
        send_status(b, c, hdr, BUS_STATUS_PERMISSION_DENIED);
        return;
    }
    // An owner that has closed (or stopped reading) but is not removed yet will never answer.
    broker_client *oc = find_client(b, o->owner);
    if (!oc || oc->tx_closed) {
        answer_owner_gone(b, c, hdr.seq, id);
        return;
    }
    // User and group come from the client record filled in at connect time; the corresponding
    // attributes of the received message are not passed on.
    out_start(b);
    blob_put_u32(&b->out, BUS_ATTR_OBJID, id);
    blob_put_string(&b->out, BUS_ATTR_METHOD, method);
    blob_put_string(&b->out, BUS_ATTR_USER, c->user);
    blob_put_string(&b->out, BUS_ATTR_GROUP, c->group);
    if (a.tb[BUS_ATTR_DATA])
        blob_put(&b->out, BUS_ATTR_DATA, blob_data(a.tb[BUS_ATTR_DATA]),
                 blob_len(a.tb[BUS_ATTR_DATA]));
    // The caller's names make the forwarded call larger than the one received; one that no
    // longer fits fails here instead of costing the owner its connection.
    if (!out_fits(b)) {
        send_status(b, c, hdr, BUS_STATUS_INVALID_ARGUMENT);
        return;
    }
    // The header keeps the caller's sequence number and carries the caller's id as peer. The owner
    // returns both in its answer, and handle_reply finds the way back from them.
    send_msg(b, oc, BUS_MSG_INVOKE, hdr.seq, c->id);
    // Forwarding it was how the broker found out that the owner has closed.
    if (oc->tx_closed) {
        answer_owner_gone(b, c, hdr.seq, id);
        return;
    }
    // The record lets the caller be answered if the owner goes away first: writer_gone does so for
    // a closed one, object_destroy for a removed one. Beyond the limit the call is still
    // forwarded, just not remembered.
    if (o->calls.size() < BROKER_MAX_TRACKED_CALLS)
        o->calls.push_back({c->id, hdr.seq});
}

// DATA and STATUS from an object owner: answers to a call (or to a notification) on their way
// back to the caller named in the header.
void handle_reply(broker *b, broker_client *c, const bus_msghdr &hdr, const bus_msg_attrs &a,
                  const blob_attr *container)
{
    // Malformed or misdirected answers are dropped without a status, since the sender is not
    // waiting for one.
    if (!a.tb[BUS_ATTR_OBJID])
        return;
    uint32_t id = bus_attr_u32(a.tb[BUS_ATTR_OBJID]);
    broker_object *o = find_object(b, id);
    // A client can answer only in the name of an object it owns.
    if (!o || o->owner != c->id)
        return;
    if (hdr.type == BUS_MSG_STATUS && !a.tb[BUS_ATTR_STATUS])
        return;
    if (hdr.type == BUS_MSG_DATA && !a.tb[BUS_ATTR_DATA])
        return;
    broker_client *caller = find_client(b, hdr.peer);
    // STATUS ends a call, while DATA may come several times before it and leaves the record alone.
    // This is done before the caller is tested, so the record also goes when the caller has left.
    if (hdr.type == BUS_MSG_STATUS) {
        auto &calls = o->calls;
        for (auto it = calls.begin(); it != calls.end(); ++it) {
            if (it->caller == hdr.peer && it->seq == hdr.seq) {
                // Only the first match is taken: the same caller may have two calls with equal
                // sequence numbers open, and each is ended by its own status.
                calls.erase(it);
                break;
            }
        }
    }
    if (!caller)
        return;
    // The peer field now names the answering object instead of the caller; the container goes on
    // as received.
    send_raw(b, caller, hdr.type, hdr.seq, id, container);
}

void handle_subscribe(broker *b, broker_client *c, const bus_msghdr &hdr, const bus_msg_attrs &a)
{
    if (!a.tb[BUS_ATTR_OBJID] || !a.tb[BUS_ATTR_TARGET]) {
        send_status(b, c, hdr, BUS_STATUS_INVALID_ARGUMENT);
        return;
    }
    broker_object *sub = find_object(b, bus_attr_u32(a.tb[BUS_ATTR_OBJID]));
    if (!sub) {
        send_status(b, c, hdr, BUS_STATUS_NOT_FOUND);
        return;
    }
    if (sub->owner != c->id) {
        send_status(b, c, hdr, BUS_STATUS_INVALID_ARGUMENT);
        return;
    }
    broker_object *target = find_object(b, bus_attr_u32(a.tb[BUS_ATTR_TARGET]));
    if (!target) {
        send_status(b, c, hdr, BUS_STATUS_NOT_FOUND);
        return;
    }
    if (target->owner == c->id) {
        send_status(b, c, hdr, BUS_STATUS_INVALID_ARGUMENT);
        return;
    }
    if (target->has_path) {
        // A refusal looks the same as a missing object, so the client does not learn that the
        // number is in use.
        if (!broker_acl_subscribe(c, target->path.c_str())) {
            send_status(b, c, hdr, BUS_STATUS_NOT_FOUND);
            return;
        }
    } else {
        // Without a path the rules cannot decide, so the two connections must share the user name
        // or the group name.
        broker_client *tc = find_client(b, target->owner);
        if (!tc || (strcmp(tc->user, c->user) != 0 && strcmp(tc->group, c->group) != 0)) {
            send_status(b, c, hdr, BUS_STATUS_NOT_FOUND);
            return;
        }
    }
    auto &s = target->subscribers;
    // Subscribing twice is answered with OK and changes nothing. The two lists mirror each other
    // and must be changed together, as unsubscribe and object_destroy rely on both.
    if (std::find(s.begin(), s.end(), sub->id) == s.end()) {
        s.push_back(sub->id);
        sub->watching.push_back(target->id);
        if (s.size() == 1)
            send_notify_active(b, *target, true);
    }
    send_status(b, c, hdr, BUS_STATUS_OK);
}

void handle_unsubscribe(broker *b, broker_client *c, const bus_msghdr &hdr, const bus_msg_attrs &a)
{
    if (!a.tb[BUS_ATTR_OBJID] || !a.tb[BUS_ATTR_TARGET]) {
        send_status(b, c, hdr, BUS_STATUS_INVALID_ARGUMENT);
        return;
    }
    broker_object *sub = find_object(b, bus_attr_u32(a.tb[BUS_ATTR_OBJID]));
    broker_object *target = find_object(b, bus_attr_u32(a.tb[BUS_ATTR_TARGET]));
    // Both objects must exist and be linked, and the subscriber must belong to this client; the
    // target may be anybody's.
    if (!sub || !target || sub->owner != c->id ||
        std::find(target->subscribers.begin(), target->subscribers.end(), sub->id) ==
            target->subscribers.end()) {
        send_status(b, c, hdr, BUS_STATUS_NOT_FOUND);
        return;
    }
    unsubscribe(b, *sub, *target);
    send_status(b, c, hdr, BUS_STATUS_OK);
}

void handle_notify(broker *b, broker_client *c, const bus_msghdr &hdr, const bus_msg_attrs &a)
{
    const char *method = bus_attr_str(a.tb[BUS_ATTR_METHOD]);
    if (!a.tb[BUS_ATTR_OBJID] || !method) {
        send_status(b, c, hdr, BUS_STATUS_INVALID_ARGUMENT);
        return;
    }
    uint32_t id = bus_attr_u32(a.tb[BUS_ATTR_OBJID]);
    broker_object *o = find_object(b, id);
    if (!o) {
        send_status(b, c, hdr, BUS_STATUS_NOT_FOUND);
        return;
    }
    if (o->owner != c->id) {
        send_status(b, c, hdr, BUS_STATUS_PERMISSION_DENIED);
        return;
    }
    bool no_reply = a.tb[BUS_ATTR_NO_REPLY] && blob_get_u8(a.tb[BUS_ATTR_NO_REPLY]);
    // Taken once, so the list reported to the notifier and the recipients below come from the same
    // state.
    std::vector<uint32_t> subs = o->subscribers;
    if (!no_reply) {
        out_start(b);
        blob_put_u32(&b->out, BUS_ATTR_OBJID, id);
        // The notifier gets the subscriber ids before any of them is invoked, so it knows whose
        // answers to expect when the first one arrives.
        size_t list = blob_nest_start(&b->out, BUS_ATTR_SUBSCRIBERS);
        for (uint32_t s : subs)
            blob_put_u32(&b->out, 0, s);
        blob_nest_end(&b->out, list);
        blob_put_u32(&b->out, BUS_ATTR_STATUS, BUS_STATUS_OK);
        send_msg(b, c, BUS_MSG_STATUS, hdr.seq, hdr.peer);
    }
    for (uint32_t s : subs) {
        broker_object *so = find_object(b, s);
        broker_client *sc = so ? find_client(b, so->owner) : nullptr;
        if (!sc)
            continue;
        // The container is rebuilt for each subscriber because it names that subscriber's object.
        out_start(b);
        if (no_reply)
            blob_put_u8(&b->out, BUS_ATTR_NO_REPLY, 1);
        blob_put_u32(&b->out, BUS_ATTR_OBJID, s);
        blob_put_string(&b->out, BUS_ATTR_METHOD, method);
        blob_put_string(&b->out, BUS_ATTR_USER, c->user);
        blob_put_string(&b->out, BUS_ATTR_GROUP, c->group);
        if (a.tb[BUS_ATTR_DATA])
            blob_put(&b->out, BUS_ATTR_DATA, blob_data(a.tb[BUS_ATTR_DATA]),
                     blob_len(a.tb[BUS_ATTR_DATA]));
        // Sent like a call from the notifier, so answers return through handle_reply. They are not
        // entered in calls: a subscriber that goes away produces no substitute answer.
        send_msg(b, sc, BUS_MSG_INVOKE, hdr.seq, c->id);
    }
}

void handle_frame(broker *b, broker_client *c, const uint8_t *frame, size_t len)
{
    bus_msghdr hdr;
    size_t total;
    if (bus_frame_peek(frame, len, &hdr, &total) != BUS_FRAME_OK)
        return;
    const blob_attr *container = blob_attr_from_buffer(frame + BUS_HDR_LEN, len - BUS_HDR_LEN);
    if (!container)
        return;
    // The parsed attributes point into the frame, so they are valid only until this function
    // returns.
    bus_msg_attrs a;
    bus_msg_attrs_parse(container, &a);
    // Copied before the handler runs, so a monitor sees the request ahead of the messages it
    // causes.
    monitor_copy(b, c, false, hdr, container);

    // There is no default: types that only the broker sends, and numbers outside the enum, all
    // leave the switch and are answered with INVALID_COMMAND.
    switch (static_cast<bus_msg_type>(hdr.type)) {
    case BUS_MSG_STATUS:
    case BUS_MSG_DATA:
        handle_reply(b, c, hdr, a, container);
        return;
    case BUS_MSG_PING:
        // The ping's own container is the payload of the reply, followed by the closing status.
        send_raw(b, c, BUS_MSG_DATA, hdr.seq, hdr.peer, container);
        send_status(b, c, hdr, BUS_STATUS_OK);
        return;
    case BUS_MSG_LOOKUP:
        handle_lookup(b, c, hdr, a);
        return;
    case BUS_MSG_INVOKE:
        handle_invoke(b, c, hdr, a);
        return;
    case BUS_MSG_ADD_OBJECT:
        handle_add_object(b, c, hdr, a);
        return;
    case BUS_MSG_REMOVE_OBJECT:
        handle_remove_object(b, c, hdr, a);
        return;
    case BUS_MSG_SUBSCRIBE:
        handle_subscribe(b, c, hdr, a);
        return;
    case BUS_MSG_UNSUBSCRIBE:
        handle_unsubscribe(b, c, hdr, a);
        return;
    case BUS_MSG_NOTIFY:
        handle_notify(b, c, hdr, a);
        return;
    case BUS_MSG_HELLO:
    case BUS_MSG_MONITOR:
    case BUS_MSG_LAST:
        break;
    }
    send_status(b, c, hdr, BUS_STATUS_INVALID_COMMAND);
}

} // namespace

void broker_init(broker *b, bool loop_attached)
{
    b->loop_attached = loop_attached;
    // Must be set before a client can be marked dead, because mark_dead arms this timer.
    b->reap.t.cb = reap_cb;
    b->reap.owner = b;
    blob_buf_init(&b->out, 0);
}

void broker_done(broker *b)
{
    // The first client is fetched anew each time because removal erases it from the map. Clients
    // go before the maps are cleared, since their removal still looks up objects and types.
    while (!b->clients.empty())
        broker_client_remove(b, b->clients.begin()->second.get());
    // Cancelled after the clients: writes made during their removal can mark others dead and arm
    // the timer again.
    loop_timeout_cancel(&b->reap.t);
    b->objects.clear();
    b->paths.clear();
    b->types.clear();
    b->events.clear();
}

broker_client *broker_client_add(broker *b, int fd, uid_t uid, gid_t gid, pid_t pid,
                                 const char *user, const char *group)
{
    // Held here until the client record owns it, so a failed allocation closes it.
    unique_fd owned(fd);
    try {
        auto c = std::make_unique<broker_client>();
        c->b = b;
        c->id = new_id(b, b->clients);
        c->uid = uid;
        c->gid = gid;
        c->pid = pid;
        copy_text_bounded(c->user, user, sizeof(c->user));
        copy_text_bounded(c->group, group, sizeof(c->group));
        // Ownership of the descriptor passes to the record here, and from now on freeing the
        // record closes it.
        c->fd.reset(owned.release());
        c->watch.u.fd = fd;
        c->watch.owner = c.get();
        broker_client *raw = c.get();
        b->clients.emplace(raw->id, std::move(c));
        out_start(b);
        // The greeting tells the client its number. The socket is not being watched yet, so if
        // this write fails writer_gone marks the client dead at once, and the returned pointer can
        // refer to such a client.
        send_msg(b, raw, BUS_MSG_HELLO, 0, raw->id);
        return raw;
    } catch (...) {
        return nullptr;
    }
}

void broker_client_remove(broker *b, broker_client *c)
{
    // Declared first so that its flush runs last, after the client has been erased. Messages
    // caused by the removal are thus written once all records are consistent.
    batch_scope batch(b);
    uint32_t id = c->id;
    // Marked before it is unlinked: queue_frame then refuses the client, so nothing can put it
    // back on the flush list before it is freed. If an exception cuts the removal short, the mark
    // lets broker_reap find it again.
    c->dead = true;
    unlink_flush(b, c);
    if (c->watch.u.registered)
        loop_fd_delete(&c->watch.u);
    std::vector<uint32_t> objs = c->objects;
    for (uint32_t o : objs)
        object_destroy(b, o);
    // Calls this client made to others' objects are forgotten, so a later client that happens to
    // get the same number is not sent their ends.
    for (auto &kv : b->objects) {
        auto &calls = kv.second.calls;
        calls.erase(std::remove_if(calls.begin(), calls.end(),
                                   [id](const broker_call &x) { return x.caller == id; }),
                    calls.end());
    }
    b->monitors.erase(id);
    // Frees the record, so c is invalid from here on; the id was copied at the start.
    b->clients.erase(id);
}

namespace
{

// Handles the complete frames at the front of [*p, *p + *len) and advances past them.  false
// for a frame the client must be dropped for.
bool handle_frames(broker *b, broker_client *c, const uint8_t **p, size_t *len)
{
    // A handler can mark its own client dead through a failed write; the remaining frames are then
    // left unhandled.
    while (!c->dead) {
        bus_msghdr hdr;
        size_t total;
        bus_frame_result r = bus_frame_peek(*p, *len, &hdr, &total);
        if (r == BUS_FRAME_BAD)
            return false;
        // Two ways to be incomplete: too few bytes for a header, or fewer than the header
        // announces. With a total of 24 and 20 bytes present, the loop ends and the 20 stay for
        // the caller to keep.
        if (r == BUS_FRAME_SHORT || *len < total)
            break;
        const uint8_t *frame = *p;
        *p += total;
        *len -= total;
        // A container whose length is not a multiple of 4 must not make the parser look at the
        // next frame's bytes: such a frame is handled from a zero-padded copy.  The others are
        // handled where they lie.
        size_t padded = BUS_HDR_LEN + blob_pad(total - BUS_HDR_LEN);
        // Alignment is the second reason for the copy: after a frame of odd length the next one
        // starts at an address that is not a multiple of 4.
        if (padded == total && reinterpret_cast<uintptr_t>(frame) % 4 == 0) {
            handle_frame(b, c, frame, total);
            continue;
        }
        // Only the copy is padded, with 3 zero bytes for a container of 13. The input has already
        // advanced by the unpadded total, so the next frame starts at the right byte.
        b->scratch.assign(padded, 0);
        memcpy(b->scratch.data(), frame, total);
        handle_frame(b, c, b->scratch.data(), b->scratch.size());
    }
    return true;
}

bool handle_held(broker *b, broker_client *c)
{
    const uint8_t *p = bus_rx_data(&c->rx);
    size_t len = bus_rx_len(&c->rx);
    bool ok = handle_frames(b, c, &p, &len);
    // What is left tells how much was handled: with 100 bytes held and 30 left, 70 are consumed.
    // The pointer into the buffer must not be used after this.
    bus_rx_consume(&c->rx, bus_rx_len(&c->rx) - len);
    if (ok)
        bus_rx_settle(&c->rx, RX_KEEP);
    return ok;
}

} // namespace

bool broker_client_input(broker *b, broker_client *c, const uint8_t *data, size_t len)
{
    // Answers to all frames of one read are gathered and written together when this goes out of
    // scope.
    batch_scope batch(b);
    if (bus_rx_len(&c->rx) == 0) {
        // Nothing held back: the frames are handled from the caller's bytes, and only an
        // incomplete one at the end is kept.
        if (!handle_frames(b, c, &data, &len))
            return false;
        // The rest belongs to a frame whose end has not arrived, and the caller's bytes are gone
        // after the return, so it has to be copied. A dead client needs no rest.
        if (len > 0 && !c->dead)
            bus_rx_append(&c->rx, data, len);
        return true;
    }
    // Bytes held from before are the start of a frame, so the new ones must follow them before
    // anything can be parsed.
    bus_rx_append(&c->rx, data, len);
    return handle_held(b, c);
}

// First half of a pair that saves a copy: the caller reads straight into this space and reports
// the count to broker_client_read_done. Nothing else may use c->rx in between.
uint8_t *broker_client_read_space(broker_client *c, size_t want, size_t *room)
{
    return bus_rx_space(&c->rx, want, room);
}

bool broker_client_read_done(broker *b, broker_client *c, size_t n)
{
    batch_scope batch(b);
    // n must not exceed the room reported with the space. Only after this do the bytes count as
    // received.
    bus_rx_commit(&c->rx, n);
    return handle_held(b, c);
}

bool broker_client_flush(broker_client *c)
{
    while (!c->txq.empty()) {
        iovec iov[FLUSH_IOV];
        int n = 0;
        size_t offered = 0;
        size_t skip = c->tx_off;
        // Leaves out what an earlier write has already sent. With tx_off 30, a head of 20 and a
        // body of 100, the head is skipped, 10 remain to skip, and the body is offered from byte
        // 10 with 90 bytes.
        auto add = [&](const uint8_t *p, size_t len) {
            if (skip >= len) {
                skip -= len;
                return;
            }
            iov[n].iov_base = const_cast<uint8_t *>(p + skip);
            iov[n].iov_len = len - skip;
            offered += len - skip;
            skip = 0;
            n++;
        };
        for (const broker_frame &f : c->txq) {
            // A frame can take two entries, so the loop stops while there is still room for both;
            // a frame is never offered without its body.
            if (n + 2 > FLUSH_IOV)
                break;
            add(f.head, f.head_len);
            if (f.body)
                add(f.body->data(), f.body->size());
        }
        msghdr mh{};
        mh.msg_iov = iov;
        mh.msg_iovlen = size_t(n);
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
        // process, and MSG_DONTWAIT keeps one slow client from blocking the others.
        ssize_t w = sendmsg(c->fd.get(), &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            writer_gone(c);
            return false;
        }
        // Counted from the start of the first frame. With tx_off 20, frames of 50 and 80 and a
        // write of 60, done is 80: the first frame is popped and 30 becomes the new offset into
        // the second.
        size_t done = c->tx_off + size_t(w);
        while (!c->txq.empty() && done >= c->txq.front().size()) {
            done -= c->txq.front().size();
            c->tx_bytes -= c->txq.front().size();
            c->txq.pop_front();
        }
        c->tx_off = done;
        // A short write means the socket is full: the write watch says when it has room again.
        if (size_t(w) < offered)
            break;
    }
    // Turns the write watch on if something is left and off once the queue is empty.
    update_write_watch(c);
    return true;
}

void broker_reap(broker *b)
{
    // Runs from the loop and from every client's handler: nothing may escape, and the clients
    // still marked dead are removed by a later attempt.
    try {
        for (;;) {
            // The search starts over after each removal because the map has changed and the flush
            // at its end may have marked further clients dead.
            broker_client *dead = nullptr;
            for (auto &kv : b->clients)
                if (kv.second->dead) {
                    dead = kv.second.get();
                    break;
                }
            if (!dead)
                return;
            broker_client_remove(b, dead);
        }
    } catch (const std::exception &e) {
        reap_failed(b, e.what());
    } catch (...) {
        reap_failed(b, "unknown error");
    }
}

void broker_acl_changed(broker *b)
{
    // Raised before the event is built, so the number announced equals the one a following "query"
    // of the ACL object returns.
    b->acl_seq++;
    blob_buf body;
    blob_buf_init(&body, 0);
    blobmsg_add_u32(&body, "sequence", b->acl_seq);
    if (body.failed)
        return;
    const blob_attr *head = blob_head(&body);
    // Sent without a sender, so no connection is left out.
    send_event(b, nullptr, "ubus.acl.sequence", blob_data(head), blob_len(head));
}
