/*
 * Speaks the client side of a message bus over a Unix stream socket. An outgoing message is built
 * in ctx->out and written as one frame; a request is then linked into ctx->requests, where replies
 * find it again by sequence number and peer. Incoming bytes gather in ctx->rx, are cut into frames
 * and pass through dispatch, which feeds a request, calls a published object's method, or puts the
 * frame off to ctx->backlog. Synchronous calls poll the socket themselves and raise stack_depth,
 * which holds back invocations and asynchronous replies until the outermost wait ends. All sends
 * share ctx->out, so a message must be built and sent before another is started.
 */
#include "bus/bus_internal.h"

#include "paths/paths.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>

namespace
{

// rx grows by this much before each read and is cut back to what arrived, so it bounds one read
// and not the size of a frame.
constexpr size_t READ_CHUNK = 65536;

bus_context *ctx_of_sock(loop_fd *u)
{
    // Works only while the loop_fd is the first member of bus_sock_watch, since no offset is
    // subtracted.
    return reinterpret_cast<bus_sock_watch *>(u)->owner;
}

bus_context *ctx_of_backlog(loop_timeout *t)
{
    return reinterpret_cast<bus_backlog_timer *>(t)->owner;
}

bus_request *req_of_timer(loop_timeout *t)
{
    // The timer sits in the middle of bus_request, so its offset is subtracted to get back to the
    // start of the request.
    return reinterpret_cast<bus_request *>(reinterpret_cast<char *>(t) -
                                           offsetof(bus_request, timer));
}

// Truncates to size - 1 characters and terminates the result; null becomes an empty string. With a
// 64-byte field, an 80-character name keeps its first 63. size must be at least 1, or size - 1
// wraps around.
void copy_text(char *dst, size_t size, const char *src)
{
    if (!src)
        src = "";
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// Synchronous waits sleep in poll, in real time, so they measure real time too (the loop's clock
// may be steered by a test).
int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Blocking write of one whole frame on a non-blocking socket: a frame is never split between
// other frames, and the broker always drains its side, so waiting here cannot deadlock.
bool write_all(int fd, const uint8_t *hdr, const uint8_t *body, size_t body_len)
{
    // Header and body go out through one sendmsg without being joined first. The const_casts are
    // needed because iovec has no const pointer; sendmsg only reads the data.
    iovec iov[2] = {{const_cast<uint8_t *>(hdr), BUS_HDR_LEN},
                    {const_cast<uint8_t *>(body), body_len}};
    int idx = 0;
    while (idx < 2) {
        msghdr mh{};
        mh.msg_iov = iov + idx;
        mh.msg_iovlen = size_t(2 - idx);
        // A broker that went away must show up as an error here, not as SIGPIPE.
        ssize_t n = sendmsg(fd, &mh, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd p{fd, POLLOUT, 0};
                // Waits without limit for room in the socket, so even an asynchronous call can
                // block here while its frame is being written.
                if (poll(&p, 1, -1) < 0 && errno != EINTR)
                    return false;
                continue;
            }
            return false;
        }
        size_t left = size_t(n);
        // Steps over the pieces that went out whole, then trims the one cut short. With a 100-byte
        // body, a send of BUS_HDR_LEN + 30 bytes finishes the header and leaves 70 body bytes
        // starting at offset 30.
        while (idx < 2 && left >= iov[idx].iov_len) {
            left -= iov[idx].iov_len;
            idx++;
        }
        if (idx < 2) {
            iov[idx].iov_base = static_cast<uint8_t *>(iov[idx].iov_base) + left;
            iov[idx].iov_len -= left;
        }
    }
    return true;
}

// Puts the request at the head of the list, so find_request meets the newest one first.
void link_request(bus_context *ctx, bus_request *req)
{
    req->prev = nullptr;
    req->next = ctx->requests;
    if (ctx->requests)
        ctx->requests->prev = req;
    ctx->requests = req;
    req->pending = true;
}

void unlink_request(bus_context *ctx, bus_request *req)
{
    // The pending flag makes a second unlink harmless, so completing, aborting and freeing need
    // not know which of them came first.
    if (!req->pending)
        return;
    if (req->prev)
        req->prev->next = req->next;
    else
        ctx->requests = req->next;
    if (req->next)
        req->next->prev = req->prev;
    req->prev = req->next = nullptr;
    req->pending = false;
    // Without this the timer could fire later for a request its owner has already reused or
    // released.
    loop_timeout_cancel(&req->timer);
}

void complete_request(bus_context *ctx, bus_request *req, int status)
{
    // Unlinking comes first and the callback last: by then the request is off the list with its
    // result stored, so the callback may start it again or release it. Nothing here touches req
    // afterwards.
    unlink_request(ctx, req);
    req->status = status;
    req->done = true;
    if (req->complete_cb)
        req->complete_cb(req, status);
}

// Runs from the event loop for asynchronous requests. A reply that arrives after this finds no
// matching request, and dispatch drops it.
void request_timeout(loop_timeout *t)
{
    bus_request *req = req_of_timer(t);
    if (req->ctx)
        complete_request(req->ctx, req, BUS_STATUS_TIMEOUT);
}

// Starts a message in ctx->out; attributes are then added with blob_put_*.
void msg_start(bus_context *ctx)
{
    blob_buf_init(&ctx->out, 0);
}

void put_data(bus_context *ctx, const blob_attr *msg)
{
    // A DATA attribute is written even when there is no message, because process_invoke answers a
    // call lacking one with BUS_STATUS_INVALID_ARGUMENT.
    if (msg)
        blob_put(&ctx->out, BUS_ATTR_DATA, blob_data(msg), blob_len(msg));
    else
        blob_put(&ctx->out, BUS_ATTR_DATA, nullptr, 0);
}

int msg_send(bus_context *ctx, uint8_t type, uint16_t seq, uint32_t peer)
{
    // A failed append is remembered in the buffer, so the code building a message in ctx->out can
    // leave the check to this one place.
    if (ctx->out.failed)
        return BUS_STATUS_NO_MEMORY;
    const blob_attr *head = blob_head(&ctx->out);
    size_t len = blob_raw_len(head);
    // The limit applies to the padded length, although only the unpadded len bytes are written.
    if (blob_pad(len) > BUS_MAX_MSGLEN)
        return BUS_STATUS_INVALID_ARGUMENT;
    if (ctx->eof || !ctx->fd)
        return BUS_STATUS_CONNECTION_FAILED;
    bus_msghdr hdr{0, type, seq, peer};
    uint8_t raw[BUS_HDR_LEN];
    bus_msghdr_encode(raw, &hdr);
    if (!write_all(ctx->fd.get(), raw, reinterpret_cast<const uint8_t *>(head), len))
        return BUS_STATUS_CONNECTION_FAILED;
    return BUS_STATUS_OK;
}

// Sends the built message as a new request and links req to it.
int start_request(bus_context *ctx, bus_request *req, uint8_t type, uint32_t peer)
{
    // The number has 16 bits and goes from 65535 back to 0. A send that fails still uses one up.
    uint16_t seq = ++ctx->request_seq;
    // The request is linked only after the send has worked, so on failure the caller's req is
    // unchanged and no callback will run. No reply can slip past in between, since nothing reads
    // the socket before link_request.
    int ret = msg_send(ctx, type, seq, peer);
    if (ret != BUS_STATUS_OK)
        return ret;
    req->ctx = ctx;
    req->seq = seq;
    req->peer = peer;
    req->done = false;
    req->status = 0;
    // Only the callback is set here. bus_invoke_async arms the timer, while synchronous waits keep
    // their own deadline.
    req->timer.cb = request_timeout;
    link_request(ctx, req);
    return BUS_STATUS_OK;
}

bus_request *find_request(bus_context *ctx, uint16_t seq, uint32_t peer)
{
    for (bus_request *r = ctx->requests; r; r = r->next)
        if (r->seq == seq && r->peer == peer)
            return r;
    return nullptr;
}

void connection_gone(bus_context *ctx)
{
    if (ctx->eof)
        return;
    // Set before any callback runs, so a callback that tries to send gets
    // BUS_STATUS_CONNECTION_FAILED and a nested call to this function returns at once. in_loop
    // stays true, which lets schedule_backlog still arm its timer to report the loss.
    ctx->eof = true;
    if (ctx->in_loop)
        loop_fd_delete(&ctx->sock.u);
    // Waiting callers notice eof themselves; asynchronous ones are told now.
    bus_request *r = ctx->requests;
    while (r) {
        // Fetched beforehand because completing r clears its next pointer.
        bus_request *next = r->next;
        if (!r->blocking)
            complete_request(ctx, r, BUS_STATUS_CONNECTION_FAILED);
        r = next;
    }
}

// Reports a lost connection once, and not from inside a synchronous wait; there the report is left
// to the backlog timer. With no handler set, the event loop is ended.
void notify_lost(bus_context *ctx)
{
    if (!ctx->eof || ctx->lost_notified || ctx->stack_depth > 0)
        return;
    // Set before the handler is called, so that a handler which gets back here does not report the
    // loss again.
    ctx->lost_notified = true;
    if (ctx->connection_lost)
        ctx->connection_lost(ctx);
    else
        loop_end();
}

int send_status(bus_context *ctx, const bus_request_data *req, int status)
{
    msg_start(ctx);
    // Negative statuses survive the unsigned attribute: -1 travels as 0xFFFFFFFF, and
    // process_reply turns it back into -1.
    blob_put_u32(&ctx->out, BUS_ATTR_STATUS, uint32_t(status));
    blob_put_u32(&ctx->out, BUS_ATTR_OBJID, req->object);
    return msg_send(ctx, BUS_MSG_STATUS, req->seq, req->peer);
}

const bus_method *find_method(const bus_object *obj, const char *name)
{
    const bus_method *m = obj->methods;
    int n = obj->n_methods;
    // The type's methods are used only if the object has no table of its own; the two are not
    // merged.
    if (!m && obj->type) {
        m = obj->type->methods;
        n = obj->type->n_methods;
    }
    for (int i = 0; m && i < n; i++)
        if (!m[i].name || strcmp(m[i].name, name) == 0)
            return &m[i];
    return nullptr;
}

// Serves one incoming call: looks up the object and method, runs the handler and sends its return
// value as the status. A call without an object id is dropped unanswered.
void process_invoke(bus_context *ctx, const bus_msghdr &hdr, const bus_msg_attrs &a)
{
    if (!a.tb[BUS_ATTR_OBJID])
        return;
    bus_request_data req{};
    req.object = bus_attr_u32(a.tb[BUS_ATTR_OBJID]);
    req.peer = hdr.peer;
    req.seq = hdr.seq;
    req.no_reply = a.tb[BUS_ATTR_NO_REPLY] && blob_get_u8(a.tb[BUS_ATTR_NO_REPLY]);
    // The names are copied because the attributes point into the frame, which is gone by the time
    // a deferred request is answered.
    copy_text(req.user, sizeof(req.user), bus_attr_str(a.tb[BUS_ATTR_USER]));
    copy_text(req.group, sizeof(req.group), bus_attr_str(a.tb[BUS_ATTR_GROUP]));

    int status;
    auto it = ctx->objects.find(req.object);
    const char *method = bus_attr_str(a.tb[BUS_ATTR_METHOD]);
    const bus_method *m = nullptr;
    // The first failed check decides the status: unknown object, missing method name, unknown
    // method, then missing data or handler. m is assigned inside the condition and used by the
    // branches after it.
    if (it == ctx->objects.end())
        status = BUS_STATUS_NOT_FOUND;
    else if (!method)
        status = BUS_STATUS_INVALID_ARGUMENT;
    else if (!(m = find_method(it->second, method)))
        status = BUS_STATUS_METHOD_NOT_FOUND;
    else if (!a.tb[BUS_ATTR_DATA] || !m->handler)
        status = BUS_STATUS_INVALID_ARGUMENT;
    else
        status = m->handler(ctx, it->second, &req, method, a.tb[BUS_ATTR_DATA]);

    // Events come with peer 0: nobody would receive an answer.
    if (req.deferred || req.no_reply || hdr.peer == 0)
        return;
    send_status(ctx, &req, status);
}

// The library's own requests (lookups, publishing) need every attribute of a DATA reply, not
// just its body.
struct internal_request {
    // Must stay the first member, because internal_msg casts the bus_request pointer back to the
    // whole struct.
    bus_request req;
    void (*on_data)(internal_request *ir, const bus_msg_attrs &a) = nullptr;
    void *arg = nullptr;
    void *arg2 = nullptr;
};

void internal_msg(bus_request *req, const bus_msg_attrs &a)
{
    internal_request *ir = reinterpret_cast<internal_request *>(req);
    if (ir->on_data)
        ir->on_data(ir, a);
}

void process_reply(bus_context *ctx, bus_request *req, const bus_msghdr &hdr,
                   const bus_msg_attrs &a)
{
    // A STATUS ends the request, while DATA may come any number of times before it. A STATUS frame
    // without its attribute still completes the request, so that no caller is left waiting.
    if (hdr.type == BUS_MSG_STATUS) {
        int status = a.tb[BUS_ATTR_STATUS] ? int(bus_attr_u32(a.tb[BUS_ATTR_STATUS]))
                                           : int(BUS_STATUS_INVALID_ARGUMENT);
        complete_request(ctx, req, status);
        return;
    }
    // msg_cb takes the whole attribute set and replaces data_cb; a request with msg_cb set never
    // has its data_cb called.
    if (req->msg_cb) {
        req->msg_cb(req, a);
        return;
    }
    if (req->data_cb && a.tb[BUS_ATTR_DATA])
        req->data_cb(req, BUS_MSG_DATA, a.tb[BUS_ATTR_DATA]);
}

// Dispatches one frame, or keeps it for later when a synchronous wait is in progress and the
// frame is not an answer to a waited-for request.  Returns false if it was kept.
bool dispatch(bus_context *ctx, const std::vector<uint8_t> &frame, bool from_backlog)
{
    bus_msghdr hdr;
    size_t total;
    if (bus_frame_peek(frame.data(), frame.size(), &hdr, &total) != BUS_FRAME_OK)
        return true;
    // True means the frame is finished with, so malformed frames and unknown versions are dropped
    // here and not queued.
    if (hdr.version != 0)
        return true;
    const blob_attr *container =
        blob_attr_from_buffer(frame.data() + BUS_HDR_LEN, frame.size() - BUS_HDR_LEN);
    if (!container)
        return true;
    bus_msg_attrs a;
    bus_msg_attrs_parse(container, &a);

    switch (hdr.type) {
    case BUS_MSG_STATUS:
    case BUS_MSG_DATA: {
        bus_request *req = find_request(ctx, hdr.seq, hdr.peer);
        // Happens for replies to requests that have timed out or been aborted.
        if (!req)
            return true;
        // Replies to a waited-for request pass at once. Others are kept during a wait, and also
        // while older frames are queued, to preserve order: if DATA for an asynchronous call was
        // queued during a wait, its STATUS arriving later must not overtake it and complete the
        // call first. A frame taken from the backlog skips the second test, as it is already the
        // oldest.
        if ((ctx->stack_depth > 0 && !req->blocking) ||
            (!from_backlog && !ctx->backlog.empty() && !req->blocking))
            return false;
        process_reply(ctx, req, hdr, a);
        return true;
    }
    case BUS_MSG_INVOKE:
        // The same ordering rule without the exception: a method handler is never started from
        // inside a synchronous wait.
        if (ctx->stack_depth > 0 || (!from_backlog && !ctx->backlog.empty()))
            return false;
        process_invoke(ctx, hdr, a);
        return true;
    case BUS_MSG_HELLO:
    case BUS_MSG_PING:
    case BUS_MSG_LOOKUP:
    case BUS_MSG_ADD_OBJECT:
    case BUS_MSG_REMOVE_OBJECT:
    case BUS_MSG_SUBSCRIBE:
    case BUS_MSG_UNSUBSCRIBE:
    case BUS_MSG_NOTIFY:
    case BUS_MSG_MONITOR:
    case BUS_MSG_LAST:
        break;
    }
    return true;
}

// Queued frames, and a loss noticed inside a synchronous wait, are dealt with from the loop
// once the outermost wait has returned.
void schedule_backlog(bus_context *ctx)
{
    // Once eof is set, an empty backlog still counts as work until the loss has been reported.
    bool work = !ctx->backlog.empty() || (ctx->eof && !ctx->lost_notified);
    // Outside the loop nothing is armed; bus_add_loop calls this again for whatever has piled up
    // by then.
    if (work && ctx->in_loop && !ctx->backlog_timer.t.pending)
        loop_timeout_set(&ctx->backlog_timer.t, 0);
}

// Serves queued frames oldest first. A handler may run a synchronous call that queues more, so the
// queue is checked afresh on each pass. The result of dispatch can be ignored: at depth 0 a
// backlog frame is never kept.
void run_backlog(bus_context *ctx)
{
    while (!ctx->backlog.empty() && ctx->stack_depth == 0) {
        // Taken out of the queue before dispatching, so a nested wait can append to the backlog
        // while this frame is in use.
        std::vector<uint8_t> frame = std::move(ctx->backlog.front());
        ctx->backlog.pop_front();
        dispatch(ctx, frame, true);
    }
}

void backlog_cb(loop_timeout *t)
{
    bus_context *ctx = ctx_of_backlog(t);
    // An exception must not travel into the event loop, so it is treated as a lost connection.
    try {
        run_backlog(ctx);
        notify_lost(ctx);
    } catch (...) {
        connection_gone(ctx);
    }
}

void deliver(bus_context *ctx, std::vector<uint8_t> &&frame)
{
    if (!dispatch(ctx, frame, false)) {
        // dispatch only reads the frame, so after a refusal it is still whole and can be moved
        // into the queue.
        ctx->backlog.push_back(std::move(frame));
        // Inside a wait nothing is scheduled; wait_request does it when the outermost wait ends.
        if (ctx->stack_depth == 0)
            schedule_backlog(ctx);
    }
}

// Cuts complete frames off the front of rx and delivers them one by one; each frame gets its
// own zero-padded copy, so a callback that reads more from the socket cannot disturb it.
bool drain_rx(bus_context *ctx)
{
    // Checked on each pass because a callback run by deliver may have lost the connection.
    while (!ctx->eof) {
        bus_msghdr hdr;
        size_t total;
        bus_frame_result r = bus_frame_peek(ctx->rx.data(), ctx->rx.size(), &hdr, &total);
        if (r == BUS_FRAME_BAD)
            return false;
        // An incomplete frame stays in rx until more bytes arrive.
        if (r == BUS_FRAME_SHORT || ctx->rx.size() < total)
            return true;
        std::vector<uint8_t> frame(BUS_HDR_LEN + blob_pad(total - BUS_HDR_LEN), 0);
        memcpy(frame.data(), ctx->rx.data(), total);
        // Removed before delivery: a callback may make a synchronous call that comes back into
        // this function, which would otherwise deliver the same frame again.
        ctx->rx.erase(ctx->rx.begin(), ctx->rx.begin() + ptrdiff_t(total));
        deliver(ctx, std::move(frame));
    }
    return true;
}

// Reads what is available without blocking.  Returns false once the connection is gone.
bool read_some(bus_context *ctx)
{
    if (ctx->eof)
        return false;
    for (;;) {
        // Taken anew for each read, since drain_rx may have consumed everything before it.
        size_t old = ctx->rx.size();
        ctx->rx.resize(old + READ_CHUNK);
        ssize_t n = read(ctx->fd.get(), ctx->rx.data() + old, READ_CHUNK);
        if (n > 0) {
            ctx->rx.resize(old + size_t(n));
            if (!drain_rx(ctx)) {
                connection_gone(ctx);
                return false;
            }
            if (ctx->eof)
                return false;
            continue;
        }
        // Gives back the unused chunk before any exit; left in place, its zeros would be parsed as
        // received bytes.
        ctx->rx.resize(old);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        // Reached on end of stream, where n is 0, as well as on read errors.
        connection_gone(ctx);
        return false;
    }
}

void sock_cb(loop_fd *u, unsigned events)
{
    (void)events;
    bus_context *ctx = ctx_of_sock(u);
    try {
        // Queued frames are older than anything still in the socket, so they are served first.
        run_backlog(ctx);
        read_some(ctx);
        notify_lost(ctx);
    } catch (...) {
        connection_gone(ctx);
        notify_lost(ctx);
    }
}

// Runs req to completion: only its replies (and those of outer waits) are handled meanwhile.
int wait_request(bus_context *ctx, bus_request *req, int timeout_ms)
{
    // Lets dispatch pass this request's replies through, and makes connection_gone leave its
    // completion to the loop below.
    req->blocking = true;
    ctx->stack_depth++;
    int64_t deadline = timeout_ms > 0 ? now_ms() + timeout_ms : 0;
    try {
        // A nested wait may read the answer to an outer one; the outer loop then finds done set
        // and stops without polling again.
        while (!req->done) {
            if (ctx->eof) {
                complete_request(ctx, req, BUS_STATUS_CONNECTION_FAILED);
                break;
            }
            int wait = -1;
            if (timeout_ms > 0) {
                // Worked out again on each pass because other traffic also wakes poll. With a
                // limit of 1000 ms and an unrelated frame after 300, the next poll waits at most
                // 700.
                int64_t left = deadline - now_ms();
                if (left <= 0) {
                    complete_request(ctx, req, BUS_STATUS_TIMEOUT);
                    break;
                }
                wait = int(left);
            }
            pollfd p{ctx->fd.get(), POLLIN, 0};
            int n = poll(&p, 1, wait);
            if (n < 0 && errno != EINTR) {
                connection_gone(ctx);
                // Goes round again so that the eof branch completes the request. A poll that times
                // out likewise ends at the deadline check.
                continue;
            }
            if (n > 0)
                read_some(ctx);
        }
    } catch (...) {
        connection_gone(ctx);
        // The request must leave the list whatever happened, because it may live on the caller's
        // stack.
        if (!req->done)
            complete_request(ctx, req, BUS_STATUS_NO_MEMORY);
    }
    ctx->stack_depth--;
    req->blocking = false;
    if (ctx->stack_depth == 0)
        schedule_backlog(ctx);
    return req->status;
}

// Sends the message built in ctx->out and waits for it without limit, handing every DATA reply's
// attributes to on_data.
int run_internal(bus_context *ctx, uint8_t type, uint32_t peer,
                 void (*on_data)(internal_request *, const bus_msg_attrs &), void *arg,
                 void *arg2 = nullptr)
{
    // Can live on the stack because wait_request returns only once the request is done, and so
    // unlinked.
    internal_request ir;
    ir.req.msg_cb = internal_msg;
    ir.on_data = on_data;
    ir.arg = arg;
    ir.arg2 = arg2;
    int ret = start_request(ctx, &ir.req, type, peer);
    if (ret != BUS_STATUS_OK)
        return ret;
    return wait_request(ctx, &ir.req, 0);
}

// Writes one table per named method, mapping each parameter name to its type number. Catch-all
// methods have no name to list and are skipped; with no methods at all an empty signature is still
// written.
void put_signature(bus_context *ctx, const bus_method *m, int n)
{
    size_t sig = blob_nest_start(&ctx->out, BUS_ATTR_SIGNATURE);
    for (int i = 0; m && i < n; i++) {
        if (!m[i].name)
            continue;
        size_t t = blobmsg_open_table(&ctx->out, m[i].name);
        for (int j = 0; m[i].policy && j < m[i].n_policy; j++)
            if (m[i].policy[j].name)
                blobmsg_add_u32(&ctx->out, m[i].policy[j].name, uint32_t(m[i].policy[j].type));
        blobmsg_close_table(&ctx->out, t);
    }
    blob_nest_end(&ctx->out, sig);
}

void add_object_data(internal_request *ir, const bus_msg_attrs &a)
{
    bus_object *obj = static_cast<bus_object *>(ir->arg);
    if (!a.tb[BUS_ATTR_OBJID])
        return;
    obj->id = bus_attr_u32(a.tb[BUS_ATTR_OBJID]);
    if (a.tb[BUS_ATTR_OBJTYPE] && obj->type) {
        obj->type->id = bus_attr_u32(a.tb[BUS_ATTR_OBJTYPE]);
        // Remembers that the broker knows this type on this connection, so bus_add_object can
        // later send the id instead of the signature.
        ir->req.ctx->types.insert(obj->type->id);
    }
}

void remove_object_data(internal_request *ir, const bus_msg_attrs &a)
{
    bus_object *obj = static_cast<bus_object *>(ir->arg);
    // The broker names the type when this was its last object; the id is then no longer valid.
    if (a.tb[BUS_ATTR_OBJTYPE] && obj->type) {
        ir->req.ctx->types.erase(bus_attr_u32(a.tb[BUS_ATTR_OBJTYPE]));
        obj->type->id = 0;
    }
}

// Called for each DATA reply to a lookup; one lacking its id, path or type is skipped. The path
// and signature handed on point into the received frame.
void lookup_data(internal_request *ir, const bus_msg_attrs &a)
{
    if (!a.tb[BUS_ATTR_OBJID] || !a.tb[BUS_ATTR_OBJPATH] || !a.tb[BUS_ATTR_OBJTYPE])
        return;
    bus_object_data d{};
    d.id = bus_attr_u32(a.tb[BUS_ATTR_OBJID]);
    d.type_id = bus_attr_u32(a.tb[BUS_ATTR_OBJTYPE]);
    d.path = bus_attr_str(a.tb[BUS_ATTR_OBJPATH]);
    d.signature = a.tb[BUS_ATTR_SIGNATURE];
    // The handler travelled through a void pointer and is cast back to its exact type before the
    // call.
    auto cb = reinterpret_cast<bus_lookup_handler_t>(ir->arg2);
    if (cb)
        cb(ir->req.ctx, &d, ir->arg);
}

// Each match overwrites the last, so when a pattern finds several objects the final one reported
// wins.
void lookup_id_cb(bus_context *, const bus_object_data *obj, void *priv)
{
    *static_cast<uint32_t *>(priv) = obj->id;
}

int event_method(bus_context *ctx, bus_object *obj, bus_request_data *, const char *method,
                 const blob_attr *msg)
{
    // Valid because obj is the first member of bus_event_handler. The event's name arrives as the
    // method name.
    bus_event_handler *ev = reinterpret_cast<bus_event_handler *>(obj);
    if (ev->cb)
        ev->cb(ctx, ev, method, msg);
    return 0;
}

// The single nameless entry makes find_method send every event name to event_method.
const bus_method event_methods[] = {{nullptr, event_method, nullptr, 0}};

} // namespace

