// The get_ARP method of a daemon running in a namespace, compared with `ip neigh` there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "netns.h"

using namespace lrtest;

namespace
{

using pairs = std::set<std::pair<std::string, std::string>>;

// The reply's ("ip", "mac") tables.
pairs from_reply(const std::string &out)
{
    // The set drops order and duplicates, so a reply that lists the same pair twice compares equal
    // to one that lists it once.
    pairs p;
    // Accepts only upper-case hex with dashes. A MAC sent in lower case or with colons is not
    // matched and shows up as a pair missing from the set.
    std::regex entry("\\{\\s*\"ip\": \"([0-9.]+)\",\\s*\"mac\": \"([0-9A-F-]+)\"\\s*\\}");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), entry);
         it != std::sregex_iterator(); ++it)
        p.insert({(*it)[1], (*it)[2]});
    return p;
}

// IPv4 entries with a link-layer address, other than NOARP, MAC as upper-case dashed text.
pairs from_ip(const netns &ns)
{
    pairs p;
    // A plain `show` hides NOARP entries. `nud all` lists them too, which leaves the filtering to
    // the loop below.
    std::string text = ns.output("ip -4 neigh show nud all");
    // An unresolved entry has no "lladdr" part, so its line fails this pattern and is skipped. The
    // last group holds the state words.
    std::regex line("^([0-9.]+) dev \\S+ lladdr ([0-9a-f:]+) (.*)$");
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string l = text.substr(start, end - start);
        // With no newline left, end is npos: substr has taken the rest of the text, and start
        // moves to the size to end the loop.
        start = end == std::string::npos ? text.size() : end + 1;
        std::smatch m;
        if (!std::regex_match(l, m, line) || m[3].str().find("NOARP") != std::string::npos)
            continue;
        std::string mac = m[2];
        // Brings the kernel's form to the reply's form: 00:1a:2b becomes 00-1A-2B.
        std::transform(mac.begin(), mac.end(), mac.begin(),
                       [](char c) { return c == ':' ? '-' : static_cast<char>(toupper(c)); });
        p.insert({m[1], mac});
    }
    return p;
}

// Members are destroyed in reverse order, so daemon and broker go before the root directory and
// the namespace they use.
class GetArp : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        LR_NETNS_REQUIRE_ROOT();
        ASSERT_TRUE(ns.ok());
        ASSERT_TRUE(add_br_lan(ns));
        broker = root.start_broker();
        daemon = root.start_daemon({}, ns.exec_prefix());
        // A call made before the object is on the bus would fail, so each test starts only after
        // this wait.
        ASSERT_TRUE(root.wait_for_object("lanroster")) << root.console();
    }
    netns ns{"arp"};
    router_root root;
    child broker, daemon;
};

TEST_F(GetArp, EmptyTableAnswersAnEmptyTable)
{
    run_result r = root.ubus({"call", "lanroster", "get_ARP"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "{\n\t\n}\n");
}

// Four of the seven entries count: .10, .11, .12 and 10.99.0.1. The NOARP, incomplete and IPv6
// ones must be absent.
TEST_F(GetArp, MatchesTheKernelTable)
{
    const char *adds[] = {
        "neigh add 192.168.1.10 lladdr 00:1a:2b:3c:4d:5e dev br-lan nud permanent",
        "neigh add 192.168.1.11 lladdr 02:00:00:00:00:0b dev br-lan nud reachable",
        "neigh add 192.168.1.12 lladdr 02:00:00:00:00:0c dev br-lan nud stale",
        "neigh add 192.168.1.13 lladdr 02:00:00:00:00:0d dev br-lan nud noarp",
        "neigh add 192.168.1.14 dev br-lan nud incomplete",
        "neigh add 10.99.0.1 lladdr 02:00:00:00:00:0e dev br-lan nud permanent",
        "-6 neigh add fd00::1 lladdr 02:00:00:00:00:0f dev br-lan nud permanent",
    };
    for (const char *a : adds)
        ASSERT_EQ(ns.ip(a), 0) << a;
    run_result r = root.ubus({"call", "lanroster", "get_ARP"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    pairs got = from_reply(r.out);
    // The kernel table is read after the reply. An entry going from reachable to stale in between
    // does no harm, as neither set holds the state.
    EXPECT_EQ(got, from_ip(ns)) << r.out;
    EXPECT_EQ(got.count({"192.168.1.10", "00-1A-2B-3C-4D-5E"}), 1u);
    EXPECT_EQ(got.count({"10.99.0.1", "02-00-00-00-00-0E"}), 1u) << "no subnet filter here";
    EXPECT_EQ(got.size(), 4u);
    // Searches the raw text, so the NOARP address is caught even in a shape from_reply would not
    // match.
    EXPECT_EQ(r.out.find("192.168.1.13"), std::string::npos);
}

TEST_F(GetArp, TableLargerThanOneBuffer)
{
    // 900 IPv4 entries over four states and 200 IPv6 ones: a dump of several datagrams that
    // outgrows the first 16384 bytes.
    const char *states[] = {"permanent", "stale", "noarp", "incomplete"};
    const std::string batch_file = root.path("/neigh.batch");
    {
        // The inner scope closes the stream, and so flushes the file, before ip reads it.
        std::ofstream batch(batch_file);
        char line[160];
        for (int i = 0; i < 900; ++i) {
            const char *st = states[i % 4];
            if (std::string(st) == "incomplete")
                snprintf(line, sizeof line, "neigh add 192.168.%d.%d dev br-lan nud incomplete\n",
                         1 + i / 250, 2 + i % 250);
            else
                snprintf(line, sizeof line,
                         "neigh add 192.168.%d.%d lladdr 02:00:00:00:%02x:%02x dev br-lan nud %s\n",
                         1 + i / 250, 2 + i % 250, i >> 8 & 0xff, i & 0xff, st);
            batch << line;
        }
        for (int i = 0; i < 200; ++i) {
            snprintf(line, sizeof line,
                     "neigh add fd00::%x lladdr 02:66:00:00:%02x:%02x dev br-lan nud permanent\n",
                     i + 1, i >> 8 & 0xff, i & 0xff);
            batch << line;
        }
        ASSERT_TRUE(batch.good());
    }
    ASSERT_EQ(ns.ip("-batch " + batch_file), 0);

    run_result r = root.ubus({"call", "lanroster", "get_ARP"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    pairs got = from_reply(r.out);
    // Each state gets 900 / 4 = 225 entries, and permanent plus stale make 450.
    EXPECT_EQ(got.size(), 450u) << "the NOARP and unresolved quarters yield nothing";
    EXPECT_EQ(got, from_ip(ns));
}

} // namespace
