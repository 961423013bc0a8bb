// What lanroster-cli makes of the daemon's client tables: fields read by name and type, the
// list sorted by name with the columns people read, and an event as one line.
#include <gtest/gtest.h>

#include "blob/blobmsg.h"
#include "blob/blobmsg_json.h"
#include "cli/client_record.h"

namespace
{
// The daemon's reply body as the bus hands it over, from JSON text.
struct message {
    scoped_blob_buf b;
    explicit message(const char *json) { EXPECT_TRUE(blobmsg_add_json_from_string(&b.buf, json)); }
    const blob_attr *head() { return blob_head(&b.buf); }
};

std::string client_json(const char *mac, const char *name, const char *wire, const char *band,
                        const char *port, int online, long long since)
{
    return std::string("{\"mac\":\"") + mac +
           "\",\"ipv4\":\"192.168.1.9\",\"ipv6\":[\"fe80::1\"]," + "\"hostname\":\"" + name +
           "\",\"hostname_source\":\"dhcp\",\"vendor\":\"\"," +
           "\"random_mac\":false,\"wire_type\":\"" + wire + "\",\"band\":\"" + band +
           "\",\"signal_level\":2,\"network\":\"main\",\"node\":\"N1\",\"port\":\"" + port +
           "\",\"online\":" + (online ? "true" : "false") +
           ",\"first_seen\":100,\"last_seen\":200,\"online_since\":" + std::to_string(since) + "}";
}

TEST(CliClientRecord, ListSortedByNameCaseAsideNamelessLast)
{
    std::string json =
        "{\"clients\":[" + client_json("00-00-00-00-00-01", "", "wired", "", "eth1", 1, 0) + "," +
        client_json("00-00-00-00-00-02", "tv", "wireless", "5G", "ath1", 1, 0) + "," +
        client_json("00-00-00-00-00-03", "Laptop", "wired", "", "", 1, 0) + "," +
        client_json("00-00-00-00-00-04", "desk", "wired", "", "eth2", 0, 0) + "," +
        client_json("00-00-00-00-00-05", "tv", "wired", "", "eth3", 1, 0) + "]}";
    message m(json.c_str());
    std::vector<cli_client> list = cli_clients_parse(m.head());
    ASSERT_EQ(list.size(), 5u);
    cli_sort_by_name(list);
    std::vector<std::string> order;
    for (const cli_client &c : list)
        order.push_back(c.mac.substr(15));
    EXPECT_EQ(order, (std::vector<std::string>{"04", "03", "02", "05", "01"}));
    std::string text = cli_list_text(list, {});
    EXPECT_EQ(text.substr(0, text.find('\n')),
              "NAME    MAC                IPV4         NODE  PORT/BAND  SIGNAL  ONLINE SINCE");
    // wireless: band and radio port, its signal; wired: the port or "-", no signal
    EXPECT_NE(text.find("tv      00-00-00-00-00-02  192.168.1.9  N1    5G ath1    2       "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Laptop  00-00-00-00-00-03  192.168.1.9  N1    -          -       "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("-       00-00-00-00-00-01"), std::string::npos) << text;
    EXPECT_NE(text.find("offline, seen "), std::string::npos) << "desk is offline\n" << text;
}

TEST(CliClientRecord, NodesByTheirNamesWhereTheMeshDeviceListHasThem)
{
    std::string json = "{\"clients\":[" +
                       client_json("00-00-00-00-00-01", "a", "wired", "", "eth1", 1, 0) + "," +
                       client_json("00-00-00-00-00-02", "b", "wired", "", "eth2", 1, 0) + "]}";
    size_t second = json.rfind("\"N1\"");
    json.replace(second, 4, "\"N2\"");
    message m(json.c_str());
    std::vector<cli_client> list = cli_clients_parse(m.head());
    ASSERT_EQ(list.size(), 2u);
    std::string text = cli_list_text(list, {{"N1", "re1"}});
    EXPECT_NE(text.find("  re1   eth1"), std::string::npos) << text;
    EXPECT_NE(text.find("  N2    eth2"), std::string::npos) << "no name: the id\n" << text;
    std::string show = cli_show_text(list[0], {{"N1", "re1"}});
    EXPECT_NE(show.find("node:        re1 (N1)\n"), std::string::npos) << show;
    EXPECT_NE(cli_show_text(list[1], {{"N1", "re1"}}).find("node:        N2\n"), std::string::npos);
}

TEST(CliClientRecord, MistypedFieldsStayEmptyAndNamesArePrintable)
{
    message m("{\"mac\":5,\"hostname\":\"evil\\u001b[2J\\nname\",\"ipv6\":[\"fe80::2\",7],"
              "\"online\":\"yes\",\"signal_level\":\"3\"}");
    cli_client c = cli_client_parse(m.head());
    EXPECT_EQ(c.mac, "");
    EXPECT_EQ(c.hostname, "evil?[2J?name");
    EXPECT_EQ(c.ipv6, (std::vector<std::string>{"fe80::2"}));
    EXPECT_FALSE(c.online);
    EXPECT_EQ(c.signal_level, 0u);
    EXPECT_EQ(cli_clients_parse(m.head()).size(), 0u) << "no clients array";
}

TEST(CliClientRecord, EventLineHoldsTimeActionAndWhere)
{
    std::string json = "{\"action\":\"roam\",\"client\":" +
                       client_json("02-11-22-33-44-55", "pad", "wireless", "2.4G", "ath0", 1, 5) +
                       "}";
    message m(json.c_str());
    std::string line = cli_event_text(m.head(), 0, 42, {});
    EXPECT_EQ(line.substr(19), ".042  roam  pad  02-11-22-33-44-55  192.168.1.9  N1  2.4G ath0\n");
    message broken("{\"client\":7}");
    EXPECT_EQ(cli_event_text(broken.head(), 0, 0, {}).substr(19), ".000  ?  -  -  -  -  -\n");
    // a node the mesh device list names is shown by its name
    EXPECT_NE(cli_event_text(m.head(), 0, 0, {{"N1", "re1"}}).find("  re1  2.4G ath0"),
              std::string::npos);
}
} // namespace