// Takes ownership of fd only on success; when allocation fails, the descriptor still belongs to
// the caller.
bus_context *bus_context_new(int fd, uint32_t local_id)
{
    bus_context *ctx = new (std::nothrow) bus_context;
    if (!ctx)
        return nullptr;
    ctx->fd.reset(fd);
    ctx->local_id = local_id;
    ctx->sock.u.fd = fd;
    ctx->sock.u.cb = sock_cb;
    ctx->sock.owner = ctx;
    ctx->backlog_timer.t.cb = backlog_cb;
    ctx->backlog_timer.owner = ctx;
    return ctx;
}

// Feeds bytes in as if they had been read from the socket. A bad frame ends the connection, since
// the start of the next one can no longer be found. Returns false once the connection is gone.
bool bus_handle_bytes(bus_context *ctx, const uint8_t *data, size_t len)
{
    try {
        ctx->rx.insert(ctx->rx.end(), data, data + len);
        if (!drain_rx(ctx)) {
            connection_gone(ctx);
            return false;
        }
    } catch (...) {
        connection_gone(ctx);
        return false;
    }
    return !ctx->eof;
}

void bus_handle_input(bus_context *ctx)
{
    sock_cb(&ctx->sock.u, LOOP_READ);
}

bus_context *bus_connect(const char *path)
{
    std::string p = path_of(path ? path : BUS_DEFAULT_SOCKET);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The comparison leaves room for the terminator: with a 108-byte sun_path, the longest
    // accepted path has 107 characters.
    if (p.size() >= sizeof(sa.sun_path)) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    memcpy(sa.sun_path, p.c_str(), p.size() + 1);
    unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return nullptr;
    if (connect(fd.get(), reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) < 0)
        return nullptr;

    // The greeting: header and an empty container, read blocking before anything else.
    uint8_t hello[BUS_HDR_LEN + 4];
    size_t got = 0;
    while (got < sizeof(hello)) {
        ssize_t n = read(fd.get(), hello + got, sizeof(hello) - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            errno = ECONNREFUSED;
            return nullptr;
        }
        got += size_t(n);
    }
    bus_msghdr hdr;
    size_t total;
    // The greeting's peer field carries the id given to this client; 0 and 1 are refused.
    if (bus_frame_peek(hello, sizeof(hello), &hdr, &total) != BUS_FRAME_OK || hdr.version != 0 ||
        hdr.type != BUS_MSG_HELLO || hdr.peer <= 1) {
        errno = EPROTO;
        return nullptr;
    }
    // A greeting may be longer than the minimum. The extra bytes are not used, but they must be
    // read so that the next read starts on a frame boundary.
    std::vector<uint8_t> rest(total - sizeof(hello));
    got = 0;
    while (got < rest.size()) {
        ssize_t n = read(fd.get(), rest.data() + got, rest.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            errno = ECONNREFUSED;
            return nullptr;
        }
        got += size_t(n);
    }
    // Switched only now: the greeting reads above count on blocking, while read_some counts on
    // EAGAIN to know when to stop.
    int fl = fcntl(fd.get(), F_GETFL);
    if (fl < 0 || fcntl(fd.get(), F_SETFL, fl | O_NONBLOCK) < 0)
        return nullptr;
    bus_context *ctx = bus_context_new(fd.get(), hdr.peer);
    if (!ctx) {
        errno = ENOMEM;
        return nullptr;
    }
    // The context already owns the descriptor, so the local owner must let go or it would be
    // closed here. On the earlier returns the local owner closes it.
    fd.release();
    return ctx;
}

