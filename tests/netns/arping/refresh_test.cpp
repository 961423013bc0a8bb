// The refresher's passes on a real br-lan: what reaches a client beside it, tick by tick, with
// the clock steered so that passes and sleeps take no real time.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <vector>

#include "arping/arping.h"
#include "base/text_copy.h"
#include "base/unique_fd.h"
#include "bus/bus.h"
#include "paths/paths.h"
#include "core/clock.h"
#include "core/lan_info.h"
#include "core/util.h"
#include "log_capture.h"
#include "netns.h"
#include "path_scripts.h"
#include "table_alloc_failure.h"

using namespace lrtest;

namespace
{
// Goes in front of the "lan" and "peer" namespace names.
const char kPrefix[] = "apt-";
// Given to the refresher as its LAN address, so probes carry it as their source. That is what
// tells them from frames the kernel sends on its own.
const uint8_t kLanMac[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x01};
// The same address as 00:11:22:33:44:50 in the lease lines; no interface here has it, so the
// client stays absent unless a test adds a neighbour entry.
const uint8_t kAbsentMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x50};
// The steered clock counts in microseconds, hence the factor.
constexpr int64_t kWallStart = 1700000000LL * 1000000;

// Nothing moves this value, so the remaining time of a timer reads exactly as it was set, such as
// 1000 or 5000 ms.
int64_t g_loop_ms = 5000000;
int64_t loop_clock()
{
    return g_loop_ms;
}

// One Ethernet frame as received: destination MAC at 0, source MAC at 6, type at 12, payload from
// 14. frames() keeps nothing shorter than 14 bytes, so the type can be read unchecked.
struct frame {
    std::vector<uint8_t> bytes;
    uint16_t ethertype() const { return static_cast<uint16_t>(bytes[12] << 8 | bytes[13]); }
    bool arp_request_to(const uint8_t mac[6], const char *ip) const
    {
        in_addr a{};
        // 42 bytes are the 14 of the Ethernet header and the 28 of an ARP packet for IPv4; the
        // length test must come before the deeper offsets are read. Byte 21 is the low byte of the
        // operation, 1 for a request, and the target address starts at 38.
        inet_aton(ip, &a);
        // From the refresher (its LAN MAC), not from the kernel's own resolution.
        return ethertype() == ETH_P_ARP && bytes.size() >= 42 && memcmp(&bytes[0], mac, 6) == 0 &&
               memcmp(&bytes[6], kLanMac, 6) == 0 && bytes[21] == 1 &&
               memcmp(&bytes[38], &a, 4) == 0;
    }
    bool echo_request_to(const char *ip) const
    {
        in_addr a{};
        inet_aton(ip, &a);
        // 34 is the Ethernet header plus the smallest IPv4 header.
        if (ethertype() != ETH_P_IP || bytes.size() < 34)
            return false;
        // The header length is given in 32-bit words: 5 means 20 bytes, which puts the ICMP type
        // at offset 34. Type 8 is an echo request.
        size_t ihl = (bytes[14] & 0xf) * 4u;
        return bytes[23] == IPPROTO_ICMP && memcmp(&bytes[30], &a, 4) == 0 &&
               bytes.size() > 14 + ihl && bytes[14 + ihl] == 8;
    }
};

