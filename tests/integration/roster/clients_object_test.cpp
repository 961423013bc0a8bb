// "lanroster.clients" and the "lanroster.client" events on a running daemon behind the real
// broker, as another program on the router sees them: the clients come from the range
// extenders' list file the check cycle merges, a cycle is run on demand with trigger_check.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "harness.h"
#include "re_client_list.h"
#include "roster/history.h"

using namespace lrtest;

namespace
{
const std::string kListFile = "/tmp/lanroster/re_client_list";
const std::string kHistory = "/tmp/roster/history.json";

// The order of the steps matters: history and client list are written before start(), and a
// changed list shows only after cycle(). The children are declared after root, so they are
// destroyed before it, the daemon ahead of its broker.
class RosterOnDaemon : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        root.write("/etc/config/sysmode", "config sysmode 'sysmode'\n\toption mode 'AP'\n");
        root.write("/etc/config/lanroster", "config history 'history'\n\toption path '" + kHistory +
                                                "'\n\toption interval '1800'\n");
        root.files().make_dirs("/proc/dhcp_hook");
        root.write("/usr/share/lanroster/oui.txt", "00-00-0C   (hex)\t\tCisco Systems, Inc\n");
        set_clients({});
        // The bus has to be up before start(), which waits for the daemon's object on it.
        broker = root.start_broker();
        ASSERT_TRUE(broker.running());
    }
    // Called several times in some tests. Emptying the console first lets a test count messages of
    // this run alone.
    void start()
    {
        std::ofstream(root.path("/dev/console"), std::ios::trunc).close();
        daemon = root.start_daemon({"-d"});
        ASSERT_TRUE(root.wait_for_object("lanroster.clients")) << root.console();
    }
    // The list file is replaced whole, as the platform's gathering step does.
    void set_clients(const std::vector<re_client> &clients)
    {
        // The rename swaps the list in one step, so a cycle never reads a half-written file.
        root.write(kListFile + ".new", re_client_list_json(clients));
        std::rename(root.path(kListFile + ".new").c_str(), root.path(kListFile).c_str());
    }
    // Runs one check cycle and waits until it has told its events.
    void cycle() { ASSERT_TRUE(root.run_cycle()) << root.console(); }
    // Without json no argument is passed at all, which is not the same as sending an empty table.
    run_result call(const std::string &method, const std::string &json = "")
    {
        std::vector<std::string> args{"call", "lanroster.clients", method};
        if (!json.empty())
            args.push_back(json);
        return root.ubus(args);
    }
    router_root root;
    child broker, daemon;
};

const re_client kTv{"00-00-0C-01-02-03", "192.168.1.20", "tv", "band5", "RE-ONE"};
const re_client kPad{"06-11-22-33-44-55", "192.168.1.30", "pad", "band2_4", "RE-ONE"};

