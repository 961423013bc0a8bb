// The neighbour dump and its walker on real neighbour tables, compared with `ip neigh`.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <fstream>
#include <json-c/json.h>
#include <set>
#include <string>

#include "blob/blobmsg_json.h"
#include "core/mac_text.h"
#include "legacy/neigh_table.h"
#include "legacy/neigh_walk.h"
#include "netns.h"

using namespace lrtest;

namespace
{

// Fills neighbour tables in a private namespace with `ip neigh`, dumps them through
// neigh_dump_buffer and walks the raw bytes. The walked address and MAC pairs go into a set,
// compared with a literal set or with the one parsed from `ip -j neigh`, so the order of entries
// does not matter. A test must enter the namespace with netns_scope before it dumps, while ns.ip()
// and ns.output() reach it from outside by name.
struct pair_text {
    std::string ip, mac;
    bool operator<(const pair_text &o) const { return ip < o.ip || (ip == o.ip && mac < o.mac); }
    bool operator==(const pair_text &o) const { return ip == o.ip && mac == o.mac; }
};

std::string mac_text(const uint8_t *m)
{
    // Six hex pairs and five colons make 17 characters, and the last byte holds the terminator.
    char t[18];
    mac_to_colon_lower(m, t);
    return t;
}

// What the walker yields from one dump taken inside ns.
std::set<pair_text> walked(const neigh_dump_buffer &dump)
{
    std::set<pair_text> out;
    neigh_walk(dump.data(), dump.used(), kNeighIpv4Pairs, [&](const neigh_record &r) {
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, r.dst, ip, sizeof ip);
        out.insert({ip, mac_text(r.lladdr)});
        return true;
    });
    return out;
}

// The same set from `ip -j neigh`: IPv4 entries with a link-layer address, not NOARP.
std::set<pair_text> from_ip(const netns &ns)
{
    std::set<pair_text> out;
    // A plain `ip neigh show` hides NOARP entries; `nud all` lists them too, so the choice is made
    // by the filter below and not by ip.
    std::string text = ns.output("ip -4 -j neigh show nud all");
    json_ref parsed(json_tokener_parse(text.c_str()));
    json_object *arr = parsed.get();
    if (!arr)
        return out;
    for (size_t i = 0; i < json_object_array_length(arr); ++i) {
        json_object *e = json_object_array_get_idx(arr, i), *v = nullptr;
        std::string dst, lladdr;
        bool noarp = false;
        if (json_object_object_get_ex(e, "dst", &v))
            dst = json_object_get_string(v);
        if (json_object_object_get_ex(e, "lladdr", &v))
            lladdr = json_object_get_string(v);
        // The state is a JSON array, so one NOARP among several flags is enough to drop the entry.
        if (json_object_object_get_ex(e, "state", &v))
            for (size_t k = 0; k < json_object_array_length(v); ++k)
                noarp |=
                    std::string(json_object_get_string(json_object_array_get_idx(v, k))) == "NOARP";
        // An unresolved entry has no lladdr key; its string stays empty and the entry is left out
        // here.
        if (!dst.empty() && !lladdr.empty() && !noarp)
            out.insert({dst, lladdr});
    }
    return out;
}

class NeighDump : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The skip returns from SetUp and gtest then leaves out the test body. The namespace
        // member is built before this check, so without root it merely reports !ok().
        LR_NETNS_REQUIRE_ROOT();
        ASSERT_TRUE(ns.ok());
    }
    // A veth pair (both ends here, so the entries sit on a device with a carrier).
    void add_link()
    {
        ASSERT_EQ(ns.ip("link add v0 type veth peer name v1"), 0);
        ASSERT_EQ(ns.ip("link set v0 up"), 0);
        ASSERT_EQ(ns.ip("link set v1 up"), 0);
        ASSERT_EQ(ns.ip("addr add 10.20.0.1/16 dev v0"), 0);
    }
    netns ns{"neigh"};
    temp_root scratch{temp_root::no_env};
};

TEST_F(NeighDump, EmptyTable)
{
    netns_scope in(ns);
    ASSERT_TRUE(in.entered());
    neigh_dump_buffer dump;
    ASSERT_TRUE(dump.allocate());
    int n = dump.dump();
    ASSERT_GT(n, 0) << "at least the end-of-dump datagram";
    // One end-of-dump datagram must fit the first allocation, so any growth here would be wrong.
    EXPECT_EQ(dump.capacity(), neigh_dump_buffer::kInitialCapacity);
    EXPECT_EQ(neigh_walk(dump.data(), dump.used(), kNeighIpv4Pairs, nullptr, nullptr), 0u);
}