// br-lan (192.168.1.1/24) with one port whose peer owns 192.168.1.120; the pool starts at
// 192.168.1.100; the node is the main AP.
class Refresher : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        LR_NETNS_REQUIRE_ROOT();
        ASSERT_TRUE(lan.ok() && peer.ok());
        ASSERT_TRUE(add_br_lan_to_peer(lan, peer, {"192.168.1.120/24"}));
        // Opened before any test ticks, so no probe can be missed, and fills in the peer's MAC as
        // well.
        capture = capture_all_frames(peer, "veth1", peer_mac);
        ASSERT_TRUE(capture.valid());
        root.write("/etc/config/dhcp_server_sync",
                   "config settings 'settings'\n\toption startIpAddress '192.168.1.100'\n");
        scripts.printing("uci", "AP\n");
        memcpy(lanMAC, kLanMac, 6);
        copy_text_bounded(lanIP, "192.168.1.1");
        lanMask = 24;
        // The refresher keeps its state in globals that outlive a test, so the ping records, the
        // pool start and the start time are wiped before each one.
        memset(l_cli_ping_record, 0, sizeof l_cli_ping_record);
        l_start_ip_addr = 0;
        clear_arping_start_time();
        init_arping(arping_settings{});
        clock_steer(kWallStart, kWallStart);
        ASSERT_EQ(loop_init(), 0);
        loop_set_clock(loop_clock);
        // The tests call arping_mainloop directly and do not run the loop. The loop is there so
        // that the refresher can re-arm l_timeout, whose remaining time some tests check.
        l_timeout.cb = arping_mainloop;
    }
    void TearDown() override
    {
        // The timer is a global and would otherwise still be queued in the loop being shut down.
        loop_timeout_cancel(&l_timeout);
        loop_set_clock(nullptr);
        loop_done();
        clock_release();
        memset(lanMAC, 0, sizeof lanMAC);
        lanIP[0] = '\0';
    }

    // A lease line is a number, the MAC, the address, the host name and a star.
    void leases(const std::string &text) { root.write("/tmp/udhcpd_br-lan.leases", text); }

    // Frames reaching the peer until 150 ms pass without one.
    std::vector<frame> frames()
    {
        std::vector<frame> got;
        for (;;) {
            pollfd p{capture.get(), POLLIN, 0};
            // This wait is in real time and starts afresh after each frame. Calling frames() and
            // ignoring the result therefore empties the capture, which tests do before a tick
            // whose frames they want to see alone.
            if (poll(&p, 1, 150) <= 0)
                return got;
            frame f;
            f.bytes.resize(2048);
            sockaddr_ll from{};
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(capture.get(), f.bytes.data(), f.bytes.size(), 0,
                                 reinterpret_cast<sockaddr *>(&from), &fl);
            // A packet socket also shows what the peer itself sends, and that is dropped here.
            // Comparing n with 14 also covers a failed receive, where n is -1.
            if (n < 14 || from.sll_pkttype == PACKET_OUTGOING)
                continue;
            // Cut down to the received length, because the length checks in frame rely on size().
            f.bytes.resize(static_cast<size_t>(n));
            got.push_back(f);
        }
    }
    static size_t count_arp_to(const std::vector<frame> &fs, const uint8_t mac[6], const char *ip)
    {
        size_t n = 0;
        for (const frame &f : fs)
            n += f.arp_request_to(mac, ip);
        return n;
    }

    // One tick, in the lan namespace, after moving the clock on by seconds.
    void tick(int64_t seconds)
    {
        // Advancing by 0 is allowed and runs a tick at the present time.
        clock_advance(seconds * 1000000);
        // The refresher's sockets and neighbour lookups must see br-lan. The capture needs no such
        // switch, as a socket stays in the namespace it was opened in.
        netns_scope in(lan);
        // A failure here returns from tick() and not from the calling test.
        ASSERT_TRUE(in.entered());
        arping_mainloop(&l_timeout);
    }

    // Declaration order matters for teardown: the capture is closed before the namespaces go, and
    // the scripts go before the root that holds them.
    netns lan{kPrefix, "lan"}, peer{kPrefix, "peer"};
    temp_root root;
    path_scripts scripts{root};
    unique_fd capture;
    uint8_t peer_mac[6] = {};
};

// The gaps between probes grow fourfold: pass 1, then 1 later is 2, 4 later is 6, 16 later is 22.
// Each tick moves 60 s, the ping interval, so each one is a pass.
TEST_F(Refresher, AbsentClientIsProbedOnFirstMissThenAfter1_4_16PassesThenNever)
{
    leases("1 00:11:22:33:44:50 192.168.1.150 ghost *\n");
    std::vector<int> probed_on;
    for (int pass = 1; pass <= 40; ++pass) {
        tick(60);
        // Shows that the pass really ran, so a pass without a probe means silence by choice.
        ASSERT_EQ(last_dhcp_time, static_cast<uint32_t>(clock_wall_seconds()));
        size_t n = count_arp_to(frames(), kAbsentMac, "192.168.1.150");
        ASSERT_LE(n, 1u) << "pass " << pass;
        if (n)
            probed_on.push_back(pass);
    }
    EXPECT_EQ(probed_on, (std::vector<int>{1, 2, 6, 22}));
    EXPECT_EQ(l_cli_ping_record[50].missing_cnt, 4);
    // Forty passes alone would not prove the "never", since a further gap of 64 would end at pass
    // 86. A counter of 0 shows that no fifth probe is pending.
    EXPECT_EQ(l_cli_ping_record[50].interval_left, 0);
}

