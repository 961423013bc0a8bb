// The legacy update pass over a real neighbour table in a namespace, with the lease file, the
// association and FDB files of a temporary root, and brctl replaced by a script.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <map>
#include <string>

#include "base/text_copy.h"
#include "common/temp_root.h"
#include "core/lan_info.h"
#include "core/mac_text.h"
#include "hostlookup/host_cache.h"
#include "hostlookup/name_query.h"
#include "legacy/client_list.h"
#include "mesh/mesh_dev.h"
#include "netns.h"
#include "path_scripts.h"

using namespace lrtest;

namespace
{
struct shown {
    std::string hostname;
    uint8_t wire_type, guest, net_class, client_type;
    bool operator==(const shown &o) const
    {
        return hostname == o.hostname && wire_type == o.wire_type && guest == o.guest &&
               net_class == o.net_class && client_type == o.client_type;
    }
};
std::ostream &operator<<(std::ostream &os, const shown &s)
{
    return os << "{" << s.hostname << " wire " << int(s.wire_type) << " guest " << int(s.guest)
              << " net " << int(s.net_class) << " type " << int(s.client_type) << "}";
}

// The list by address, in list order too.
std::map<std::string, shown> listed(std::string *order = nullptr)
{
    std::map<std::string, shown> out;
    for (const client_node *n = client_head; n; n = n->next) {
        char ip[INET_ADDRSTRLEN] = "";
        in_addr a{};
        a.s_addr = n->ip;
        inet_ntop(AF_INET, &a, ip, sizeof ip);
        out[ip] = {n->hostname, n->wire_type, n->guest, n->net_class, n->client_type};
        if (order)
            *order += std::string(ip) + " ";
    }
    return out;
}

const char kLeases[] =
    "1700000000 00:11:22:33:44:20 192.168.1.20 * \"laptop\" 01:00:11:22:33:44:20 3\n"
    "1700000000 00:11:22:33:44:21 192.168.1.21 desktop 01:00:11:22:33:44:21\n"
    "1700000000 00:11:22:33:44:22 192.168.1.22 tablet *\n"
    "1700000000 00:11:22:33:44:23 192.168.1.23 * \"plug\" * 6\n"
    "1700000000 00:11:22:33:44:28 192.168.1.28 * \"\" * 0\n"
    "1700000000 00:11:22:33:44:29 192.168.1.29 * \"\" * 0\n";

class UpdatePass : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        LR_NETNS_REQUIRE_ROOT();
        ASSERT_TRUE(ns.ok());
        ASSERT_TRUE(add_br_lan(ns));
        for (int host : {20, 21, 22, 23, 24, 27, 28, 29})
            ASSERT_EQ(ns.ip("neigh add 192.168.1." + std::to_string(host) +
                            " lladdr 00:11:22:33:44:" + std::to_string(host) +
                            " dev br-lan nud permanent"),
                      0);
        ASSERT_EQ(ns.ip("neigh add 10.0.0.5 lladdr 00:11:22:33:44:25 dev br-lan nud permanent"), 0);
        // Another mesh node: one of its addresses, a few above the one its backhaul uses.
        ASSERT_EQ(ns.ip("neigh add 192.168.1.26 lladdr 02:66:00:00:00:12 dev br-lan nud permanent"),
                  0);

        root.write("/tmp/udhcpd_br-lan.leases", kLeases);
        root.write("/tmp/stalist", "guest 00:11:22:33:44:20\niot 00:11:22:33:44:23\n");
        root.write("/tmp/lanroster_clients", "host 00:11:22:33:44:21\n"
                                             "guest 00:11:22:33:44:22\n"
                                             "guest 00:11:22:33:44:23\n");
        root.write("/usr/sbin/updateassoclist.sh", "exit 0\n", 0755);
        root.write("/usr/sbin/updateneigh.sh", "exit 0\n", 0755);
        // ath04 is port 3 of the bridge; the .27 client was learned there.
        root.write("/brctl/showstp", "br-lan\n bridge id\t\t8000.025a00000001\n\n"
                                     "ath04 (3)\n port id\t\t8003\n\n");
        root.write("/brctl/showmacs", "port no\tmac addr\t\tis local?\tageing timer\n"
                                      "  3\t00:11:22:33:44:27\tno\t\t   0.00\n"
                                      "  1\t00:11:22:33:44:21\tno\t\t   0.00\n");
        scripts.add("brctl", "case \"$1\" in showstp|showmacs) cat \"" + root.path("/brctl/") +
                                 "$1\" ;; *) exit 1 ;; esac\n");
        copy_text_bounded(lanIP, "192.168.1.1");
        lanMask = 24;
        initProtocolList();
        // The .26 neighbour is another mesh node, seen by a backhaul association.
        add_backhaul_client("02:66:00:00:00:0e");
    }
    void TearDown() override
    {
        client_list_reset();
        free_mesh_lists();
        while (mac_host_head)
            removeMACHost(nullptr, mac_host_head);
        lanIP[0] = '\0';
    }
    int pass()
    {
        netns_scope in(ns);
        EXPECT_TRUE(in.entered());
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int n = update_client_list();
        out = testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
        return n;
    }

    netns ns{"pass"};
    temp_root root;
    path_scripts scripts{root};
    std::string out, err;
};

