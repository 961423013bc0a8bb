// Name queries on a real LAN made of namespaces: the daemon side (br-lan, 192.168.1.1) asks a
// client (192.168.1.20) that answers with the simulator's responders, the real nmbd or the real
// avahi-daemon, with hand-made replies from a test socket, or not at all.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "base/owned.h"
#include "base/text_copy.h"
#include "base/unique_fd.h"
#include "common/name_replies.h"
#include "core/lan_info.h"
#include "hostlookup/name_query.h"
#include "log/log.h"
#include "netns.h"

// The waits and sends of the queries made by the recording thread, passed on to the C library.
namespace
{
// The tests ask for a client's name across a veth link and check the answer, the bytes sent and
// the number and length of the attempts. The poll and sendto defined here stand in front of the C
// library's and note their arguments while one chosen thread is recording. ask() wraps a
// getHostname run and works out its cost from the two global id counters, and peer answers single
// requests from a background thread in the client's namespace. The NameQuery fixture builds the
// link and sets the LAN globals, which the queries need before they can send. The tests go from
// single protocol functions against built replies to complete lookups against running responders
// and a silent client.
std::mutex g_rec_mu;
std::atomic<bool> g_recording{false};
// Not atomic itself: it is written before g_recording is set to true, and readers look at it only
// after seeing that flag.
std::thread::id g_recorder;
// This list and the port list below are guarded by g_rec_mu and keep the order of the calls.
std::vector<int> g_waits;        // poll time-outs
std::vector<uint16_t> g_sent_to; // destination ports

bool recording_here()
{
    // The flag is tested first, so the thread id is not compared while no recording runs. Peer
    // threads fail the second test, which keeps their own waits out of the lists.
    return g_recording && std::this_thread::get_id() == g_recorder;
}
} // namespace

// A definition in the program itself comes before the C library's in symbol lookup, so the query
// code's calls land here without being changed.
extern "C" int poll(struct pollfd *fds, nfds_t n, int timeout)
{
    using real_t = int (*)(struct pollfd *, nfds_t, int);
    // RTLD_NEXT finds the next definition after this one. Calling poll by name would recurse, and
    // the static keeps the lookup to one per process.
    static real_t real = reinterpret_cast<real_t>(dlsym(RTLD_NEXT, "poll"));
    if (recording_here()) {
        // The lock covers only the note and is released before the real call, so a thread blocked
        // in poll does not hold up others. The time-out is noted whether or not the call succeeds.
        std::lock_guard<std::mutex> l(g_rec_mu);
        g_waits.push_back(timeout);
    }
    return real(fds, n, timeout);
}

extern "C" ssize_t sendto(int fd, const void *buf, size_t len, int flags,
                          const struct sockaddr *addr, socklen_t alen)
{
    using real_t = ssize_t (*)(int, const void *, size_t, int, const struct sockaddr *, socklen_t);
    static real_t real = reinterpret_cast<real_t>(dlsym(RTLD_NEXT, "sendto"));
    // The address is null on a connected socket, and other families have no port at this place, so
    // only IPv4 destinations are noted.
    if (recording_here() && addr && addr->sa_family == AF_INET) {
        std::lock_guard<std::mutex> l(g_rec_mu);
        g_sent_to.push_back(ntohs(reinterpret_cast<const sockaddr_in *>(addr)->sin_port));
    }
    return real(fd, buf, len, flags, addr, alen);
}

using namespace lrtest;