// missing_cnt serves as the pass counter, which works because the first two passes each probe. The
// first pass runs without waiting; 59 s later nothing happens, and one more second makes the 60.
TEST_F(Refresher, PassesWaitForThePingInterval)
{
    leases("1 00:11:22:33:44:50 192.168.1.150 ghost *\n");
    tick(0);
    EXPECT_EQ(l_cli_ping_record[50].missing_cnt, 1);
    tick(59);
    EXPECT_EQ(l_cli_ping_record[50].missing_cnt, 1) << "59 s: not yet";
    tick(1);
    EXPECT_EQ(l_cli_ping_record[50].missing_cnt, 2) << "60 s: the second pass";
    // The timer is set for one second although passes are a minute apart, so ticks and passes are
    // separate things.
    EXPECT_EQ(loop_timeout_remaining(&l_timeout), 1000);
}

TEST_F(Refresher, ClientThatReappearsStartsOver)
{
    leases("1 00:11:22:33:44:50 192.168.1.150 ghost *\n");
    tick(60);
    tick(60);
    EXPECT_EQ(l_cli_ping_record[50].missing_cnt, 2);
    // Presence is judged by the kernel's neighbour table, so an entry is enough and nobody has to
    // answer. "Permanent" keeps the kernel from ageing it during the test.
    ASSERT_EQ(lan.ip("neigh replace 192.168.1.150 lladdr 00:11:22:33:44:50 dev br-lan nud "
                     "permanent"),
              0);
    // Drops the probes of the first two passes.
    frames();
    tick(60);
    // The reset counters are the real proof. The third pass would have been silent anyway, as the
    // next probe was due on the sixth.
    EXPECT_EQ(l_cli_ping_record[50].missing_cnt, 0);
    EXPECT_EQ(l_cli_ping_record[50].interval_left, 0);
    EXPECT_EQ(count_arp_to(frames(), kAbsentMac, "192.168.1.150"), 0u) << "present: not probed";
    ASSERT_EQ(lan.ip("neigh del 192.168.1.150 dev br-lan"), 0);
    std::vector<int> probed_on;
    for (int pass = 1; pass <= 6; ++pass) {
        tick(60);
        if (count_arp_to(frames(), kAbsentMac, "192.168.1.150"))
            probed_on.push_back(pass);
    }
    // The same series as for a client seen missing for the first time, not a continuation with the
    // gap of 4.
    EXPECT_EQ(probed_on, (std::vector<int>{1, 2, 6}));
}

TEST_F(Refresher, ProbesReachTheClientArpFirstThenEcho)
{
    char mac_text[18];
    // 17 characters and the terminating zero.
    snprintf(mac_text, sizeof mac_text, "%02x:%02x:%02x:%02x:%02x:%02x", peer_mac[0], peer_mac[1],
             peer_mac[2], peer_mac[3], peer_mac[4], peer_mac[5]);
    leases(std::string("1 ") + mac_text + " 192.168.1.120 peer *\n");
    frames();
    tick(60);
    std::vector<frame> got = frames();
    // An index equal to got.size() means "not found"; the loop keeps the first match of each kind.
    size_t arp = got.size(), echo = got.size();
    for (size_t i = 0; i < got.size(); ++i) {
        if (arp == got.size() && got[i].arp_request_to(peer_mac, "192.168.1.120"))
            arp = i;
        if (echo == got.size() && got[i].echo_request_to("192.168.1.120"))
            echo = i;
    }
    // Fatal, because the index is used to read the frame below.
    ASSERT_LT(arp, got.size()) << "no ARP request to the lease MAC";
    ASSERT_LT(echo, got.size()) << "no echo request";
    EXPECT_LT(arp, echo);
    EXPECT_EQ(memcmp(&got[arp].bytes[6], kLanMac, 6), 0);
    EXPECT_EQ(l_cli_ping_record[20].missing_cnt, 1);
    // The echo made the kernel learn the client: the next pass finds it and resets its state.
    tick(60);
    EXPECT_EQ(l_cli_ping_record[20].missing_cnt, 0);
    EXPECT_EQ(count_arp_to(frames(), peer_mac, "192.168.1.120"), 0u);
}

