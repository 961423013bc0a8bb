// The neighbour walker's IPv6 gathering: addresses per link-layer address, link-local ones
// included, with the IPv4 walks left as they were.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>
#include <vector>

#include "legacy/neigh_walk.h"
#include "neigh_bytes.h"

namespace
{
// The address families and neighbour states as Linux numbers them in its netlink messages.
constexpr uint8_t kInet = 2, kInet6 = 10;
constexpr uint16_t kReachable = 0x02, kStale = 0x04;

// A destination attribute, type 1, with the 16 address bytes in network order.
nl_attr dst6(const char *text)
{
    uint8_t a[16];
    inet_pton(AF_INET6, text, a);
    return {1, std::vector<uint8_t>(a, a + 16)};
}

std::vector<std::string> texts(const neigh_ipv6_entry &e)
{
    std::vector<std::string> out;
    for (int i = 0; i < e.count; ++i) {
        char t[INET6_ADDRSTRLEN];
        out.push_back(inet_ntop(AF_INET6, e.addr[i], t, sizeof t));
    }
    return out;
}

TEST(NeighIpv6, GathersAddressesByMac)
{
    // Eight messages for two usable MACs. The MAC ending in 2 has fe80::1 and, twice, fd00::2,
    // which must come out once and first. The last message claims IPv6 but carries a four-byte
    // address, so it must be dropped.
    nl_bytes m;
    m.neigh(kInet6, kReachable, {dst6("fe80::1"), nl_bytes::lladdr(2)})
        .neigh(kInet, kReachable, {nl_bytes::dst(10, 0, 0, 2), nl_bytes::lladdr(2)})
        .neigh(kInet6, kStale, {dst6("fd00::2"), nl_bytes::lladdr(2)})
        .neigh(kInet6, kStale, {dst6("fd00::2"), nl_bytes::lladdr(2)})
        .neigh(kInet6, kReachable, {dst6("fe80::9"), nl_bytes::lladdr(1)})
        .neigh(kInet6, NEIGH_NUD_NOARP, {dst6("ff02::1"), nl_bytes::lladdr(3)})
        .neigh(kInet6, kReachable, {dst6("fd00::4")})
        .neigh(kInet6, kReachable, {nl_bytes::dst(10, 0, 0, 5), nl_bytes::lladdr(5)});
    neigh_ipv6_entry out[8];
    size_t n = collect_neigh_ipv6(m.b.data(), m.b.size(), out, 8);
    ASSERT_EQ(n, 2u) << "IPv4, NOARP, no link-layer address, short destination: none";
    EXPECT_EQ(out[0].mac[5], 1) << "sorted by MAC";
    EXPECT_EQ(texts(out[0]), std::vector<std::string>{"fe80::9"});
    EXPECT_EQ(texts(out[1]), (std::vector<std::string>{"fd00::2", "fe80::1"}))
        << "ascending, no address twice";
    // These are the MACs that lladdr(2) and lladdr(7) stand for; the second does not occur in the
    // messages.
    const uint8_t mac2[6] = {0x02, 0, 0, 0, 0, 2}, mac7[6] = {0x02, 0, 0, 0, 0, 7};
    EXPECT_EQ(find_neigh_ipv6(out, n, mac2), &out[1]);
    EXPECT_EQ(find_neigh_ipv6(out, n, mac7), nullptr);
    // The IPv4 walks see exactly what they saw before.
    EXPECT_EQ(neigh_walk(m.b.data(), m.b.size(), kNeighIpv4Pairs, nullptr, nullptr), 1u);
}

TEST(NeighIpv6, BoundsPerMacAndPerTable)
{
    nl_bytes m;
    // Three more addresses than one MAC can hold, all different and in falling order, so dropping
    // duplicates cannot bring them within the bound.
    for (int i = 0; i < kNeighIpv6PerMac + 3; ++i) {
        std::string a = "fd00::" + std::to_string(100 - i);
        m.neigh(kInet6, kReachable, {dst6(a.c_str()), nl_bytes::lladdr(1)});
    }
    // Four more MACs make five for a table of three. The call must stop at three and report that
    // number, not the number it met.
    for (uint8_t last = 2; last < 6; ++last)
        m.neigh(kInet6, kReachable, {dst6("fe80::1"), nl_bytes::lladdr(last)});
    neigh_ipv6_entry out[3];
    size_t n = collect_neigh_ipv6(m.b.data(), m.b.size(), out, 3);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(out[0].count, kNeighIpv6PerMac);
    // No messages at all give no entries, even with a null start.
    EXPECT_EQ(collect_neigh_ipv6(nullptr, 0, out, 3), 0u);
}
} // namespace
