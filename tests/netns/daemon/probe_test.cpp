// ICMP echo and ARP requests on a real br-lan, captured frame by frame at a peer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <dlfcn.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <vector>

#include "core/lan_info.h"
#include "base/owned.h"
#include "base/text_copy.h"
#include "base/unique_fd.h"
#include "core/util.h"
#include "netns.h"

// Counts the sends of the probes (while counting is on) and passes them on to the C library.
namespace
{
// Sends probes with raw_ping and raw_arping from a thread inside the lan namespace and checks the
// bytes that arrive at the other end of a veth pair. The capture socket is opened in the peer
// namespace during SetUp and stays tied to it, so frames() can read it while the thread is in lan.
// Tests that send several batches drain the socket in between, or old frames would be counted
// again. Sends that put no frame on the wire are seen through the sendto below, which counts while
// this flag is on.
std::atomic<bool> g_count_sends{false};
std::atomic<int> g_sends{0};
} // namespace

// Defined in the test program with C linkage, this takes the place of the C library's sendto for
// calls resolved by the dynamic linker, the probes' included.
extern "C" ssize_t sendto(int fd, const void *buf, size_t len, int flags,
                          const struct sockaddr *addr, socklen_t alen)
{
    using real_t = ssize_t (*)(int, const void *, size_t, int, const struct sockaddr *, socklen_t);
    // RTLD_NEXT finds the next definition after this one; calling sendto by name here would
    // recurse. The static keeps the result, so the lookup is done once.
    static real_t real = reinterpret_cast<real_t>(dlsym(RTLD_NEXT, "sendto"));
    if (g_count_sends)
        ++g_sends;
    return real(fd, buf, len, flags, addr, alen);
}

using namespace lrtest;

namespace
{

// Given to the probes through lanMAC but never set on br-lan, so finding it in a frame shows that
// the sender took it from that variable and not from the interface.
const uint8_t kLanMac[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x01};

// br-lan (192.168.1.1/24) with one port whose peer (192.168.1.2) lives in its own namespace.
class Probes : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        LR_NETNS_REQUIRE_ROOT();
        ASSERT_TRUE(lan.ok() && peer.ok());
        ASSERT_TRUE(add_br_lan_to_peer(lan, peer, {"192.168.1.2/24"}));
        // The link must exist before this, as the socket is bound to veth1; the call also fills
        // peer_mac for the unicast ARP cases.
        capture = capture_all_frames(peer, "veth1", peer_mac);
        ASSERT_TRUE(capture.valid());
        // The probes read these globals. They are set again for every test because one of the
        // tests overwrites lanIP.
        memcpy(lanMAC, kLanMac, 6);
        copy_text_bounded(lanIP, "192.168.1.1", sizeof lanIP);
    }

    // Frames at the peer of the given EtherType, until timeout_ms of silence: those that
    // arrive, and (when sent is given) those the peer itself sends.
    std::vector<std::vector<uint8_t>> frames(uint16_t ethertype, int timeout_ms = 700,
                                             std::vector<std::vector<uint8_t>> *sent = nullptr)
    {
        std::vector<std::vector<uint8_t>> got;
        for (;;) {
            pollfd p{capture.get(), POLLIN, 0};
            // The timeout starts afresh after every frame, also after those of another EtherType,
            // so the whole wait can be longer than timeout_ms. A poll error ends the loop as
            // silence does.
            if (poll(&p, 1, timeout_ms) <= 0)
                return got;
            std::vector<uint8_t> f(2048);
            sockaddr_ll from{};
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(capture.get(), f.data(), f.size(), 0,
                                 reinterpret_cast<sockaddr *>(&from), &fl);
            // Drops failed reads and anything too short for the 14-byte Ethernet header, whose
            // last two bytes are examined next.
            if (n < 14)
                continue;
            f.resize(static_cast<size_t>(n));
            if ((f[12] << 8 | f[13]) != ethertype)
                continue;
            // A packet socket on ETH_P_ALL also sees what its own host transmits; without this
            // split the peer's replies would pass for arrivals.
            if (from.sll_pkttype != PACKET_OUTGOING)
                got.push_back(f);
            else if (sent)
                sent->push_back(f);
        }
    }
    // ICMP messages of the given type in IPv4 frames (the bytes after the IP header).
    static std::vector<std::vector<uint8_t>> icmp_of(const std::vector<std::vector<uint8_t>> &fs,
                                                     uint8_t type)
    {
        std::vector<std::vector<uint8_t>> out;
        for (const auto &f : fs) {
            // The low nibble counts 32-bit words: 0x45 gives 20 bytes, so ICMP starts at offset
            // 34. Ending at the IP total length, not at the frame's end, keeps link padding out: a
            // total of 44 yields 24 bytes.
            size_t ihl = (f[14] & 0xf) * 4u;
            size_t total = static_cast<size_t>(f[16] << 8 | f[17]);
            if (f[23] != IPPROTO_ICMP || f.size() < 14 + total)
                continue;
            std::vector<uint8_t> icmp(f.begin() + 14 + static_cast<long>(ihl),
                                      f.begin() + 14 + static_cast<long>(total));
            if (!icmp.empty() && icmp[0] == type)
                out.push_back(icmp);
        }
        return out;
    }
    // Echo requests that reach the peer; with replies, also the answers its kernel sends.
    std::vector<std::vector<uint8_t>>
    echo_requests(int timeout_ms = 700, std::vector<std::vector<uint8_t>> *replies = nullptr)
    {
        std::vector<std::vector<uint8_t>> sent;
        // Requests (type 8) are looked for among arrivals and answers (type 0) among the peer's
        // own transmissions.
        std::vector<std::vector<uint8_t>> in = frames(ETH_P_IP, timeout_ms, &sent);
        if (replies)
            *replies = icmp_of(sent, 0);
        return icmp_of(in, 8);
    }
    // No expected frame has EtherType 0xffff, so everything queued is read and thrown away until
    // 50 ms pass quietly.
    void drain() { frames(0xffff, 50); }

    netns lan{"lan"}, peer{"peer"};
    unique_fd capture;
    uint8_t peer_mac[6] = {};
};