TEST_F(Refresher, AddressesOutsideThePoolWindowHaveNoPingState)
{
    struct Case {
        const char *ip;
        bool has_state;
    } cases[] = {
        {"192.168.1.99", false},  // below the pool start
        {"192.168.1.100", true},  // index 0
        {"192.168.5.99", true},   // index 1,023
        {"192.168.5.100", false}, // index 1,024
        {"10.0.0.1", false},      {"not-an-ip", false},
    };
    std::string file;
    int n = 0;
    // The decimal number 60 + n is written where the parser reads hex digits, so it matches 0x60 +
    // n further down as long as n stays below 10.
    for (const Case &c : cases)
        file += "1 00:11:22:33:44:" + std::to_string(60 + n++) + " " + c.ip + " h *\n";
    leases(file);
    log_capture log;
    tick(60);
    std::vector<frame> got = frames();
    log.finish();
    size_t missing = 0;
    n = 0;
    for (const Case &c : cases) {
        uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, static_cast<uint8_t>(0x60 + n++)};
        EXPECT_EQ(count_arp_to(got, mac, c.ip), c.has_state ? 1u : 0u) << c.ip;
        if (!c.has_state) {
            ++missing;
            EXPECT_NE(log.err.find(std::string("Invalid ip addr ") + c.ip + ". start_ip: C0A80164"),
                      std::string::npos)
                << c.ip << log.err;
        }
    }
    // One note for each lease without a state, four of the six here.
    EXPECT_EQ(count_of(log.out, "lanroster: NOTE: Fail to find ping state.\n"), missing);
    EXPECT_EQ(l_cli_ping_record[0].missing_cnt, 1);
    EXPECT_EQ(l_cli_ping_record[1023].missing_cnt, 1);
}

TEST_F(Refresher, PoolStartSettingThatIsNoAddressKeepsTheLastGoodOne)
{
    leases("1 00:11:22:33:44:50 192.168.1.150 ghost *\n");
    tick(60);
    // The first pass must learn the good value, otherwise there would be nothing to keep.
    ASSERT_EQ(l_start_ip_addr, 0xC0A80164u);
    struct Case {
        const char *config; // the dhcp_server_sync package, nullptr for none
        const char *want_err;
    } cases[] = {
        {"config settings 'settings'\n\toption startIpAddress 'garbage'\n", "Invalid ip addr 0!\n"},
        {"config settings 'settings'\n\toption startIpAddress '0.0.0.0'\n", "Invalid ip addr 0!\n"},
        {"config settings 'settings'\n\toption startIpAddress '0'\n", "Invalid ip addr 0!\n"},
        // An empty option is no option at all.
        {"config settings 'settings'\n\toption startIpAddress ''\n", "Fail to get start ip.\n"},
        {"config settings 'settings'\n\toption other 'x'\n", "Fail to get start ip.\n"},
        {nullptr, "Fail to get start ip.\n"},
    };
    for (const Case &c : cases) {
        if (c.config)
            root.write("/etc/config/dhcp_server_sync", c.config);
        else
            unlink(root.path("/etc/config/dhcp_server_sync").c_str());
        log_capture log;
        tick(60);
        log.finish();
        EXPECT_NE(log.err.find(c.want_err), std::string::npos) << log.err;
        EXPECT_EQ(l_start_ip_addr, 0xC0A80164u);
        // The pass goes on with the kept start: the lease still finds its ping state.
        EXPECT_NE(log.out.find("updated [ping state] mac:00:11:22:33:44:50 ip: 192.168.1.150"),
                  std::string::npos);
    }
}

