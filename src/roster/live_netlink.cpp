#include "roster/live_netlink.h"

#include <cerrno>
#include <cstring>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include "base/text_copy.h"
#include "base/unique_fd.h"
#include "core/lan_info.h"
#include "legacy/mesh_filter.h"
#include "log/log.h"
#include "loop/loop.h"
#include "roster/live_view.h"
#include "sources/wired_clients.h"
#include "sources/wireless_ifaces.h"

namespace
{
const char kTag[] = "live_netlink";
// Room for a burst of notifications (a bridge flushing a port) before the kernel drops some;
// what is dropped the next cycle corrects.
constexpr int kReceiveBuffer = 256 * 1024;
// The link has its carrier (the kernel's IFF_LOWER_UP, which the C library does not name).
constexpr uint32_t kIffLowerUp = 1u << 16;

// Neighbours with an address, known by it even once their link-layer address is gone (a failed
// entry carries none); forwarding-table entries by their link-layer address.
constexpr neigh_walk_opts kNotifiedNeigh{neigh_families::inet_inet6, true, false,
                                         neigh_attr_pick::last};
constexpr neigh_walk_opts kNotifiedFdb{neigh_families::bridge, false, true, neigh_attr_pick::last};

unique_fd g_sock;
loop_fd g_watch{};
int32_t g_bridge = 0;

const char *bridge_name()
{
    return lanName[0] ? lanName : "br-lan";
}

uint32_t rd32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}
uint16_t rd16(const uint8_t *p)
{
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// A port of profile_eths that has clients plugged in rather than another mesh node behind it.
bool client_port(const char *name)
{
    for (int i = 0; i < kProfileEths && profile_eths[i][0]; ++i)
        if (strncmp(profile_eths[i], name, sizeof profile_eths[i]) == 0)
            return myself_eth_status[i] == 0;
    return false;
}

void on_neigh(const uint8_t *msg, size_t len, int32_t bridge)
{
    neigh_walk(msg, len, kNotifiedNeigh, [bridge](const neigh_record &rec) {
        if (rec.ifindex == bridge)
            live_neigh_event(rec);
        return true;
    });
    neigh_walk(msg, len, kNotifiedFdb, [bridge](const neigh_record &rec) {
        // The bridge's own addresses are permanent; a moved or new entry is a learning.
        if (rec.msg_type != RTM_NEWNEIGH || rec.master != bridge || rec.ifindex == bridge ||
            (rec.state & NUD_PERMANENT) || is_mesh_device_mac(rec.lladdr))
            return true;
        char port[IF_NAMESIZE] = {};
        if (rec.ifindex > 0 && if_indextoname(static_cast<unsigned>(rec.ifindex), port) &&
            client_port(port))
            live_fdb_learned(rec.lladdr, port);
        return true;
    });
}

// An RTM_NEWLINK message: its name, flags and index.
void on_link(const uint8_t *msg, size_t len)
{
    constexpr size_t kIfinfoLen = 16;
    if (len < NLMSG_HDRLEN + kIfinfoLen)
        return;
    const uint8_t *ifi = msg + NLMSG_HDRLEN;
    int32_t index = static_cast<int32_t>(rd32(ifi + 4));
    uint32_t flags = rd32(ifi + 8);
    char name[IF_NAMESIZE] = {};
    const uint8_t *attr = ifi + kIfinfoLen;
    size_t left = len - NLMSG_HDRLEN - kIfinfoLen;
    while (left >= 4) {
        size_t alen = rd16(attr);
        if (alen < 4 || alen > left)
            break;
        if (rd16(attr + 2) == IFLA_IFNAME) {
            size_t n = alen - 4 < sizeof name - 1 ? alen - 4 : sizeof name - 1;
            memcpy(name, attr + 4, n);
            name[n] = '\0';
        }
        size_t step = NLMSG_ALIGN(alen);
        if (step >= left)
            break;
        attr += step;
        left -= step;
    }
    if (!name[0])
        return;
    if (strcmp(name, bridge_name()) == 0)
        g_bridge = index;
    else if (!(flags & kIffLowerUp) && client_port(name))
        live_carrier_lost(name);
}

void on_readable(loop_fd *u, unsigned /*events*/)
{
    static uint8_t buf[16384];
    for (;;) {
        sockaddr_nl from{};
        iovec iov{buf, sizeof buf};
        msghdr mh{};
        mh.msg_name = &from;
        mh.msg_namelen = sizeof from;
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        ssize_t got = recvmsg(u->fd, &mh, MSG_DONTWAIT);
        if (got < 0 && errno == ENOBUFS) {
            log_err("Missed some LAN notifications; the next check cycle catches up\n");
            continue;
        }
        if (got <= 0)
            return;
        // Only the kernel speaks for the LAN; a process may address this socket too.
        if (mh.msg_namelen < sizeof from || from.nl_pid != 0)
            continue;
        live_netlink_dispatch(buf, static_cast<size_t>(got), g_bridge);
    }
}

// Asks the kernel to probe the entry now instead of waiting for traffic to need it: it answers,
// or the entry fails after the kernel's unicast tries.
void probe_entry(int32_t ifindex, const uint8_t ipv4[4], const uint8_t mac[6])
{
    if (!g_sock.valid())
        return;
    struct {
        nlmsghdr h;
        ndmsg nd;
        uint8_t attrs[RTA_SPACE(4) + RTA_SPACE(6)];
    } req{};
    req.h.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg)) + sizeof req.attrs;
    req.h.nlmsg_type = RTM_NEWNEIGH;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_REPLACE;
    req.nd.ndm_family = AF_INET;
    req.nd.ndm_ifindex = ifindex;
    req.nd.ndm_state = NUD_PROBE;
    auto *dst = reinterpret_cast<rtattr *>(req.attrs);
    dst->rta_type = NDA_DST;
    dst->rta_len = RTA_LENGTH(4);
    memcpy(RTA_DATA(dst), ipv4, 4);
    auto *ll = reinterpret_cast<rtattr *>(req.attrs + RTA_SPACE(4));
    ll->rta_type = NDA_LLADDR;
    ll->rta_len = RTA_LENGTH(6);
    memcpy(RTA_DATA(ll), mac, 6);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    // A refusal comes back as an error message, which the reader passes over.
    if (sendto(g_sock.get(), &req, req.h.nlmsg_len, MSG_DONTWAIT,
               reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) < 0)
        log_dbg(kTag, "probe request failed: %s\n", strerror(errno));
}
} // namespace

