/*
 * Feeds hand-built netlink buffers to neigh_walk and compares the records it reports with written
 * lists. The buffers come from nl_bytes, whose length overrides let messages and attributes
 * misstate their size; walk() turns each record into a short string for comparison. The tests
 * cover which records the options let through, broken lengths, the visitor's stop signal and
 * unaligned memory. A broken message length ends the walk, whereas a broken attribute length ends
 * only the attributes of its own message.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <vector>

#include "legacy/neigh_walk.h"
#include "neigh_bytes.h"

namespace
{
constexpr uint8_t kInet = 2, kInet6 = 10;
constexpr uint16_t kReachable = 0x02, kStale = 0x04, kPermanent = 0x80, kIncomplete = 0x01;

// What a walk yields, as "a.b.c.d/last-mac-byte" (or "-/" parts for absent values).
std::vector<std::string> walk(const std::vector<uint8_t> &buf, const neigh_walk_opts &opts = {},
                              size_t len = SIZE_MAX)
{
    std::vector<std::string> out;
    // A copy of exactly the bytes given, so a read past them shows up under the sanitizer.
    size_t n = len == SIZE_MAX ? buf.size() : len;
    std::vector<uint8_t> exact(buf.begin(), buf.begin() + static_cast<long>(n));
    neigh_walk(exact.data(), exact.size(), opts, [&](const neigh_record &r) {
        // Shows only the first four destination bytes, so an IPv6 address of sixteen 0xfe bytes
        // appears as 254.254.254.254.
        std::string s = r.has_dst
                            ? std::to_string(r.dst[0]) + "." + std::to_string(r.dst[1]) + "." +
                                  std::to_string(r.dst[2]) + "." + std::to_string(r.dst[3])
                            : "-";
        s += "/" + (r.has_lladdr ? std::to_string(r.lladdr[5]) : std::string("-"));
        out.push_back(s);
        return true;
    });
    return out;
}

using V = std::vector<std::string>;

TEST(NeighWalk, StatesFamiliesAndRequiredAttributes)
{
    nl_bytes m;
    m.neigh(kInet, kReachable, {nl_bytes::dst(10, 0, 0, 1), nl_bytes::lladdr(1)})
        .neigh(kInet, kStale, {nl_bytes::dst(10, 0, 0, 2), nl_bytes::lladdr(2)})
        .neigh(kInet, kPermanent, {nl_bytes::lladdr(3), nl_bytes::dst(10, 0, 0, 3)})
        .neigh(kInet, NEIGH_NUD_NOARP, {nl_bytes::dst(10, 0, 0, 4), nl_bytes::lladdr(4)})
        .neigh(kInet, kIncomplete, {nl_bytes::dst(10, 0, 0, 5)})
        .neigh(kInet6, kReachable, {{1, std::vector<uint8_t>(16, 0xfe)}, nl_bytes::lladdr(6)})
        .neigh(kInet, kReachable, {nl_bytes::lladdr(7)})
        .neigh(7, kReachable, {nl_bytes::dst(10, 0, 0, 8), nl_bytes::lladdr(8)})
        .bare(3 /* NLMSG_DONE */, 20);

    // The default options want IPv4 with both addresses. The third message passes although its
    // attributes come in reverse order; the other neighbours lack an address, have another family
    // or are NOARP.
    EXPECT_EQ(walk(m.b), (V{"10.0.0.1/1", "10.0.0.2/2", "10.0.0.3/3"}));

    // Both families, link-layer address required, destination optional: the IPv6 entry and the one
    // without a destination join, the incomplete one stays out.
    const neigh_walk_opts &both = kNeighByLladdr;
    EXPECT_EQ(walk(m.b, both),
              (V{"10.0.0.1/1", "10.0.0.2/2", "10.0.0.3/3", "254.254.254.254/6", "-/7"}));

    EXPECT_EQ(walk(m.b, kNeighIpv4Any),
              (V{"10.0.0.1/1", "10.0.0.2/2", "10.0.0.3/3", "10.0.0.5/-", "-/7"}));

    neigh_walk_opts dst_only{neigh_families::inet, true, false, neigh_attr_pick::last};
    EXPECT_EQ(walk(m.b, dst_only), (V{"10.0.0.1/1", "10.0.0.2/2", "10.0.0.3/3", "10.0.0.5/-"}));
}

// Without a usable length the next message cannot be found, so 12 (less than the 16-byte header)
// or a length past the buffer stops the walk; records already reported stand. A neighbour message
// of 24 bytes, too short for the 28 of header and body, is only stepped over. So is the
// end-of-dump message, which does not end the walk.
TEST(NeighWalk, MessageBoundaries)
{
    const nl_attr d = nl_bytes::dst(10, 0, 0, 1), l = nl_bytes::lladdr(1);
    struct Case {
        const char *name;
        nl_bytes bytes;
        V want;
    } cases[] = {
        {"empty", nl_bytes(), V{}},
        {"fewer than 16 bytes", nl_bytes().raw({44, 0, 0, 0, 28, 0, 0, 0}), V{}},
        {"length below 16 stops the walk",
         nl_bytes().neigh(kInet, kReachable, {d, l}, 12).neigh(kInet, kReachable, {d, l}), V{}},
        {"length past the buffer stops the walk",
         nl_bytes().neigh(kInet, kReachable, {d, l}).neigh(kInet, kReachable, {d, l}, 4000),
         V{"10.0.0.1/1"}},
        {"short message is skipped, the walk goes on",
         nl_bytes().bare(3, 20).bare(28, 24).neigh(kInet, kReachable, {d, l}), V{"10.0.0.1/1"}},
        {"bare neighbour body without attributes",
         nl_bytes().neigh(kInet, kReachable, {}).neigh(kInet, kReachable, {d, l}), V{"10.0.0.1/1"}},
        {"unaligned final length",
         nl_bytes().neigh(kInet, kReachable, {d, l}).neigh(kInet, kReachable, {d}, 30),
         V{"10.0.0.1/1"}},
    };
    for (Case &c : cases)
        EXPECT_EQ(walk(c.bytes.b), c.want) << c.name;
}

