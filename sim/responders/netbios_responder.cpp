// Answers NetBIOS node-status queries (and name queries for its own name) on UDP 137, as
// desktop computers and printers on a home LAN do.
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

int main(int argc, char **argv)
{
    lrs::Args args;
    if (!args.read(argc, argv,
                   "lrs-netbios-responder --name NAME|hex:BYTES --interface IF [--workgroup WG]"))
        return 2;
    if (args.name.size() > 15 || args.workgroup.size() > 15) {
        std::fprintf(stderr, "lrs-netbios-responder: names have 15 characters at most\n");
        return 2;
    }
    lrs::install_stop_handlers();
    lrs::Fd sock = lrs::udp_bound(INADDR_ANY, lrs::kNbPort, true);
    if (!sock.valid())
        return 1;
    std::fprintf(stderr, "lrs-netbios-responder: answering as %s on %s\n", args.name.c_str(),
                 args.interface.c_str());
    uint8_t buf[1500];
    while (!lrs::stop_requested()) {
        sockaddr_in from{};
        const long n = lrs::recv_datagram(sock.get(), buf, sizeof buf, from);
        if (n < 0)
            continue;
        auto q = lrs::nb_parse_query(buf, static_cast<size_t>(n));
        if (!q)
            continue;
        lrs::IfInfo info;
        if (!lrs::if_info(args.interface, info))
            continue;
        lrs::NbIdentity me{args.name, args.workgroup, {}, info.ipv4};
        std::memcpy(me.mac, info.mac, sizeof me.mac);
        const lrs::Bytes reply = lrs::nb_answer(*q, me);
        if (reply.empty())
            continue;
        if (::sendto(sock.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from),
                     sizeof from) < 0)
            std::fprintf(stderr, "lrs-netbios-responder: send: %s\n", std::strerror(errno));
    }
    return 0;
}