void bus_free(bus_context *ctx)
{
    if (!ctx)
        return;
    // After eof, connection_gone has already removed the watch.
    if (ctx->in_loop && !ctx->eof)
        loop_fd_delete(&ctx->sock.u);
    // The timer is part of ctx, so it must be out of the loop before ctx is deleted.
    loop_timeout_cancel(&ctx->backlog_timer.t);
    while (ctx->requests)
        unlink_request(ctx, ctx->requests);
    // Published objects are left alone: their owners may already have let them go, and the
    // broker drops them with the connection.
    delete ctx;
}

void bus_add_loop(bus_context *ctx)
{
    if (!ctx || ctx->eof)
        return;
    // The socket is already non-blocking; the loop must not change its flags.
    if (loop_fd_add(&ctx->sock.u, LOOP_READ | LOOP_BLOCKING) == 0)
        ctx->in_loop = true;
    // Picks up frames that synchronous calls queued before the context joined the loop.
    schedule_backlog(ctx);
}

void bus_set_connection_lost(bus_context *ctx, bus_connection_lost_t cb)
{
    ctx->connection_lost = cb;
}

uint32_t bus_local_id(const bus_context *ctx)
{
    return ctx->local_id;
}

int bus_fd(const bus_context *ctx)
{
    return ctx->fd.get();
}

