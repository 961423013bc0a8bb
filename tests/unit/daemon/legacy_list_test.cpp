// The legacy list's own rules: subnets, the LAN address file, the reply texts of a node and the
// client table file.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "base/text_copy.h"
#include "clients/client_entry.h"
#include "core/lan_info.h"
#include "legacy/client_list.h"
#include "legacy/client_reply.h"
#include "legacy/client_table_file.h"
#include "log/log.h"
#include "common/temp_root.h"

namespace
{
// The length takes effect modulo 32, where 0 means all 32 bits. So 56 and -8 behave like 24, 1000
// behaves like 8 and compares only the first number, and INT32_MIN behaves like 0, a comparison of
// whole addresses. Two empty texts are equal to each other.
TEST(SameSubnet, PrefixBitsOfDottedTexts)
{
    struct Case {
        const char *a, *b;
        int32_t prefix;
        int want;
    } cases[] = {
        {"192.168.1.20", "192.168.1.1", 24, 1},
        {"192.168.2.20", "192.168.1.1", 24, 0},
        {"192.168.2.20", "192.168.1.1", 16, 1},
        {"192.168.1.20", "192.168.1.1", 32, 0},
        {"192.168.1.1", "192.168.1.1", 32, 1},
        {"192.168.1.20", "192.168.1.1", 0, 0}, // 0 compares whole addresses, like 32
        {"10.0.0.1", "192.168.1.1", 1, 0}, // 10 = 0000 1010, 192 = 1100 0000: the first bit differs
        {"", "", 24, 1},
        // Lengths outside 0..32 stay defined: the shift is taken modulo 32.
        {"192.168.1.20", "192.168.1.1", 56, 1},
        {"192.168.1.20", "192.168.1.1", -8, 1},
        {"192.168.1.20", "192.168.1.1", 1000, 1},
        {"192.168.1.20", "192.168.1.1", INT32_MIN, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(same_subnet(c.a, c.b, c.prefix), c.want) << c.a << " " << c.b << " /" << c.prefix;
    // A null on either side means no match, whatever the prefix.
    EXPECT_EQ(same_subnet(nullptr, "192.168.1.1", 24), 0);
    EXPECT_EQ(same_subnet("192.168.1.1", nullptr, 24), 0);
    // A hundred digits overflow any integer type, so the conversion has to cope with numbers out
    // of range.
    std::string huge(100, '9');
    EXPECT_EQ(same_subnet(huge.c_str(), "192.168.1.1", 24), 0) << "no undefined behaviour";
}

TEST(LoadLanIp, RuntimeFile)
{
    temp_root root;
    struct Case {
        const char *content; // nullptr: no file
        const char *want;
        bool err;
    } cases[] = {
        {nullptr, "10.9.8.7", true},
        {"not json", "10.9.8.7", true},
        {"{\"lan_ip\":\"192.168.5.1\"}", "192.168.5.1", false},
        {"{\"lan_ip\":5}", "10.9.8.7", false},
        {"{\"other\":\"1.2.3.4\"}", "10.9.8.7", false},
        {"{\"lan_ip\":\"123.123.123.1234567\"}", "123.123.123.123", false},
    };
    for (const Case &c : cases) {
        // A known old address makes "left alone" distinguishable from "cleared".
        copy_text_bounded(lanIP, "10.9.8.7");
        // Removes the file of the previous case; otherwise a case without content would read that
        // one.
        unlink(root.path("/tmp/runtime_ip_info_lan").c_str());
        if (c.content)
            root.write("/tmp/runtime_ip_info_lan", c.content);
        testing::internal::CaptureStderr();
        load_lan_ip();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_STREQ(lanIP, c.want) << (c.content ? c.content : "(none)");
        EXPECT_EQ(err, c.err ? "lanroster: ERR: open /tmp/runtime_ip_info_lan error...\n" : "");
    }
    // lanIP is global, and an empty address is the state other tests start from.
    lanIP[0] = '\0';
}

// Adds a zeroed node at the tail, so its next pointer is null and ends the list. The address is
// stored in network byte order, as inet_addr returns it. A null client_tail is taken to mean an
// empty list, so the tests call client_list_reset when they are done with their nodes.
client_node *append(const char *name, const char *ip, const uint8_t mac[6], uint8_t wire,
                    uint8_t guest, uint8_t type)
{
    client_node *n = static_cast<client_node *>(calloc(1, sizeof(client_node)));
    copy_text_bounded(n->hostname, name);
    n->ip = inet_addr(ip);
    memcpy(n->mac, mac, 6);
    n->wire_type = wire;
    n->guest = guest;
    n->client_type = type;
    if (client_tail)
        client_tail->next = n;
    else
        client_head = n;
    client_tail = n;
    return n;
}

// Wire types 1 to 4 read 2.4G, 5G, wired and WIRELESS, and other numbers read UNKNOW. Guest 1 is
// GUEST and 2 is NON_GUEST, but a wired client is NON_GUEST even with guest 1. Bytes that are not
// valid text become question marks. The type is read as signed, so 200 turns into 200 - 256 = -56.
TEST(ClientNodeToReply, Texts)
{
    const uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    // The 40-digit name is cut to 31 characters. In the expected text of the name with bad bytes,
    // the backslash between the question marks keeps them from forming a trigraph with the hyphen
    // that follows.
    struct Case {
        const char *name;
        uint8_t wire, guest, type;
        const char *want_name, *want_wire, *want_guest;
        int32_t want_type;
    } cases[] = {
        {"", 3, 2, 0, "UNKNOWN", "wired", "NON_GUEST", 0},
        {"laptop", 1, 1, 3, "laptop", "2.4G", "GUEST", 3},
        {"tv", 2, 2, 7, "tv", "5G", "NON_GUEST", 7},
        {"tab", 4, 0, 1, "tab", "WIRELESS", "UNKNOW", 1},
        {"x", 0, 9, 0, "x", "UNKNOW", "UNKNOW", 0},
        {"wired-guest", 3, 1, 0, "wired-guest", "wired", "NON_GUEST", 0},
        {"0123456789012345678901234567890123456789", 3, 2, 0, "0123456789012345678901234567890",
         "wired", "NON_GUEST", 0},
        {"bad\xff\xfe-name", 3, 2, 0, "bad?\?-name", "wired", "NON_GUEST", 0},
        {"signed", 3, 2, 200, "signed", "wired", "NON_GUEST", -56},
    };
    for (const Case &c : cases) {
        client_node *n = append(c.name, "192.168.1.20", mac, c.wire, c.guest, c.type);
        client_reply r;
        testing::internal::CaptureStdout();
        client_node_to_reply(n, &r);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_STREQ(r.hostname, c.want_name);
        EXPECT_STREQ(r.ip, "192.168.1.20");
        EXPECT_STREQ(r.mac, "00-1A-2B-3C-4D-5E");
        EXPECT_STREQ(r.wire_type, c.want_wire);
        EXPECT_STREQ(r.guest, c.want_guest) << c.name;
        EXPECT_EQ(r.client_type, c.want_type);
        client_list_reset();
    }
}

// A file that cannot be opened reads as an empty string, which differs from the "[]" of an empty
// table, so a file that was never written does not pass.
std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A node is written only if a slot in use has the same MAC text and is marked in_neigh. Node 3
// fails on its colons and node 4 on the flag, leaving two of four. The order in the file is that
// of the node list; the slot numbers play no part.
TEST(ClientTableFile, NodesTheCycleSeesInTheNeighbourTable)
{
    temp_root root;
    // Writing this file creates the folder, without which the table could not be saved.
    root.write("/tmp/lanroster/.keep", "");
    memset(cur_client_list, 0, sizeof cur_client_list);
    const uint8_t a[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x01};
    const uint8_t b[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x02};
    const uint8_t c[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x03};
    const uint8_t d[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x04};
    append("", "192.168.1.21", a, 3, 1, 2);
    append("laptop \"quoted\"", "192.168.1.22", b, 4, 1, 0);
    append("colon", "192.168.1.23", c, 3, 2, 0);
    append("stale", "192.168.1.24", d, 3, 2, 0);
    struct slot {
        int i;
        const char *mac;
        uint8_t in_neigh;
    } slots[] = {{0, "00-11-22-33-44-01", 1},
                 {4, "00-11-22-33-44-02", 1},
                 {5, "00:11:22:33:44:03", 1}, // a ':' text never matches
                 {6, "00-11-22-33-44-04", 0}};
    for (const slot &s : slots) {
        cur_client_list[s.i].in_use = 1;
        cur_client_list[s.i].in_neigh = s.in_neigh;
        copy_text_bounded(cur_client_list[s.i].mac, s.mac);
    }
    testing::internal::CaptureStdout();
    save_client_table_to_file();
    testing::internal::GetCapturedStdout();
    // The JSON library's own writer, compact.
    EXPECT_EQ(read_file(root.path("/tmp/lanroster/client_table")),
              "[{\"hostname\":\"UNKNOWN\",\"ip\":\"192.168.1.21\",\"mac\":\"00-11-22-33-44-01\","
              "\"wire_type\":\"wired\",\"guest\":\"NON_GUEST\",\"client_type\":2},"
              "{\"hostname\":\"laptop \\\"quoted\\\"\",\"ip\":\"192.168.1.22\","
              "\"mac\":\"00-11-22-33-44-02\",\"wire_type\":\"WIRELESS\",\"guest\":\"GUEST\","
              "\"client_type\":0}]");

    // Nobody in the neighbour table: an empty array replaces the file.
    for (client_entry &e : cur_client_list)
        e.in_neigh = 0;
    testing::internal::CaptureStdout();
    save_client_table_to_file();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_file(root.path("/tmp/lanroster/client_table")), "[]");
    // Both tables are global, so they are emptied for the tests that follow.
    client_list_reset();
    memset(cur_client_list, 0, sizeof cur_client_list);
}

// A failed write gives exactly one error line naming the path, and nothing else on stderr.
TEST(ClientTableFile, UnwritableFolderIsReported)
{
    temp_root root; // no /tmp/lanroster folder
    testing::internal::CaptureStderr();
    save_client_table_to_file();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "lanroster: ERR: Failed to write data to file :/tmp/lanroster/client_table\n");
}
} // namespace
