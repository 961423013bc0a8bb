// Network namespaces for one test process: named with the pid so parallel tests never meet,
// removed when the owner goes (also when an assertion fails), and entered by the calling thread.
#pragma once

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <initializer_list>
#include <sched.h>
#include <string>
#include <unistd.h>

#include "base/text_copy.h"
#include "base/unique_fd.h"
#include "harness.h"

namespace lrtest
{

inline bool is_root()
{
    return geteuid() == 0;
}

#define LR_NETNS_REQUIRE_ROOT()                                                                    \
    do {                                                                                           \
        if (!::lrtest::is_root())                                                                  \
            GTEST_SKIP() << "needs root for network namespaces";                                   \
    } while (0)

class netns
{
  public:
    explicit netns(const std::string &tag) : netns("lrd", tag) {}
    // prefix tells whose namespaces these are, so that one suite's can be told from another's.
    netns(const std::string &prefix, const std::string &tag)
        : name_(prefix + std::to_string(getpid()) + "-" + tag + "-" + std::to_string(seq()++))
    {
        ok_ = sh("ip netns add " + name_) == 0;
        if (ok_) {
            sh("ip -n " + name_ + " link set lo up");
            fd_ = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        }
    }
    ~netns()
    {
        if (fd_ >= 0)
            close(fd_);
        if (ok_)
            sh("ip netns del " + name_);
    }
    netns(const netns &) = delete;
    netns &operator=(const netns &) = delete;

    bool ok() const { return ok_ && fd_ >= 0; }
    const std::string &name() const { return name_; }
    int fd() const { return fd_; }
    // "ip -n NAME <args>" and "ip netns exec NAME <cmd>".
    int ip(const std::string &args) const { return sh("ip -n " + name_ + " " + args); }
    int exec(const std::string &cmd) const { return sh("ip netns exec " + name_ + " " + cmd); }
    std::string output(const std::string &cmd) const
    {
        run_result r = run({"ip", "netns", "exec", name_, "sh", "-c", cmd}, {});
        return r.out;
    }
    std::vector<std::string> exec_prefix() const { return {"ip", "netns", "exec", name_}; }

  private:
    static int &seq()
    {
        static int n = 0;
        return n;
    }
    std::string name_;
    bool ok_ = false;
    int fd_ = -1;
};

// Puts the calling thread into ns until the scope ends.
class netns_scope
{
  public:
    explicit netns_scope(const netns &ns)
    {
        home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        entered_ = home_ >= 0 && setns(ns.fd(), CLONE_NEWNET) == 0;
    }
    ~netns_scope()
    {
        if (entered_)
            setns(home_, CLONE_NEWNET);
        if (home_ >= 0)
            close(home_);
    }
    netns_scope(const netns_scope &) = delete;
    netns_scope &operator=(const netns_scope &) = delete;
    bool entered() const { return entered_; }

  private:
    int home_ = -1;
    bool entered_ = false;
};

// Runs "ip -n NS <step>" for each step in order; fails at the first that does not succeed.
inline ::testing::AssertionResult ip_steps(const netns &ns,
                                           std::initializer_list<std::string> steps)
{
    for (const std::string &step : steps)
        if (ns.ip(step) != 0)
            return ::testing::AssertionFailure() << "ip -n " << ns.name() << " " << step;
    return ::testing::AssertionSuccess();
}

// br-lan (192.168.1.1/24) in ns with one veth port v0 whose other end v1 stays beside it, all up.
inline ::testing::AssertionResult add_br_lan(const netns &ns)
{
    return ip_steps(ns, {"link add br-lan type bridge", "link add v0 type veth peer name v1",
                         "link set v0 master br-lan up", "link set v1 up", "link set br-lan up",
                         "addr add 192.168.1.1/24 dev br-lan"});
}

// br-lan (192.168.1.1/24) in lan with one port veth0 whose other end veth1 lives in peer, up and
// holding peer_addrs ("a.b.c.d/len"); IPv6 is off in both, so no traffic of its own appears.
inline ::testing::AssertionResult add_br_lan_to_peer(const netns &lan, const netns &peer,
                                                     std::initializer_list<std::string> peer_addrs)
{
    for (const netns *ns : {&lan, &peer})
        ns->exec("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 "
                 "net.ipv6.conf.default.disable_ipv6=1");
    ::testing::AssertionResult ok =
        ip_steps(lan, {"link add br-lan type bridge",
                       "link add veth0 type veth peer name veth1 netns " + peer.name(),
                       "link set veth0 master br-lan up", "addr add 192.168.1.1/24 dev br-lan",
                       "link set br-lan up"});
    if (!ok)
        return ok;
    for (const std::string &addr : peer_addrs)
        if (peer.ip("addr add " + addr + " dev veth1") != 0)
            return ::testing::AssertionFailure() << "peer address " << addr;
    return ip_steps(peer, {"link set veth1 up"});
}

// A client's cable: the port of lan's br-lan (which must exist) whose other end eth0 lives in
// client with mac and addr ("a.b.c.d/len"), both ends up; IPv6 is off in both, so no traffic
// of its own appears.
inline ::testing::AssertionResult plug_cable(const netns &lan, const std::string &port,
                                             const netns &client, const std::string &mac,
                                             const std::string &addr)
{
    for (const netns *ns : {&lan, &client})
        ns->exec("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 "
                 "net.ipv6.conf.default.disable_ipv6=1");
    ::testing::AssertionResult ok =
        ip_steps(lan, {"link add " + port + " type veth peer name eth0 netns " + client.name(),
                       "link set " + port + " master br-lan up"});
    if (!ok)
        return ok;
    return ip_steps(client, {"link set eth0 address " + mac, "addr add " + addr + " dev eth0",
                             "link set eth0 up"});
}

// A packet socket in ns that receives every frame on ifname (both directions); mac gets the
// interface's own address.  Invalid when either step fails.
inline unique_fd capture_all_frames(const netns &ns, const char *ifname, uint8_t mac[6])
{
    netns_scope in(ns);
    if (!in.entered())
        return unique_fd();
    unique_fd capture(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL)));
    if (!capture.valid())
        return capture;
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = static_cast<int>(if_nametoindex(ifname));
    ifreq ifr{};
    copy_text_bounded(ifr.ifr_name, ifname, sizeof ifr.ifr_name);
    unique_fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (bind(capture.get(), reinterpret_cast<sockaddr *>(&sll), sizeof sll) != 0 || !s.valid() ||
        ioctl(s.get(), SIOCGIFHWADDR, &ifr) != 0)
        return unique_fd();
    memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    return capture;
}

} // namespace lrtest