TEST_F(RosterOnDaemon, ListShowAndForget)
{
    // Given in the reverse of the MAC order, so the order checked below must come from the daemon
    // and not from the list file.
    set_clients({kPad, kTv});
    start();
    cycle();
    run_result list = call("list");
    ASSERT_EQ(list.exit_code, 0) << list.err;
    size_t tv = list.out.find("\"mac\": \"00-00-0C-01-02-03\"");
    size_t pad = list.out.find("\"mac\": \"06-11-22-33-44-55\"");
    ASSERT_NE(tv, std::string::npos) << list.out;
    ASSERT_NE(pad, std::string::npos) << list.out;
    EXPECT_LT(tv, pad) << "sorted by MAC";
    // Looked for anywhere in the reply, so the fields come from both clients: random_mac is false
    // for the TV and true for the pad, whose first octet 0x06 has the locally administered bit
    // 0x02 set. The TV's vendor comes from the 00-00-0C line written in SetUp, and "band5" from
    // the list file is shown as "5G".
    for (const char *field :
         {"\"ipv4\": \"192.168.1.20\"", "\"hostname\": \"tv\"", "\"hostname_source\": \"dhcp\"",
          "\"vendor\": \"Cisco Systems, Inc\"", "\"random_mac\": false", "\"band\": \"5G\"",
          "\"node\": \"RE-ONE\"", "\"network\": \"main\"", "\"online\": true",
          "\"random_mac\": true", "\"ipv6\": ["})
        EXPECT_NE(list.out.find(field), std::string::npos) << field << "\n" << list.out;

    // Shared by show and forget. The MAC is accepted with dashes or colons and in either case. A
    // well-formed but unknown MAC, one with too few or too many octets, one with bad digits, an
    // overlong string, a number and a missing field all end in the same exit code, 252.
    struct Case {
        std::string body;
        int exit_code;
        const char *holds; // in the reply when found
    } cases[] = {
        {R"({"mac":"00-00-0C-01-02-03"})", 0, "\"hostname\": \"tv\""},
        {R"({"mac":"00:00:0c:01:02:03"})", 0, "\"hostname\": \"tv\""},
        {R"({"mac":"00:00:0c:01:02:04"})", 252, ""},
        {R"({"mac":"00:00:0c:01:02"})", 252, ""},
        {R"({"mac":"00-00-0C-01-02-03-04"})", 252, ""},
        {R"({"mac":"zz:00:0c:01:02:03"})", 252, ""},
        {R"({"mac":")" + std::string(200, 'A') + "\"}", 252, ""},
        {R"({"mac":")" + std::string(200, ':') + "\"}", 252, ""},
        {R"({"mac":5})", 252, ""},
        {R"({})", 252, ""},
    };
    for (const Case &c : cases) {
        run_result r = call("show", c.body);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.body << r.err;
        if (c.exit_code == 0) {
            EXPECT_NE(r.out.find(c.holds), std::string::npos) << r.out;
            // The reply must be the client's own table, not a list wrapped around it.
            EXPECT_EQ(r.out.find("\"clients\""), std::string::npos) << "one client's table";
        }
    }
    // forget: the same MAC rules; a known one goes from the history once.
    for (const Case &c : cases) {
        // The two good bodies name the same client, and only the first forget of it can succeed,
        // so they are left to the two calls below.
        if (c.exit_code != 0) {
            EXPECT_EQ(call("forget", c.body).exit_code, 252) << c.body;
        }
    }
    // The colon form in lower case removes the client that is stored with dashes and capitals; the
    // second call, in the stored form, then finds nothing.
    EXPECT_EQ(call("forget", R"({"mac":"00:00:0c:01:02:03"})").exit_code, 0);
    EXPECT_EQ(call("forget", R"({"mac":"00-00-0C-01-02-03"})").exit_code, 252) << "gone";
    // The file is read only after the daemon has ended, so no later write can change the result.
    // The pad must still be in it: forgetting one client leaves the others.
    EXPECT_EQ(daemon.stop(), 0);
    std::string history = root.files().read(kHistory);
    EXPECT_EQ(history.find("00-00-0C-01-02-03"), std::string::npos) << history;
    EXPECT_NE(history.find("06-11-22-33-44-55"), std::string::npos) << history;
}