int bus_add_object(bus_context *ctx, bus_object *obj)
{
    try {
        msg_start(ctx);
        if (obj->name)
            blob_put_string(&ctx->out, BUS_ATTR_OBJPATH, obj->name);
        // A type already known on this connection is named by id; otherwise its signature is sent,
        // taken from the object's methods if the type has none. An anonymous object without a type
        // sends neither.
        if (obj->type && obj->type->id && ctx->types.count(obj->type->id))
            blob_put_u32(&ctx->out, BUS_ATTR_OBJTYPE, obj->type->id);
        else if (obj->type)
            put_signature(ctx, obj->type->methods ? obj->type->methods : obj->methods,
                          obj->type->methods ? obj->type->n_methods : obj->n_methods);
        else if (obj->name && obj->methods)
            put_signature(ctx, obj->methods, obj->n_methods);
        // Cleared first, so that a nonzero id afterwards shows the answer really carried one.
        obj->id = 0;
        int ret = run_internal(ctx, BUS_MSG_ADD_OBJECT, 0, add_object_data, obj);
        if (ret != BUS_STATUS_OK)
            return ret;
        if (!obj->id)
            return BUS_STATUS_NO_DATA;
        // Keeps the caller's pointer, so obj must stay in place until it is removed. Calls that
        // arrive during the wait above are queued, so none is looked up before this entry exists.
        ctx->objects[obj->id] = obj;
        return BUS_STATUS_OK;
    } catch (...) {
        return BUS_STATUS_NO_MEMORY;
    }
}