TEST_F(UpdatePass, BuildsTheListFromEverySource)
{
    const uint8_t cached_mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x29};
    std::string long_name(70, 'n');
    addMACHost(long_name.c_str(), 70, cached_mac, nullptr);

    std::string order;
    ASSERT_EQ(pass(), 7) << err;
    std::map<std::string, shown> got = listed(&order);
    std::map<std::string, shown> want = {
        {"192.168.1.20", {"laptop", 4, 1, 1, 3}},  // stalist guest
        {"192.168.1.21", {"desktop", 3, 2, 0, 0}}, // a "host" FDB line is ignored: wired
        {"192.168.1.22", {"tablet", 4, 1, 1, 0}},  // only the FDB list knows it: wireless guest
        {"192.168.1.23", {"plug", 4, 2, 2, 6}},    // stalist iot wins over the FDB guest mark
        {"192.168.1.24", {"UNKNOWN", 3, 2, 0, 0}}, // no lease: not asked, not cached
        {"192.168.1.28", {"UNKNOWN", 3, 2, 0, 0}}, // a nameless lease nobody answers for
        {"192.168.1.29", {std::string(63, 'n'), 3, 2, 0, 0}}, // the cache's name, cut to 63
    };
    EXPECT_EQ(got, want) << out;
    EXPECT_EQ(got.count("10.0.0.5"), 0u) << "outside the LAN";
    EXPECT_EQ(got.count("192.168.1.26"), 0u) << "a mesh node";
    EXPECT_EQ(got.count("192.168.1.27"), 0u) << "learned on ath04";
    EXPECT_NE(err.find("host name is too long(70), cut it...\n"), std::string::npos) << err;

    // The lease names are cached without a protocol; the cache keeps the whole long name.
    const uint8_t laptop[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x20};
    int fresh = 0;
    const mac_host_entry *e = findMACHost(laptop, &fresh);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, "laptop");
    EXPECT_EQ(e->protocol, nullptr);
    EXPECT_EQ(fresh, 1);
    e = findMACHost(cached_mac, &fresh);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->name_len, 70);
    const uint8_t no_lease[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x24};
    EXPECT_EQ(findMACHost(no_lease, &fresh), nullptr);

    EXPECT_NE(find_client_by_mac("00-11-22-33-44-23"), nullptr);
    EXPECT_EQ(find_client_by_mac("00:11:22:33:44:23"), find_client_by_mac("00-11-22-33-44-23"));
    EXPECT_EQ(find_client_by_mac("00:11:22:33:44:27"), nullptr);
    EXPECT_EQ(find_client_by_ip(inet_addr("192.168.1.21")), find_client_by_mac("0:11:22:33:44:21"));
}

TEST_F(UpdatePass, MissingSourcesKeepTheOldListOrGoOnWithout)
{
    ASSERT_EQ(pass(), 7) << err;
    std::string before;
    listed(&before);

    // No association file: the pass is abandoned and the old list stays.
    unlink(root.path("/tmp/stalist").c_str());
    EXPECT_EQ(pass(), -1);
    EXPECT_NE(err.find("lanroster: assoc obtain failed.\n"), std::string::npos) << err;
    std::string after;
    listed(&after);
    EXPECT_EQ(after, before);

    // No FDB file: abandoned too, with its lines on the console only.
    root.write("/tmp/stalist", "guest 00:11:22:33:44:20\n");
    unlink(root.path("/tmp/lanroster_clients").c_str());
    EXPECT_EQ(pass(), -1);
    EXPECT_NE(err.find("lanroster: client obtain failed.\n"), std::string::npos) << err;

    // No lease file and a failing bridge listing: a list all the same, the unbind list empty
    // (the .27 client is back) and lease names kept by the cache.
    root.write("/tmp/lanroster_clients", "\n");
    unlink(root.path("/tmp/udhcpd_br-lan.leases").c_str());
    scripts.add("brctl", "exit 1\n");
    EXPECT_EQ(pass(), 8) << err;
    std::map<std::string, shown> got = listed();
    EXPECT_EQ(got["192.168.1.27"].hostname, "UNKNOWN");
    EXPECT_EQ(got["192.168.1.20"].hostname, "laptop") << "from the cache";
    EXPECT_EQ(got["192.168.1.20"].client_type, 0) << "no lease, no type";
}
} // namespace
