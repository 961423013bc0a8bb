#include "roster/live_netlink.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include "base/text_copy.h"
#include "base/unique_fd.h"
#include "core/lan_info.h"
#include "core/util.h"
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

// A port of profile_eths that has clients plugged in rather than another mesh node behind it.
// Until the ports' settings have been read (when the notifications are opened, and at every
// rebuild), none is taken for one.
bool client_port(const char *name)
{
    if (!myself_eth_status_valid)
        return false;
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

// An RTM_NEWLINK message: the bridge's index, or a LAN port's carrier.
void on_link(const uint8_t *msg, size_t len)
{
    link_record link;
    if (!link_message_read(msg, len, link) || !link.ifname[0])
        return;
    if (strcmp(link.ifname, bridge_name()) == 0)
        g_bridge = link.ifindex;
    else if (!(link.flags & kIffLowerUp) && client_port(link.ifname))
        live_carrier_lost(link.ifname);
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

// A unicast request from the LAN identity: the client's answer confirms the kernel's entry
// (a notification of it being reachable), and without one the entry stays as it was.
void probe_entry(int32_t /*ifindex*/, const uint8_t ipv4[4], const uint8_t mac[6])
{
    static const uint8_t kNoMac[6] = {};
    if (!lanIP[0] || memcmp(lanMAC, kNoMac, 6) == 0)
        return;
    char ip[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, ipv4, ip, sizeof ip))
        return;
    raw_arping(ip, 1, mac);
}
} // namespace

void live_netlink_dispatch(const uint8_t *buf, size_t len, int32_t bridge)
{
    while (buf && len >= NLMSG_HDRLEN) {
        nlmsghdr h;
        memcpy(&h, buf, sizeof h);
        if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > len)
            return;
        if (h.nlmsg_type == RTM_NEWNEIGH || h.nlmsg_type == RTM_DELNEIGH)
            on_neigh(buf, h.nlmsg_len, bridge);
        else if (h.nlmsg_type == RTM_NEWLINK)
            on_link(buf, h.nlmsg_len);
        size_t step = NLMSG_ALIGN(h.nlmsg_len);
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
    // Which ports lead to other mesh nodes is known from the settings at once: a cable plugged
    // in before the first cycle is a join then, not 15 s later.
    if (!myself_eth_status_valid)
        update_myself_eth_status();
    log_dbg(kTag, "following %s (index %d)\n", bridge_name(), g_bridge);
    return true;
}

void live_netlink_close()
{
    loop_fd_delete(&g_watch);
    g_sock.reset();
    live_probe = nullptr;
}
