// Asks a client for its name the way the roster daemon does, byte for byte, and reads the
// reply with the daemon's acceptance rules: what it prints is what the daemon would learn.
//   lrs-namequery netbios <client-ip> [--wait MS] [--id N]
//   lrs-namequery mdns <client-ip> --bind <lan-ip> [--wait MS] [--id N]
// Exit status: 0 a name was printed, 1 no acceptable answer in time, 2 bad usage or setup.
#include "net.h"
#include "wire.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>

namespace
{

int usage()
{
    std::fprintf(stderr,
                 "usage: lrs-namequery netbios <client-ip> [--wait MS] [--id N]\n"
                 "       lrs-namequery mdns <client-ip> --bind <lan-ip> [--wait MS] [--id N]\n");
    return 2;
}

bool parse_num(const char *text, long lo, long hi, long &out)
{
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return usage();
    const std::string proto = argv[1];
    if (proto != "netbios" && proto != "mdns")
        return usage();
    uint32_t client = 0, bind_addr = 0;
    if (!lrs::parse_ipv4(argv[2], client))
        return usage();
    long wait_ms = 1000, id = 0x1001;
    bool have_bind = false;
    for (int i = 3; i < argc; i++) {
        const std::string k = argv[i];
        if (i + 1 >= argc)
            return usage();
        const char *v = argv[++i];
        if (k == "--wait") {
            if (!parse_num(v, 1, 60000, wait_ms))
                return usage();
        } else if (k == "--id") {
            if (!parse_num(v, 0, 0xFFFF, id))
                return usage();
        } else if (k == "--bind") {
            if (!lrs::parse_ipv4(v, bind_addr))
                return usage();
            have_bind = true;
        } else {
            return usage();
        }
    }
    const bool mdns = proto == "mdns";
    if (mdns && !have_bind)
        return usage();

    // Like the daemon: NetBIOS from an unbound socket, mDNS from one bound to the LAN
    // address (any port, so the answer comes back unicast).
    lrs::Fd sock = mdns ? lrs::udp_bound(bind_addr, 0, false)
                        : lrs::Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock.valid())
        return 2;
    const uint16_t qid = static_cast<uint16_t>(id);
    const lrs::Bytes req = mdns ? lrs::mdns_ptr_request(qid, client) : lrs::nb_status_request(qid);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(mdns ? lrs::kMdnsPort : lrs::kNbPort);
    to.sin_addr.s_addr = htonl(mdns ? 0xE00000FB : client);
    if (::sendto(sock.get(), req.data(), req.size(), 0, reinterpret_cast<sockaddr *>(&to),
                 sizeof to) < 0) {
        std::fprintf(stderr, "lrs-namequery: send: %s\n", std::strerror(errno));
        return 2;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    uint8_t buf[1024];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0)
            break;
        pollfd p{sock.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        // The daemon reads at most 1024 bytes of a datagram; the rest is cut off.
        const ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
        if (n <= 0)
            continue;
        auto name = mdns ? lrs::mdns_ptr_reply_name(buf, static_cast<size_t>(n), qid, client)
                         : lrs::nb_status_reply_name(buf, static_cast<size_t>(n), qid);
        if (name) {
            std::printf("%s\n", name->c_str());
            return 0;
        }
    }
    return 1;
}
