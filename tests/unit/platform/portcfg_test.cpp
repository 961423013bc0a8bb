// The port profile as the firmware's port library answers it, read from the package "portcfg"
// of a temporary root.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/temp_root.h"
#include "common/uci_text.h"
#include "portcfg/portcfg.h"

namespace
{
// Text of one port section. A null argument stands for an option that is not given, as in the
// cases "noif" and "nonum".
std::string port(const char *name, const char *ifname, const char *num, const char *role)
{
    return uci_section_text("port", name, {{"ifname", ifname}, {"port_num", num}, {"role", role}});
}

const std::string kHeader = "config profile 'profile'\n\toption name 'test'\n";

// The answers of both library calls to one configuration, so a case can compare the table with the
// count.
struct profile_answer {
    int rc;
    std::vector<std::string> names; // up to the first empty one
    bool rest_empty;
    int port_rc;
    int ports;
};

// Asks for the table and the count under the current root. Both outputs are filled with marks
// beforehand, so what the library wrote can be told from what it left alone.
profile_answer ask(int max)
{
    profile_answer a{};
    std::vector<char[kPortcfgNameLen]> table(static_cast<size_t>(max));
    memset(table.data(), 'x', sizeof table[0] * table.size());
    a.rc = uci_get_profile_eths(table.data(), max);
    size_t i = 0;
    // The length is bounded by the row size, so a name that fills its row without a terminator is
    // not read past its end.
    for (; i < table.size() && table[i][0]; ++i)
        a.names.emplace_back(table[i], strnlen(table[i], kPortcfgNameLen));
    a.rest_empty = true;
    // Goes on from the first empty row and looks at each byte, not just the first of a row: one
    // leftover 'x' makes rest_empty false.
    for (; i < table.size(); ++i)
        for (char c : table[i])
            a.rest_empty = a.rest_empty && c == '\0';
    // No count can be -7, so finding it afterwards shows that the call did not store anything.
    a.ports = -7;
    a.port_rc = uci_get_eth_port_num(&a.ports);
    return a;
}
} // namespace

TEST(PortProfile, LanPortsInPortOrder)
{
    struct Case {
        const char *what;
        std::string config;
        int max;
        // Names are kept whole or not at all: the 16-character "eth0123456789abc" is left out,
        // while "eth012345678901" with 15 characters stays.
        std::vector<std::string> names;
        // Counted apart from max: three LAN ports with a table of two give two names and still the
        // count 3.
        int ports;
    } cases[] = {
        {"the simulated node's four LAN ports",
         kHeader + port("lan1", "eth1", "1", "lan") + port("lan2", "eth2", "2", "lan") +
             port("lan3", "eth3", "3", "lan") + port("lan4", "eth4", "4", "lan"),
         10,
         {"eth1", "eth2", "eth3", "eth4"},
         4},
        {"ordered by number, ties in file order",
         kHeader + port("a", "eth3", "3", "lan") + port("b", "eth1", "1", "lan") +
             port("c", "eth2b", "2", "lan") + port("d", "eth2a", "2", "lan"),
         10,
         {"eth1", "eth2b", "eth2a", "eth3"},
         4},
        {"a WAN port and a role of another kind are no LAN ports; no role counts as LAN",
         kHeader + port("wan", "eth0", "1", "wan") + port("x", "eth5", "2", "dmz") +
             port("lan", "eth2", "3", nullptr),
         10,
         {"eth2"},
         1},
        {"sections that describe no port are left out",
         kHeader + port("noif", nullptr, "1", "lan") + port("empty", "", "2", "lan") +
             port("long", "eth0123456789abc", "3", "lan") + port("zero", "eth4", "0", "lan") +
             port("neg", "eth5", "-1", "lan") + port("word", "eth6", "2x", "lan") +
             port("nonum", "eth7", nullptr, "lan") + port("ok", "eth012345678901", "9", "lan"),
         10,
         {"eth012345678901"},
         1},
        {"more ports than the table holds: the table is cut, the count is not",
         kHeader + port("p1", "eth1", "1", "lan") + port("p2", "eth2", "2", "lan") +
             port("p3", "eth3", "3", "lan"),
         2,
         {"eth1", "eth2"},
         3},
        {"a profile without ports", kHeader, 10, {}, 0},
    };
    for (const Case &c : cases) {
        // A new root for each case, so no package file is left over from the case before.
        temp_root root;
        root.write("/etc/config/portcfg", c.config);
        profile_answer a = ask(c.max);
        EXPECT_EQ(a.rc, 0) << c.what;
        EXPECT_EQ(a.names, c.names) << c.what;
        EXPECT_TRUE(a.rest_empty) << c.what;
        EXPECT_EQ(a.port_rc, 0) << c.what;
        EXPECT_EQ(a.ports, c.ports) << c.what;
    }
}

TEST(PortProfile, UnreadablePackageFails)
{
    struct Case {
        const char *what;
        // In the second case the quote before lan1 is not closed on its line, which is what keeps
        // the package from parsing.
        const char *config; // nullptr: no file
    } cases[] = {
        {"no package", nullptr},
        {"a package that does not parse", "config port 'lan1\n\toption ifname 'eth1'\n"},
    };
    for (const Case &c : cases) {
        temp_root root;
        if (c.config)
            root.write("/etc/config/portcfg", c.config);
        profile_answer a = ask(10);
        EXPECT_NE(a.rc, 0) << c.what;
        EXPECT_TRUE(a.names.empty()) << c.what;
        // Even a failed call must clear the table: the 'x' fill has to be gone from all ten rows.
        EXPECT_TRUE(a.rest_empty) << c.what;
        EXPECT_EQ(a.port_rc, -1) << c.what;
        EXPECT_EQ(a.ports, -7) << c.what; // untouched
    }
}
