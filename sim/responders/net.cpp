/*
 * Wraps the socket calls under the serving loops and the query tool. Callers deal in host-order
 * addresses, and the conversion to and from network order happens here. A serving loop installs
 * the stop handlers first, then alternates between stop_requested and recv_datagram, whose
 * one-second poll bounds how long a stop can go unnoticed.
 */
#include "net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lrs
{

long recv_datagram(int sock, uint8_t *buf, size_t size, sockaddr_in &from)
{
    // A signal also ends the poll early with an error, so a caller looping on -1 gets back to its
    // stop check.
    pollfd p{sock, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0)
        return -1;
    from = sockaddr_in{};
    socklen_t fromlen = sizeof from;
    // MSG_TRUNC makes the call return the datagram's full length even beyond size, which is how
    // the test below detects a cut one. An empty datagram is turned down too.
    const ssize_t n =
        ::recvfrom(sock, buf, size, MSG_TRUNC, reinterpret_cast<sockaddr *>(&from), &fromlen);
    if (n <= 0 || static_cast<size_t>(n) > size)
        return -1;
    return static_cast<long>(n);
}

bool if_info(const std::string &ifname, IfInfo &out)
{
    out = IfInfo{};
    if (ifname.empty() || ifname.size() >= IFNAMSIZ)
        return false;
    Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s.valid())
        return false;
    // The name stays in place for the calls below, but their results share one union, so each must
    // be copied out before the next call.
    ifreq req{};
    std::memcpy(req.ifr_name, ifname.c_str(), ifname.size());
    if (::ioctl(s.get(), SIOCGIFINDEX, &req) < 0)
        return false;
    out.index = req.ifr_ifindex;
    // From here on a failed call leaves its field zero and the result is still true.
    if (::ioctl(s.get(), SIOCGIFHWADDR, &req) == 0)
        std::memcpy(out.mac, req.ifr_hwaddr.sa_data, 6);
    if (::ioctl(s.get(), SIOCGIFADDR, &req) == 0) {
        sockaddr_in sin{};
        std::memcpy(&sin, &req.ifr_addr, sizeof sin);
        out.ipv4 = ntohl(sin.sin_addr.s_addr);
    }
    if (::ioctl(s.get(), SIOCGIFNETMASK, &req) == 0) {
        sockaddr_in sin{};
        std::memcpy(&sin, &req.ifr_netmask, sizeof sin);
        out.mask = ntohl(sin.sin_addr.s_addr);
    }
    return true;
}

Fd udp_bound(uint32_t addr, uint16_t port, bool reuse)
{
    Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) {
        std::perror("socket");
        return s;
    }
    const int one = 1;
    if (reuse && ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) {
        std::perror("SO_REUSEADDR");
        return Fd{};
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(addr);
    if (::bind(s.get(), reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0) {
        std::fprintf(stderr, "bind %s:%u: %s\n", ipv4_text(addr).c_str(), port,
                     std::strerror(errno));
        return Fd{};
    }
    return s;
}

bool parse_ipv4(const std::string &text, uint32_t &out)
{
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1)
        return false;
    out = ntohl(a.s_addr);
    return true;
}

std::string ipv4_text(uint32_t addr)
{
    char buf[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = htonl(addr);
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

namespace
{
// The handler does nothing but store to this flag, which is safe at whatever point a signal
// interrupts.
volatile std::sig_atomic_t g_stop = 0;
void on_stop(int)
{
    g_stop = 1;
}
} // namespace

void install_stop_handlers()
{
    struct sigaction sa {
    };
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
}

bool stop_requested()
{
    return g_stop != 0;
}

} // namespace lrs
