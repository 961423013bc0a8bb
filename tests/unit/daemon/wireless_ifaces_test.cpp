// What the node learns about itself at start-up: the wireless interface table from the package
// "wireless", the DHCP hook device list, the work mode and the device identifier, all from a
// temporary root with the platform's commands as scripts on PATH.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "log_capture.h"
#include "path_scripts.h"
#include "common/temp_root.h"
#include "common/uci_text.h"
#include "sources/wireless_ifaces.h"

namespace
{
// Builds one unnamed wifi-iface section. A test passes nullptr for an option that the section is
// to lack.
std::string iface(const char *vapname, const char *mode, const char *type, const char *device)
{
    return uci_section_text(
        "wifi-iface", nullptr,
        {{"device", device}, {"mode", mode}, {"type", type}, {"vapname", vapname}});
}

const char kDhcpHookFile[] = "/proc/dhcp_hook/dhcp_hook_dev_name";

// Replaces the whole port list. Names beyond the number of slots are dropped, and an empty name
// leaves an empty slot in the middle.
void set_profile(const std::vector<std::string> &names)
{
    memset(profile_eths, 0, sizeof profile_eths);
    // strncpy adds no zero when the text fills the field, so a name has to be shorter than the
    // field to stay a proper string.
    for (size_t i = 0; i < names.size() && i < kProfileEths; ++i)
        strncpy(profile_eths[i], names[i].c_str(), sizeof profile_eths[i]);
}
} // namespace

TEST(WirelessInterfaces, SectionsBySlotAndNetworkType)
{
    temp_root root;
    // The package mixes good sections with ones that must leave no entry: ath15 is in station
    // mode, and three others lack the type, the device or the name. An unknown type or device is
    // different, as athx and athy are still entered.
    root.write(
        "/etc/config/wireless",
        "config wifi-device 'wifi0'\n\toption type 'qcawifi'\n" +
            iface("ath11", "ap", "guest", "wifi1") + iface("ath22", "ap", "config", "wifi2") +
            iface("ath04", "ap", "backhaul", "wifi0") + iface("athd3", "ap", "default", "wifi3") +
            iface("ath0", "ap", "lan", "wifi0") + iface("ath12", "ap", "iot", "wifi1") +
            iface("athx", "ap", "mesh", "wifi1") + iface("athy", "ap", "iot", "wifi9") +
            // The same type and device twice: the later name wins the slot.
            iface("ath01old", "ap", "guest", "wifi0") + iface("ath01", "ap", "guest", "wifi0") +
            iface("ath15", "sta", "lan", "wifi1") + iface("athnotype", "ap", nullptr, "wifi2") +
            iface("athnodev", "ap", "lan", nullptr) + iface(nullptr, "ap", "lan", "wifi2") +
            iface("ath2abcdefghijklmn", "ap", "guest", "wifi3"));
    log_capture log;
    wireless_interfaces_init();
    log.finish();

    // The slot is a group of four chosen by type plus the number of the wifi device: lan starts at
    // 0, guest at 4, iot at 8, backhaul at 12, config at 16 and default at 20. So ath11, guest on
    // wifi1, is 4 + 1 = 5, and athd3 is 20 + 3 = 23. An unknown type falls into the lan group,
    // which puts athx in 1, and an unknown device counts as number 0, which puts athy in 8.
    struct Want {
        int slot;
        const char *ifname;
    } want[] = {
        {0, "ath0"},
        {1, "athx"},
        {4, "ath01"},
        {5, "ath11"},
        {7, "ath2abcdefghijk"}, // a long vapname is cut to 15 characters
        {8, "athy"},
        {9, "ath12"},
        {12, "ath04"},
        {18, "ath22"},
        {23, "athd3"},
    };
    // The slots named above are marked so that the loop after it can require all the others to be
    // unused; a section entered by mistake would show there.
    std::vector<bool> expected(kWirelessIfaceSlots, false);
    for (const Want &w : want) {
        expected[static_cast<size_t>(w.slot)] = true;
        EXPECT_EQ(wireless_interfaces[w.slot].used, 1) << w.slot;
        EXPECT_STREQ(wireless_interfaces[w.slot].ifname, w.ifname) << w.slot;
    }
    for (int i = 0; i < kWirelessIfaceSlots; ++i)
        if (!expected[static_cast<size_t>(i)]) {
            EXPECT_EQ(wireless_interfaces[i].used, 0) << "slot " << i;
        }

    // The type is the slot's group, slot 9 giving 2 and slot 23 giving 5, except that the config
    // group reports 3 like backhaul, as ath22 in slot 18 shows. A name that is not in the table
    // gives 0, the same answer as for the main network, so a caller cannot tell the two apart.
    // Case and length both count: ATH11 and ath1 find nothing.
    struct Lookup {
        const char *ifname;
        int want;
    } lookups[] = {
        {"ath0", 0},  {"athx", 0},  {"ath11", 1}, {"ath01", 1},    {"ath12", 2}, {"athy", 2},
        {"ath04", 3}, {"ath22", 3}, {"athd3", 5}, {"ath01old", 0}, {"ath15", 0}, {"athnotype", 0},
        {"ATH11", 0}, {"ath1", 0},  {"", 0},      {nullptr, 0},
    };
    for (const Lookup &l : lookups)
        EXPECT_EQ(network_type_of_ifname(l.ifname), l.want) << (l.ifname ? l.ifname : "null");

    // These two sections are reported as errors and still keep their slots; the message does not
    // mean that the interface was dropped.
    EXPECT_NE(log.err.find("ERR: unexpected ap vapname = athx\n"), std::string::npos) << log.err;
    EXPECT_NE(log.err.find("ERR: unexpected vap device:wifi9\n"), std::string::npos) << log.err;
    EXPECT_EQ(log.err.find("unexpected ap vapname = ath0\n"), std::string::npos) << log.err;
    // The name of a station-mode section is logged, but no line with an index follows, so it is
    // turned away after the name is read and before a slot is given.
    EXPECT_NE(log.out.find("[wireless_interfaces_init] vapname = ath15\n"), std::string::npos);
    EXPECT_NE(log.out.find("[wireless_interfaces_init] device:wifi1 ifname:ath11 index:5 \n"),
              std::string::npos)
        << log.out;
    EXPECT_EQ(log.out.find("ifname:ath15"), std::string::npos) << log.out;
}