int bus_remove_object(bus_context *ctx, bus_object *obj)
{
    if (!obj->id)
        return BUS_STATUS_INVALID_ARGUMENT;
    try {
        msg_start(ctx);
        blob_put_u32(&ctx->out, BUS_ATTR_OBJID, obj->id);
        int ret = run_internal(ctx, BUS_MSG_REMOVE_OBJECT, 0, remove_object_data, obj);
        if (ret != BUS_STATUS_OK)
            return ret;
        // The id is the map key, so the entry has to go before the id is cleared.
        ctx->objects.erase(obj->id);
        obj->id = 0;
        return BUS_STATUS_OK;
    } catch (...) {
        return BUS_STATUS_NO_MEMORY;
    }
}

int bus_lookup(bus_context *ctx, const char *path, bus_lookup_handler_t cb, void *priv)
{
    try {
        msg_start(ctx);
        if (path)
            blob_put_string(&ctx->out, BUS_ATTR_OBJPATH, path);
        return run_internal(ctx, BUS_MSG_LOOKUP, 0, lookup_data, priv,
                            reinterpret_cast<void *>(cb));
    } catch (...) {
        return BUS_STATUS_NO_MEMORY;
    }
}

int bus_lookup_id(bus_context *ctx, const char *path, uint32_t *id)
{
    *id = 0;
    if (!path)
        return BUS_STATUS_INVALID_ARGUMENT;
    int ret = bus_lookup(ctx, path, lookup_id_cb, id);
    // The lookup may succeed without reporting any usable object; the id is then still 0.
    if (ret == BUS_STATUS_OK && *id == 0)
        return BUS_STATUS_NOT_FOUND;
    return ret;
}

