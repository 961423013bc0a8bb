// The rebuild of this node's own table: wired clients port by port from the bridge table, the
// mesh settings' marks, the WAN test through the driver's private flags, and the clean-ups.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <net/if.h>
#include <string>
#include <sys/ioctl.h>

#include "base/text_copy.h"
#include "clients/client_entry.h"
#include "common/temp_root.h"
#include "mesh/mesh_dev.h"
#include "path_scripts.h"
#include "sources/wired_clients.h"
#include "sources/wireless_clients.h"
#include "sources/wireless_ifaces.h"

namespace
{
// Private flags the "driver" reports per interface; an interface not listed has no driver.
std::map<std::string, uint32_t> g_priv_flags;
} // namespace

// The daemon asks the driver through the real ioctl; the Ethernet driver's answer comes from
// the table above, every other request goes to the kernel.
extern "C" int ioctl(int fd, unsigned long request, ...)
{
    // This definition has C linkage and the C library's name, so calls to ioctl from the daemon
    // code linked into the test land here first. The optional argument is read as a pointer, which
    // suits the requests made here, and it is handed on unchanged to the real function.
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (request == 0x89D1) {
        const ifreq *ifr = static_cast<const ifreq *>(arg);
        // The lookup is by full interface name. A name missing from the map fails with EOPNOTSUPP,
        // which is how a test says that no driver answers for a port; an entry of 0 is a
        // successful answer with no bits set.
        auto it = g_priv_flags.find(ifr->ifr_name);
        if (it == g_priv_flags.end()) {
            errno = EOPNOTSUPP;
            return -1;
        }
        // The flags go in as four raw bytes at the start of the request's union, the place where
        // the caller reads them back. Copying bytes avoids writing through a member of another
        // type.
        memcpy(&static_cast<ifreq *>(arg)->ifr_ifru, &it->second, sizeof it->second);
        return 0;
    }
    using real_t = int (*)(int, unsigned long, void *);
    // RTLD_NEXT skips this definition and finds the library's own; an ordinary call by name would
    // come straight back here without end. The static keeps the address, so the search is done
    // once.
    static real_t real = reinterpret_cast<real_t>(dlsym(RTLD_NEXT, "ioctl"));
    return real(fd, request, arg);
}

namespace
{
const char kHeader[] = "port no\tmac addr\t\tis local?\tageing timer\n";

class WiredClients : public ::testing::Test
{
  protected:
    // The table, the port names and the flags are globals that outlive a fixture, so each test has
    // to put them back to a known state before it writes its own files.
    void SetUp() override
    {
        memset(myself_client_list, 0, sizeof myself_client_list);
        memset(profile_eths, 0, sizeof profile_eths);
        copy_text_bounded(profile_eths[0], "eth1");
        copy_text_bounded(profile_eths[1], "eth2");
        copy_text_bounded(profile_eths[2], "eth3");
        copy_text_bounded(local_dev_id, "NODE-ID-1");
        // With the flag at zero the rebuild leaves the association list alone, so the wireless
        // entries in these tests are just the ones a test puts in by hand.
        wireless_fill_pending = 0;
        free_mesh_lists();
        g_priv_flags.clear();
        root.write("/etc/config/portcfg", "config port 'lan1'\n\toption ifname 'eth1'\n"
                                          "\toption port_num '1'\n"
                                          "config port 'lan2'\n\toption ifname 'eth2'\n"
                                          "\toption port_num '2'\n"
                                          "config port 'lan3'\n\toption ifname 'eth3'\n"
                                          "\toption port_num '3'\n");
        repacd("");
        // This text ties each interface to a bridge port number, and the first column of showmacs
        // refers to that number: a row starting with 2 was learned on eth2.
        showstp("eth1 (1)\neth2 (2)\neth3 (3)\n");
        // Port 1 has two rows, and the one ending in 0f is marked as local. It has to stay out of
        // every expected result, while the other three rows are one client per port.
        showmacs(std::string(kHeader) + "  1\t02:aa:00:00:00:01\tno\t\t   1.00\n"
                                        "  1\t02:aa:00:00:00:0f\tyes\t\t   0.00\n"
                                        "  2\t02:aa:00:00:00:02\tno\t\t   3.00\n"
                                        "  3\t02:aa:00:00:00:03\tno\t\t   3.00\n");
        path.add("brctl", "cat \"" + root.path("/brctl/") + "$1\"\n");
        path.printing("ubus", "{\n\t\"devices\": [\n\t]\n}\n");
    }
    void TearDown() override { free_mesh_lists(); }
    void repacd(const std::string &options)
    {
        root.write("/etc/config/repacd", "config repacd 'repacd'\n" + options);
    }
    void showstp(const std::string &text) { root.write("/brctl/showstp", text); }
    void showmacs(const std::string &text) { root.write("/brctl/showmacs", text); }
    // MAC -> source_type of every wired entry, and the number of in-use slots.
    std::map<std::string, int> wired(int *in_use = nullptr)
    {
        // The map is keyed by MAC, so two slots with the same wired address would collapse into
        // one entry; only the slot count, which also takes in wireless entries, would reveal the
        // second.
        std::map<std::string, int> out;
        int n = 0;
        for (const client_entry &e : myself_client_list) {
            if (!e.in_use)
                continue;
            ++n;
            if (strcmp(e.wire_type, "wired") == 0)
                out[e.mac] = e.source_type;
        }
        if (in_use)
            *in_use = n;
        return out;
    }
    void rebuild()
    {
        testing::internal::CaptureStderr();
        update_myself_client_list();
        err = testing::internal::GetCapturedStderr();
    }