// The file is 512 KiB of one line, then about 15,000 leases of 35 bytes up to 1 MiB, and last the
// one that matters.
TEST_F(Refresher, MegabyteLeaseFileIsReadWithoutHarm)
{
    // One line far beyond the line buffer, then many leases outside the pool, then one inside.
    std::string file(1 << 19, 'x');
    file += "\n";
    while (file.size() < (1u << 20))
        file += "1 00:11:22:33:44:55 10.1.2.3 far *\n";
    file += "1 00:11:22:33:44:50 192.168.1.150 ghost *\n";
    leases(file);
    log_capture log;
    tick(60);
    std::vector<frame> got = frames();
    log.finish();
    EXPECT_NE(log.out.find("lanroster: NOTE: Fail to find ping state.\n"), std::string::npos);
    EXPECT_NE(log.err.find("[ERROR LINE]"), std::string::npos);
    // The probe for the last lease shows that reading went on to the end, past the overlong line
    // and the leases without a state.
    EXPECT_EQ(count_arp_to(got, kAbsentMac, "192.168.1.150"), 1u);
    EXPECT_EQ(last_dhcp_time, static_cast<uint32_t>(clock_wall_seconds()));
}

// Seventy leases are enough to make the table grow, which table_alloc_failure prevents while it is
// in scope. The addresses lie outside the pool, as only obtaining the list is tested.
TEST_F(Refresher, LeaseTableThatCannotGrowIsRetriedOnTheNextTick)
{
    std::string file;
    for (int i = 0; i < 70; ++i)
        file += "1 00:11:22:33:45:" + std::to_string(10 + i) + " 10.9.9." + std::to_string(i) +
                " h *\n";
    leases(file);
    {
        table_alloc_failure no_growth;
        log_capture log;
        tick(60);
        log.finish();
        EXPECT_NE(log.err.find("lanroster: ERR: Arping: dhcp obtain failed.\n"), std::string::npos)
            << log.err;
        // A failed pass leaves no time stamp. With one, the tick a second later would have to wait
        // for the rest of the 60 s.
        EXPECT_EQ(last_dhcp_time, 0u);
    }
    tick(1);
    EXPECT_EQ(last_dhcp_time, static_cast<uint32_t>(clock_wall_seconds()));
}

// Everything that makes a main AP probe is in place: an absent lease, a neighbour entry and a
// fresh arping start time. Only the answer of the uci script differs.
TEST_F(Refresher, RangeExtenderProbesNothingAndTicksEveryFiveSeconds)
{
    scripts.printing("uci", "RE\n");
    leases("1 00:11:22:33:44:50 192.168.1.150 ghost *\n");
    ASSERT_EQ(lan.ip("neigh add 192.168.1.120 lladdr 02:00:00:00:00:20 dev br-lan nud permanent"),
              0);
    update_arping_start_time();
    frames();
    tick(60);
    // A main AP's tick would leave 1000 here.
    EXPECT_EQ(loop_timeout_remaining(&l_timeout), 5000);
    // The bridge may send frames of its own; none of them is a probe.
    for (const frame &f : frames()) {
        EXPECT_FALSE(f.ethertype() == ETH_P_ARP && memcmp(&f.bytes[6], kLanMac, 6) == 0);
        EXPECT_FALSE(f.echo_request_to("192.168.1.150") || f.echo_request_to("192.168.1.120"));
    }
    // Neither the lease pass nor the neighbour pass recorded a run, and the absent client was not
    // even counted as missing.
    EXPECT_EQ(last_dhcp_time, 0u);
    EXPECT_EQ(last_arping_time, 0u);
    EXPECT_EQ(l_cli_ping_record[50].missing_cnt, 0);
}

// The neighbour table of the lan namespace: n LAN clients from 192.168.1.2 on, plus one entry
// outside the subnet and one NOARP entry that are never probed.
void fill_neighbours(const netns &ns, int n)
{
    std::string batch;
    for (int i = 0; i < n; ++i) {
        char line[128];
        // The last byte of the address repeats after 250 entries, so n should not exceed that; the
        // callers use at most 200. The 02:10 start of the MAC marks the entries whose probes are
        // counted.
        snprintf(line, sizeof line,
                 "neigh add 192.168.1.%d lladdr 02:10:00:00:%02x:%02x dev br-lan nud permanent\n",
                 2 + i % 250, i / 250, i % 250);
        batch += line;
    }
    // These two get 02:20 instead, so a probe to either would not enter the count.
    batch += "neigh add 10.0.0.5 lladdr 02:20:00:00:00:05 dev br-lan nud permanent\n";
    batch += "neigh add 192.168.1.253 lladdr 02:20:00:00:00:fd dev br-lan nud noarp\n";
    std::string file = "/tmp/" + ns.name() + ".batch";
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(batch.c_str(), f);
    fclose(f);
    EXPECT_EQ(ns.ip("-batch " + file), 0);
    unlink(file.c_str());
}