namespace
{
// Leaves the finished call in ctx->out; start_request must follow before anything else is built
// there.
int build_invoke(bus_context *ctx, uint32_t obj, const char *method, const blob_attr *msg)
{
    if (!method)
        return BUS_STATUS_INVALID_ARGUMENT;
    msg_start(ctx);
    blob_put_u32(&ctx->out, BUS_ATTR_OBJID, obj);
    blob_put_string(&ctx->out, BUS_ATTR_METHOD, method);
    put_data(ctx, msg);
    return BUS_STATUS_OK;
}
} // namespace

int bus_invoke(bus_context *ctx, uint32_t obj, const char *method, const blob_attr *msg,
               bus_data_handler_t data_cb, void *priv, int timeout_ms)
{
    try {
        int ret = build_invoke(ctx, obj, method, msg);
        if (ret != BUS_STATUS_OK)
            return ret;
        bus_request req;
        req.data_cb = data_cb;
        req.priv = priv;
        // The object id doubles as the frame's peer, and find_request expects the replies to carry
        // the same value.
        ret = start_request(ctx, &req, BUS_MSG_INVOKE, obj);
        if (ret != BUS_STATUS_OK)
            return ret;
        return wait_request(ctx, &req, timeout_ms);
    } catch (...) {
        return BUS_STATUS_NO_MEMORY;
    }
}

