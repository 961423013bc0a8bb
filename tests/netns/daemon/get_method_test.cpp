// "get", "update" and "mac_host_list" of a daemon running in a namespace with a real neighbour
// table, outside AP mode (the legacy list answers).
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "blob/blobmsg.h"
#include "blob/blobmsg_json.h"
#include "bus/bus.h"
#include "netns.h"

using namespace lrtest;

namespace
{
// Three neighbours cover the cases: .20 is a guest station with a lease, .21 is wired with a lease
// and .24 has no lease. The tests differ only in what they ask the daemon. Members are destroyed
// in reverse order, so the processes go before the root directory and the namespace.
class GetMethod : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        LR_NETNS_REQUIRE_ROOT();
        ASSERT_TRUE(ns.ok());
        // A veth end has carrier only while both ends are up, so v1 is raised too. That gives
        // br-lan a port with link.
        for (const char *cmd : {"link add br-lan type bridge", "link add v0 type veth peer name v1",
                                "link set v0 master br-lan up", "link set v1 up",
                                "link set br-lan up", "addr add 192.168.1.1/24 dev br-lan"})
            ASSERT_EQ(ns.ip(cmd), 0) << cmd;
        // Permanent entries do not age out, so the neighbour table stays the same for the whole
        // test.
        for (const char *n : {"192.168.1.20 lladdr 00:11:22:33:44:20",  // lease, guest station
                              "192.168.1.21 lladdr 00:11:22:33:55:21",  // lease, wired
                              "192.168.1.24 lladdr 00:11:22:33:66:24"}) // no lease
            ASSERT_EQ(ns.ip(std::string("neigh add ") + n + " dev br-lan nud permanent"), 0);
        // The quoted name has a space in it and must come back whole as "my laptop". The first
        // line ends in a 3, which the list shows as client_type; the second has no such field and
        // yields 0.
        write("/tmp/udhcpd_br-lan.leases",
              "1700000000 00:11:22:33:44:20 192.168.1.20 * \"my laptop\" 01:00:11:22:33:44:20 3\n"
              "1700000000 00:11:22:33:55:21 192.168.1.21 desktop 01:00:11:22:33:55:21\n");
        // This line is what makes .20 a guest; the lease file says nothing about that.
        write("/tmp/stalist", "guest 00:11:22:33:44:20\n");
        write("/tmp/lanroster_clients", "\n");
        // Both scripts are replaced by ones that do nothing, so running them leaves the station
        // and client files written above as they are.
        write("/usr/sbin/updateassoclist.sh", "exit 0\n");
        write("/usr/sbin/updateneigh.sh", "exit 0\n");
        // The order matters: the broker carries all calls, and network.device must be on the bus
        // before the daemon starts, so that the LAN identity can be asked for.
        broker = root.start_broker();
        // The LAN identity comes from the netifd stand-in, as on the simulator.
        std::vector<std::string> argv = ns.exec_prefix();
        argv.push_back(bin("sim/netifd/netifd-standin"));
        netifd = spawn(argv, root.env(), "", root.path("/netifd.err"));
        ASSERT_TRUE(root.wait_for_object("network.device"));
        daemon = root.start_daemon({}, ns.exec_prefix());
        ASSERT_TRUE(root.wait_for_object("lanroster")) << root.console();
    }
    void write(const std::string &abs, const std::string &text)
    {
        // The path is absolute as the daemon's root sees it. Its parent directories are created
        // first, since fopen creates only the file.
        std::string full = root.path(abs);
        sh("mkdir -p \"$(dirname '" + full + "')\"");
        FILE *f = fopen(full.c_str(), "w");
        ASSERT_NE(f, nullptr) << full;
        fputs(text.c_str(), f);
        fclose(f);
    }
    run_result get(const std::string &json)
    {
        return root.ubus({"call", "lanroster", "get", json});
    }
    // The "guest" member of a reply as its bytes carry it (the CLI shows an INT8 as a boolean),
    // -1 without one, -2 when there was no reply at all.
    int raw_guest(const std::string &json)
    {
        // Goes to the bus directly instead of through the CLI, whose true stands for any nonzero
        // value. The result is -3 when the broker or the object cannot be reached.
        bus_ctx_ptr ctx(bus_connect(root.socket_path().c_str()));
        uint32_t id = 0;
        if (!ctx || bus_lookup_id(ctx.get(), "lanroster", &id) != BUS_STATUS_OK)
            return -3;
        scoped_blob_buf body;
        blobmsg_add_json_from_string(&body.buf, json.c_str());
        // Stays -2 unless the data callback runs, which is how a reply without data is told from
        // one without "guest".
        int value = -2;
        // The callback captures nothing, as a plain function pointer requires, so it reaches value
        // through priv.
        bus_invoke(
            ctx.get(), id, "get", blob_head(&body.buf),
            [](bus_request *req, int, const blob_attr *msg) {
                static const blobmsg_policy policy[] = {{"guest", BLOBMSG_TYPE_INT8}};
                blob_attr *tb[1] = {};
                blobmsg_parse_attr(policy, 1, tb, msg);
                *static_cast<int *>(req->priv) = tb[0] ? blobmsg_get_u8(tb[0]) : -1;
            },
            &value, 20000);
        return value;
    }
    // The reply elements in the order of the kernel's neighbour dump (the list keeps it).
    std::string in_dump_order(const std::map<std::string, std::string> &by_ip)
    {
        // The kernel dumps its neighbour hash table bucket by bucket, so the order does not follow
        // the addresses and a fixed expected text would not hold.
        std::istringstream lines(ns.output("ip -4 neigh show dev br-lan"));
        std::string line, text;
        while (std::getline(lines, line)) {
            // The address is the text up to the first space. Neighbours that by_ip does not name
            // are passed over, so a client the test did not expect makes the comparison fail.
            auto it = by_ip.find(line.substr(0, line.find(' ')));
            // The separator goes before each element but the first, which leaves no comma after
            // the last one.
            if (it != by_ip.end())
                text += (text.empty() ? "" : ",\n") + it->second;
        }
        return "{\n" + text + "\n}\n";
    }

    netns ns{"get"};
    router_root root;
    child broker, netifd, daemon;
};