TEST(WirelessInterfaces, UnloadablePackageLeavesEveryInterfaceMain)
{
    temp_root root;
    root.write("/etc/config/wireless", iface("ath11", "ap", "guest", "wifi1"));
    wireless_interfaces_init();
    // The table has to hold a guest entry first. Otherwise the zeros checked below would not show
    // that a failed load empties what an earlier one filled.
    ASSERT_EQ(network_type_of_ifname("ath11"), 1);

    struct Case {
        const char *what;
        const char *config; // nullptr: no package file
        const char *err;
    } cases[] = {
        {"no package", nullptr, "wireless: Entry not found\n"},
        {"a package that does not parse", "config wifi-iface\n\toption vapname 'ath11\n",
         "wireless: Parse error"},
    };
    for (const Case &c : cases) {
        // A fresh root for each case hides the valid package of the outer one, so the load really
        // fails.
        temp_root inner;
        if (c.config)
            inner.write("/etc/config/wireless", c.config);
        log_capture log;
        wireless_interfaces_init();
        log.finish();
        EXPECT_NE(log.err.find(c.err), std::string::npos) << c.what << ": " << log.err;
        for (const wireless_iface &w : wireless_interfaces)
            EXPECT_EQ(w.used, 0) << c.what;
        EXPECT_EQ(network_type_of_ifname("ath11"), 0) << c.what;
    }
}