int bus_invoke_async(bus_context *ctx, uint32_t obj, const char *method, const blob_attr *msg,
                     bus_request *req, int timeout_ms)
{
    // A pending request is still on the list, and linking it a second time would break the chain.
    if (req->pending)
        return BUS_STATUS_INVALID_ARGUMENT;
    try {
        int ret = build_invoke(ctx, obj, method, msg);
        if (ret != BUS_STATUS_OK)
            return ret;
        ret = start_request(ctx, req, BUS_MSG_INVOKE, obj);
        if (ret != BUS_STATUS_OK)
            return ret;
        // Armed only after a successful send; expiry is served by the event loop. Zero or less
        // means no limit.
        if (timeout_ms > 0)
            loop_timeout_set(&req->timer, timeout_ms);
        return BUS_STATUS_OK;
    } catch (...) {
        return BUS_STATUS_NO_MEMORY;
    }
}

void bus_abort_request(bus_context *ctx, bus_request *req)
{
    // Also cancels the timer and does nothing if the request is not pending. done and status keep
    // their values.
    unlink_request(ctx, req);
}

int bus_send_reply(bus_context *ctx, bus_request_data *req, const blob_attr *msg)
{
    try {
        msg_start(ctx);
        blob_put_u32(&ctx->out, BUS_ATTR_OBJID, req->object);
        put_data(ctx, msg);
        // Reusing the call's own seq and peer is what lets the caller match this reply to its
        // request.
        return msg_send(ctx, BUS_MSG_DATA, req->seq, req->peer);
    } catch (...) {
        return BUS_STATUS_NO_MEMORY;
    }
}