// Each step changes the list and runs one cycle while a listener records the events. Steps that
// repeat the list before them must add none.
TEST_F(RosterOnDaemon, OneEventPerChangeInOrderAndNoneInQuietCycles)
{
    start();
    cycle();
    child listener = spawn({bin("tools/ubus/ubus"), "listen", "lanroster.client"}, root.env(),
                           root.path("/listen.out"), root.path("/listen.err"));
    // The listener is registered once an event reaches it: a probe event marks the start.
    ASSERT_TRUE(wait_until([&] {
        // Sent again on each poll until one arrives, so the output may open with several probes;
        // the counts below leave them out.
        root.ubus({"send", "lanroster.client", "{\"action\":\"probe\"}"});
        return read_file(root.path("/listen.out")).find("probe") != std::string::npos;
    }));
    struct Step {
        std::vector<re_client> clients;
        const char *action; // "" for a quiet cycle
    };
    // Each variant builds on the one before and alters one field: node, then address, then band.
    // So every step has one cause, and a change of node or of band is a "roam" while a new address
    // is an "update".
    re_client roamed = kTv;
    roamed.node = "RE-TWO";
    re_client readdressed = roamed;
    readdressed.ip = "192.168.1.21";
    re_client band = readdressed;
    band.band = "band2_4";
    const Step steps[] = {
        {{kTv}, "join"},
        {{kTv}, ""},
        {{roamed}, "roam"},
        {{roamed}, ""},
        {{readdressed}, "update"},
        {{band}, "roam"},
        {{band}, ""},
        {{}, "leave"},
        {{}, ""},
    };
    std::vector<std::string> want;
    for (const Step &s : steps) {
        set_clients(s.clients);
        cycle();
        // Quiet steps add nothing, which leaves five expected actions: join, roam, update, roam,
        // leave.
        if (*s.action)
            want.push_back(s.action);
    }
    // The probes, then exactly one event a change.
    auto changes = [&] {
        // Both counts use one reading of the file, and each probe is also an "action", so the
        // difference cannot drop below zero. With two probes and the five changes it is 7 - 2 = 5.
        std::string text = read_file(root.path("/listen.out"));
        return count_of(text, "\"action\":") - count_of(text, "\"action\":\"probe\"");
    };
    ASSERT_TRUE(wait_until([&] { return changes() >= want.size(); }))
        << read_file(root.path("/listen.out"));
    // The wait ends at five or more; this catches a surplus event, such as one from a quiet step.
    EXPECT_EQ(changes(), want.size()) << read_file(root.path("/listen.out"));
    std::string events = read_file(root.path("/listen.out"));
    // The search starts behind the last probe and moves past each hit, so the order is checked too
    // and the two roams must be two separate events.
    size_t at = events.rfind("probe");
    for (const std::string &action : want) {
        size_t next = events.find("\"action\":\"" + action + "\"", at);
        ASSERT_NE(next, std::string::npos) << action << " after " << at << "\n" << events;
        at = next + 1;
    }
    // Even the leave carries the client's table, so a listener learns who left without asking.
    // Events are compact JSON, with no space after the colon as in the replies to call().
    EXPECT_NE(events.find("\"action\":\"leave\",\"client\":{\"mac\":\"00-00-0C-01-02-03\""),
              std::string::npos)
        << events;
    EXPECT_NE(events.find("\"online\":false"), std::string::npos) << "the leave is offline";
    listener.stop();
}

// The TV is known before the outage and the pad joins during it. Afterwards a listener must hear
// of the pad once and of the TV not at all.
TEST_F(RosterOnDaemon, ABrokerOutageTellsTheClientThatJoinedMeanwhileOnceAndNoOneElse)
{
    set_clients({kTv});
    start();
    cycle();
    pid_t pid = daemon.pid();
    // Killed outright, so the broker has no chance to close down in order.
    broker.stop(SIGKILL);
    set_clients({kTv, kPad});
    // The timer's cycle runs while the broker is away; its event cannot go out.
    size_t before = root.cycles_ended();
    ASSERT_TRUE(wait_until([&] { return root.cycles_ended() > before; }, 40000)) << root.console();
    // Shows that the join was found and its event tried during the outage; otherwise the later
    // event could be an ordinary first join.
    EXPECT_NE(root.console().find("Failed to send lanroster.client event"), std::string::npos);
    broker = root.start_broker();
    // The object on the new bus shows that the daemon has connected and registered again by
    // itself.
    ASSERT_TRUE(root.wait_for_object("lanroster.clients")) << root.console();
    // Started only now, as a listener needs the new broker, and confirmed by a probe before the
    // cycles below, so that it does not miss the join.
    child listener = spawn({bin("tools/ubus/ubus"), "listen", "lanroster.client"}, root.env(),
                           root.path("/listen.out"), root.path("/listen.err"));
    ASSERT_TRUE(wait_until([&] {
        root.ubus({"send", "lanroster.client", "{\"action\":\"probe\"}"});
        return read_file(root.path("/listen.out")).find("probe") != std::string::npos;
    }));
    // Two cycles on purpose: the first gives the daemon its chance to tell the join, the second
    // would show it being told again.
    cycle();
    cycle();
    ASSERT_TRUE(wait_until([&] {
        return read_file(root.path("/listen.out")).find("\"action\":\"join\"") != std::string::npos;
    })) << read_file(root.path("/listen.out"));
    std::string events = read_file(root.path("/listen.out"));
    EXPECT_EQ(count_of(events, "\"action\":\"join\""), 1u) << events;
    // The MAC is counted besides the action, so an event of another kind about the pad would be
    // noticed as well.
    EXPECT_EQ(count_of(events, kPad.mac), 1u) << events;
    EXPECT_EQ(count_of(events, kTv.mac), 0u) << "a client that stayed is not told again\n"
                                             << events;
    // The same pid: the daemon lived through the outage and was not started anew.
    EXPECT_EQ(daemon.pid(), pid);
    EXPECT_EQ(call("show", "{\"mac\":\"" + kPad.mac + "\"}").exit_code, 0);
    listener.stop();
}