size_t count_neighbour_probes(const std::vector<frame> &fs)
{
    size_t n = 0;
    // The type is tested first, so byte 21 is read from ARP frames only. Byte 21 equal to 1 is a
    // request.
    for (const frame &f : fs)
        n += f.ethertype() == ETH_P_ARP && f.bytes[0] == 0x02 && f.bytes[1] == 0x10 &&
             f.bytes[21] == 1;
    return n;
}

// With four entries the period is split by 4 + 1: 60,000 / 5 = 12,000 ms, of which 90 % or 10,800
// ms is slept. Three probes make 32.4 s, all on the steered clock, so no real time passes.
TEST_F(Refresher, NeighbourPassSpreadsItsProbesOverThePeriod)
{
    fill_neighbours(lan, 3);
    arping_settings s;
    s.arping_interval = 60;
    init_arping(s);
    update_arping_start_time();
    log_capture log;
    int64_t before = clock_monotonic_micros();
    tick(0);
    int64_t slept = clock_monotonic_micros() - before;
    std::vector<frame> got = frames();
    log.finish();
    // Four IPv4 entries (the one outside the subnet counts): 60,000 ms / 5 each, 90 % slept.
    EXPECT_NE(log.out.find("client_num = 4\n"), std::string::npos) << log.out;
    EXPECT_NE(log.out.find("interval = 60, sleep_time: 12000\n"), std::string::npos);
    EXPECT_NE(log.out.find("wan ip: 10.0.0.5\n"), std::string::npos);
    EXPECT_EQ(count_neighbour_probes(got), 3u);
    EXPECT_EQ(slept, 3 * 10800000LL);
    // The stamp is the time the pass began, not when it ended: 32 whole seconds are taken off the
    // present time to get back to it.
    EXPECT_EQ(last_arping_time, static_cast<uint32_t>(clock_wall_seconds() - slept / 1000000));

    // Not again before the period has passed since that tick began.
    clock_steer(kWallStart + 59 * 1000000LL, kWallStart + 59 * 1000000LL);
    {
        netns_scope in(lan);
        arping_mainloop(&l_timeout);
    }
    EXPECT_EQ(count_neighbour_probes(frames()), 0u);
    tick(1);
    EXPECT_EQ(count_neighbour_probes(frames()), 3u);
}

// 111 sleeps of 9 ms come to 999 ms, just short of the period, and the 112th brings 1,008 ms. So
// 112 of the 200 clients are probed and the rest wait for a later pass.
TEST_F(Refresher, NeighbourPassStopsOnceThePeriodHasPassed)
{
    fill_neighbours(lan, 200);
    arping_settings s;
    s.arping_interval = 1;
    init_arping(s);
    update_arping_start_time();
    log_capture log;
    tick(0);
    std::vector<frame> got = frames();
    log.finish();
    // 1,000 ms / 202 is below the floor of 10 ms: 9 ms each, and the walk ends after the probe
    // that brings the pass to one second.
    EXPECT_NE(log.out.find("interval = 1, sleep_time: 10\n"), std::string::npos);
    EXPECT_EQ(count_neighbour_probes(got), 112u);
}

// A start time less than 120 s old turns the pass on with the configured period, here 7. Outside
// that window it runs only when always on, and then with a period of 60. 119 and 120 test the
// edge.
TEST_F(Refresher, WhichModeRunsTheNeighbourPass)
{
    fill_neighbours(lan, 1);
    struct Case {
        int64_t started_ago; // seconds before the tick, -1: no arping start time
        int32_t always_on;
        const char *want; // the period logged, nullptr: no neighbour pass
    } cases[] = {
        {-1, 0, nullptr},          {-1, 1, "interval = 60,"}, {10, 0, "interval = 7,"},
        {119, 0, "interval = 7,"}, {120, 0, nullptr},         {120, 1, "interval = 60,"},
    };
    for (const Case &c : cases) {
        arping_settings s;
        // Chosen apart from 60, so the logged period tells which of the two modes ran.
        s.arping_interval = 7;
        s.arping_always_on = c.always_on;
        init_arping(s);
        // The sleeps of the case before have moved the clock, and started_ago is counted back from
        // kWallStart.
        clock_steer(kWallStart, kWallStart);
        // 0 is the value for "no start time".
        arping_start_time =
            c.started_ago < 0 ? 0 : static_cast<uint32_t>(kWallStart / 1000000 - c.started_ago);
        log_capture log;
        tick(0);
        log.finish();
        std::string label = std::to_string(c.started_ago) + " " + std::to_string(c.always_on);
        if (c.want)
            EXPECT_NE(log.out.find(c.want), std::string::npos) << label;
        else
            EXPECT_EQ(log.out.find("arping inactive clients in arp"), std::string::npos) << label;
        frames();
    }
}