void bus_defer_request(bus_context *, bus_request_data *req, bus_request_data *out)
{
    *out = *req;
    // The copy is made before the original is marked, and process_invoke checks the original after
    // the handler returns, so only the copy can still send a status.
    out->deferred = false;
    req->deferred = true;
}

int bus_complete_deferred_request(bus_context *ctx, bus_request_data *req, int status)
{
    if (req->no_reply)
        return BUS_STATUS_OK;
    try {
        return send_status(ctx, req, status);
    } catch (...) {
        return BUS_STATUS_NO_MEMORY;
    }
}

namespace
{
// The event object's own methods ("send", "register") are answered by the broker, at once.
int call_event_object(bus_context *ctx, const char *method, blob_buf *body)
{
    // build_invoke copies the body's contents into ctx->out, so the body must not itself be
    // ctx->out.
    int ret = build_invoke(ctx, BUS_SYSTEM_OBJECT_EVENT, method, blob_head(body));
    if (ret != BUS_STATUS_OK)
        return ret;
    bus_request req;
    ret = start_request(ctx, &req, BUS_MSG_INVOKE, BUS_SYSTEM_OBJECT_EVENT);
    if (ret != BUS_STATUS_OK)
        return ret;
    return wait_request(ctx, &req, 0);
}
} // namespace

int bus_send_event(bus_context *ctx, const char *id, const blob_attr *msg)
{
    if (!id)
        return BUS_STATUS_INVALID_ARGUMENT;
    try {
        // The body goes out as {"id": name, "data": {members}}; it is built in a buffer of its
        // own because ctx->out holds the message around it.
        blob_buf body;
        blob_buf_init(&body, 0);
        blobmsg_add_string(&body, "id", id);
        size_t t = blobmsg_open_table(&body, "data");
        // Copies only the members of msg, without its outer header, into the open data table.
        if (msg)
            blob_put_raw(&body, blob_data(msg), blob_len(msg));
        blobmsg_close_table(&body, t);
        if (body.failed)
            return BUS_STATUS_NO_MEMORY;
        return call_event_object(ctx, "send", &body);
    } catch (...) {
        return BUS_STATUS_NO_MEMORY;
    }
}

int bus_register_event_handler(bus_context *ctx, bus_event_handler *ev, const char *pattern)
{
    if (!pattern)
        return BUS_STATUS_INVALID_ARGUMENT;
    // A nonzero id means the object is already published, so further patterns reuse it.
    if (!ev->obj.id) {
        ev->obj.name = nullptr;
        ev->obj.type = nullptr;
        ev->obj.methods = event_methods;
        ev->obj.n_methods = 1;
        int ret = bus_add_object(ctx, &ev->obj);
        if (ret != BUS_STATUS_OK)
            return ret;
    }
    try {
        blob_buf body;
        blob_buf_init(&body, 0);
        blobmsg_add_u32(&body, "object", ev->obj.id);
        blobmsg_add_string(&body, "pattern", pattern);
        if (body.failed)
            return BUS_STATUS_NO_MEMORY;
        return call_event_object(ctx, "register", &body);
    } catch (...) {
        return BUS_STATUS_NO_MEMORY;
    }
}

int bus_unregister_event_handler(bus_context *ctx, bus_event_handler *ev)
{
    return bus_remove_object(ctx, &ev->obj);
}