// The log call has to come first: the "dbg" lines looked for at the end are printed only once
// debug output is on.
TEST_F(GetMethod, WholeListFromTheLegacyPass)
{
    ASSERT_EQ(root.ubus({"call", "lanroster", "log"}).exit_code, 0) << "debug lines on";
    run_result r = get("{\"request_type\":0}");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The whole text is compared, including tabs and member order. The client without a lease is
    // still listed, with the name UNKNOWN and as wired and NON_GUEST.
    EXPECT_EQ(r.out, in_dump_order({{"192.168.1.20", "\t{\n"
                                                     "\t\t\"hostname\": \"my laptop\",\n"
                                                     "\t\t\"ip\": \"192.168.1.20\",\n"
                                                     "\t\t\"mac\": \"00-11-22-33-44-20\",\n"
                                                     "\t\t\"wire_type\": \"WIRELESS\",\n"
                                                     "\t\t\"guest\": \"GUEST\",\n"
                                                     "\t\t\"client_type\": 3\n"
                                                     "\t}"},
                                    {"192.168.1.21", "\t{\n"
                                                     "\t\t\"hostname\": \"desktop\",\n"
                                                     "\t\t\"ip\": \"192.168.1.21\",\n"
                                                     "\t\t\"mac\": \"00-11-22-33-55-21\",\n"
                                                     "\t\t\"wire_type\": \"wired\",\n"
                                                     "\t\t\"guest\": \"NON_GUEST\",\n"
                                                     "\t\t\"client_type\": 0\n"
                                                     "\t}"},
                                    {"192.168.1.24", "\t{\n"
                                                     "\t\t\"hostname\": \"UNKNOWN\",\n"
                                                     "\t\t\"ip\": \"192.168.1.24\",\n"
                                                     "\t\t\"mac\": \"00-11-22-33-66-24\",\n"
                                                     "\t\t\"wire_type\": \"wired\",\n"
                                                     "\t\t\"guest\": \"NON_GUEST\",\n"
                                                     "\t\t\"client_type\": 0\n"
                                                     "\t}"}}));
    std::string console = root.console();
    // Each line is searched for separately, so their order and other output between them do not
    // matter.
    for (const char *line :
         {"lanroster: dbg: [arp_sniffer_get] get start\n", "lanroster: INFO: get list\n",
          "lanroster: INFO: my laptop,my laptop\n", "lanroster: INFO: UNKNOWN,UNKNOWN\n",
          "lanroster: dbg: [arp_sniffer_get] get end\n"})
        EXPECT_NE(console.find(line), std::string::npos) << line << console;
}

