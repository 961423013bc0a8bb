// Answers mDNS queries for its own reverse PTR name and its own host name, as many devices
// on a home LAN do: unicast to resolvers that query from another port than 5353 (the roster
// daemon does), multicast to mDNS peers.  With --claim-all it is a foreign host that answers
// every reverse query with its own name, whoever was asked about.
#include "args.h"
#include "net.h"
#include "wire.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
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

// The address the first reverse question asks about (host order), or fallback.
uint32_t asked_address(const lrs::MdnsQuery &q, uint32_t fallback)
{
    for (const auto &question : q.questions) {
        unsigned a = 0, b = 0, c = 0, d = 0;
        char tail[16] = {};
        if (std::sscanf(question.name.c_str(), "%u.%u.%u.%u.%15s", &d, &c, &b, &a, tail) == 5 &&
            a < 256 && b < 256 && c < 256 && d < 256 && strcasecmp(tail, "in-addr.arpa") == 0)
            return a << 24 | b << 16 | c << 8 | d;
    }
    return fallback;
}

} // namespace

int main(int argc, char **argv)
{
    lrs::Args args;
    if (!args.read(argc, argv,
                   "lrs-mdns-responder --name NAME|hex:BYTES --interface IF [--claim-all]"))
        return 2;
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
        if (n < 0)
            continue;
        if (!lrs::if_info(args.interface, info) || info.ipv4 == 0)
            continue; // no address yet: nothing of ours to tell
        // mDNS is link-local: a query from outside our subnet is not for us.
        const uint32_t src = ntohl(from.sin_addr.s_addr);
        if ((src & info.mask) != (info.ipv4 & info.mask))
            continue;
        auto q = lrs::mdns_parse_query(buf, static_cast<size_t>(n));
        if (!q)
            continue;
        const bool legacy = ntohs(from.sin_port) != lrs::kMdnsPort;
        bool unicast = legacy;
        for (const auto &question : q->questions)
            unicast = unicast || question.unicast_response;
        uint32_t claimed = info.ipv4;
        if (args.claim_all)
            claimed = asked_address(*q, claimed);
        const lrs::Bytes reply =
            lrs::mdns_answer(*q, lrs::MdnsIdentity{args.name, claimed}, legacy);
        if (reply.empty())
            continue;
        sockaddr_in to = from;
        if (!unicast) {
            to.sin_addr.s_addr = htonl(kGroup);
            to.sin_port = htons(lrs::kMdnsPort);
        }
        if (::sendto(sock.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&to),
                     sizeof to) < 0)
            std::fprintf(stderr, "lrs-mdns-responder: send: %s\n", std::strerror(errno));
    }
    return 0;
}
