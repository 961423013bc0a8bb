// The bridge readers running the real brctl on a real br-lan, the platform's FDB script on the
// same bridge, and the mesh device list from the sync service through the real broker and tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "legacy/assoc_list.h"
#include "legacy/bridge_tables.h"
#include "legacy/mesh_filter.h"
#include "legacy/reader_table.h"
#include "mesh/mesh_dev.h"
#include "netns.h"
#include "paths/paths.h"

using namespace lrtest;

namespace
{
// Runs fn in a child process placed in ns the way `ip netns exec` places a command: a mount
// namespace of its own with /sys showing ns, so brctl and the scripts read the bridge through
// sysfs as they do on a router.  Returns what fn returned, or "child failed".
template <class F> std::string in_ns(const netns &ns, F fn)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        bool placed = unshare(CLONE_NEWNS) == 0 &&
                      mount("none", "/", nullptr, MS_REC | MS_SLAVE, nullptr) == 0 &&
                      setns(ns.fd(), CLONE_NEWNET) == 0 && umount2("/sys", MNT_DETACH) == 0 &&
                      mount(ns.name().c_str(), "/sys", "sysfs", 0, nullptr) == 0;
        std::string out = placed ? fn() : "child failed";
        size_t done = 0;
        while (done < out.size()) {
            ssize_t n = write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return out;
}

std::string lines(const std::set<std::string> &items)
{
    std::string out;
    for (const std::string &s : items)
        out += s + "\n";
    return out;
}

// br-lan with the ports eth1, ath04 and ath01 (no ath14), static entries on each, and the
// address of a peer that pinged across ath04, learned by the bridge.
class BridgeReaders : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        LR_NETNS_REQUIRE_ROOT();
        ASSERT_TRUE(ns.ok() && peer.ok() && quiet.ok());
        for (const netns *n : {&ns, &peer, &quiet})
            n->exec("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 "
                    "net.ipv6.conf.default.disable_ipv6=1");
        ASSERT_EQ(ns.ip("link add br-lan type bridge"), 0);
        ASSERT_EQ(ns.ip("link set br-lan address 02:5a:00:00:00:01"), 0);
        ASSERT_EQ(ns.ip("link add eth1 type veth peer name peer1 netns " + quiet.name()), 0);
        ASSERT_EQ(ns.ip("link add ath01 type veth peer name peer01 netns " + quiet.name()), 0);
        ASSERT_EQ(ns.ip("link add ath04 type veth peer name sta04 netns " + peer.name()), 0);
        for (const char *port : {"eth1", "ath04", "ath01"})
            ASSERT_EQ(ns.ip(std::string("link set ") + port + " master br-lan up"), 0);
        ASSERT_EQ(quiet.ip("link set peer1 up"), 0);
        ASSERT_EQ(quiet.ip("link set peer01 up"), 0);
        ASSERT_EQ(ns.ip("addr add 192.168.1.1/24 dev br-lan"), 0);
        ASSERT_EQ(ns.ip("link set br-lan up"), 0);
        ASSERT_EQ(peer.ip("link set sta04 address 02:44:00:00:00:04 up"), 0);
        ASSERT_EQ(peer.ip("addr add 192.168.1.4/24 dev sta04"), 0);
        struct fdb {
            const char *mac, *dev;
        } static_entries[] = {{"02:11:22:33:44:55", "ath04"},
                              {"02:11:22:33:44:56", "ath04"},
                              {"02:11:22:33:44:66", "eth1"},
                              {"02:11:22:33:44:77", "ath01"}};
        for (const fdb &e : static_entries)
            ASSERT_EQ(ns.exec(std::string("bridge fdb add ") + e.mac + " dev " + e.dev +
                              " master static"),
                      0);
        // The reply can only come once the bridge has seen the request, and learned its sender.
        ASSERT_EQ(peer.exec("ping -q -c 1 -W 5 192.168.1.1 >/dev/null"), 0);
    }

    int port_of(const std::string &dev) const
    {
        std::string text = ns.output("cat /sys/class/net/" + dev + "/brport/port_no");
        return static_cast<int>(strtol(text.c_str(), nullptr, 16));
    }

    netns ns{"rdt-", "bridge"};
    netns peer{"rdt-", "peer"};
    // The far ends of eth1 and ath01: no address, so they answer no ARP request and the
    // bridge learns nothing on those ports but the static entries.
    netns quiet{"rdt-", "quiet"};
};

TEST_F(BridgeReaders, PortsFromTheRealStpListing)
{
    std::string want = "ath04 " + std::to_string(port_of("ath04")) + "\n" + "ath01 " +
                       std::to_string(port_of("ath01")) + "\n" + "eth1 " +
                       std::to_string(port_of("eth1")) + "\n" + "ath14 -1\nath0 -1\n";
    std::string got = in_ns(ns, [] {
        std::string out;
        for (const char *dev : {"ath04", "ath01", "eth1", "ath14", "ath0"})
            out += std::string(dev) + " " + std::to_string(get_bridge_port(dev)) + "\n";
        return out;
    });
    EXPECT_EQ(got, want);
    EXPECT_GT(port_of("ath04"), 0);
}

