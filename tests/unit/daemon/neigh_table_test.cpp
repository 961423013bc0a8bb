// The dump's receive loop against a scripted kernel: replies the real kernel never gives
// (errors, cut messages, end of file, other senders) are played through the receive call.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "legacy/neigh_table.h"
#include "legacy/neigh_walk.h"
#include "neigh_bytes.h"
#include "scripted_kernel.h"

using namespace scripted_kernel;

namespace
{
constexpr uint8_t kInet = 2;
constexpr uint16_t kReachable = 0x02;

// Each neighbour takes 48 bytes: 28 of header and body, 8 for the destination and 12 for the
// link-layer address with its padding. The host byte wraps after 255, so the third octet takes the
// high part of i to keep the addresses apart.
std::vector<uint8_t> neighbours(uint8_t first, int count, bool done = false)
{
    nl_bytes m;
    for (int i = 0; i < count; ++i) {
        uint8_t host = static_cast<uint8_t>(first + i);
        m.neigh(kInet, kReachable,
                {nl_bytes::dst(10, 0, static_cast<uint8_t>(i >> 8), host), nl_bytes::lladdr(host)});
    }
    if (done)
        m.bare(3 /* NLMSG_DONE */, 20);
    return m.b;
}
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
std::vector<uint8_t> done_only()
{
    return nl_bytes().bare(3, 20).b;
}
// A message whose length is not a multiple of 4 and which ends the datagram without padding.
std::vector<uint8_t> unpadded_last()
{
    nl_bytes m;
    // 28 bytes and a 6-byte attribute make 34. The builder pads to 36, and the resize takes those
    // 2 bytes away again, while the length field still says 34.
    m.neigh(kInet, kReachable, {{7, {1, 2}}}, 34);
    m.b.resize(34);
    return m.b;
}

// Ends the output of each failed dump, after the line that names the cause.
const std::string kEndError = "lanroster: ERR: get_neigh_table: end error\n";

// Each script is played into a fresh buffer. The growth case sends 166 neighbours a datagram: 3 x
// 7968 + 20 = 23924 bytes exceed the 16384 at the start but fit into 24576, one step more. Failed
// dumps return -1 whatever was received before the failure.
TEST(GetNeighTable, RepliesOfTheKernel)
{
    struct Case {
        const char *name;
        std::vector<datagram> script;
        bool ok;
        size_t want_neighbours;
        int want_capacity;
        std::string want_err;
    } cases[] = {
        {"one datagram", {{neighbours(1, 3, true)}}, true, 3, 16384, ""},
        {"spread over datagrams",
         {{neighbours(1, 2)}, {neighbours(3, 2)}, {done_only()}},
         true,
         4,
         16384,
         ""},
        {"grown in steps of 8192",
         {{neighbours(1, 166)}, {neighbours(1, 166)}, {neighbours(1, 166)}, {done_only()}},
         true,
         498,
         24576,
         ""},
        {"error message",
         {{neighbours(1, 2)}, {nl_bytes().bare(2, 36).b}},
         false,
         0,
         16384,
         "lanroster: ERR: ARP_sniffer: NLMSG_ERROR\n" + kEndError},
        {"receive error",
         {{neighbours(1, 2)}, {{}, 0, -1}},
         false,
         0,
         16384,
         "lanroster: ERR: ARP_sniffer: netlink receive error\n" + kEndError},
        {"end of file",
         {{{}, 0, 0}},
         false,
         0,
         16384,
         "lanroster: ERR: ARP_sniffer: EOF on netlink\n" + kEndError},
        {"message longer than the datagram",
         {{neighbours(1, 1) + nl_bytes().neigh(kInet, kReachable, {}, 200).b}, {done_only()}},
         false,
         0,
         16384,
         "lanroster: ERR: ARP_sniffer: Remnant of size.\n" + kEndError},
        {"bytes after the last message",
         {{neighbours(1, 1) + std::vector<uint8_t>(8, 0)}, {done_only()}},
         false,
         0,
         16384,
         "lanroster: ERR: ARP_sniffer: Remnant of size.\n" + kEndError},
        {"last message without its padding",
         {{neighbours(1, 1) + unpadded_last()}, {done_only()}},
         false,
         0,
         16384,
         "lanroster: ERR: ARP_sniffer: Remnant of size.\n" + kEndError},
        {"datagrams of other senders are dropped",
         {{neighbours(50, 2, true), 4242},
          {neighbours(1, 1)},
          {neighbours(60, 1), 77},
          {done_only()}},
         true,
         1,
         16384,
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // What the buffer must hold at the end: the accepted datagrams one after another, the
        // end-of-dump message included. Sender 0 is the kernel. In the last case only 48 + 20 = 68
        // bytes count, and the end-of-dump message from sender 4242 must not end the dump.
        std::vector<uint8_t> want_bytes;
        for (const datagram &d : c.script)
            if (d.result > 0 && d.sender == 0)
                want_bytes = want_bytes + d.bytes;
        neigh_dump_buffer dump;
        ASSERT_TRUE(dump.allocate());
        // Replaces whatever an earlier failed dump left unread.
        g_script.assign(c.script.begin(), c.script.end());
        g_scripted = true;
        testing::internal::CaptureStderr();
        int n = dump.dump();
        std::string err = testing::internal::GetCapturedStderr();
        // Switched off before the checks, since a failed ASSERT leaves the test and later receives
        // would still be scripted.
        g_scripted = false;
        EXPECT_EQ(err, c.want_err);
        EXPECT_EQ(dump.capacity(), c.want_capacity);
        if (!c.ok) {
            EXPECT_EQ(n, -1);
            continue;
        }
        ASSERT_EQ(n, static_cast<int>(want_bytes.size()));
        EXPECT_EQ(memcmp(dump.data(), want_bytes.data(), want_bytes.size()), 0);
        EXPECT_EQ(neigh_walk(dump.data(), dump.used(), kNeighIpv4Pairs, nullptr, nullptr),
                  c.want_neighbours);
        EXPECT_TRUE(g_script.empty()) << "the dump ends with the end-of-dump datagram";
    }
}

// A request that could not be sent gets no answer: the call fails at once instead of waiting.
TEST(GetNeighTable, FailedSendFailsAtOnce)
{
    neigh_dump_buffer dump;
    ASSERT_TRUE(dump.allocate());
    g_script.assign({{neighbours(1, 1, true)}});
    g_scripted = true;
    // Only the send fails. An answer stands ready in the script, so finding it still there
    // afterwards proves that no receive was tried; g_sends, counted from 0, shows that the send is
    // not repeated.
    g_send = send_mode::fail;
    g_sends = 0;
    testing::internal::CaptureStderr();
    int n = dump.dump();
    std::string err = testing::internal::GetCapturedStderr();
    g_send = send_mode::real;
    g_scripted = false;
    EXPECT_EQ(n, -1);
    EXPECT_EQ(g_sends, 1);
    EXPECT_EQ(err, "lanroster: ERR: ARP_sniffer: netlink send error\n" + kEndError);
    EXPECT_EQ(g_script.size(), 1u) << "nothing was received";
    // The unread datagram must not be left for a later scripted test.
    g_script.clear();
}

// The real kernel, whose answer never comes because the request was lost: the receive's time
// limit ends the call with the receive failure instead of blocking the daemon for ever.
TEST(GetNeighTable, SilentKernelEndsInReceiveFailure)
{
    neigh_dump_buffer dump;
    ASSERT_TRUE(dump.allocate());
    // g_scripted stays false here, so the real receive waits on a real socket and the test lasts
    // as long as its time limit.
    g_send = send_mode::drop;
    testing::internal::CaptureStderr();
    int n = dump.dump();
    std::string err = testing::internal::GetCapturedStderr();
    g_send = send_mode::real;
    EXPECT_EQ(n, -1);
    EXPECT_EQ(err, "lanroster: ERR: ARP_sniffer: netlink receive error\n" + kEndError);
}

} // namespace