TEST(DhcpHookList, RadiosThenProfilePortsCutAt63)
{
    // The name is 15 characters long, and each port adds 16 with its colon. The three radios take
    // 14, three ports bring that to 62, and the one place left goes to the colon before the
    // fourth, so the expected text ends in a colon.
    std::string fifteen = "eth012345678901";
    std::string ten_long;
    for (int i = 0; i < 10; ++i)
        ten_long += ":" + fifteen;
    // An empty name ends the port list, which is why "C" behind it is missing from the second
    // result.
    struct Case {
        const char *what;
        std::vector<std::string> eths;
        std::string want;
    } cases[] = {
        {"no ports", {}, "ath0:ath1:ath2"},
        {"two ports and an empty name", {"A", "B", "", "C"}, "ath0:ath1:ath2:A:B"},
        {"ten names of 15 characters", std::vector<std::string>(10, fifteen),
         ("ath0:ath1:ath2" + ten_long).substr(0, 63)},
    };
    for (const Case &c : cases) {
        set_profile(c.eths);
        char list[kDhcpHookListLen];
        // The buffer starts without a zero byte, so the function has to write the terminator
        // itself for the comparison to hold.
        memset(list, 'x', sizeof list);
        dhcp_hook_dev_list(list);
        EXPECT_EQ(std::string(list), c.want) << c.what;
    }
    // The port names are global, so the last case's list is removed before other tests run.
    set_profile({});
}

namespace
{
// A node root for init_check_client_info: work mode, port profile, wireless table and the two
// platform commands it runs (uci for the runtime mode, unitinfo for the identifier).
class StartupIdentity : public ::testing::Test
{
  protected:
    // Sets up one start-up. An empty portcfg text means that the file is not written at all, which
    // is how a test gets a missing profile.
    void node(const char *mode, const std::string &portcfg, const std::string &dev_id_output)
    {
        root.write("/etc/config/sysmode",
                   std::string("config sysmode 'sysmode'\n\toption mode '") + mode + "'\n");
        if (!portcfg.empty())
            root.write("/etc/config/portcfg", portcfg);
        root.write("/etc/config/wireless", iface("ath11", "ap", "guest", "wifi1"));
        // The folder is made in either mode, so a missing hook file means that the daemon did not
        // write it, not that it could not.
        root.make_dirs("/proc/dhcp_hook");
        // The runtime mode printed by uci is made to agree with the stored one; any mode other
        // than AP is printed as RE.
        path.printing("uci", std::string(strcmp(mode, "AP") == 0 ? "AP" : "RE") + "\n");
        path.printing("unitinfo", dev_id_output);
    }

    void SetUp() override
    {
        memset(local_dev_id, 0, sizeof local_dev_id);
        set_profile({});
        // Start-up sets these to 0 or 1. Beginning at -1 shows that the call wrote them, even
        // where 0 is expected.
        use_dhcp_hook = -1;
        prev_sysmode = -1;
    }
    void TearDown() override { set_profile({}); }

    temp_root root;
    path_scripts path{root};
};

// Gives the sections consecutive port numbers from 1 in the order of the names, so the first name
// is p0 with number 1.
std::string ports(const std::vector<std::string> &ifnames)
{
    std::string s;
    for (size_t i = 0; i < ifnames.size(); ++i) {
        std::string name = "p" + std::to_string(i), num = std::to_string(i + 1);
        s += uci_section_text("port", name.c_str(),
                              {{"ifname", ifnames[i].c_str()}, {"port_num", num.c_str()}});
    }
    return s;
}
} // namespace

TEST_F(StartupIdentity, ApModeWritesTheHookListAndReadsTheIdentity)
{
    node("AP", ports({"eth1", "eth2"}), "0123456789ABCDEF\n");
    log_capture log;
    init_check_client_info();
    log.finish();
    // The file holds the list and a line end, which the list function itself does not add.
    EXPECT_EQ(root.read(kDhcpHookFile), "ath0:ath1:ath2:eth1:eth2\n");
    EXPECT_EQ(use_dhcp_hook, 1);
    EXPECT_EQ(prev_sysmode, 1);
    EXPECT_STREQ(local_dev_id, "0123456789ABCDEF");
    EXPECT_STREQ(profile_eths[0], "eth1");
    EXPECT_STREQ(profile_eths[1], "eth2");
    EXPECT_EQ(profile_eths[2][0], '\0');
    // The same call also loads the wireless table, so the guest interface is already known here.
    EXPECT_EQ(network_type_of_ifname("ath11"), 1);
    EXPECT_NE(log.out.find("[init_check_client_info] init updated client info.\n"),
              std::string::npos);
    EXPECT_EQ(log.err.find("get profile eths failed"), std::string::npos) << log.err;
}