TEST_F(BridgeReaders, UnbindListFromTheRealForwardingTable)
{
    std::string got = in_ns(ns, [] {
        int p0 = get_bridge_port("ath04");
        int p1 = get_bridge_port("ath14");
        reader_table<unbind_entry> list;
        if (!list.allocate(kUnbindListInitial))
            return std::string("no memory");
        int n = get_unbind_list(list.table(), list.capacity(), p0, p1);
        std::set<std::string> macs;
        for (int i = 0; i < n; ++i)
            macs.insert(list[i].mac);
        const uint8_t on_ath04[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        const uint8_t on_eth1[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x66};
        return std::to_string(n) + "\n" + lines(macs) + "check " +
               std::to_string(check_unbind_client_mac(on_ath04, list.data(), n)) +
               std::to_string(check_unbind_client_mac(on_eth1, list.data(), n)) + "\n";
    });
    // The static entries and the peer's learned address; not the port's own address, nothing
    // of the other ports.
    EXPECT_EQ(got, "3\n02:11:22:33:44:55\n02:11:22:33:44:56\n02:44:00:00:00:04\ncheck 10\n");
}

// The platform's FDB script on the same bridge: only the address the bridge learned on the
// guest interface ath01 is a guest client.
TEST_F(BridgeReaders, ClientFdbFromThePlatformScript)
{
    const char *src = getenv("LR_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    char tmpl[] = "/tmp/rdt-root-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string root = tmpl;
    ASSERT_EQ(sh("mkdir -p " + root + "/usr/sbin " + root + "/var/run/sim/radio " + root +
                 "/tmp && cp " + src + "/sim/standins/updateneigh.sh " + root + "/usr/sbin/"),
              0);
    std::ofstream(root + "/var/run/sim/radio/vaps") << "ath0 wifi0 2g main\n"
                                                       "ath01 wifi0 2g guest\n"
                                                       "ath04 wifi0 2g config\n";
    setenv("LANROSTER_ROOT", root.c_str(), 1);
    path_root_reload();
    std::string got = in_ns(ns, [] {
        reader_table<assoc_entry> list;
        if (!list.allocate(kClientFdbInitial))
            return std::string("no memory");
        int n = get_client_fdb_list(list.table(), list.capacity());
        std::string out = std::to_string(n) + "\n";
        for (int i = 0; i < n; ++i) {
            char mac[32];
            const uint8_t *m = list[i].mac;
            snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4],
                     m[5]);
            out += std::string(list[i].mode) + " " + mac + "\n";
        }
        return out;
    });
    std::string written;
    {
        std::ifstream in(root + "/tmp/lanroster_clients");
        std::stringstream ss;
        ss << in.rdbuf();
        written = ss.str();
    }
    unsetenv("LANROSTER_ROOT");
    path_root_reload();
    sh("rm -rf '" + root + "'");
    EXPECT_EQ(got, "1\nguest 02:11:22:33:44:77\n");
    // The script saw the whole bridge: the host entries are there, only not kept.
    EXPECT_NE(written.find("host 02:44:00:00:00:04"), std::string::npos) << written;
    EXPECT_NE(written.find("host 02:11:22:33:44:66"), std::string::npos) << written;
}

// "ubus call sync list" through the real broker, the ubus tool and the sync stand-in serving
// the bridge of a namespace.
TEST(SyncList, FromTheSyncStandin)
{
    LR_NETNS_REQUIRE_ROOT();
    netns ns{"rdt-", "sync"};
    ASSERT_TRUE(ns.ok());
    ASSERT_EQ(ns.ip("link add br-lan type bridge"), 0);
    ASSERT_EQ(ns.ip("link set br-lan address 02:5a:00:00:00:01 up"), 0);
    router_root root;
    child broker = root.start_broker();
    std::vector<std::string> argv = ns.exec_prefix();
    argv.push_back(bin("sim/standins/sync-standin"));
    argv.push_back("br-lan");
    child standin = spawn(argv, root.env(), "", root.path("/sync.err"));
    ASSERT_TRUE(root.wait_for_object("sync"));

    setenv("LANROSTER_ROOT", root.dir().c_str(), 1);
    path_root_reload();
    std::string old_path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (bin("tools/ubus") + ":" + old_path).c_str(), 1);

    free_mesh_lists();
    EXPECT_EQ(update_mesh_dev(), 0);
    ASSERT_TRUE(mesh_dev_macs[0]);
    EXPECT_STREQ(mesh_dev_macs[0].get(), "025A00000001");
    EXPECT_FALSE(mesh_dev_macs[1]);
    const uint8_t four_up[6] = {0x02, 0x5a, 0, 0, 0, 0x05};
    const uint8_t five_up[6] = {0x02, 0x5a, 0, 0, 0, 0x06};
    EXPECT_EQ(is_mesh_device_mac(four_up), 1);
    EXPECT_EQ(is_mesh_device_mac(five_up), 0);

    // With the service gone the call fails, and the devices known stay known.
    standin.stop();
    testing::internal::CaptureStderr();
    update_mesh_dev();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to sync list"), std::string::npos) << err;
    ASSERT_TRUE(mesh_dev_macs[0]);
    EXPECT_STREQ(mesh_dev_macs[0].get(), "025A00000001");

    free_mesh_lists();
    setenv("PATH", old_path.c_str(), 1);
    unsetenv("LANROSTER_ROOT");
    path_root_reload();
}

} // namespace