TEST_F(GetMethod, GuestAnswerByAddress)
{
    // The address is compared as it is stored: network byte order, read as a host integer.
    const std::string visitor = std::to_string(0x1401a8c0), desktop = std::to_string(0x1501a8c0),
                      unused = std::to_string(0x6301a8c0);
    // The answer has three values: 1 for a guest, 0 for a client that is not one and 2 for an
    // address not found. The CLI prints true for both 1 and 2, so only the raw value separates
    // them. An IPv6 request with three zero words and the IPv4 address in the fourth gets the same
    // answer as the IPv4 request.
    struct Case {
        std::string json;
        int guest;       // the INT8 as sent; -2: no reply data
        const char *out; // as the CLI shows it
    } cases[] = {
        {"{\"request_type\":1,\"ipv4_addr\":" + visitor + "}", 1, "{\n\t\"guest\": true\n}\n"},
        {"{\"request_type\":1,\"ipv4_addr\":" + desktop + "}", 0, "{\n\t\"guest\": false\n}\n"},
        {"{\"request_type\":1,\"ipv4_addr\":" + unused + "}", 2, "{\n\t\"guest\": true\n}\n"},
        {"{\"request_type\":2,\"ipv6_byte1\":0,\"ipv6_byte2\":0,\"ipv6_byte3\":0,\"ipv6_byte4\":" +
             visitor + "}",
         1, "{\n\t\"guest\": true\n}\n"},
        // Incomplete or unknown requests: status 0, no data.
        {"{\"request_type\":2,\"ipv6_byte4\":" + visitor + "}", -2, ""},
        {"{\"request_type\":1}", -2, ""},
        {"{\"request_type\":3}", -2, ""},
        {"{\"ipv4_addr\":1}", -2, ""},
        {"{\"request_type\":\"0\"}", -2, ""},
    };
    // Each request is sent twice, once through the CLI for status and text and once by raw_guest
    // for the byte.
    for (const Case &c : cases) {
        run_result r = get(c.json);
        EXPECT_EQ(r.exit_code, 0) << c.json << r.err;
        EXPECT_EQ(r.out, c.out) << c.json;
        EXPECT_EQ(raw_guest(c.json), c.guest) << c.json;
    }
}