void live_netlink_dispatch(const uint8_t *buf, size_t len, int32_t bridge)
{
    while (buf && len >= NLMSG_HDRLEN) {
        uint32_t mlen = rd32(buf);
        if (mlen < NLMSG_HDRLEN || mlen > len)
            return;
        uint16_t type = rd16(buf + 4);
        if (type == RTM_NEWNEIGH || type == RTM_DELNEIGH)
            on_neigh(buf, mlen, bridge);
        else if (type == RTM_NEWLINK)
            on_link(buf, mlen);
        size_t step = NLMSG_ALIGN(mlen);
        if (step >= len)
            return;
        buf += step;
        len -= step;
    }
}

bool live_netlink_open()
{
    unique_fd s(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (!s.valid()) {
        log_err("Failed to open the LAN notification socket: %s\n", strerror(errno));
        return false;
    }
    int size = kReceiveBuffer;
    setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_NEIGH | RTMGRP_LINK;
    if (bind(s.get(), reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        log_err("Failed to subscribe to LAN notifications: %s\n", strerror(errno));
        return false;
    }
    g_bridge = static_cast<int32_t>(if_nametoindex(bridge_name()));
    g_sock = std::move(s);
    g_watch.fd = g_sock.get();
    g_watch.cb = on_readable;
    if (loop_fd_add(&g_watch, LOOP_READ) != 0) {
        log_err("Failed to watch LAN notifications: %s\n", strerror(errno));
        g_sock.reset();
        return false;
    }
    live_probe = probe_entry;
    log_dbg(kTag, "following %s (index %d)\n", bridge_name(), g_bridge);
    return true;
}

void live_netlink_close()
{
    loop_fd_delete(&g_watch);
    g_sock.reset();
    live_probe = nullptr;
}