uint16_t be16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

TEST_F(Probes, EchoRequestFields)
{
    netns_scope in(lan);
    ASSERT_TRUE(in.entered());
    timeval before{};
    gettimeofday(&before, nullptr);
    raw_ping("192.168.1.2");
    raw_ping("192.168.1.2");
    std::vector<std::vector<uint8_t>> replies;
    auto reqs = echo_requests(700, &replies);
    ASSERT_EQ(reqs.size(), 2u);
    // The peer's kernel answers an echo request only when its checksum is right, and echoes
    // identifier, sequence and data.
    ASSERT_EQ(replies.size(), 2u) << "a request was dropped for its checksum";
    // The counter lives as long as the process, so its start depends on earlier tests and only the
    // step between requests is checked.
    uint16_t first_seq = be16(&reqs[0][6]);
    for (size_t i = 0; i < reqs.size(); ++i) {
        const auto &m = reqs[i];
        // 8 bytes of ICMP header and two 8-byte time values.
        ASSERT_EQ(m.size(), 24u);
        EXPECT_EQ(m[0], 8);
        EXPECT_EQ(m[1], 0);
        // The first four bytes hold type, code and checksum, which differ between request and
        // reply.
        EXPECT_EQ(std::vector<uint8_t>(replies[i].begin() + 4, replies[i].end()),
                  std::vector<uint8_t>(m.begin() + 4, m.end()));
        // The identifier keeps the low 16 bits of the pid: 70000 becomes 4464.
        EXPECT_EQ(be16(&m[4]), static_cast<uint16_t>(getpid()));
        EXPECT_EQ(be16(&m[6]), static_cast<uint16_t>(first_seq + i));
        EXPECT_NE(be16(&m[6]), 0);
        int64_t sec, usec;
        memcpy(&sec, &m[8], 8);
        memcpy(&usec, &m[16], 8);
        EXPECT_GE(sec, before.tv_sec);
        EXPECT_LE(sec, before.tv_sec + 5);
        EXPECT_GE(usec, 0);
        EXPECT_LT(usec, 1000000);
    }
}

TEST_F(Probes, SequenceSkipsZeroWhenItWraps)
{
    netns_scope in(lan);
    ASSERT_TRUE(in.entered());
    raw_ping("192.168.1.2");
    auto reqs = echo_requests();
    ASSERT_EQ(reqs.size(), 1u);
    uint16_t seq = be16(&reqs[0][6]);
    // Run the counter up to 65534 on the loopback, off the wire.
    for (uint32_t s = seq; s < 65534; ++s)
        raw_ping("127.0.0.1");
    drain();
    raw_ping("192.168.1.2");
    raw_ping("192.168.1.2");
    raw_ping("192.168.1.2");
    reqs = echo_requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(be16(&reqs[0][6]), 65535);
    EXPECT_EQ(be16(&reqs[1][6]), 1);
    EXPECT_EQ(be16(&reqs[2][6]), 2);
}

TEST_F(Probes, PingWithoutAddressOrWithBadText)
{
    netns_scope in(lan);
    testing::internal::CaptureStderr();
    raw_ping(nullptr);
    raw_ping("not-an-address");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("lanroster: ERR: ip\n"), std::string::npos);
    EXPECT_NE(err.find("lanroster: ERR: sendto\n"), std::string::npos);
    // Neither call may put a request on the wire; nothing is expected, so a shorter wait will do.
    EXPECT_TRUE(echo_requests(200).empty());
}