TEST_F(GetMethod, UpdateAndTheCacheListing)
{
    // At the normal level the listing only says how to get it.
    run_result r = root.ubus({"call", "lanroster", "mac_host_list"});
    EXPECT_EQ(r.exit_code, 0);
    // The refusal is no error for the caller: the status is 0, the reply is empty and the hint
    // goes to the daemon's console.
    EXPECT_EQ(r.out, "");
    std::string console = root.console();
    EXPECT_NE(console.find("lanroster: ERR: Before printing, you must turn DEBUG_LOG_LEVEL on!\n"
                           "lanroster: ERR: Please run firstly: ubus call lanroster log {}\n"),
              std::string::npos)
        << console;
    // The listing's lines carry this name, so its absence shows that nothing was listed.
    EXPECT_EQ(console.find("printMACHostList"), std::string::npos);

    r = root.ubus({"call", "lanroster", "update"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // Turns debug output on in the running daemon, so the same call now lists what the update
    // before it has cached.
    ASSERT_EQ(root.ubus({"call", "lanroster", "log"}).exit_code, 0);
    r = root.ubus({"call", "lanroster", "mac_host_list"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // The pass cached the two lease names.
    console = root.console();
    // The size is 2 although there are three neighbours: the one without a lease has no name to
    // cache. MAC and name are matched separately, which leaves the text between them open.
    for (const char *line :
         {"lanroster: dbg: [printMACHostList] size of mac_host_list is 2\n",
          "lanroster: dbg: [printMACHostList] 00-11-22-33-44-20\t", "\t'my laptop'\n",
          "lanroster: dbg: [printMACHostList] 00-11-22-33-55-21\t", "\t'desktop'\n"})
        EXPECT_NE(console.find(line), std::string::npos) << line << console;
}
} // namespace

namespace
{
// One daemon takes all the cases in turn, so each setting is applied on top of the one before.
TEST_F(GetMethod, LanSettingsOfAnyValueAreUsedSafely)
{
    // Every later reader of the LAN identity meets these: the subnet test of the update pass,
    // the name queries bound to the LAN address (the client without a lease is looked up).
    const std::string long_address = "192.168.100.200" + std::string(85, '7');
    // The masks lie outside 0 to 32 or at the ends of int; -2147483647 - 1 is the smallest int,
    // written so because 2147483648 does not fit one. The long address has 15 + 85 = 100
    // characters and starts like a real one.
    struct Case {
        std::string addr;
        int mask;
    } cases[] = {{"192.168.1.1", -1},   {"192.168.1.1", 33},        {"192.168.1.1", 1000},
                 {long_address, 24},    {long_address, 1000},       {"", -2147483647 - 1},
                 {"not an address", 0}, {"192.168.1.1", 2147483647}};
    for (const Case &c : cases) {
        std::string json =
            "{\"ipv4_addr\":\"" + c.addr + "\",\"ipv4_mask\":" + std::to_string(c.mask) + "}";
        run_result r = root.ubus({"call", "lanroster", "update_lan", json});
        // update_lan accepts each of these values and answers 0, so it is the three calls below
        // that put them to use.
        EXPECT_EQ(r.out, "{\n\t\"re\": 0\n}\n") << json << r.err;
        // Only the status is checked here, since which clients are listed under such a setting is
        // not what this test is about.
        EXPECT_EQ(get("{\"request_type\":0}").exit_code, 0) << json;
        EXPECT_EQ(root.ubus({"call", "lanroster", "update"}).exit_code, 0) << json;
        EXPECT_EQ(get("{\"request_type\":1,\"ipv4_addr\":1}").exit_code, 0) << json;
    }
    // Back to the real identity, the clients are there again.
    ASSERT_EQ(root.ubus({"call", "lanroster", "update_lan",
                         "{\"ipv4_addr\":\"192.168.1.1\",\"ipv4_mask\":24}"})
                  .exit_code,
              0);
    // Each client has one "mac" member, so 3 means that all the neighbours from SetUp are listed
    // again.
    EXPECT_EQ(count_of(get("{\"request_type\":0}").out, "\"mac\""), 3u);
    int st = 0;
    // With WNOHANG, waitpid returns 0 while the child is still running and its pid once it has
    // ended.
    EXPECT_EQ(waitpid(daemon.pid(), &st, WNOHANG), 0) << "the daemon is alive";
    // UndefinedBehaviorSanitizer puts this phrase in its reports, so a build that uses it fails
    // here on a bad shift or an overflow the daemon survived.
    EXPECT_EQ(root.console().find("runtime error"), std::string::npos) << root.console();
}
} // namespace