TEST_F(NeighDump, OneEntry)
{
    add_link();
    ASSERT_EQ(ns.ip("neigh add 10.20.0.5 lladdr 02:00:00:00:00:05 dev v0 nud permanent"), 0);
    netns_scope in(ns);
    neigh_dump_buffer dump;
    ASSERT_TRUE(dump.allocate());
    ASSERT_GT(dump.dump(), 0);
    std::set<pair_text> want{{"10.20.0.5", "02:00:00:00:00:05"}};
    EXPECT_EQ(walked(dump), want);
}

TEST_F(NeighDump, ThousandMixedEntriesGrowTheBuffer)
{
    add_link();
    // 700 IPv4 entries over five states, 300 IPv6 ones, through one batch file.
    const char *states[] = {"permanent", "reachable", "stale", "noarp", "incomplete"};
    const std::string batch_file = scratch.path("/neigh.batch");
    {
        // The inner block ends the stream's life, which flushes and closes the file before ip
        // reads it.
        std::ofstream batch(batch_file);
        for (int i = 0; i < 700; ++i) {
            const char *st = states[i % 5];
            char line[160];
            if (std::string(st) == "incomplete")
                snprintf(line, sizeof line, "neigh add 10.20.%d.%d dev v0 nud incomplete\n",
                         2 + i / 250, 1 + i % 250);
            else
                snprintf(line, sizeof line,
                         "neigh add 10.20.%d.%d lladdr 02:00:00:%02x:%02x:%02x dev v0 nud %s\n",
                         2 + i / 250, 1 + i % 250, i >> 16 & 0xff, i >> 8 & 0xff, i & 0xff, st);
            batch << line;
        }
        // Modulo 3 picks only permanent, reachable and stale, so all 300 IPv6 entries have a
        // usable MAC.
        for (int i = 0; i < 300; ++i) {
            char line[160];
            snprintf(line, sizeof line,
                     "neigh add fd00::%x lladdr 02:66:00:00:%02x:%02x dev v0 nud %s\n", i + 1,
                     i >> 8 & 0xff, i & 0xff, states[i % 3]);
            batch << line;
        }
        ASSERT_TRUE(batch.good());
    }
    ASSERT_EQ(ns.ip("-batch " + batch_file), 0);

    netns_scope in(ns);
    neigh_dump_buffer dump;
    ASSERT_TRUE(dump.allocate());
    int n = dump.dump();
    std::set<pair_text> got = walked(dump);
    // A reachable entry may turn stale between the two reads; the sets carry no state, so they
    // still match.
    std::set<pair_text> want = from_ip(ns);
    ASSERT_GT(n, 16384) << "the dump spans several datagrams";
    // The capacity must be the smallest multiple of 8192 that holds the dump: for n = 70000 that
    // is 73728, with 3728 to spare, while 81920 would fail the last check.
    EXPECT_EQ(dump.capacity() % 8192, 0);
    EXPECT_GE(dump.capacity(), n);
    EXPECT_LT(dump.capacity() - n, 8192) << "grown one step at a time";
    // 700 IPv4 entries: 140 NOARP and 140 unresolved ones yield nothing.
    EXPECT_EQ(got.size(), 420u);
    EXPECT_EQ(got, want);

    // The other families are in the dump too, for the walks that want them.
    size_t inet6 = 0;
    const neigh_walk_opts &both = kNeighByLladdr;
    neigh_walk(dump.data(), dump.used(), both, [&](const neigh_record &r) {
        inet6 += r.family == AF_INET6;
        return true;
    });
    // The kernel may add IPv6 entries of its own, so 300 is a floor; the exact number comes from
    // ip under the same lladdr and NOARP rule.
    EXPECT_GE(inet6, 300u);
    std::string v6 = ns.output("ip -6 neigh show nud all | grep lladdr | grep -vc NOARP");
    EXPECT_EQ(inet6, std::stoul(v6));
}

TEST_F(NeighDump, WithoutAnyInitialBuffer)
{
    add_link();
    ASSERT_EQ(ns.ip("neigh add 10.20.0.9 lladdr 02:00:00:00:00:09 dev v0 nud permanent"), 0);
    netns_scope in(ns);
    uint8_t *buf = nullptr;
    int cap = 0;
    // Starting from a null pointer and zero capacity, the call has to allocate the buffer itself
    // and report both back; the caller then frees it.
    int n = get_neigh_table(&buf, &cap);
    EXPECT_GT(n, 0);
    EXPECT_EQ(cap % 8192, 0);
    EXPECT_GE(cap, n);
    free(buf);
}

} // namespace
