// Connection and framing: connecting and greeting, writing whole frames, reading and cutting
// the stream into frames, the loop watcher and a lost connection.
#include "bus/bus_internal.h"

#include "paths/paths.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{

constexpr size_t READ_CHUNK = 65536;
// A receive buffer grown past this by one large message is given back once it has been handled.
constexpr size_t RX_KEEP = 4 * READ_CHUNK;
// The same for the outgoing message, once it has been written whole.
constexpr size_t OUT_KEEP = 16 * 1024;

bus_context *ctx_of_sock(loop_fd *u)
{
    return reinterpret_cast<bus_sock_watch *>(u)->owner;
}

bus_context *ctx_of_backlog(loop_timeout *t)
{
    return reinterpret_cast<bus_backlog_timer *>(t)->owner;
}

// Blocking write of one whole frame, given in pieces, on a non-blocking socket: a frame is never
// split between other frames, and the broker always drains its side, so waiting here cannot
// deadlock.  A broker that takes nothing for the whole wait limit has stopped reading: the write
// fails.
bool write_all(int fd, iovec *iov, int count)
{
    int idx = 0;
    while (idx < count) {
        msghdr mh{};
        mh.msg_iov = iov + idx;
        mh.msg_iovlen = size_t(count - idx);
        // A broker that went away must show up as an error here, not as SIGPIPE.
        ssize_t n = sendmsg(fd, &mh, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd p{fd, POLLOUT, 0};
                int ready = poll(&p, 1, BUS_WAIT_LIMIT_MS);
                if (ready == 0 || (ready < 0 && errno != EINTR))
                    return false;
                continue;
            }
            return false;
        }
        size_t left = size_t(n);
        while (idx < count && left >= iov[idx].iov_len) {
            left -= iov[idx].iov_len;
            idx++;
        }
        if (idx < count) {
            iov[idx].iov_base = static_cast<uint8_t *>(iov[idx].iov_base) + left;
            iov[idx].iov_len -= left;
        }
    }
    return true;
}

void backlog_cb(loop_timeout *t)
{
    bus_context *ctx = ctx_of_backlog(t);
    try {
        bus_run_backlog(ctx);
        bus_notify_lost(ctx);
    } catch (...) {
        bus_connection_gone(ctx);
    }
}

// Takes complete frames off the front of rx and delivers them one by one; each frame gets its
// own zero-padded copy, so a callback that reads more from the socket cannot disturb it.
bool drain_rx(bus_context *ctx)
{
    while (!ctx->eof) {
        bus_msghdr hdr;
        size_t total;
        size_t held = bus_rx_len(&ctx->rx);
        bus_frame_result r = bus_frame_peek(bus_rx_data(&ctx->rx), held, &hdr, &total);
        if (r == BUS_FRAME_BAD)
            return false;
        if (r == BUS_FRAME_SHORT || held < total)
            return true;
        std::vector<uint8_t> frame(BUS_HDR_LEN + blob_pad(total - BUS_HDR_LEN), 0);
        memcpy(frame.data(), bus_rx_data(&ctx->rx), total);
        bus_rx_consume(&ctx->rx, total);
        bus_deliver(ctx, std::move(frame));
    }
    return true;
}

void sock_cb(loop_fd *u, unsigned events)
{
    (void)events;
    bus_context *ctx = ctx_of_sock(u);
    try {
        bus_run_backlog(ctx);
        bus_read_some(ctx);
        bus_notify_lost(ctx);
    } catch (...) {
        bus_connection_gone(ctx);
        bus_notify_lost(ctx);
    }
}

// Reads exactly len bytes of a new connection's greeting from its non-blocking socket, giving up
// at deadline (monotonic ms): a broker that accepts and never greets must not hold the caller.
bool read_greeting(int fd, uint8_t *buf, size_t len, int64_t deadline)
{
    size_t got = 0;
    while (got < len) {
        ssize_t n = read(fd, buf + got, len - got);
        if (n > 0) {
            got += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int64_t left = deadline - bus_now_ms();
            pollfd p{fd, POLLIN, 0};
            int ready = left > 0 ? poll(&p, 1, int(left)) : 0;
            if (ready == 0) {
                errno = ETIMEDOUT;
                return false;
            }
            if (ready < 0 && errno != EINTR)
                return false;
            continue;
        }
        errno = ECONNREFUSED;
        return false;
    }
    return true;
}

