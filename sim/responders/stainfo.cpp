// Lists the stations a radio interface's driver reports, through the station-information
// request the roster daemon issues: one "<MAC> <signal>" line per record, walked with the
// daemon's rules. In the simulator the driver stand-in is preloaded to answer it.
//   lrs-stainfo <ifname>
// Exit status: 0 the request was answered (maybe with no station), 1 it failed, 2 bad usage.
#include "net.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <vector>

namespace
{

constexpr unsigned long kStationInfo = 0x89F6;

// The wireless-extension request layout: name, then a pointer, a length and flags.
struct IwPoint {
    void *pointer;
    uint16_t length;
    uint16_t flags;
};
struct IwReq {
    char name[IFNAMSIZ];
    IwPoint data;
};

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2 || std::strlen(argv[1]) == 0 || std::strlen(argv[1]) >= IFNAMSIZ) {
        std::fprintf(stderr, "usage: lrs-stainfo <ifname>\n");
        return 2;
    }
    lrs::Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock.valid()) {
        std::perror("socket");
        return 1;
    }
    std::vector<uint8_t> buf(24576, 0);
    IwReq req{};
    std::memcpy(req.name, argv[1], std::strlen(argv[1]));
    req.data.pointer = buf.data();
    req.data.length = static_cast<uint16_t>(buf.size());
    int r = ::ioctl(sock.get(), kStationInfo, &req);
    size_t size = req.data.length;
    if (r > 0) { // the driver needs a bigger buffer
        buf.assign(static_cast<size_t>(r), 0);
        req.data.pointer = buf.data();
        req.data.length = static_cast<uint16_t>(r);
        req.data.flags = r > 65535 ? 1 : 0;
        if (::ioctl(sock.get(), kStationInfo, &req) < 0) {
            std::fprintf(stderr, "lrs-stainfo: %s: %s\n", argv[1], std::strerror(errno));
            return 1;
        }
        size = static_cast<size_t>(r);
    } else if (r < 0) {
        std::fprintf(stderr, "lrs-stainfo: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    if (size > buf.size())
        size = buf.size(); // a driver that claims more than it was given
    size_t off = 0;
    int count = 0;
    while (size - off > 367 && count < 128) {
        uint16_t len = 0;
        std::memcpy(&len, buf.data() + off, sizeof len);
        const int8_t signal = static_cast<int8_t>(buf[off + 35]);
        const uint8_t *m = buf.data() + off + 45;
        std::printf("%02X-%02X-%02X-%02X-%02X-%02X %d\n", m[0], m[1], m[2], m[3], m[4], m[5],
                    signal);
        count++;
        if (len == 0 || len > size - off)
            break;
        off += len;
    }
    return 0;
}
