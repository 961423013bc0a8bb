// Keeping a connection: noticing the loss, reconnecting with a back-off (sooner when the broker's
// socket appears again), and handing each new connection to its owner to set up again.
#include "bus/bus_internal.h"

#include "paths/paths.h"

#include <cerrno>
#include <cstddef>
#include <algorithm>
#include <string>
#include <vector>
#include <sys/inotify.h>
#include <unistd.h>

namespace
{

bus_keeper *keeper_of_retry(loop_timeout *t)
{
    return reinterpret_cast<bus_keeper *>(reinterpret_cast<char *>(t) -
                                          offsetof(bus_keeper, retry));
}

bus_keeper *keeper_of_watch(loop_fd *u)
{
    return reinterpret_cast<bus_keeper *>(reinterpret_cast<char *>(u) -
                                          offsetof(bus_keeper, socket_watch));
}

// Where the broker may come back: the keeper's socket, and when that is one of the known places
// the other known ones too, as connecting falls back to them.
std::vector<std::string> sockets_of(const bus_keeper *k)
{
    std::string want = path_of(k->path ? k->path : BUS_DEFAULT_SOCKET);
    std::vector<std::string> out{want};
    const char *known[] = {BUS_DEFAULT_SOCKET, BUS_CLASSIC_SOCKET, BUS_PLATFORM_SOCKET};
    bool is_known = false;
    for (const char *p : known)
        is_known = is_known || path_of(p) == want;
    for (const char *p : known)
        if (is_known && std::find(out.begin(), out.end(), path_of(p)) == out.end())
            out.push_back(path_of(p));
    return out;
}

std::string folder_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

void schedule(bus_keeper *k)
{
    loop_timeout_set(&k->retry, k->retry_ms);
    k->retry_ms = k->retry_ms * 2 > BUS_RETRY_MAX_MS ? BUS_RETRY_MAX_MS : k->retry_ms * 2;
}

void lost(bus_context *ctx)
{
    bus_keeper *k = ctx->keeper;
    if (!k || k->ctx != ctx)
        return;
    // Freed from the retry, not here: the context's own callback is still on the stack.
    k->ctx = nullptr;
    k->dead = ctx;
    if (k->on_lost)
        k->on_lost(k);
    k->retry_ms = BUS_RETRY_FIRST_MS;
    schedule(k);
}

void adopt(bus_keeper *k, bus_context *ctx)
{
    ctx->keeper = k;
    bus_set_connection_lost(ctx, lost);
    bus_add_loop(ctx);
    k->ctx = ctx;
}

void attempt(bus_keeper *k)
{
    if (k->dead) {
        bus_free(k->dead);
        k->dead = nullptr;
    }
    if (k->ctx)
        return;
    bus_context *ctx = bus_connect(k->path);
    if (!ctx) {
        schedule(k);
        return;
    }
    adopt(k, ctx);
    int ret = k->on_reconnect ? k->on_reconnect(k, ctx) : BUS_STATUS_OK;
    if (ret != BUS_STATUS_OK || ctx->eof) {
        // Set up again from scratch next time: half a set-up would serve some objects only.
        k->ctx = nullptr;
        bus_free(ctx);
        if (k->on_lost)
            k->on_lost(k);
        schedule(k);
        return;
    }
    k->reconnects++;
    k->retry_ms = BUS_RETRY_FIRST_MS;
}

void retry_cb(loop_timeout *t)
{
    bus_keeper *k = keeper_of_retry(t);
    try {
        attempt(k);
    } catch (...) {
        schedule(k);
    }
}

// The broker creates its socket anew when it starts: try at once instead of waiting out the
// back-off, and start the back-off over should the socket not accept yet.
bool socket_created(bus_keeper *k, int fd)
{
    std::vector<std::string> names;
    for (const std::string &p : sockets_of(k))
        names.push_back(p.substr(p.rfind('/') + 1));
    alignas(inotify_event) char buf[4096];
    bool news = false;
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        for (ssize_t off = 0; off + ssize_t(sizeof(inotify_event)) <= n;) {
            const auto *ev = reinterpret_cast<const inotify_event *>(buf + off);
            if (ev->len && std::find(names.begin(), names.end(), ev->name) != names.end())
                news = true;
            off += ssize_t(sizeof(inotify_event) + ev->len);
        }
    }
    return news;
}

void watch_cb(loop_fd *u, unsigned)
{
    bus_keeper *k = keeper_of_watch(u);
    bool news = false;
    // Out of memory for the names: the back-off still runs.
    try {
        news = socket_created(k, u->fd);
    } catch (...) {
    }
    if (news && !k->ctx) {
        k->retry_ms = BUS_RETRY_FIRST_MS;
        loop_timeout_set(&k->retry, 0);
    }
}

// Best effort: without the watch the back-off alone brings the connection back.
void watch_socket(bus_keeper *k)
{
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        return;
    bool watching = false;
    for (const std::string &p : sockets_of(k))
        watching |= inotify_add_watch(fd, folder_of(p).c_str(), IN_CREATE | IN_MOVED_TO) >= 0;
    if (!watching) {
        close(fd);
        return;
    }
    k->socket_watch.fd = fd;
    k->socket_watch.cb = watch_cb;
    if (loop_fd_add(&k->socket_watch, LOOP_READ) < 0) {
        close(fd);
        k->socket_watch.fd = -1;
    }
}

} // namespace

int bus_keeper_connect(bus_keeper *k)
{
    bus_context *ctx = bus_connect(k->path);
    if (!ctx)
        return BUS_STATUS_CONNECTION_FAILED;
    k->retry.cb = retry_cb;
    k->retry_ms = BUS_RETRY_FIRST_MS;
    adopt(k, ctx);
    try {
        watch_socket(k);
    } catch (...) {
        // Without the watch, the back-off alone brings the connection back.
    }
    return BUS_STATUS_OK;
}

void bus_keeper_start(bus_keeper *k)
{
    k->retry.cb = retry_cb;
    k->retry_ms = BUS_RETRY_FIRST_MS;
    try {
        watch_socket(k);
    } catch (...) {
        // Without the watch, the back-off alone brings the connection.
    }
    retry_cb(&k->retry);
}

void bus_keeper_close(bus_keeper *k)
{
    loop_timeout_cancel(&k->retry);
    if (k->socket_watch.fd >= 0) {
        loop_fd_delete(&k->socket_watch);
        close(k->socket_watch.fd);
        k->socket_watch.fd = -1;
    }
    for (bus_context **c : {&k->ctx, &k->dead}) {
        bus_free(*c);
        *c = nullptr;
    }
}
