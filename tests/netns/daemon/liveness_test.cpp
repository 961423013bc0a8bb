// Neighbour liveness on a real br-lan: the neighbour client list from the kernel's own table,
// the vanished-client check against it, and the device file's addresses pinged to a peer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <map>
#include <net/if.h>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "base/text_copy.h"
#include "base/unique_fd.h"
#include "check/liveness.h"
#include "clients/client_entry.h"
#include "core/lan_info.h"
#include "legacy/neigh_walk.h"
#include "mesh/mesh_dev.h"
#include "log_capture.h"
#include "netns.h"

using namespace lrtest;

namespace
{
// The tests call the daemon's neighbour and ping code inside throwaway network namespaces and
// compare what comes back. A fixture's SetUp builds the namespaces and the LAN settings, then the
// test enters one with netns_scope before calling the daemon function, because sockets belong to
// the namespace their thread is in when they are opened. Results return through process-wide lists
// and a captured log, which is finished before it is read, or through a packet socket at the far
// end of a veth link. The neighbour fixture empties those lists again afterwards so that one
// test's clients do not appear in the next.
const char kPrefix[] = "lvt-";

// Reduces the filled part of the list to "ip mac" texts. Being a set, it ignores the kernel's dump
// order, and an entry listed twice counts once.
std::set<std::string> listed()
{
    std::set<std::string> out;
    for (int i = 0; i < neigh_client_num; ++i) {
        const uint8_t *m = neigh_client_list[i].mac;
        // An IPv4 text needs at most 15 characters, the space 1 and the MAC 17, so 33 plus the
        // terminator fit.
        char text[48];
        snprintf(text, sizeof text, "%s %02x:%02x:%02x:%02x:%02x:%02x", neigh_client_list[i].ip,
                 m[0], m[1], m[2], m[3], m[4], m[5]);
        out.insert(text);
    }
    return out;
}

class NeighTableOnBrLan : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        LR_NETNS_REQUIRE_ROOT();
        ASSERT_TRUE(ns.ok());
        ASSERT_TRUE(add_br_lan(ns));
        // Each entry tries one rule: permanent and stale neighbours count as clients, while noarp,
        // unresolved, off-subnet, mesh and IPv6-only ones must stay out of the list.
        const char *entries[] = {
            "192.168.1.20 lladdr 00:11:22:33:44:20 dev br-lan nud permanent",
            "192.168.1.21 lladdr 00:11:22:33:44:21 dev br-lan nud stale",
            "192.168.1.22 lladdr 00:11:22:33:44:22 dev br-lan nud noarp",
            "192.168.1.23 dev br-lan nud incomplete",
            "10.0.0.5 lladdr 00:11:22:33:44:25 dev br-lan nud permanent",
            // Another mesh node, known by a backhaul station a few addresses away.
            "192.168.1.26 lladdr 02:66:00:00:00:12 dev br-lan nud permanent",
            // Known only by its IPv6 entry.
            "fd00::27 lladdr 00:11:22:33:44:27 dev br-lan nud permanent",
        };
        for (const char *e : entries)
            ASSERT_EQ(ns.ip(std::string("neigh add ") + e), 0) << e;
        add_backhaul_client("02:66:00:00:00:0e");
        copy_text_bounded(lanIP, "192.168.1.1");
        lanMask = 24;
    }
    void TearDown() override
    {
        // These lists are globals that outlive the fixture object, so leftovers would change the
        // next test's result.
        clear_neigh_client_list();
        free_mesh_lists();
        memset(cur_client_list, 0, sizeof cur_client_list);
        memset(last_client_list, 0, sizeof last_client_list);
        lanIP[0] = '\0';
    }
    netns ns{kPrefix, "neigh"};
};

TEST_F(NeighTableOnBrLan, OnlyLanClientsEnterTheNeighbourClientList)
{
    // The kernel keeps one neighbour table per network namespace, so the thread has to be inside
    // before the table is read.
    netns_scope in(ns);
    ASSERT_TRUE(in.entered());
    log_capture log;
    get_neigh_table_period();
    log.finish();
    EXPECT_EQ(listed(), (std::set<std::string>{"192.168.1.20 00:11:22:33:44:20",
                                               "192.168.1.21 00:11:22:33:44:21"}));
    // Leaving an entry out is normal and must not produce an error line.
    EXPECT_EQ(log.err, "");
}

TEST_F(NeighTableOnBrLan, VanishedClientsAreLookedUpInBothFamilies)
{
    // The MACs use dashes here although the table was filled with colon notation, so a match also
    // depends on both forms being brought together.
    struct Case {
        const char *mac;
        bool found;
    } cases[] = {
        {"00-11-22-33-44-20", true},
        {"00-11-22-33-44-27", true},  // the IPv6 entry
        {"00-11-22-33-44-22", false}, // NUD_NOARP
        {"00-11-22-33-44-29", false},
    };
    // Slots are filled from 0 without gaps, so after the loop this is also the number of entries
    // to check.
    int slot = 0;
    for (const Case &c : cases) {
        client_entry &e = last_client_list[slot++];
        e.in_use = 1;
        e.is_online = 1;
        copy_text_bounded(e.mac, c.mac);
        copy_text_bounded(e.device_id, "re-1");
        copy_text_bounded(e.wire_type, "wireless");
    }
    netns_scope in(ns);
    ASSERT_TRUE(in.entered());
    log_capture log;
    fill_missed_re_client_list();
    log.finish();
    for (int i = 0; i < slot; ++i) {
        SCOPED_TRACE(cases[i].mac);
        // A client that is not found is still carried over into the same slot, only marked
        // offline, so the current list keeps all four.
        EXPECT_STREQ(cur_client_list[i].mac, cases[i].mac);
        EXPECT_EQ(cur_client_list[i].is_online, cases[i].found ? 1 : 0);
        std::string line = std::string("fill_missed_re_client_list client(") + cases[i].mac +
                           ") found:" + (cases[i].found ? "true" : "false") + "\n";
        EXPECT_NE(log.err.find(line), std::string::npos) << log.err;
    }
}