namespace
{

const char *const kClient = "192.168.1.20";

// Owns a fresh directory under /tmp for a test's configuration and logs and removes it with its
// contents.
class temp_dir
{
  public:
    temp_dir()
    {
        char tmpl[] = "/tmp/hlt-XXXXXX";
        // mkdtemp writes the chosen name into the array in place. On failure the path stays empty,
        // and the destructor then removes nothing.
        path_ = mkdtemp(tmpl) ? tmpl : "";
    }
    ~temp_dir()
    {
        if (!path_.empty())
            sh("rm -rf '" + path_ + "'");
    }
    // Two owners of one path would both delete it, so copying is ruled out.
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// A heap name as the callers hold it.
struct heap_name {
    // The queries get the address of this pointer and may replace it. Whatever it holds at the end
    // is freed here, and freeing null does nothing.
    char *p = nullptr;
    ~heap_name() { free(p); }
    // The marker keeps a pointer that was not set apart from an empty name.
    std::string str() const { return p ? p : "(null)"; }
};

// How far a counter moved when it runs from 0 to 0x5FFF and then starts again at 0. From 0x5FFE to
// 5 this gives (5 + 0x6000 - 0x5FFE) % 0x6000 = 7. Adding the modulus first keeps the difference
// from going negative, and a full turn would read as 0.
uint16_t counter_steps(uint16_t before, uint16_t after)
{
    return static_cast<uint16_t>((after + 0x6000 - before) % 0x6000);
}

// One getHostname run and what it cost.
struct outcome {
    int len = 0;
    std::string name;
    host_protocol *preferred = nullptr;
    int netbios_queries = 0;
    int mdns_queries = 0;
};

outcome ask(host_protocol *preferred)
{
    outcome o;
    heap_name name;
    // Taken before the call, since the cost is the distance the global counters move during it.
    uint16_t nb = NetBiosNum, md = mDNSNum;
    o.preferred = preferred;
    // The protocol goes in as the one to try first and comes back as the one that answered, so the
    // caller's choice is copied into the outcome beforehand.
    o.len = getHostname(kClient, &name.p, &o.preferred);
    // Copied out because the heap text is freed when this function returns.
    o.name = name.str();
    o.netbios_queries = counter_steps(nb, NetBiosNum);
    o.mdns_queries = counter_steps(md, mDNSNum);
    return o;
}

// The responders answer within the short waits once they are up; until then, or when a busy
// machine made a run miss them, the client is asked again.
outcome ask_until(host_protocol *preferred, const std::function<bool(const outcome &)> &done,
                  int tries = 100)
{
    outcome o;
    for (int i = 0; i < tries; ++i) {
        // Each try starts again from the caller's protocol, not from the one the last try settled
        // on, and overwrites the outcome, so the query counts belong to a single run.
        o = ask(preferred);
        if (done(o))
            break;
        // With 100 tries the pauses alone allow about 20 seconds for a responder to start. When
        // the tries run out, the last outcome is returned as it is and the caller's assertions
        // report it.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return o;
}
outcome ask_until_answered(host_protocol *preferred, int tries = 100)
{
    return ask_until(
        preferred, [](const outcome &o) { return o.len > 0; }, tries);
}

// A test socket in the client's namespace that reads the daemon's requests and answers each
// with what the scenario builds (nothing for an empty reply), from a socket of its choice.
class peer
{
  public:
    using reply_fn = std::function<bytes(const bytes &request)>;

    peer(const netns &ns, const char *addr, uint16_t port, bool mdns_group)
    {
        // The socket keeps the namespace it was created in, so the serving thread needs no scope
        // of its own.
        netns_scope in(ns);
        if (!in.entered())
            return;
        sock_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        int on = 1;
        setsockopt(sock_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, addr, &a.sin_addr);
        // On failure the descriptor is dropped, which is how ok() tells the test that the peer
        // cannot be used.
        if (bind(sock_.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            sock_.reset();
            return;
        }
        // Datagrams sent to the mDNS group reach this socket only after it joins. Giving the index
        // of eth0 avoids depending on a route to the group address.
        if (mdns_group) {
            ip_mreqn m{};
            inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
            m.imr_ifindex = static_cast<int>(if_index(ns, "eth0"));
            if (setsockopt(sock_.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0)
                sock_.reset();
        }
    }
    // Destroying a thread that is still joinable ends the program, so the destructor waits for it
    // first.
    ~peer() { finish(); }
    bool ok() const { return sock_.valid(); }

    // A socket of the client's bound to another of its addresses, to answer from.
    static unique_fd sender(const netns &ns, const char *addr)
    {
        // The port is left at 0, so the kernel picks one: answers from this socket differ from the
        // peer's in port as well as address.
        netns_scope in(ns);
        unique_fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, addr, &a.sin_addr);
        // Any failure gives back an invalid descriptor, which the tests check before using it.
        if (!in.entered() || bind(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            s.reset();
        return s;
    }

    // Serves one request in the background; a decoy socket answers first with the same reply
    // (a third host that hears the query and claims the name).
    void serve_one(reply_fn fn, int reply_sock = -1, int decoy_sock = -1)
    {
        finish();
        thread_ = std::thread([this, fn, reply_sock, decoy_sock] {
            pollfd p{sock_.get(), POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0)
                return;
            bytes req(2048);
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(sock_.get(), req.data(), req.size(), 0,
                                 reinterpret_cast<sockaddr *>(&from), &fl);
            if (n < 0)
                return;
            req.resize(static_cast<size_t>(n));
            requests.push_back(req);
            senders.push_back(from);
            bytes reply = fn(req);
            if (!reply.empty() && decoy_sock >= 0)
                ::sendto(decoy_sock, reply.data(), reply.size(), 0,
                         reinterpret_cast<sockaddr *>(&from), fl);
            if (!reply.empty())
                ::sendto(reply_sock >= 0 ? reply_sock : sock_.get(), reply.data(), reply.size(), 0,
                         reinterpret_cast<sockaddr *>(&from), fl);
        });
    }
    void finish()
    {
        if (thread_.joinable())
            thread_.join();
    }

    std::vector<bytes> requests;
    std::vector<sockaddr_in> senders;

  private:
    static unsigned if_index(const netns &ns, const char *ifname)
    {
        // The index is read inside the given namespace, since the calling thread's own interfaces
        // have other numbers. Empty output becomes 0.
        std::string out = ns.output(std::string("cat /sys/class/net/") + ifname + "/ifindex");
        return static_cast<unsigned>(atoi(out.c_str()));
    }
    unique_fd sock_;
    std::thread thread_;
};

// One query per case against a peer that answers as the case says: the result, the caller's
// name after it, and the request the peer received (sent from the LAN address).
struct wire_case {
    const char *what;
    peer::reply_fn fn;
    int from; // the socket the peer answers from; -1: the one that received the request
    int wait_ms;
    int want_len;
    std::string want_name;
    uint16_t want_id; // 0: whatever id the request carried
    int decoy = -1;   // a socket that answers first, from another address
};
// The transaction ids the requests carried, in order.
std::vector<uint16_t> run_wire_cases(peer &p, const std::vector<wire_case> &cases,
                                     host_query_fn query,
                                     const std::function<bytes(uint16_t id)> &request_for)
{
    heap_name name;
    std::vector<uint16_t> ids;
    for (const wire_case &c : cases) {
        size_t before = p.requests.size();
        p.serve_one(c.fn, c.from, c.decoy);
        int len = query(kClient, &name.p, c.wait_ms);
        p.finish();
        EXPECT_EQ(len, c.want_len) << c.what;
        EXPECT_EQ(name.str(), c.want_name) << c.what;
        if (p.requests.size() != before + 1) {
            ADD_FAILURE() << c.what << ": no request";
            continue;
        }
        const bytes &req = p.requests.back();
        uint16_t id = req.size() >= 2 ? static_cast<uint16_t>(req[0] << 8 | req[1]) : 0;
        ids.push_back(id);
        EXPECT_EQ(hex(req), hex(request_for(c.want_id ? c.want_id : id))) << c.what;
        EXPECT_EQ(p.senders.back().sin_addr.s_addr, htonl(0xC0A80101)) << c.what;
    }
    return ids;
}

// True when every id follows from the one before as a counter that steps through
// 0x1000..0x6FFF would give it, or simply by one: ids anyone can guess.
bool consecutive(const std::vector<uint16_t> &ids)
{
    for (size_t i = 1; i < ids.size(); ++i) {
        uint16_t stepped = static_cast<uint16_t>(0x1000 + (ids[i - 1] - 0x1000 + 1) % 0x6000);
        if (ids[i] != stepped && ids[i] != static_cast<uint16_t>(ids[i - 1] + 1))
            return false;
    }
    return true;
}

class NameQuery : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        LR_NETNS_REQUIRE_ROOT();
        ASSERT_TRUE(lan.ok() && client.ok());
        for (const netns *ns : {&lan, &client})
            ASSERT_EQ(ns->exec("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 "
                               "net.ipv6.conf.default.disable_ipv6=1 "
                               "net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0"),
                      0);
        ASSERT_EQ(lan.ip("link add br-lan type bridge"), 0);
        // The pair is created with its far end already in the client's namespace, so eth0 does not
        // appear on the lan side.
        ASSERT_EQ(lan.ip("link add veth0 type veth peer name eth0 netns " + client.name()), 0);
        ASSERT_EQ(lan.ip("link set veth0 master br-lan up"), 0);
        ASSERT_EQ(lan.ip("addr add 192.168.1.1/24 dev br-lan"), 0);
        ASSERT_EQ(lan.ip("link set br-lan up"), 0);
        ASSERT_EQ(client.ip(std::string("addr add ") + kClient + "/24 dev eth0"), 0);
        ASSERT_EQ(client.ip("link set eth0 up"), 0);
        // The mDNS query binds to this address, and with the prefix below it defines which senders
        // belong to the LAN.
        copy_text_bounded(lanIP, "192.168.1.1");
        lanMask = 24;
        initProtocolList();
        saved_level_ = g_log_level;
        g_log_level = 7; // the debug lines run too, with the names in them
    }
    void TearDown() override
    {
        g_log_level = saved_level_;
        // Also covers a test that ends while recording, so that the next one starts with the hooks
        // passive.
        g_recording = false;
    }

    // Starts a program in the client's namespace, logging into the temp folder.
    void start(const std::string &what, const std::vector<std::string> &argv)
    {
        // The prefix is the command that enters the client's namespace; the program and its
        // arguments follow it.
        std::vector<std::string> full = client.exec_prefix();
        full.insert(full.end(), argv.begin(), argv.end());
        procs.push_back(
            spawn(full, {}, tmp.path() + "/" + what + ".out", tmp.path() + "/" + what + ".err"));
    }
    std::string logs() const
    {
        // Failure messages include this text, so a responder that did not start shows its own
        // reason.
        return sh_output("tail -n 20 " + tmp.path() + "/*.out " + tmp.path() + "/*.err 2>&1");
    }
    static std::string sh_output(const std::string &cmd) { return run({"sh", "-c", cmd}, {}).out; }

    netns lan{"hlt-", "lan"}, client{"hlt-", "cli"};
    temp_dir tmp;
    // Declared last: the programs end before their namespaces go.
    std::vector<child> procs;
    int saved_level_ = 3;
};

TEST_F(NameQuery, NetbiosRequestsAndRepliesOnTheWire)
{
    ASSERT_EQ(client.ip("addr add 192.168.1.21/24 dev eth0"), 0);
    peer p(client, "0.0.0.0", 137, false);
    ASSERT_TRUE(p.ok());
    unique_fd other = peer::sender(client, "192.168.1.21");
    ASSERT_TRUE(other.valid());

    auto reply = [](std::string name16, bool same_id = true, size_t cut = 0) {
        return [=](const bytes &req) {
            nb_reply r;
            r.id = static_cast<uint16_t>(req[0] << 8 | req[1]);
            if (!same_id)
                r.id = static_cast<uint16_t>(r.id + 1);
            r.name16 = name16;
            bytes b = r.build();
            if (cut)
                b.resize(cut);
            return b;
        };
    };
    std::vector<wire_case> cases = {
        {"padded name", reply(std::string("PEER           ") + '\0'), -1, 3000, 4, "PEER", 0},
        {"16 characters", reply("ABCDEFGHIJKLMNOP"), -1, 3000, 16, "ABCDEFGHIJKLMNOP", 0},
        {"a control suffix", reply("ABCDEFGHIJKLMNO\x03"), -1, 3000, 15, "ABCDEFGHIJKLMNO", 0},
        {"another transaction id", reply("WRONG", false), -1, 3000, 0, "ABCDEFGHIJKLMNO", 0},
        {"a truncated reply", reply("SHORT", true, 64), -1, 3000, 0, "ABCDEFGHIJKLMNO", 0},
        {"an answer from another address", reply("OTHER"), other.get(), 3000, 0, "ABCDEFGHIJKLMNO",
         0},
        {"another address answers first", reply("REAL"), -1, 3000, 4, "REAL", 0, other.get()},
        {"a CP850 name", reply(std::string("B\x9aRO-PC") + std::string(8, ' ') + '\0'), -1, 3000, 8,
         "B\xc3\x9cRO-PC", 0},
        {"no answer", [](const bytes &) { return bytes{}; }, -1, 100, 0, "B\xc3\x9cRO-PC", 0},
    };
    NetBiosNum = 0x5FFE;
    netns_scope in(lan);
    ASSERT_TRUE(in.entered());
    std::vector<uint16_t> ids = run_wire_cases(p, cases, windows_ipv4_protocol, [](uint16_t id) {
        bytes want(kNetbiosRequestLen);
        netbios_status_request(id, want.data());
        return want;
    });
    // The counter still counts the queries; the ids on the wire follow nothing.
    EXPECT_EQ(NetBiosNum, 7) << "wrapped after 0x5FFF";
    ASSERT_EQ(ids.size(), cases.size());
    EXPECT_FALSE(consecutive(ids)) << "transaction ids a third host could guess";
}

TEST_F(NameQuery, MdnsRequestsAndRepliesOnTheWire)
{
    ASSERT_EQ(client.ip("addr add 192.168.1.21/24 dev eth0"), 0);
    ASSERT_EQ(client.ip("addr add 10.9.9.9/32 dev eth0"), 0);
    peer p(client, "0.0.0.0", 5353, true);
    ASSERT_TRUE(p.ok());
    unique_fd neighbour = peer::sender(client, "192.168.1.21");
    unique_fd outside = peer::sender(client, "10.9.9.9");
    ASSERT_TRUE(neighbour.valid() && outside.valid());

    auto reply = [](std::string label, bool same_id = true) {
        return [=](const bytes &req) {
            mdns_reply r;
            r.request = req;
            r.id = static_cast<uint16_t>(req[0] << 8 | req[1]);
            if (!same_id)
                r.id = static_cast<uint16_t>(r.id ^ 0x0100);
            r.label = label;
            return r.build();
        };
    };
    std::string l70(70, 'n');
    std::vector<wire_case> cases = {
        {"the client answers", reply("tv"), -1, 3000, 2, "tv", 0x6FFF},
        {"another transaction id", reply("wrong", false), -1, 3000, 0, "tv", 0x1000},
        {"another host of the LAN answers for it", reply("proxy"), neighbour.get(), 3000, 0, "tv",
         0x1001},
        {"an answer from outside the LAN", reply("far"), outside.get(), 3000, 0, "tv", 0x1002},
        {"a 70-character name", reply(l70), -1, 3000, 70, l70, 0x1003},
        {"a third host answers first", reply("laptop"), -1, 3000, 6, "laptop", 0x1004,
         neighbour.get()},
    };
    mDNSNum = 0x5FFF;
    netns_scope in(lan);
    ASSERT_TRUE(in.entered());
    run_wire_cases(p, cases, linux_ipv4_protocol, [](uint16_t id) {
        bytes want(kMdnsRequestMax);
        size_t d = 0;
        want.resize(mdns_ptr_request(kClient, id, want.data(), &d));
        EXPECT_EQ(want.size(), 43u);
        EXPECT_EQ(d, 13u);
        return want;
    });
    for (const sockaddr_in &from : p.senders)
        EXPECT_NE(ntohs(from.sin_port), 5353) << "not from the mDNS port: answers come unicast";
    EXPECT_EQ(mDNSNum, 5);

    // Without a LAN address to bind to, nothing is sent and no id is used.
    char saved[sizeof lanIP];
    copy_text_bounded(saved, lanIP);
    lanIP[0] = '\0';
    heap_name name;
    EXPECT_EQ(linux_ipv4_protocol(kClient, &name.p, 50), 0);
    copy_text_bounded(lanIP, saved);
    EXPECT_EQ(mDNSNum, 5);
}

TEST_F(NameQuery, SimulatorResponders)
{
    const std::string dir = binary_dir() + "/sim/responders/";
    netns_scope in(lan);
    ASSERT_TRUE(in.entered());

    // NetBIOS comes first; the answer names the protocol.
    start("netbios", {dir + "lrs-netbios-responder", "--name", "desktop", "--interface", "eth0"});
    // The answer may need many tries while the program starts, but the counts checked below come
    // from the successful run alone.
    outcome o = ask_until_answered(nullptr);
    ASSERT_EQ(o.len, 7) << logs();
    // The name was given in lower case; the NetBIOS answer carries it in capitals.
    EXPECT_EQ(o.name, "DESKTOP");
    EXPECT_EQ(o.preferred, protocol_windows);
    EXPECT_EQ(o.mdns_queries, 0);

    // With both answering, a preferred mDNS is asked first and answers; NetBIOS is not asked.
    start("mdns", {dir + "lrs-mdns-responder", "--name", "tv", "--interface", "eth0"});
    // An answer alone is not enough here: while the mDNS responder is still starting, NetBIOS
    // answers as the fallback and the preferred protocol changes.
    o = ask_until(protocol_linux,
                  [](const outcome &r) { return r.len > 0 && r.preferred == protocol_linux; });
    ASSERT_EQ(o.name, "tv") << logs();
    EXPECT_EQ(o.len, 2);
    EXPECT_EQ(o.netbios_queries, 0);
    // A protocol is tried up to twice, so a first attempt that misses its short wait still leaves
    // a valid run with two queries.
    EXPECT_GE(o.mdns_queries, 1);
    EXPECT_LE(o.mdns_queries, 2);

    // Without the NetBIOS responder, mDNS answers after NetBIOS failed twice.
    procs.front().stop();
    o = ask_until_answered(nullptr);
    EXPECT_EQ(o.name, "tv");
    EXPECT_EQ(o.preferred, protocol_linux);
    EXPECT_EQ(o.netbios_queries, 2);
}

TEST_F(NameQuery, PreferredProtocolThatFailsGivesWayToTheOther)
{
    const std::string dir = binary_dir() + "/sim/responders/";
    start("netbios", {dir + "lrs-netbios-responder", "--name", "printer", "--interface", "eth0"});
    netns_scope in(lan);
    ASSERT_TRUE(in.entered());
    // Waits until NetBIOS is known to answer, so that the next lookup tests the change of protocol
    // rather than the start of the responder.
    ASSERT_GT(ask_until_answered(nullptr).len, 0) << logs();

    // mDNS preferred: tried twice, then NetBIOS answers and becomes the preferred protocol.
    outcome o = ask_until_answered(protocol_linux);
    EXPECT_EQ(o.name, "PRINTER");
    EXPECT_EQ(o.preferred, protocol_windows);
    EXPECT_EQ(o.mdns_queries, 2);
    // NetBIOS may also miss its first short wait, so one or two queries are both right.
    EXPECT_GE(o.netbios_queries, 1);
}

TEST_F(NameQuery, RealNmbd)
{
    if (system("command -v nmbd >/dev/null") != 0)
        GTEST_SKIP() << "nmbd is not installed";
    const std::string d = tmp.path() + "/nmbd";
    // Lock, state and socket folders all lie in the temp folder, so this nmbd does not share files
    // with one installed on the machine.
    for (const char *sub :
         {"lock", "state", "cache", "private", "run", "ncalrpc", "binddns", "log", "socket"})
        ASSERT_EQ(sh("mkdir -p '" + d + "/" + sub + "'"), 0);
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before nmbd reads it.
    std::ofstream(d + "/smb.conf") << "[global]\n"
                                      "netbios name = NAS\n"
                                      "workgroup = HLTEST\n"
                                      "interfaces = eth0\n"
                                      "bind interfaces only = yes\n"
                                      "server role = standalone server\n"
                                      "local master = no\n"
                                      "domain master = no\n"
                                      "preferred master = no\n"
                                      "wins support = no\n"
                                      "dns proxy = no\n"
                                      "load printers = no\n"
                                   << "lock directory = " << d << "/lock\n"
                                   << "state directory = " << d << "/state\n"
                                   << "cache directory = " << d << "/cache\n"
                                   << "private dir = " << d << "/private\n"
                                   << "pid directory = " << d << "/run\n"
                                   << "ncalrpc dir = " << d << "/ncalrpc\n"
                                   << "binddns dir = " << d << "/binddns\n"
                                   << "nmbd:socket dir = " << d << "/socket\n"
                                   << "log file = " << d << "/log/nmbd.log\n";
    start("nmbd", {"nmbd", "-F", "--no-process-group", "-s", d + "/smb.conf", "-l", d + "/log"});

    netns_scope in(lan);
    ASSERT_TRUE(in.entered());
    // 150 tries allow at least 30 seconds of pauses, since a full daemon takes longer to start
    // than the simulator.
    outcome o = ask_until_answered(nullptr, 150);
    ASSERT_EQ(o.len, 3) << logs() << sh_output("tail -n 30 " + d + "/log/*");
    EXPECT_EQ(o.name, "NAS");
    EXPECT_EQ(o.preferred, protocol_windows);
    EXPECT_EQ(o.mdns_queries, 0);
}

TEST_F(NameQuery, RealAvahiDaemon)
{
    if (system("command -v avahi-daemon >/dev/null") != 0)
        GTEST_SKIP() << "avahi-daemon is not installed";
    const std::string conf = tmp.path() + "/avahi-daemon.conf";
    // The raised rate limit matters because the client is asked again and again until the daemon
    // is up, and suppressed answers would look like silence.
    std::ofstream(conf) << "[server]\nhost-name=laptop\ndomain-name=local\nuse-ipv4=yes\n"
                           "use-ipv6=no\nallow-interfaces=eth0\nenable-dbus=no\n"
                           "ratelimit-interval-usec=1000000\nratelimit-burst=1000\n"
                           "[wide-area]\nenable-wide-area=no\n"
                           "[publish]\npublish-addresses=yes\npublish-hinfo=no\n"
                           "publish-workstation=no\npublish-domain=no\n"
                           "[reflector]\nenable-reflector=no\n[rlimits]\n";
    // Without D-Bus, in a private /run of the mount namespace that 'ip netns exec' makes; the
    // configuration comes in as an open file since that /run hides nothing else it needs.
    start("avahi", {"sh", "-c",
                    "exec 3<\"$1\" && mount -t tmpfs hlt-run /run && mkdir -p /run/avahi-daemon "
                    "&& exec avahi-daemon -f /dev/fd/3 --no-drop-root --no-chroot --no-rlimits "
                    "--no-proc-title",
                    "sh", conf});

    netns_scope in(lan);
    ASSERT_TRUE(in.entered());
    // Asking mDNS first means that a successful run needs no NetBIOS query, which the last check
    // relies on.
    outcome o = ask_until_answered(protocol_linux, 150);
    ASSERT_EQ(o.len, 6) << logs();
    EXPECT_EQ(o.name, "laptop");
    EXPECT_EQ(o.preferred, protocol_linux);
    EXPECT_EQ(o.netbios_queries, 0);
}

TEST_F(NameQuery, SilentClientCostsFourShortAttempts)
{
    // The expected ports show the order: two attempts with the preferred protocol, then two with
    // the other. Without a preference NetBIOS on 137 comes first.
    struct Case {
        const char *what;
        host_protocol *preferred;
        std::vector<uint16_t> ports;
    } cases[] = {
        {"no preferred protocol", nullptr, {137, 137, 5353, 5353}},
        {"mDNS preferred", protocol_linux, {5353, 5353, 137, 137}},
        {"NetBIOS preferred", protocol_windows, {137, 137, 5353, 5353}},
    };
    netns_scope in(lan);
    ASSERT_TRUE(in.entered());
    for (const Case &c : cases) {
        {
            // The inner block releases the lock before the query runs. The hooks take the same
            // mutex on this thread, so holding it across ask() would block forever.
            std::lock_guard<std::mutex> l(g_rec_mu);
            g_waits.clear();
            g_sent_to.clear();
        }
        // Set before the flag, because the hooks read the id as soon as the flag is true.
        g_recorder = std::this_thread::get_id();
        g_recording = true;
        outcome o = ask(c.preferred);
        g_recording = false;
        EXPECT_EQ(o.len, 0) << c.what;
        EXPECT_EQ(o.name, "(null)") << c.what << ": the caller's name is not touched";
        // When nobody answers, the preference is left as it was, so a silent client does not lose
        // the protocol known for it.
        EXPECT_EQ(o.preferred, c.preferred) << c.what;
        EXPECT_EQ(o.netbios_queries, 2) << c.what;
        EXPECT_EQ(o.mdns_queries, 2) << c.what;
        std::lock_guard<std::mutex> l(g_rec_mu);
        EXPECT_EQ(g_sent_to, c.ports) << c.what;
        // A first attempt waits 10 ms and its repeat 5 ms, for either protocol and in either
        // order: 10 + 5 + 10 + 5 = 30.
        EXPECT_EQ(g_waits, (std::vector<int>{10, 5, 10, 5})) << c.what << ": about 30 ms in all";
    }
}

} // namespace