// The passes and the showing mode run on time that really passed: the date set by NTP at boot
// (twenty years on) or set back neither ends the showing mode nor runs a pass early.
TEST_F(Refresher, PassesAndShowingModeIgnoreStepsOfTheWallClock)
{
    fill_neighbours(lan, 1);
    leases("1 00:11:22:33:44:50 192.168.1.150 ghost *\n");
    arping_settings s;
    s.arping_interval = 7;
    init_arping(s);
    update_arping_start_time();
    struct Step {
        int64_t wall_step_s, advance_s;
        uint8_t want_missing; // lease passes run so far (the absent client's probes)
        bool want_neigh_pass;
        const char *why;
    } steps[] = {
        {0, 0, 1, true, "the first tick"},
        {86400LL * 365 * 20, 1, 1, false, "NTP sync, 1 s later"},
        {0, 7, 1, true, "7 s: showing mode goes on"},
        {-3600, 30, 1, true, "set back an hour, 37 s after the lease pass"},
        {0, 23, 2, true, "60 s after the lease pass"},
    };
    for (const Step &st : steps) {
        clock_step_wall(st.wall_step_s * 1000000);
        log_capture log;
        tick(st.advance_s);
        log.finish();
        EXPECT_EQ(l_cli_ping_record[50].missing_cnt, st.want_missing) << st.why;
        EXPECT_EQ(log.out.find("interval = 7,") != std::string::npos, st.want_neigh_pass) << st.why;
        frames();
    }
}

// Just after boot the monotonic clock is small: no arping start time still means normal mode,
// and the first tick still runs the lease pass.
TEST_F(Refresher, SoonAfterBootTheFirstTickRunsTheLeasePassInNormalMode)
{
    fill_neighbours(lan, 1);
    leases("1 00:11:22:33:44:50 192.168.1.150 ghost *\n");
    clock_steer(kWallStart, 20 * 1000000LL);
    log_capture log;
    tick(0);
    log.finish();
    EXPECT_EQ(l_cli_ping_record[50].missing_cnt, 1);
    EXPECT_EQ(log.out.find("arping inactive clients in arp"), std::string::npos) << log.out;
}

} // namespace