// "all" adds the clients the history remembers and the view no longer holds, offline, in the
// same MAC order, and a client in both only once.
TEST_F(RosterOnDaemon, ListAllAddsTheHistorysOfflineClients)
{
    // Written before start() for the daemon to load. Only the pad will also be in the client list,
    // so the other two are known from the history alone; the last has no name, to cover the empty
    // case.
    root.write(kHistory, R"({"clients":[{"mac":"00-00-0C-01-02-03","first_seen":1000,)"
                         R"("last_seen":2000,"name":"old-tv","vendor":"Cisco Systems, Inc"},)"
                         R"({"mac":"06-11-22-33-44-55","first_seen":1500,"last_seen":1600,)"
                         R"("name":"pad","vendor":""},)"
                         R"({"mac":"0A-00-00-00-00-09","first_seen":10,"last_seen":20,)"
                         R"("name":"","vendor":""}]})");
    set_clients({kPad});
    start();
    cycle();
    run_result plain = call("list");
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_EQ(count_of(plain.out, "\"mac\":"), 1u) << plain.out;
    // Only the boolean true asks for the history. False and a string such as "yes" both give the
    // plain list, with no error.
    for (const std::string &body :
         {std::string(R"({"all":false})"), std::string(R"({"all":"yes"})")})
        EXPECT_EQ(call("list", body).out, plain.out) << body;

    run_result all = call("list", R"({"all":true})");
    ASSERT_EQ(all.exit_code, 0) << all.err;
    // One client from the view and three in the history make three, not four: the pad is in both
    // and appears once.
    EXPECT_EQ(count_of(all.out, "\"mac\":"), 3u) << all.out;
    size_t tv = all.out.find("\"mac\": \"00-00-0C-01-02-03\"");
    size_t pad = all.out.find("\"mac\": \"06-11-22-33-44-55\"");
    size_t nameless = all.out.find("\"mac\": \"0A-00-00-00-00-09\"");
    ASSERT_NE(tv, std::string::npos) << all.out;
    ASSERT_NE(pad, std::string::npos) << all.out;
    ASSERT_NE(nameless, std::string::npos) << all.out;
    EXPECT_LT(tv, pad);
    EXPECT_LT(pad, nameless);
    // The text from one MAC to the next, so a field found here belongs to the TV and not to a
    // neighbour.
    std::string tv_table = all.out.substr(tv, pad - tv);
    // An offline client is filled from its history entry: the stored name becomes the hostname
    // with "cache" as its source, and what the history does not hold, such as address and node, is
    // empty.
    for (const char *field :
         {"\"ipv4\": \"\"", "\"hostname\": \"old-tv\"", "\"hostname_source\": \"cache\"",
          "\"vendor\": \"Cisco Systems, Inc\"", "\"online\": false", "\"first_seen\": 1000",
          "\"last_seen\": 2000", "\"online_since\": 0", "\"node\": \"\""})
        EXPECT_NE(tv_table.find(field), std::string::npos) << field << "\n" << tv_table;
    std::string pad_table = all.out.substr(pad, nameless - pad);
    EXPECT_NE(pad_table.find("\"online\": true"), std::string::npos) << pad_table;
    // The online entry wins for the pad, but it keeps the first_seen of the history.
    EXPECT_NE(pad_table.find("\"first_seen\": 1500"), std::string::npos) << pad_table;
    std::string nameless_table = all.out.substr(nameless);
    // With no name there is no source for one either.
    EXPECT_NE(nameless_table.find("\"hostname_source\": \"\""), std::string::npos)
        << nameless_table;
    // Worked out from the address, since the history entry has no such field: 0x0A is 0000 1010,
    // with the 0x02 bit set.
    EXPECT_NE(nameless_table.find("\"random_mac\": true"), std::string::npos) << nameless_table;
}

