// ubusd: the bus broker.  Serves the unix socket and hands client bytes to the broker core.
#include "broker.h"

#include "bus/bus.h"
#include "paths/paths.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace
{

broker g_broker;

struct listen_watch {
    loop_fd u{};
} g_listen;

// SIGHUP arrives as a readable descriptor, so the rules are reloaded between two messages and
// never under a handler.
struct reload_watch {
    loop_fd u{};
} g_reload;
std::string g_acl_dir;

// Reads from one client per call are capped so a busy sender cannot starve the others.
constexpr size_t READ_BUDGET = 1048576;
// What every client's bytes are read into first; 4-aligned so frames can be parsed in place.
alignas(8) uint8_t g_read_buf[65536];

void usage(const char *prog)
{
    fprintf(stderr,
            "Usage: %s [<options>]\n"
            "Options:\n"
            "  -s <socket>:\t\tSet the unix domain socket to listen on\n"
            "  -A <path>:\t\tSet the path to the access rules\n"
            "\n",
            prog);
}

bool name_of_user(uid_t uid, char *out, size_t size)
{
    long n = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buf(n > 0 ? size_t(n) : 16384, '\0');
    passwd pw{};
    passwd *res = nullptr;
    if (getpwuid_r(uid, &pw, &buf[0], buf.size(), &res) != 0 || !res)
        return false;
    snprintf(out, size, "%s", res->pw_name);
    return true;
}

bool name_of_group(gid_t gid, char *out, size_t size)
{
    long n = sysconf(_SC_GETGR_R_SIZE_MAX);
    std::string buf(n > 0 ? size_t(n) : 16384, '\0');
    group gr{};
    group *res = nullptr;
    if (getgrgid_r(gid, &gr, &buf[0], buf.size(), &res) != 0 || !res)
        return false;
    snprintf(out, size, "%s", res->gr_name);
    return true;
}

// The groups the peer holds, as the kernel recorded them when it connected; from the user
// database where the kernel cannot tell.
void read_peer_groups(int fd, broker_client *c)
{
    std::vector<gid_t> groups(ACL_MAX_GROUPS);
    socklen_t len = socklen_t(groups.size() * sizeof(gid_t));
    int r = getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len);
    if (r < 0 && errno == ERANGE) {
        // The kernel copies nothing when the buffer is short, but says how long it must be.
        groups.resize(len / sizeof(gid_t));
        len = socklen_t(groups.size() * sizeof(gid_t));
        r = getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len);
    }
    size_t n = 0;
    if (r == 0) {
        n = len / sizeof(gid_t);
    } else {
        int count = int(ACL_MAX_GROUPS);
        groups.resize(ACL_MAX_GROUPS);
        getgrouplist(c->user, c->gid, groups.data(), &count);
        n = size_t(std::max(count, 0));
    }
    c->ngroups = std::min(n, ACL_MAX_GROUPS);
    std::copy(groups.begin(), groups.begin() + ptrdiff_t(c->ngroups), c->groups);
}

void load_rules()
{
    acl_load(g_acl_dir.c_str());
    broker_acl_changed(&g_broker);
}

void reload_cb(loop_fd *u, unsigned)
{
    signalfd_siginfo si;
    bool hup = false;
    while (read(u->fd, &si, sizeof(si)) == ssize_t(sizeof(si)))
        hup = true;
    if (!hup)
        return;
    try {
        load_rules();
    } catch (...) {
        // Out of memory while reading them: the rules in force stay as they were.
        fprintf(stderr, "ubusd: reloading the access rules failed\n");
    }
    broker_reap(&g_broker);
}

void client_drop(broker_client *c)
{
    // Whatever is still queued for it goes out first, as far as the socket takes it.
    if (c->fd && !c->dead)
        broker_client_flush(c);
    broker_client_remove(&g_broker, c);
}

void client_cb(loop_fd *u, unsigned events)
{
    broker_client *c = reinterpret_cast<broker_client_watch *>(u)->owner;
    try {
        // A failed write leaves the client in place while it has input left (tx_closed).
        if ((events & LOOP_WRITE) && !broker_client_flush(c) && c->dead) {
            client_drop(c);
            broker_reap(&g_broker);
            return;
        }
        if (events & LOOP_READ) {
            size_t budget = READ_BUDGET;
            bool gone = false;
            while (budget > 0 && !c->dead) {
                // The start of a frame already held is completed in the client's own buffer;
                // otherwise the frames are handled from the read buffer, without a copy.
                bool held = bus_rx_len(&c->rx) > 0;
                size_t room = sizeof(g_read_buf);
                uint8_t *to =
                    held ? broker_client_read_space(c, sizeof(g_read_buf), &room) : g_read_buf;
                ssize_t n = read(c->fd.get(), to, room);
                if (n > 0) {
                    bool ok = held ? broker_client_read_done(&g_broker, c, size_t(n))
                                   : broker_client_input(&g_broker, c, to, size_t(n));
                    if (!ok) {
                        gone = true;
                        break;
                    }
                    budget -= std::min(budget, size_t(n));
                    // A short read took everything queued: asking again would only hear EAGAIN.
                    if (size_t(n) < room)
                        break;
                    continue;
                }
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                    break;
                gone = true;
                break;
            }
            // A peer that hung up may still have sent more than one round's budget: the rest
            // is read on the next round, and the client goes once a read finds the end.
            if (gone || (budget > 0 && !c->dead && (u->eof || u->error))) {
                client_drop(c);
                broker_reap(&g_broker);
                return;
            }
        }
    } catch (...) {
        // Out of memory while serving this client: it loses its connection, nobody else does.
        // The removal itself allocates, so it is left to the reaper, which cannot fail.
        if (c->fd && !c->dead)
            broker_client_flush(c);
        c->dead = true;
    }
    broker_reap(&g_broker);
}