// The refresher as the package starts it: nothing known of the LAN at its first tick, the
// network service on the node's bus.  Every lease probe must come from the node, from the first
// pass on, and none may leave without the node's identity.
class RefresherIdentity : public Refresher
{
  protected:
    void SetUp() override
    {
        Refresher::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_EQ(lan.ip("link set br-lan address 02:aa:bb:cc:dd:01"), 0);
        root.make_dirs("/var/run");
        path_root_reload();
        memset(lanMAC, 0, sizeof lanMAC);
        memset(lanIP, 0, sizeof lanIP);
        memset(lanName, 0, sizeof lanName);
        lanMask = 0;
        char mac_text[18];
        snprintf(mac_text, sizeof mac_text, "%02x:%02x:%02x:%02x:%02x:%02x", peer_mac[0],
                 peer_mac[1], peer_mac[2], peer_mac[3], peer_mac[4], peer_mac[5]);
        leases(std::string("1 ") + mac_text + " 192.168.1.120 peer *\n");
    }
    void start_services()
    {
        const std::vector<env_var> env{{"LANROSTER_ROOT", root.dir()}};
        std::vector<std::string> argv = lan.exec_prefix();
        argv.push_back(bin("tools/ubusd/ubusd"));
        broker = spawn(argv, env, "", root.path("/ubusd.err"));
        ASSERT_TRUE(
            wait_until([&] { return access(root.path("/var/run/ubus.sock").c_str(), F_OK) == 0; }));
        argv.back() = bin("sim/netifd/netifd-standin");
        argv.push_back("br-lan");
        standin = spawn(argv, env, "", root.path("/standin.err"));
        ASSERT_TRUE(wait_until([&] {
            netns_scope in(lan);
            bus_ctx_ptr ctx(bus_connect(nullptr));
            uint32_t id = 0;
            return ctx && bus_lookup_id(ctx.get(), "network.device", &id) == 0;
        })) << read_file(root.path("/ubusd.err"))
            << read_file(root.path("/standin.err"));
    }
    // The lease probes (ARP requests to the lease's MAC) among fs.
    std::vector<frame> lease_probes(const std::vector<frame> &fs) const
    {
        std::vector<frame> got;
        for (const frame &f : fs)
            if (f.ethertype() == ETH_P_ARP && f.bytes.size() >= 42 &&
                memcmp(&f.bytes[0], peer_mac, 6) == 0 && f.bytes[21] == 1)
                got.push_back(f);
        return got;
    }
    static std::string sender_of(const frame &f)
    {
        char text[64];
        snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x %u.%u.%u.%u", f.bytes[22],
                 f.bytes[23], f.bytes[24], f.bytes[25], f.bytes[26], f.bytes[27], f.bytes[28],
                 f.bytes[29], f.bytes[30], f.bytes[31]);
        return text;
    }
    child broker, standin;
};

TEST_F(RefresherIdentity, LeaseProbesComeFromTheNodeFromTheFirstPassOn)
{
    start_services();
    frames();
    for (int pass = 1; pass <= 2; ++pass) {
        SCOPED_TRACE("pass " + std::to_string(pass));
        // A client that stays away is probed on the first miss and the next pass.
        ASSERT_EQ(lan.ip("neigh flush dev br-lan"), 0);
        tick(60);
        std::vector<frame> probes = lease_probes(frames());
        ASSERT_EQ(probes.size(), 1u);
        EXPECT_EQ(sender_of(probes[0]), "02:aa:bb:cc:dd:01 192.168.1.1");
        EXPECT_EQ(memcmp(&probes[0].bytes[6], kLanMac, 6), 0) << "Ethernet source";
    }
}

TEST_F(RefresherIdentity, WithoutTheIdentityNoArpRequestLeavesAndItIsAskedForAgain)
{
    log_capture log;
    tick(60);
    std::vector<frame> got = frames();
    log.finish();
    EXPECT_EQ(lease_probes(got).size(), 0u);
    // The kernel resolves the address for the echo itself, from the bridge; nothing else may ask.
    const uint8_t nobody[6] = {};
    for (const frame &f : got) {
        if (f.ethertype() == ETH_P_ARP) {
            EXPECT_NE(memcmp(&f.bytes[6], nobody, 6), 0) << sender_of(f);
        }
    }
    EXPECT_EQ(l_cli_ping_record[20].missing_cnt, 1) << "the pass itself still ran";
    EXPECT_NE(log.err.find("lanroster: ERR: Failed to connect to ubus\n"), std::string::npos)
        << log.err;

    // The service comes: the next pass learns the identity before it probes.
    start_services();
    ASSERT_EQ(lan.ip("neigh flush dev br-lan"), 0);
    tick(60);
    std::vector<frame> probes = lease_probes(frames());
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(sender_of(probes[0]), "02:aa:bb:cc:dd:01 192.168.1.1");
}

TEST_F(RefresherIdentity, TheNeighbourPassWithoutTheIdentityAsksNoOneAndIsRetried)
{
    fill_neighbours(lan, 3);
    arping_settings s;
    s.arping_always_on = 1;
    init_arping(s);
    leases("");
    frames();
    tick(60);
    EXPECT_EQ(count_neighbour_probes(frames()), 0u);
    EXPECT_EQ(last_arping_time, 0u);
    start_services();
    const uint32_t next_tick = static_cast<uint32_t>(clock_wall_seconds()) + 1;
    tick(1);
    EXPECT_EQ(count_neighbour_probes(frames()), 3u);
    EXPECT_EQ(last_arping_time, next_tick);
}