    // The root has to be declared before the scripts, because members are built in this order and
    // path takes root as its argument.
    temp_root root;
    path_scripts path{root};
    std::string err;
};

TEST_F(WiredClients, EveryLearnedMacOfEveryLanPort)
{
    rebuild();
    std::map<std::string, int> want = {
        {"02-AA-00-00-00-01", 0}, {"02-AA-00-00-00-02", 0}, {"02-AA-00-00-00-03", 0}};
    EXPECT_EQ(wired(), want) << "the port's own (local) address is never a client";
    // The table starts empty and eth1 is the first port, so its client is expected in slot 0.
    const client_entry &e = myself_client_list[0];
    EXPECT_STREQ(e.mac, "02-AA-00-00-00-01");
    EXPECT_STREQ(e.wire_type, "wired");
    EXPECT_STREQ(e.connection_type, "wired");
    EXPECT_STREQ(e.ip, "UNKNOWN");
    EXPECT_STREQ(e.hostname, "UNKNOWN");
    EXPECT_STREQ(e.device_id, "NODE-ID-1");
    EXPECT_EQ(e.is_guest, 0);
    EXPECT_EQ(e.network_type, 0);
    // No driver answers the private-flags request here: every port counts as a LAN port.
    EXPECT_NE(err.find("ioctl get error"), std::string::npos) << err;
}

TEST_F(WiredClients, MeshNeighboursAndTheForwardBackhaul)
{
    // The neighbour option is a bit mask counted from the first port: 5 is binary 101, which gives
    // eth1 and eth3 source type 1 and eth2 type 0. A value that is not a number marks no port.
    struct Case {
        const char *options;
        std::map<std::string, int> want;
    } cases[] = {
        // Bits 0 and 2: the clients of eth1 and eth3 are behind another mesh node.
        {"\toption eth_HasNeigh '5'\n",
         {{"02-AA-00-00-00-01", 1}, {"02-AA-00-00-00-02", 0}, {"02-AA-00-00-00-03", 1}}},
        // eth1 carries the mesh's own traffic: skipped.
        {"\toption eth_HasNeigh '5'\n\toption TrafficEthActive '1'\n"
         "\toption TrafficEthInterface 'eth1'\n",
         {{"02-AA-00-00-00-02", 0}, {"02-AA-00-00-00-03", 1}}},
        // The interface is only read while traffic is active.
        {"\toption eth_HasNeigh '5'\n\toption TrafficEthActive '0'\n"
         "\toption TrafficEthInterface 'eth1'\n",
         {{"02-AA-00-00-00-01", 1}, {"02-AA-00-00-00-02", 0}, {"02-AA-00-00-00-03", 1}}},
        {"\toption eth_HasNeigh 'x'\n",
         {{"02-AA-00-00-00-01", 0}, {"02-AA-00-00-00-02", 0}, {"02-AA-00-00-00-03", 0}}},
    };
    for (const Case &c : cases) {
        // Each case starts from an empty table, so a skipped port cannot seem present because of
        // an entry from the case before.
        memset(myself_client_list, 0, sizeof myself_client_list);
        repacd(c.options);
        rebuild();
        EXPECT_EQ(wired(), c.want) << c.options;
    }
}

TEST_F(WiredClients, WanPortIsSkipped)
{
    // 0x2000000 is bit 25 alone and 0x1000000 is bit 24, here with the unrelated bit 7 also set,
    // so either bit is enough to skip a port. For eth1 the driver answers with no bits, and the
    // port is kept.
    g_priv_flags = {{"eth1", 0x0}, {"eth2", 0x2000000}, {"eth3", 0x1000000 | 0x80}};
    rebuild();
    std::map<std::string, int> want = {{"02-AA-00-00-00-01", 0}};
    EXPECT_EQ(wired(), want) << "bits 25 and 24 mark the WAN side";
}

TEST_F(WiredClients, WirelessStaysWiredIsReadAgainMeshNodesGo)
{
    client_entry &w = myself_client_list[0];
    w.in_use = 1;
    copy_text_bounded(w.mac, "02-BB-00-00-00-01");
    copy_text_bounded(w.wire_type, "wireless");
    rebuild();
    int n = 0;
    EXPECT_EQ(wired(&n).size(), 3u);
    // Three wired entries were added next to the one wireless entry, which makes four slots in
    // use.
    EXPECT_EQ(n, 4);
    EXPECT_STREQ(myself_client_list[0].mac, "02-BB-00-00-00-01") << "the wireless entry stays";

    // The client of eth2 leaves the bridge table; another mesh node shows up 4 below eth3's.
    showmacs(std::string(kHeader) + "  1\t02:aa:00:00:00:01\tno\t\t   1.00\n"
                                    "  3\t02:aa:00:00:00:03\tno\t\t   3.00\n");
    // The listed device ends in 07 and the address learned on eth3 in 03, a distance of four. The
    // rebuild is expected to take that address for the mesh node's own and leave it out, although
    // the bridge still lists it.
    path.printing("ubus", "{\n\t\"devices\": [\n\t\t{\n\t\t\t\"mac\": \"02:aa:00:00:00:07\"\n"
                          "\t\t}\n\t]\n}\n");
    rebuild();
    std::map<std::string, int> want = {{"02-AA-00-00-00-01", 0}};
    EXPECT_EQ(wired(&n), want);
    // The wireless entry and eth1's client remain, so the slots of the other two were given up and
    // not merely relabelled.
    EXPECT_EQ(n, 2);
}

TEST_F(WiredClients, FullTableStopsThePort)
{
    // Filling all slots but the last leaves room for exactly one client. The ports are handled in
    // order, so eth1's client gets it and those of eth2 and eth3 find no room.
    for (int i = 0; i < kClientSlots - 1; ++i) {
        myself_client_list[i].in_use = 1;
        copy_text_bounded(myself_client_list[i].wire_type, "wireless");
        // The index is spread over the last two bytes to keep the addresses distinct: 258 would
        // give 01-02.
        snprintf(myself_client_list[i].mac, sizeof myself_client_list[i].mac,
                 "02-CC-00-00-%02X-%02X", i >> 8, i & 0xff);
    }
    rebuild();
    int n = 0;
    std::map<std::string, int> want = {{"02-AA-00-00-00-01", 0}};
    EXPECT_EQ(wired(&n), want);
    EXPECT_EQ(n, kClientSlots);
    EXPECT_NE(err.find("lanroster: ERR: Can't find an idle client pos.\n"), std::string::npos)
        << err;
}
} // namespace