TEST_F(Probes, ArpRequestFrame)
{
    netns_scope in(lan);
    ASSERT_TRUE(in.entered());
    // A null destination MAC selects broadcast. Only the Ethernet header differs between the two
    // cases; the target hardware address inside the ARP body stays zero in both.
    struct Case {
        const char *name;
        const uint8_t *dst_mac;
    } cases[] = {{"broadcast", nullptr}, {"unicast", peer_mac}};
    for (const Case &c : cases) {
        drain();
        raw_arping("192.168.1.2", 1, c.dst_mac);
        auto got = frames(ETH_P_ARP);
        // The peer's own ARP reply is captured as outgoing and dropped by frames(), so one request
        // gives exactly one frame.
        ASSERT_EQ(got.size(), 1u) << c.name;
        const auto &f = got[0];
        // 14 bytes of Ethernet header and 28 of ARP for IPv4.
        ASSERT_GE(f.size(), 42u);
        const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        EXPECT_EQ(memcmp(&f[0], c.dst_mac ? c.dst_mac : bcast, 6), 0) << c.name;
        EXPECT_EQ(memcmp(&f[6], kLanMac, 6), 0) << c.name;
        EXPECT_EQ(be16(&f[12]), 0x0806);
        EXPECT_EQ(be16(&f[14]), 1);
        EXPECT_EQ(be16(&f[16]), 0x0800);
        EXPECT_EQ(f[18], 6);
        EXPECT_EQ(f[19], 4);
        EXPECT_EQ(be16(&f[20]), 1);
        EXPECT_EQ(memcmp(&f[22], kLanMac, 6), 0);
        const uint8_t spa[4] = {192, 168, 1, 1}, tpa[4] = {192, 168, 1, 2}, zero[6] = {};
        EXPECT_EQ(memcmp(&f[28], spa, 4), 0);
        EXPECT_EQ(memcmp(&f[32], zero, 6), 0);
        EXPECT_EQ(memcmp(&f[38], tpa, 4), 0);
        if (f.size() > 42) {
            // Only padding may follow.
            for (size_t i = 42; i < f.size(); ++i)
                EXPECT_EQ(f[i], 0) << c.name;
        }
    }
}

TEST_F(Probes, ArpSenderAddressFromAnyLanAddressText)
{
    // The LAN address can be set over the bus to any text, cut to the field.
    netns_scope in(lan);
    ASSERT_TRUE(in.entered());
    // The first text has 16 characters; the field keeps 15, so the sender address becomes
    // 192.168.100.200. Text that does not parse yields 255.255.255.255.
    struct Case {
        const char *lan_ip;
        uint8_t spa[4];
    } cases[] = {
        {"192.168.100.2007", {192, 168, 100, 200}},
        {"not an address", {255, 255, 255, 255}},
        {"", {255, 255, 255, 255}},
    };
    for (const Case &c : cases) {
        copy_text_bounded(lanIP, c.lan_ip);
        drain();
        raw_arping("192.168.1.2", 1, nullptr);
        auto got = frames(ETH_P_ARP);
        ASSERT_EQ(got.size(), 1u) << c.lan_ip;
        ASSERT_GE(got[0].size(), 42u);
        EXPECT_EQ(memcmp(&got[0][28], c.spa, 4), 0) << c.lan_ip;
    }
}

TEST_F(Probes, ArpAttemptsAreCappedAtTwo)
{
    netns_scope in(lan);
    ASSERT_TRUE(in.entered());
    // Sending stops at the first success, so 5 attempts on a working link make one send. With the
    // link down each send fails and is repeated, but at most twice: 5 gives 2 sends and no frame.
    // Zero and negative counts send nothing.
    struct Case {
        int attempts;
        bool link_up;
        int want_sends;
        size_t want_frames;
    } cases[] = {
        {1, true, 1, 1},  {2, true, 1, 1},  {5, true, 1, 1},  {0, true, 0, 0},
        {-3, true, 0, 0}, {5, false, 2, 0}, {1, false, 1, 0}, {2, false, 2, 0},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(lan.ip(std::string("link set br-lan ") + (c.link_up ? "up" : "down")), 0);
        drain();
        // Reset first, then count only around the call, so that no other send in this process is
        // included.
        g_sends = 0;
        g_count_sends = true;
        raw_arping("192.168.1.2", c.attempts, peer_mac);
        g_count_sends = false;
        EXPECT_EQ(g_sends.load(), c.want_sends) << c.attempts << (c.link_up ? " up" : " down");
        EXPECT_EQ(frames(ETH_P_ARP, 300).size(), c.want_frames) << c.attempts;
    }
}

} // namespace