// An attribute length includes its own 4-byte header, so 0 to 3 are impossible: the attributes end
// there, the link-layer address behind is not seen, and the entry is dropped for want of it. Steps
// are rounded up to 4: five payload bytes give length 9 and take 12.
TEST(NeighWalk, AttributeEdges)
{
    const nl_attr d = nl_bytes::dst(10, 0, 0, 1), l = nl_bytes::lladdr(1);
    struct Case {
        const char *name;
        std::initializer_list<nl_attr> attrs;
        V want;
    } cases[] = {
        {"length 0 ends the attributes", {d, {9, {}, 0}, l}, V{}},
        {"length 1 ends the attributes", {d, {9, {}, 1}, l}, V{}},
        {"length 2 ends the attributes", {d, {9, {}, 2}, l}, V{}},
        {"length 3 ends the attributes", {d, {9, {}, 3}, l}, V{}},
        {"length 4 (empty payload) is stepped over", {d, {9, {}, 4}, l}, V{"10.0.0.1/1"}},
        {"length past the message ends its attributes", {d, {2, {1, 2, 3, 4, 5, 6}, 200}}, V{}},
        {"later destination replaces earlier", {d, l, nl_bytes::dst(10, 0, 0, 9)}, V{"10.0.0.9/1"}},
        {"later link-layer address replaces earlier", {l, d, nl_bytes::lladdr(5)}, V{"10.0.0.1/5"}},
        {"destination shorter than an IPv4 address counts as absent", {{1, {10, 0}}, l}, V{}},
        {"link-layer address shorter than six bytes counts as absent", {d, {2, {1, 2, 3, 4}}}, V{}},
        {"unknown types are stepped over", {{8, {1, 2, 3, 4, 5}}, d, {4, {}}, l}, V{"10.0.0.1/1"}},
    };
    for (const Case &c : cases) {
        nl_bytes m;
        m.neigh(kInet, kReachable, c.attrs)
            .neigh(kInet, kReachable, {nl_bytes::dst(10, 0, 0, 2), l});
        V want = c.want;
        want.push_back("10.0.0.2/1"); // the next message is always walked
        EXPECT_EQ(walk(m.b), want) << c.name;
    }

    nl_bytes m;
    m.neigh(kInet, kReachable, {d, l, nl_bytes::dst(10, 0, 0, 9), nl_bytes::lladdr(9)});
    // With pick first, the later pair is ignored; in the walks above the last one wins.
    neigh_walk_opts first{neigh_families::inet, true, true, neigh_attr_pick::first};
    EXPECT_EQ(walk(m.b, first), V{"10.0.0.1/1"});
}

TEST(NeighWalk, VisitorStopsAndCountsWithoutVisitor)
{
    nl_bytes m;
    for (uint8_t i = 1; i <= 5; ++i)
        m.neigh(kInet, kReachable, {nl_bytes::dst(10, 0, 0, i), nl_bytes::lladdr(i)});
    int seen = 0;
    // The visitor returns true for the first record and false for the second. The record that
    // stops the walk is counted too, hence 2.
    size_t n = neigh_walk(m.b.data(), m.b.size(), kNeighIpv4Pairs,
                          [&](const neigh_record &) { return ++seen < 2; });
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(neigh_walk(m.b.data(), m.b.size(), kNeighIpv4Pairs, nullptr, nullptr), 5u);
    EXPECT_EQ(neigh_walk(nullptr, 100, kNeighIpv4Pairs, nullptr, nullptr), 0u);
}

TEST(NeighWalk, UnalignedBufferAndRecordFields)
{
    nl_bytes m;
    m.neigh(kInet, kStale,
            {nl_bytes::dst(192, 168, 1, 20), {2, {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}}});
    // The offset of one byte puts the 16- and 32-bit fields on odd addresses, so the walker must
    // read them without relying on alignment.
    std::vector<uint8_t> shifted(m.b.size() + 1);
    memcpy(shifted.data() + 1, m.b.data(), m.b.size());
    neigh_record got{};
    EXPECT_EQ(neigh_walk(shifted.data() + 1, m.b.size(), kNeighIpv4Pairs,
                         [&](const neigh_record &r) {
                             got = r;
                             return true;
                         }),
              1u);
    EXPECT_EQ(got.family, kInet);
    EXPECT_EQ(got.state, kStale);
    EXPECT_EQ(got.ifindex, 3);
    EXPECT_EQ(got.dst_len, 4);
    EXPECT_EQ(got.dst_ipv4(), htonl(0xC0A80114));
    const uint8_t mac[6] = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_EQ(memcmp(got.lladdr, mac, 6), 0);
}

} // namespace