// first_seen must stay at 1000 while last_seen and the name move on to what the daemon sees now.
TEST_F(RosterOnDaemon, FirstSeenSurvivesARestart)
{
    root.write(kHistory, R"({"clients":[{"mac":"00-00-0C-01-02-03","first_seen":1000,)"
                         R"("last_seen":2000,"name":"old","vendor":""}]})");
    set_clients({kTv});
    // The first run loads the history written above, the second the one the first run saved, so
    // both reading and writing back are covered.
    for (int run = 0; run < 2; ++run) {
        start();
        cycle();
        run_result r = call("show", R"({"mac":"00-00-0C-01-02-03"})");
        // The comma is part of the match so that a longer number starting with 1000 does not pass.
        EXPECT_NE(r.out.find("\"first_seen\": 1000,"), std::string::npos) << run << r.out;
        EXPECT_EQ(r.out.find("\"last_seen\": 2000,"), std::string::npos) << "seen now";
        EXPECT_EQ(daemon.stop(), 0);
        std::string history = root.files().read(kHistory);
        EXPECT_NE(history.find("\"first_seen\":1000,"), std::string::npos) << history;
        EXPECT_EQ(history.find("\"last_seen\":2000,"), std::string::npos) << history;
        // The name from the client list has replaced "old" in the saved history.
        EXPECT_NE(history.find("\"name\":\"tv\""), std::string::npos) << history;
    }
}

TEST_F(RosterOnDaemon, DamagedHistoryIsSetAsideAndTheDaemonServes)
{
    const std::string good = R"({"clients":[{"mac":"00-00-0C-01-02-03","first_seen":1000,)"
                             R"("last_seen":2000,"name":"old","vendor":""}]})";
    // First a valid history cut in half, as an interrupted write would leave it, then text that is
    // no JSON at all.
    for (const std::string &text : {good.substr(0, good.size() / 2), std::string("garbage\n")}) {
        root.write(kHistory, text);
        start();
        // start() emptied the console, so the count of one belongs to this run and not to the one
        // before.
        EXPECT_TRUE(wait_until([&] {
            return count_of(root.console(), "is damaged, set aside as") == 1;
        })) << root.console();
        // The content is kept unchanged. In the second round this also shows that the copy set
        // aside in the first is replaced.
        EXPECT_EQ(root.files().read(kHistory + ".damaged"), text);
        // No cycle has been asked for, and the damaged file must be gone from its old place rather
        // than copied.
        EXPECT_FALSE(root.files().exists(kHistory));
        // Both the daemon's main object and the client list must still answer after the bad file.
        EXPECT_EQ(root.ubus({"call", "lanroster", "get_myself"}).exit_code, 0);
        EXPECT_EQ(call("list").exit_code, 0);
        EXPECT_EQ(daemon.stop(), 0);
    }
}
} // namespace