// With the descriptor table full, the pending connection stays queued and the listening socket
// stays readable: stop watching it for a moment instead of spinning on accept.
constexpr int ACCEPT_PAUSE_MS = 100;
loop_timeout g_accept_pause{};

void accept_resume(loop_timeout *)
{
    loop_fd_add(&g_listen.u, LOOP_READ);
}

void accept_one(int fd)
{
    unique_fd owned(fd);
    ucred cred{};
    socklen_t len = sizeof(cred);
    char user[64], grp[64];
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0 ||
        !name_of_user(cred.uid, user, sizeof(user)) || !name_of_group(cred.gid, grp, sizeof(grp)))
        return;
    broker_client *c =
        broker_client_add(&g_broker, owned.release(), cred.uid, cred.gid, cred.pid, user, grp);
    if (!c)
        return;
    read_peer_groups(c->fd.get(), c);
    c->watch.u.cb = client_cb;
    if (loop_fd_add(&c->watch.u, LOOP_READ | (c->txq.empty() ? 0u : LOOP_WRITE)) < 0) {
        broker_client_remove(&g_broker, c);
        return;
    }
    c->watching_write = !c->txq.empty();
}

void accept_cb(loop_fd *u, unsigned events)
{
    (void)events;
    for (;;) {
        int fd = accept4(u->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                loop_fd_delete(u);
                g_accept_pause.cb = accept_resume;
                loop_timeout_set(&g_accept_pause, ACCEPT_PAUSE_MS);
            }
            return;
        }
        try {
            accept_one(fd);
        } catch (...) {
            // Out of memory while taking this client on: it is turned away, nobody else is.
        }
    }
}

int make_dirs(const std::string &dir)
{
    if (dir.empty())
        return 0;
    struct stat st;
    if (stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? 0 : -1;
    size_t slash = dir.rfind('/');
    if (slash != std::string::npos && slash > 0 && make_dirs(dir.substr(0, slash)) < 0)
        return -1;
    if (mkdir(dir.c_str(), 0755) < 0 && errno != EEXIST)
        return -1;
    return 0;
}

int open_socket(const std::string &path)
{
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof(sa.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0)
        make_dirs(path.substr(0, slash));
    // A socket left by a broker that died is replaced; any other file at that path is not ours
    // to remove.
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            errno = EEXIST;
            return -1;
        }
        unlink(path.c_str());
    }
    unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd)
        return -1;
    mode_t old = umask(0111);
    int r = bind(fd.get(), reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
    umask(old);
    if (r < 0 || listen(fd.get(), SOMAXCONN) < 0)
        return -1;
    return fd.release();
}

} // namespace

int main(int argc, char **argv)
{
    const char *sock = BUS_DEFAULT_SOCKET;
    const char *acl_dir = ACL_DEFAULT_DIR;
    int ch;
    while ((ch = getopt(argc, argv, "A:s:h")) != -1) {
        switch (ch) {
        case 's':
            sock = optarg;
            break;
        case 'A':
            acl_dir = optarg;
            break;
        default:
            usage(argv[0]);
            return 1;
        }
    }
    if (loop_init() < 0) {
        perror("ubusd: loop");
        return 1;
    }
    std::string path = path_of(sock);
    unique_fd lfd(open_socket(path));
    if (!lfd) {
        fprintf(stderr, "ubusd: cannot listen on %s: %s\n", path.c_str(), strerror(errno));
        loop_done();
        return 1;
    }
    broker_init(&g_broker, true);
    g_acl_dir = path_of(acl_dir);
    load_rules();
    sigset_t hup;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    sigprocmask(SIG_BLOCK, &hup, nullptr);
    unique_fd sfd(signalfd(-1, &hup, SFD_NONBLOCK | SFD_CLOEXEC));
    g_reload.u.fd = sfd.get();
    g_reload.u.cb = reload_cb;
    if (!sfd || loop_fd_add(&g_reload.u, LOOP_READ) < 0)
        fprintf(stderr, "ubusd: access rules will not be reloaded on SIGHUP: %s\n",
                strerror(errno));
    g_listen.u.fd = lfd.get();
    g_listen.u.cb = accept_cb;
    if (loop_fd_add(&g_listen.u, LOOP_READ) < 0) {
        perror("ubusd: loop");
        unlink(path.c_str());
        loop_done();
        return 1;
    }
    loop_run();
    loop_timeout_cancel(&g_accept_pause);
    loop_fd_delete(&g_listen.u);
    loop_fd_delete(&g_reload.u);
    broker_done(&g_broker);
    acl_clear();
    unlink(path.c_str());
    loop_done();
    return 0;
}