// br-lan (192.168.1.1/24) with one port whose peer owns 192.168.1.2 to .5 in its own namespace;
// a packet socket there sees each echo request that arrives.
class DevicePings : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        LR_NETNS_REQUIRE_ROOT();
        ASSERT_TRUE(lan.ok() && peer.ok());
        ASSERT_TRUE(add_br_lan_to_peer(
            lan, peer, {"192.168.1.2/24", "192.168.1.3/24", "192.168.1.4/24", "192.168.1.5/24"}));
        netns_scope in(peer);
        ASSERT_TRUE(in.entered());
        // The socket stays tied to the peer's namespace after the scope ends, so the test can read
        // it from the lan side. It is opened before any ping, and early frames wait in its queue.
        capture.reset(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_IP)));
        ASSERT_TRUE(capture.valid());
        sockaddr_ll sll{};
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = htons(ETH_P_IP);
        // Interface names are resolved in the current namespace, so this lookup also needs the
        // scope above.
        sll.sll_ifindex = static_cast<int>(if_nametoindex("veth1"));
        ASSERT_EQ(bind(capture.get(), reinterpret_cast<sockaddr *>(&sll), sizeof sll), 0);
    }

    // Echo requests that reached the peer, by destination, until 700 ms pass without a frame.
    std::map<std::string, int> echo_requests()
    {
        std::map<std::string, int> got;
        for (;;) {
            pollfd p{capture.get(), POLLIN, 0};
            // A time-out and an error both end the count. The 700 ms start again after every
            // frame, including those skipped below.
            if (poll(&p, 1, 700) <= 0)
                return got;
            uint8_t f[2048];
            sockaddr_ll from{};
            socklen_t fl = sizeof from;
            ssize_t n =
                recvfrom(capture.get(), f, sizeof f, 0, reinterpret_cast<sockaddr *>(&from), &fl);
            // 14 bytes of Ethernet, 20 of minimal IPv4 and 8 of ICMP header make 42. Frames marked
            // outgoing were sent by the peer itself, not received.
            if (n < 14 + 20 + 8 || from.sll_pkttype == PACKET_OUTGOING)
                continue;
            // The low four bits give the IP header length in 32-bit words: 0x45 means 5 * 4 = 20
            // bytes, which puts the ICMP type at offset 34. Type 8 is an echo request.
            size_t ihl = (f[14] & 0xf) * 4u;
            if (f[14 + 9] != IPPROTO_ICMP || static_cast<size_t>(n) < 14 + ihl + 1 ||
                f[14 + ihl] != 8)
                continue;
            char dst[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, f + 14 + 16, dst, sizeof dst);
            ++got[dst];
        }
    }

    netns lan{kPrefix, "lan"}, peer{kPrefix, "peer"};
    temp_root root;
    // Declared last and so destroyed first: the socket closes before its namespace goes.
    unique_fd capture;
};

TEST_F(DevicePings, EachDeviceLineWithThreeFieldsIsPingedOnce)
{
    // A line far longer than the line buffer whose tail, read as further lines, would name .4.
    std::string long_line = std::string(1023, 'A');
    // Each repeat is a complete three-field line of its own if reading resumes at its start, as it
    // would after a first piece of 1023 characters.
    while (long_line.size() < (1u << 20))
        long_line += " x 192.168.1.4 1";
    // Only the lines for .2 and .3 lead to a ping: the third field may be negative and words may
    // follow it. A third field that is no number, a 20-character first field or an overlong
    // address rules a line out, so .5 must stay silent.
    std::string file = "00:11:22:33:44:02 192.168.1.2 1\n"
                       "garbage\n"
                       "\x01\x02\x03\xff\xfe\n" +
                       long_line +
                       "\n"
                       "aa:bb 192.168.1.3 -7 trailing words\n"
                       "00:11:22:33:44:05 192.168.1.5 none\n" +
                       std::string(20, 'B') + " 192.168.1.5 1\n" + "m 192.168.1.5" +
                       std::string(30, '0') + " 1\n" +
                       "m $(reboot) 1\n"
                       "m 192.168.1.5;id 1\n";
    root.write("/proc/client-type/devices", file);
    netns_scope in(lan);
    ASSERT_TRUE(in.entered());
    log_capture log;
    update_arp_table_by_device_info();
    log.finish();
    std::map<std::string, int> want = {{"192.168.1.2", 1}, {"192.168.1.3", 1}};
    EXPECT_EQ(echo_requests(), want);
    // The file has ten lines, and the huge one must be logged as one line, not as several.
    EXPECT_EQ(count_of(log.out, "[update_arp_table_by_device_info] device_line:"), 10u);
    // The two texts that are no address reach the socket call and no further.
    EXPECT_EQ(count_of(log.err, "lanroster: ERR: sendto\n"), 2u);
}
} // namespace
