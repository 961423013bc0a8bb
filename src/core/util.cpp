#include "core/util.h"

#include <arpa/inet.h>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/lan_info.h"
#include "base/owned.h"
#include "base/text_copy.h"
#include "base/unique_fd.h"
#include "core/clock.h"
#include "log/log.h"
#include "uci/uci.h"

uint32_t arping_start_time = 0;

namespace
{
uint16_t icmp_sequence = 0;
uint16_t icmp_identifier = 0;

constexpr size_t kEchoLen = 24;
constexpr size_t kArpFrameLen = 42;

void put_be16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// One's-complement sum of big-endian 16-bit words, inverted; an odd last byte counts as the high
// half of a word. Carries are folded back in until none remain: a sum of 0x1FFFE becomes 0xFFFF,
// which gives a checksum of 0.
uint16_t internet_checksum(const uint8_t *data, size_t len)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < len; i += 2)
        sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    if (len & 1)
        sum += static_cast<uint32_t>(data[len - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}
} // namespace

int setTimeOut(int sock, int wait_ms)
{
    int fl = fcntl(sock, F_GETFL);
    if (fl >= 0)
        fcntl(sock, F_SETFL, fl | O_NONBLOCK);
    // poll rather than select: the wait is the same, and descriptors above FD_SETSIZE cannot
    // overrun an fd_set.
    pollfd pfd{};
    pfd.fd = sock;
    pfd.events = POLLIN;
    // A negative wait would make poll block without limit, so it is treated as an error; 0 looks
    // once and returns.
    int rc = wait_ms < 0 ? -1 : poll(&pfd, 1, wait_ms);
    // poll reports a descriptor that is not open as a positive count with POLLNVAL, which would
    // otherwise pass for readable.
    if (rc < 0 || (rc > 0 && (pfd.revents & POLLNVAL))) {
        log_dbg("setTimeOut", "%s:%d  error\n", "util.c", 255);
        return 1;
    }
    return 0;
}

int update_arping_start_time()
{
    arping_start_time = static_cast<uint32_t>(clock_monotonic_seconds());
    log_dbg("update_arping_start_time", "ARPING: arping_start = %u\n", arping_start_time);
    return 0;
}

uint32_t get_arping_start_time()
{
    return arping_start_time;
}

void clear_arping_start_time()
{
    arping_start_time = 0;
}

void raw_ping(const char *ip)
{
    if (!ip) {
        log_err("ip\n");
        return;
    }
    log_dbg("raw_ping", "_ping =====> %s\n", ip);
    unique_fd sock(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    if (!sock.valid()) {
        log_err("socket\n");
        return;
    }
    // Skips 0 when the 16-bit counter wraps, so 65535 is followed by 1.
    if (++icmp_sequence == 0)
        ++icmp_sequence;
    if (icmp_identifier == 0)
        icmp_identifier = static_cast<uint16_t>(getpid());

    uint8_t pkt[kEchoLen] = {};
    pkt[0] = 8;
    put_be16(pkt + 4, icmp_identifier);
    put_be16(pkt + 6, icmp_sequence);
    // The 16 payload bytes carry the send time, seconds then microseconds, in host byte order;
    // with the 8 header bytes they make up kEchoLen.
    int64_t now_us = clock_wall_micros();
    int64_t sec = now_us / 1000000, usec = now_us % 1000000;
    memcpy(pkt + 8, &sec, sizeof sec);
    memcpy(pkt + 16, &usec, sizeof usec);
    // Must come last: it covers the whole packet with the checksum field still 0, and a later
    // change to pkt would make it wrong.
    put_be16(pkt + 2, internet_checksum(pkt, sizeof pkt));

    sockaddr_in to{};
    to.sin_family = AF_INET;
    if (inet_aton(ip, &to.sin_addr) == 0 ||
        sendto(sock.get(), pkt, sizeof pkt, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0)
        log_err("sendto\n");
}

void raw_arping(const char *dstIP, int attempts, const uint8_t *dst_mac)
{
    assert(dstIP);
    if (!dstIP)
        abort(); // a build without assertions still stops here rather than reading through null
    unique_fd sock(socket(AF_PACKET, SOCK_PACKET | SOCK_CLOEXEC, htons(0x0806)));
    log_dbg("raw_arping", "_arping =====> %s\n", dstIP);
    if (!sock.valid()) {
        log_err("socket\n");
        return;
    }
    int on = 1;
    if (setsockopt(sock.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0) {
        log_err("can't enable bcast on raw socket\n");
        return;
    }

    // 14 bytes of Ethernet header and 28 of ARP make up the 42. The target hardware address at
    // offset 32 stays zero even when dst_mac is given, because that is what the request asks for.
    uint8_t frame[kArpFrameLen] = {};
    if (dst_mac)
        memcpy(frame, dst_mac, 6);
    else
        memset(frame, 0xff, 6);
    memcpy(frame + 6, lanMAC, 6);
    put_be16(frame + 12, 0x0806);
    put_be16(frame + 14, 1);
    put_be16(frame + 16, 0x0800);
    frame[18] = 6;
    frame[19] = 4;
    put_be16(frame + 20, 1);
    memcpy(frame + 22, lanMAC, 6);
    in_addr sender{}, target{};
    // Unparsable text gives 255.255.255.255, as the classic address reader did.
    sender.s_addr = inet_addr(lanIP);
    target.s_addr = inet_addr(dstIP);
    memcpy(frame + 28, &sender, 4);
    memcpy(frame + 38, &target, 4);

    // A SOCK_PACKET send takes the interface name in sa_data, not an address.
    sockaddr to{};
    copy_text_bounded(to.sa_data, "br-lan", sizeof to.sa_data);
    // The second try covers only a failed send: attempts of 5 gives tries of 2, but a first send
    // that succeeds ends the loop. With 0 or less nothing is sent.
    int tries = attempts < 2 ? attempts : 2;
    for (int i = 0; i < tries; ++i) {
        if (sendto(sock.get(), frame, sizeof frame, 0, &to, sizeof to) >= 0)
            break;
    }
}

int uci_get_value(const char *pUciTupleStr, char *pValue, size_t size)
{
    if (!pUciTupleStr || !pValue) {
        log_err("pUciTupleStr or pValue is null\n");
        return -1;
    }
    uci_context_ptr ctx(uci_alloc_context());
    if (!ctx) {
        log_err("fail to init uci context:%s\n", pUciTupleStr);
        return -1;
    }
    uci_set_confdir(ctx.get(), "/etc/config");
    uci_set_savedir(ctx.get(), "/var/state");
    uci_ptr ptr;
    if (uci_lookup_ptr(ctx.get(), &ptr, pUciTupleStr, true) != UCI_OK) {
        log_err("fail to get ptr %s \n", pUciTupleStr);
        return -1;
    }
    // A lookup can succeed without reaching an option, for example when the tuple stops at a
    // section.
    if (ptr.target != UCI_TYPE_OPTION || !ptr.o) {
        log_err("element type is not option:%d\n", static_cast<int>(ptr.last_type));
        return -1;
    }
    if (ptr.o->type != UCI_TYPE_STRING) {
        log_dbg("uci_get_value", "option type is not string:%d\n", static_cast<int>(ptr.o->type));
        return -1;
    }
    // There is no room even for a terminator, so pValue is left untouched and the call still
    // counts as a success.
    if (size == 0)
        return 0;
    memset(pValue, 0, size);
    copy_text_bounded(pValue, ptr.o->value.c_str(), size);
    return 0;
}