TEST_F(StartupIdentity, ReModeWritesNoHookList)
{
    node("RE", ports({"eth1"}), "RE-ID\n");
    init_check_client_info();
    // Everything but the hook is still done in this mode: the identifier and the port names are
    // read as usual.
    EXPECT_FALSE(root.exists(kDhcpHookFile));
    EXPECT_EQ(use_dhcp_hook, 0);
    EXPECT_EQ(prev_sysmode, 0);
    EXPECT_STREQ(local_dev_id, "RE-ID");
    EXPECT_STREQ(profile_eths[0], "eth1");
}

TEST_F(StartupIdentity, MissingProfileIsLoggedAndTheRadiosAreStillWatched)
{
    // Without a profile the error is logged and start-up goes on; the list then holds the three
    // radios alone.
    node("AP", "", "ID\n");
    log_capture log;
    init_check_client_info();
    log.finish();
    EXPECT_NE(log.err.find("ERR: get profile eths failed\r\n\n"), std::string::npos) << log.err;
    EXPECT_EQ(root.read(kDhcpHookFile), "ath0:ath1:ath2\n");
    EXPECT_EQ(use_dhcp_hook, 1);
}

// Interface names from the platform go into the hook's file as data: quotes, substitutions and
// redirections in a name neither run nor go anywhere else.
TEST_F(StartupIdentity, InterfaceNamesNeverReachAShell)
{
    std::vector<std::string> hostile = {"';touch pwn;'", "$(touch pwn2)", "`touch pwn3`", "a>b"};
    // The four names with their colons add 45 characters to the 14 of the radios, 59 in all. That
    // is below the limit of 63, so each name is compared in full and none escapes the check by
    // being cut off.
    node("AP", ports(hostile), "ID\n");
    init_check_client_info();
    std::string want = "ath0:ath1:ath2";
    for (const std::string &h : hostile)
        want += ":" + h;
    EXPECT_EQ(root.read(kDhcpHookFile), want.substr(0, 63) + "\n");
    for (const char *f : {"/pwn", "/pwn2", "/pwn3", "/b"})
        EXPECT_FALSE(root.exists(f)) << f;
    // The shell's working folder is the test's, not the root: look there too.
    for (const char *f : {"pwn", "pwn2", "pwn3", "b"})
        EXPECT_NE(access(f, F_OK), 0) << f;
}

TEST_F(StartupIdentity, DeviceIdentifierFromTheFirstLine)
{
    // At 200 characters the text is longer than the 127 that are kept, so the last 73 are lost.
    std::string long_id(200, 'D');
    // Line ends and tabs are removed from the end only, and a carriage return or a space there
    // stays. An empty answer with status 0 clears the identifier, while a nonzero status keeps the
    // old one whatever was printed. The exit code is 0 unless a case gives another.
    struct Case {
        const char *what;
        std::string output;
        std::string want;
        int code = 0;
    } cases[] = {
        {"tab and newline stripped", "ID1\t\n", "ID1"},
        {"a run of tabs stripped", "ID2\t\t\t\n", "ID2"},
        {"carriage return kept", "ID3\r\n", "ID3\r"},
        {"inner white space kept", "I D\t4 \n", "I D\t4 "},
        {"only the first line", "ID5\nSECOND\n", "ID5"},
        {"no line end", "ID6\t", "ID6"},
        {"cut to 127 characters", long_id + "\n", long_id.substr(0, 127)},
        {"no output", "", ""},
        // A failing command's output is no identifier: the one held stays.
        {"failure status after a line", "GARBAGE\n", "stale", 3},
        {"failure status without output", "", "stale", 1},
        {"command not found", "", "stale", 127},
    };
    for (const Case &c : cases) {
        node("RE", ports({"eth1"}), c.output);
        // node has already installed this command with its default status, so it is installed
        // again with the status of the case.
        path.printing("unitinfo", c.output, c.code);
        // The old value tells a kept identifier from a cleared one: both the successful and the
        // failing command without output print nothing, yet only the first leaves an empty string.
        strcpy(local_dev_id, "stale");
        init_check_client_info();
        EXPECT_EQ(std::string(local_dev_id), c.want) << c.what;
    }
}
