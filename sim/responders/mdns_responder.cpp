// Answers mDNS queries for its own reverse PTR name and its own host name, as many devices
// on a home LAN do: unicast to resolvers that query from another port than 5353 (the roster
// daemon does), multicast to mDNS peers.
#include "args.h"
#include "net.h"
#include "wire.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace
{

constexpr uint32_t kGroup = 0xE00000FB; // 224.0.0.251

// Joins the group on the given interface and sends multicast from it too. EADDRINUSE from the join
// means the socket is already a member, so it is accepted.
bool join_group(int fd, int ifindex)
{
    ip_mreqn m{};
    m.imr_multiaddr.s_addr = htonl(kGroup);
    m.imr_ifindex = ifindex;
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) < 0 && errno != EADDRINUSE) {
        std::perror("IP_ADD_MEMBERSHIP");
        return false;
    }
    // mDNS messages are sent with an IP TTL of 255. Turning loop off keeps multicast replies from
    // being delivered back to sockets on this host.
    const unsigned char ttl = 255, loop = 0;
    if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m) < 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) < 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) < 0) {
        std::perror("multicast options");
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    lrs::Args args;
    if (!args.read(argc, argv, "lrs-mdns-responder --name NAME --interface IF"))
        return 2;
    // A DNS label holds at most 63 bytes, and a dot would split the name into two labels.
    if (args.name.size() > 63 || args.name.find('.') != std::string::npos) {
        std::fprintf(stderr,
                     "lrs-mdns-responder: the name is one label of 63 characters at most\n");
        return 2;
    }
    lrs::install_stop_handlers();
    lrs::IfInfo info;
    if (!lrs::if_info(args.interface, info)) {
        std::fprintf(stderr, "lrs-mdns-responder: no interface %s\n", args.interface.c_str());
        return 1;
    }
    lrs::Fd sock = lrs::udp_bound(INADDR_ANY, lrs::kMdnsPort, true);
    if (!sock.valid() || !join_group(sock.get(), info.index))
        return 1;
    std::fprintf(stderr, "lrs-mdns-responder: answering as %s.local on %s\n", args.name.c_str(),
                 args.interface.c_str());
    uint8_t buf[9000];
    while (!lrs::stop_requested()) {
        sockaddr_in from{};
        const long n = lrs::recv_datagram(sock.get(), buf, sizeof buf, from);
        // Going back to the loop condition lets a stop request be noticed when no datagram was
        // read.
        if (n < 0)
            continue;
        // The interface is read again for each datagram, so the answer carries the current address
        // even if it changed after the start.
        if (!lrs::if_info(args.interface, info) || info.ipv4 == 0)
            continue; // no address yet: nothing of ours to tell
        // mDNS is link-local: a query from outside our subnet is not for us.
        const uint32_t src = ntohl(from.sin_addr.s_addr);
        // Both sides are in host byte order. With a 24-bit mask the first three bytes of the two
        // addresses must agree.
        if ((src & info.mask) != (info.ipv4 & info.mask))
            continue;
        auto q = lrs::mdns_parse_query(buf, static_cast<size_t>(n));
        if (!q)
            continue;
        const bool legacy = ntohs(from.sin_port) != lrs::kMdnsPort;
        // A single question asking for a unicast response makes the whole reply unicast, since one
        // datagram answers all the questions.
        bool unicast = legacy;
        for (const auto &question : q->questions)
            unicast = unicast || question.unicast_response;
        const lrs::Bytes reply =
            lrs::mdns_answer(*q, lrs::MdnsIdentity{args.name, info.ipv4}, legacy);
        if (reply.empty())
            continue;
        // Starts from the sender's address and port, which a unicast reply needs unchanged; only a
        // multicast reply replaces them with the group and the mDNS port.
        sockaddr_in to = from;
        if (!unicast) {
            to.sin_addr.s_addr = htonl(kGroup);
            to.sin_port = htons(lrs::kMdnsPort);
        }
        // A failed send is reported and the loop goes on, so one unreachable peer does not end the
        // responder.
        if (::sendto(sock.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&to),
                     sizeof to) < 0)
            std::fprintf(stderr, "lrs-mdns-responder: send: %s\n", std::strerror(errno));
    }
    return 0;
}
