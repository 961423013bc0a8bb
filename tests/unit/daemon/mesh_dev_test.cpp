// The mesh device list from "ubus call sync list" (the command replaced by a script printing
// what the ubus tool prints), the backhaul clients and the near-match rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "legacy/mesh_filter.h"
#include "mesh/mesh_dev.h"
#include "path_scripts.h"
#include "common/temp_root.h"

namespace
{
// The ubus tool's indented reply of the sync service for the given device MACs.
std::string sync_reply(const std::vector<std::string> &macs)
{
    // Each field gets a line of its own because the list is read line by line. With no MACs the
    // loop is skipped and a complete reply with an empty array remains.
    std::string out = "{\n\t\"devices\": [\n";
    for (size_t i = 0; i < macs.size(); ++i) {
        out += "\t\t{\n\t\t\t\"mac\": \"" + macs[i] + "\",\n\t\t\t\"ip\": \"192.168.1." +
               std::to_string(i + 1) + "\",\n\t\t\t\"self\": " + (i ? "false" : "true") + "\n\t\t}";
        out += i + 1 < macs.size() ? ",\n" : "\n";
    }
    return out + "\t]\n}\n";
}

std::vector<std::string> slots()
{
    std::vector<std::string> out;
    // Entries fill the slots from the front, so the first empty one ends the list. The index is
    // tested before the slot is read, as a full table has no empty slot to stop at.
    for (int i = 0; i < kMeshDevSlots && mesh_dev_macs[i]; ++i)
        out.push_back(mesh_dev_macs[i].get());
    return out;
}

std::vector<std::string> backhaul()
{
    std::vector<std::string> out;
    // Walks from the head, so the newest client comes first in the result.
    for (const backhaul_client *n = backhaul_clients; n; n = n->next)
        out.push_back(n->mac);
    return out;
}

class MeshDev : public ::testing::Test
{
  protected:
    // Both lists are global and outlive a test, so they are emptied before and after each one;
    // otherwise the outcome would depend on the order of the tests.
    void SetUp() override { free_mesh_lists(); }
    void TearDown() override { free_mesh_lists(); }
    // Must stay declared ahead of the scripts, which are built from it; members are constructed in
    // this order and destroyed in reverse.
    temp_root root;
    path_scripts path{root};
};

TEST(MacNearMatch, LowFortyBitsWithinFour)
{
    // Only the last ten digits are compared, as plain numbers at most 4 apart. 0xFE and 0x102
    // differ by 4 and match across the byte border; 0xFFFFFFFFFF and 1 would be 2 apart if the
    // range wrapped round, but do not match.
    struct Case {
        const char *a, *b;
        bool want;
    } cases[] = {
        {"025A00000001", "025A00000001", true},
        {"025A00000001", "025A00000005", true},  // +4
        {"025A00000005", "025A00000001", true},  // -4
        {"025A00000001", "025A00000006", false}, // +5
        {"025A00000006", "025A00000001", false}, // -5
        {"025A000000FE", "025A00000102", true},  // across a byte
        {"005A00000001", "025A00000001", true},  // locally administered variant
        {"FF5A00000001", "005A00000003", true},  // only the first byte differs
        {"025B00000001", "025A00000001", false}, // the second byte counts
        {"00FFFFFFFFFF", "000000000001", false}, // no wrap at 40 bits
        {"", "000000000004", true},              // no digits reads as 0
        {"", "000000000005", false},
        {"", "", true},
        {"025A00000001:junk", "025A00000001", true}, // reading stops at a non-hex character
        {"0x025A00000001", "000000000000", true},    // "0x" is not a prefix: 0, then stop
        // Longer runs: the last ten digits are the low 40 bits.
        {"ABCDEF0123456789025A00000001", "025A00000003", true},
        {"ABCDEF0123456789025A00000001", "FFFFFFFFFFFFFFFFFF", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(mac_near_match(c.a, c.b), c.want) << c.a << " / " << c.b;
        // The rule has to be symmetric, so each pair is also tried the other way round.
        EXPECT_EQ(mac_near_match(c.b, c.a), c.want) << c.b << " / " << c.a;
    }
    // A null text reads as 0, like an empty one, and 3 lies within the allowed distance.
    EXPECT_TRUE(mac_near_match(nullptr, "000000000003"));
}

TEST_F(MeshDev, ListFromTheSyncService)
{
    path.printing("ubus", sync_reply({"02:5a:00:00:00:01", "0a:1b:2c:3d:4e:5f"}));
    EXPECT_EQ(update_mesh_dev(), 0);
    // Entries are stored as bare upper-case digits, in the order of the reply.
    EXPECT_EQ(slots(), (std::vector<std::string>{"025A00000001", "0A1B2C3D4E5F"}));
    // Lookups use the near-match rule and accept any notation: 05 is 4 above the listed 01, 06-5A
    // differs in the first byte only, and 5B is 4 below 5F.
    EXPECT_TRUE(is_mesh_device("02:5a:00:00:00:05"));
    EXPECT_TRUE(is_mesh_device("06-5A-00-00-00-01"));
    EXPECT_FALSE(is_mesh_device("02:5a:00:00:00:06"));
    EXPECT_TRUE(is_mesh_device("0A1B2C3D4E5B"));

    // A new list replaces the old one whole.
    path.printing("ubus", sync_reply({"02:77:00:00:00:01"}));
    update_mesh_dev();
    EXPECT_EQ(slots(), (std::vector<std::string>{"027700000001"}));
    EXPECT_FALSE(is_mesh_device("02:5a:00:00:00:01"));

    // A successful reply without devices empties the list, unlike a failed call, which keeps it.
    path.printing("ubus", sync_reply({}));
    update_mesh_dev();
    EXPECT_TRUE(slots().empty());
}

TEST_F(MeshDev, ThirtyTwoSlots)
{
    std::vector<std::string> macs;
    for (int i = 0; i < 33; ++i) {
        char mac[18];
        // The counter goes into the fifth byte, putting neighbours 0x100 apart. Were it in the
        // last byte, the 33rd device would match the 32nd by nearness and the final check would
        // fail.
        snprintf(mac, sizeof mac, "02:5a:00:00:%02x:00", i);
        macs.push_back(mac);
    }
    // The service exits only after its whole reply is read, as a real one with a long list.
    path.printing("ubus", sync_reply(macs) + std::string(200000, ' ') + "\n");
    update_mesh_dev();
    std::vector<std::string> got = slots();
    ASSERT_EQ(got.size(), 32u);
    EXPECT_EQ(got.front(), "025A00000000");
    EXPECT_EQ(got.back(), "025A00001F00");
    EXPECT_TRUE(is_mesh_device("02:5a:00:00:1f:00"));
    EXPECT_FALSE(is_mesh_device("02:5a:00:00:20:00")) << "the 33rd device is left out";
}

TEST_F(MeshDev, LinesNamingMac)
{
    // One character after the name, normally its closing quote, is skipped before digits are
    // gathered. In "macaddr" that is the a, so DD from "ddr" lands in front of the address. A line
    // ending right at the name is reported and takes no slot, while one with just the quote takes
    // a slot with an empty text.
    struct Case {
        const char *what;
        std::string out;
        std::vector<std::string> want;
        const char *err;
    } cases[] = {
        {"nothing after the name",
         "\t\t\t\"mac\n\t\t\t\"mac\": \"02:5a:00:00:00:01\"\n",
         {"025A00000001"},
         "lanroster: ERR: invalid sync_list mac: (\t\t\t\"mac)\n"},
        {"one character after the name", "\"mac\"\n", {""}, ""},
        {"the first \"mac\" of a line counts",
         "\"macaddr\": \"02:5a:00:00:00:01\"\n",
         {"DD025A00000001"},
         ""},
        {"at most 17 digits",
         "\"mac\": \"02:5a:00:00:00:01:02:03:04\"\n",
         {"025A0000000102030"},
         ""},
        {"lines without it", "{\n\t\"devices\": [ ]\n}\n", {}, ""},
    };
    for (const Case &c : cases) {
        path.printing("ubus", c.out);
        testing::internal::CaptureStderr();
        update_mesh_dev();
        // Compared whole, so the rows with an empty expectation also prove that nothing is
        // reported for them.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.what;
        EXPECT_EQ(slots(), c.want) << c.what;
    }
}

// A service that cannot answer leaves the devices known so far in force.
TEST_F(MeshDev, FailedCallKeepsTheList)
{
    path.printing("ubus", sync_reply({"02:5a:00:00:00:01"}));
    update_mesh_dev();
    // The last script prints a well-formed line before it dies, so the new entries may replace the
    // old ones only once the command is known to have ended well.
    struct Case {
        const char *what;
        const char *script;
    } cases[] = {
        {"method not found", "echo 'Command failed: Not found' >&2\nexit 4\n"},
        {"no broker", "echo 'Failed to connect to ubus' >&2\nexit 255\n"},
        {"killed midway", "echo '\"mac\": \"02:77:00:00:00:01\"'\nkill -9 $$\n"},
    };
    for (const Case &c : cases) {
        path.add("ubus", c.script);
        testing::internal::CaptureStderr();
        // The result is 0 even on failure; only the error line tells the two apart.
        EXPECT_EQ(update_mesh_dev(), 0);
        std::string err = testing::internal::GetCapturedStderr();
        // Searched for rather than compared whole, because the scripts write to standard error
        // themselves.
        EXPECT_NE(err.find("lanroster: ERR: Failed to sync list\n"), std::string::npos) << c.what;
        EXPECT_EQ(slots(), (std::vector<std::string>{"025A00000001"})) << c.what;
    }
    path.only_scripts(); // no ubus tool at all
    std::remove(root.path("/test-bin/ubus").c_str());
    testing::internal::CaptureStderr();
    update_mesh_dev();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to sync list"),
              std::string::npos);
    EXPECT_EQ(slots(), (std::vector<std::string>{"025A00000001"}));
}

TEST_F(MeshDev, HostileOutput)
{
    // A megabyte of digits is cut to the usual 17.
    std::string out = "\"mac\": \"" + std::string(1 << 20, 'f') + "\"\n";
    out += std::string(1 << 20, 'x') + "\"mac\": \"02:5a:00:00:00:09\"\n"; // "mac" past 255
    // The length is given explicitly because the text starts with a zero byte, which would
    // otherwise make the string empty. That byte also ends the line for the reader, so the name
    // behind it is not found.
    out += std::string("\0\"mac\": \"02\"\n", 13);
    // The last line has no newline and must still be taken.
    out += "\"mac\": \"02:5a:00:00:00:02\"";
    path.printing("ubus", out);
    update_mesh_dev();
    EXPECT_EQ(slots(), (std::vector<std::string>{"FFFFFFFFFFFFFFFFF", "025A00000002"}));
}

TEST_F(MeshDev, BackhaulClientsKeepOneNodePerDevice)
{
    add_backhaul_client("02:5a:00:00:00:10");
    add_backhaul_client("02-5A-00-00-00-10");
    add_backhaul_client("02:5a:00:00:00:11"); // 1 apart: the same node
    EXPECT_EQ(backhaul(), (std::vector<std::string>{"025A00000010"}));
    add_backhaul_client("02:5a:00:00:00:20");
    // New nodes go to the front.
    EXPECT_EQ(backhaul(), (std::vector<std::string>{"025A00000020", "025A00000010"}));
    EXPECT_TRUE(is_backhaul_client("025A00000014"));
    // 0x15 is 5 away from the stored 0x10. It would be within reach of 0x11, but that address was
    // merged into the first node and not kept.
    EXPECT_FALSE(is_backhaul_client("025A00000015"));
    EXPECT_FALSE(is_mesh_device("02:5a:00:00:00:10")) << "the sync list is a list of its own";
    free_mesh_lists();
    EXPECT_TRUE(backhaul().empty());
    EXPECT_FALSE(is_backhaul_client("025A00000010"));
}

TEST_F(MeshDev, MeshDeviceMacTestsBothLists)
{
    // The rows surround one address from each list: 0x01 from the sync list, and 0x20 from the
    // backhaul clients, which accepts 0x1c to 0x24. The row starting with 0x06 matches because the
    // first byte is ignored.
    struct Case {
        uint8_t mac[6];
        int want;
    } cases[] = {
        {{0x02, 0x5a, 0, 0, 0, 0x01}, 1}, {{0x02, 0x5a, 0, 0, 0, 0x05}, 1},
        {{0x02, 0x5a, 0, 0, 0, 0x06}, 0}, {{0x06, 0x5a, 0, 0, 0, 0x00}, 1},
        {{0x02, 0x5b, 0, 0, 0, 0x01}, 0}, {{0x02, 0x66, 0, 0, 0, 0x24}, 1},
        {{0x02, 0x66, 0, 0, 0, 0x1c}, 1}, {{0x02, 0x66, 0, 0, 0, 0x1b}, 0},
        {{0x02, 0x66, 0, 0, 0, 0x25}, 0}, {{0, 0, 0, 0, 0, 0}, 0},
    };
    uint8_t zero[6] = {};
    // Checked before either list is filled: an empty slot read as the number 0 would match the
    // zero address.
    EXPECT_EQ(is_mesh_device_mac(zero), 0) << "no mesh device known, none matches";
    EXPECT_EQ(is_mesh_device_mac(cases[0].mac), 0);
    path.printing("ubus", sync_reply({"02:5a:00:00:00:01"}));
    update_mesh_dev();
    add_backhaul_client("02:66:00:00:00:20");
    for (const Case &c : cases)
        EXPECT_EQ(is_mesh_device_mac(c.mac), c.want)
            << std::hex << int(c.mac[0]) << ":" << int(c.mac[1]) << "..:" << int(c.mac[5]);
}

} // namespace