// The socket to connect to for path (mapped): path itself, unless it is one of the places a
// broker is known to listen at and nothing is there, and another of them exists.
std::string socket_to_use(const char *path)
{
    const char *known[] = {BUS_DEFAULT_SOCKET, BUS_CLASSIC_SOCKET, BUS_PLATFORM_SOCKET};
    std::string want = path_of(path ? path : BUS_DEFAULT_SOCKET);
    struct stat st;
    bool is_known = false;
    for (const char *k : known)
        is_known = is_known || path_of(k) == want;
    if (!is_known || lstat(want.c_str(), &st) == 0 || errno != ENOENT)
        return want;
    for (const char *k : known) {
        std::string other = path_of(k);
        if (other != want && lstat(other.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            return other;
    }
    return want;
}

} // namespace

void bus_msg_start(bus_context *ctx)
{
    blob_buf_init(&ctx->out, 0);
}

void bus_put_data(bus_context *ctx, const blob_attr *msg)
{
    if (msg)
        blob_put(&ctx->out, BUS_ATTR_DATA, blob_data(msg), blob_len(msg));
    else
        blob_put(&ctx->out, BUS_ATTR_DATA, nullptr, 0);
}

namespace
{
void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Writes ctx->out as one frame; with_data, a DATA attribute follows what ctx->out holds, its
// payload written from data itself (null: empty), so a large reply is never copied.  The bytes
// on the wire are those of the same attribute put into ctx->out.
int send_out(bus_context *ctx, uint8_t type, uint16_t seq, uint32_t peer, bool with_data,
             const blob_attr *data)
{
    if (ctx->out.failed)
        return BUS_STATUS_NO_MEMORY;
    const blob_attr *head = blob_head(&ctx->out);
    size_t built = blob_raw_len(head);
    size_t data_len = with_data && data ? blob_len(data) : 0;
    size_t data_raw = sizeof(uint32_t) + data_len;
    size_t data_padded = with_data ? blob_pad(data_raw) : 0;
    // What blob_put refuses, refused alike.
    if (with_data && (data_len > BLOB_ATTR_MAX_LEN - sizeof(uint32_t) ||
                      data_padded > BLOB_ATTR_MAX_LEN - built))
        return BUS_STATUS_NO_MEMORY;
    size_t len = built + data_padded;
    if (blob_pad(len) > BUS_MAX_MSGLEN)
        return BUS_STATUS_INVALID_ARGUMENT;
    if (ctx->eof || !ctx->fd)
        return BUS_STATUS_CONNECTION_FAILED;
    bus_msghdr hdr{0, type, seq, peer};
    uint8_t raw[BUS_HDR_LEN];
    bus_msghdr_encode(raw, &hdr);
    uint8_t head_word[4], data_word[4];
    put_be32(head_word, (blob_header(head) & ~uint32_t(BLOB_ATTR_LEN_MASK)) | uint32_t(len));
    put_be32(data_word, (uint32_t(BUS_ATTR_DATA) << BLOB_ATTR_ID_SHIFT) | uint32_t(data_raw));
    static const uint8_t zeros[BLOB_ATTR_ALIGN] = {};
    const uint8_t *body = reinterpret_cast<const uint8_t *>(head);
    iovec iov[6] = {
        {raw, BUS_HDR_LEN},
        {head_word, sizeof head_word},
        {const_cast<uint8_t *>(body) + sizeof head_word, built - sizeof head_word},
        {data_word, with_data ? sizeof data_word : 0},
        {const_cast<void *>(data_len ? blob_data(data) : nullptr), data_len},
        {const_cast<uint8_t *>(zeros), with_data ? data_padded - data_raw : 0},
    };
    if (!write_all(ctx->fd.get(), iov, 6)) {
        // Part of a frame may have gone out: nothing later on this stream could be read right.
        bus_connection_gone(ctx);
        return BUS_STATUS_CONNECTION_FAILED;
    }
    return BUS_STATUS_OK;
}

int send_and_settle(bus_context *ctx, uint8_t type, uint16_t seq, uint32_t peer, bool with_data,
                    const blob_attr *data)
{
    int ret = send_out(ctx, type, seq, peer, with_data, data);
    // The frame is written whole or not at all before this returns, and every message starts
    // with bus_msg_start: nothing reads these bytes again.
    blob_buf_settle(&ctx->out, OUT_KEEP);
    return ret;
}
} // namespace

int bus_msg_send(bus_context *ctx, uint8_t type, uint16_t seq, uint32_t peer)
{
    return send_and_settle(ctx, type, seq, peer, false, nullptr);
}

int bus_msg_send_data(bus_context *ctx, uint8_t type, uint16_t seq, uint32_t peer,
                      const blob_attr *msg)
{
    return send_and_settle(ctx, type, seq, peer, true, msg);
}

void bus_connection_gone(bus_context *ctx)
{
    if (ctx->eof)
        return;
    ctx->eof = true;
    if (ctx->in_loop)
        loop_fd_delete(&ctx->sock.u);
    // Waiting callers notice eof themselves; asynchronous ones are told now.
    bus_request *r = ctx->requests;
    while (r) {
        bus_request *next = r->next;
        if (!r->blocking)
            bus_complete_request(ctx, r, BUS_STATUS_CONNECTION_FAILED);
        r = next;
    }
    // A loss noticed while writing, outside any wait, is told to the owner from the loop.
    if (ctx->stack_depth == 0)
        bus_schedule_backlog(ctx);
}

void bus_notify_lost(bus_context *ctx)
{
    if (!ctx->eof || ctx->lost_notified || ctx->stack_depth > 0)
        return;
    ctx->lost_notified = true;
    if (ctx->connection_lost)
        ctx->connection_lost(ctx);
    else
        loop_end();
}

bool bus_read_some(bus_context *ctx)
{
    if (ctx->eof)
        return false;
    for (;;) {
        size_t room;
        uint8_t *space = bus_rx_space(&ctx->rx, READ_CHUNK, &room);
        ssize_t n = read(ctx->fd.get(), space, room);
        if (n > 0) {
            bus_rx_commit(&ctx->rx, size_t(n));
            bool ok = drain_rx(ctx);
            bus_rx_settle(&ctx->rx, RX_KEEP);
            if (!ok) {
                bus_connection_gone(ctx);
                return false;
            }
            if (ctx->eof)
                return false;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        bus_connection_gone(ctx);
        return false;
    }
}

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

bool bus_handle_bytes(bus_context *ctx, const uint8_t *data, size_t len)
{
    try {
        bus_rx_append(&ctx->rx, data, len);
        bool ok = drain_rx(ctx);
        bus_rx_settle(&ctx->rx, RX_KEEP);
        if (!ok) {
            bus_connection_gone(ctx);
            return false;
        }
    } catch (...) {
        bus_connection_gone(ctx);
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
    std::string p = socket_to_use(path);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (p.size() >= sizeof(sa.sun_path)) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    memcpy(sa.sun_path, p.c_str(), p.size() + 1);
    unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return nullptr;
    int64_t deadline = bus_now_ms() + BUS_WAIT_LIMIT_MS;
    // A broker that does not accept leaves its queue full; the send timeout bounds the connect.
    timeval tv{BUS_WAIT_LIMIT_MS / 1000, (BUS_WAIT_LIMIT_MS % 1000) * 1000};
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (connect(fd.get(), reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) < 0) {
        if (errno == EAGAIN)
            errno = ETIMEDOUT;
        return nullptr;
    }
    int fl = fcntl(fd.get(), F_GETFL);
    if (fl < 0 || fcntl(fd.get(), F_SETFL, fl | O_NONBLOCK) < 0)
        return nullptr;

    // The greeting: header and an empty container, read before anything else.
    uint8_t hello[BUS_HDR_LEN + 4];
    if (!read_greeting(fd.get(), hello, sizeof(hello), deadline))
        return nullptr;
    bus_msghdr hdr;
    size_t total;
    if (bus_frame_peek(hello, sizeof(hello), &hdr, &total) != BUS_FRAME_OK || hdr.version != 0 ||
        hdr.type != BUS_MSG_HELLO || hdr.peer <= 1) {
        errno = EPROTO;
        return nullptr;
    }
    std::vector<uint8_t> rest(total - sizeof(hello));
    if (!read_greeting(fd.get(), rest.data(), rest.size(), deadline))
        return nullptr;
    bus_context *ctx = bus_context_new(fd.get(), hdr.peer);
    if (!ctx) {
        errno = ENOMEM;
        return nullptr;
    }
    fd.release();
    return ctx;
}

void bus_free(bus_context *ctx)
{
    if (!ctx)
        return;
    if (ctx->in_loop && !ctx->eof)
        loop_fd_delete(&ctx->sock.u);
    loop_timeout_cancel(&ctx->backlog_timer.t);
    while (ctx->requests)
        bus_unlink_request(ctx, ctx->requests);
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
    bus_schedule_backlog(ctx);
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
