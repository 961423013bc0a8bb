/*
 * Runs the two scans that read the LAN device's name, address, mask and MAC out of status texts,
 * and the string lookup for single keys. The scans search for quoted keys instead of parsing JSON,
 * so the order of keys in a text and values of the wrong type decide what they pick up. Results
 * land in the globals lanName, lanIP, lanMask and lanMAC, which the tests preset before each scan
 * so that stale values show. The MAC scan takes lanName as its input, so the name has to be set
 * first. Messages are checked by capturing stderr.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/lan_info.h"

namespace
{

// The interface status as the indented formatter lays it out, with the pieces a case changes.
std::string iface_status(const std::string &device_line, const std::string &addr_block)
{
    // Both arguments are pasted in raw, so they bring their own tabs, commas and line ends. The
    // order of keys matters to the scan: "l3_device" comes before "device", and the IPv6
    // assignment brings a second "address" and "mask" behind the IPv4 block, which get picked up
    // when that block is empty.
    return "{\n\t\"up\": true,\n\t\"pending\": false,\n\t\"l3_device\": \"br-lan\",\n"
           "\t\"proto\": \"static\",\n" +
           device_line + "\t\"metric\": 0,\n\t\"ipv4-address\": [\n" + addr_block +
           "\t],\n\t\"ipv6-prefix-assignment\": [\n\t\t{\n\t\t\t\"address\": \"fd00::\",\n"
           "\t\t\t\"mask\": 60,\n\t\t\t\"local-address\": {\n\t\t\t\t\"address\": \"fd00::1\",\n"
           "\t\t\t\t\"mask\": 60\n\t\t\t}\n\t\t}\n\t],\n\t\"data\": {\n\t\t\n\t}\n}";
}
// The value is inserted without added quotes, so a case can pass a bare number such as 17 as well
// as a quoted address.
std::string addr(const std::string &address_value, const std::string &mask_line)
{
    return "\t\t{\n\t\t\t\"address\": " + address_value + ",\n" + mask_line + "\t\t}\n";
}

// The 'Z' fill leaves both texts without a terminator and -7 is no mask a case expects, so
// anything the scan fails to write is noticed. These buffers must not be read as strings before a
// scan has run.
void reset_lan()
{
    memset(lanName, 'Z', sizeof lanName);
    memset(lanIP, 'Z', sizeof lanIP);
    lanMask = -7;
    memset(lanMAC, 0, sizeof lanMAC);
}

// A key matches only with both its quotes, so "device" is not found inside "l3_device" nor
// "address" inside "addressX". The value is simply the next quoted text after the key, which is
// why a numeric device yields the following key, "metric", with length 6. Text without a closing
// quote counts as no value.
TEST(GetJsonStringValue, QuotedKeysAndBounds)
{
    struct Case {
        const char *text;
        const char *key;
        size_t size;
        size_t want_n;
        const char *want;
    } cases[] = {
        {"{\"device\": \"br-lan\"}", "device", 20, 6, "br-lan"},
        {"{\"l3_device\": \"x\",\n\"device\": \"y\"}", "device", 20, 1, "y"},
        {"{\"ipv4-address\": [ {\"address\": \"1.2.3.4\"} ]}", "address", 16, 7, "1.2.3.4"},
        {"{\"local-address\": \"9\"}", "address", 16, 0, ""},
        {"{\"addressX\": \"1\", \"address\": \"2\"}", "address", 16, 1, "2"},
        {"{\"device\": \"abcdefghij\"}", "device", 5, 4, "abcd"},
        {"{\"device\": \"\"}", "device", 5, 0, ""},
        {"{\"device\": 5,\n\t\"metric\": 0}", "device", 20, 6, "metric"},
        {"{\"device\": 5}", "device", 20, 0, ""},
        {"{\"device\": \"open", "device", 20, 0, ""},
        {"device\": \"x\"", "device", 20, 0, ""},
        {"\"device", "device", 20, 0, ""},
        {"", "device", 20, 0, ""},
    };
    for (const Case &c : cases) {
        char dest[32] = {};
        // The size passed is the case's, not that of dest. With size 5, "abcdefghij" is cut to
        // "abcd" and 4 is returned, one byte being kept for the terminator.
        EXPECT_EQ(get_json_string_value(c.text, c.key, dest, c.size), c.want_n) << c.text;
        EXPECT_STREQ(dest, c.want) << c.text;
    }
    char dest[4] = {};
    EXPECT_EQ(get_json_string_value(nullptr, "device", dest, 4), 0u);
    // With size 0 there is no room even for a terminator, so nothing may be written.
    EXPECT_EQ(get_json_string_value("{\"a\": \"b\"}", "a", dest, 0), 0u);
}

// Name, address and mask are each taken from the first matching key. Without an IPv4 address this
// gives fd00:: and 60 from the IPv6 assignment, and an address of 17 gives the next quoted text,
// "mask". The mask is read from at most eight characters after the colon: a space and seven digits
// turn 12345678901234567890 into 1234567. A mask of 0 or none at all becomes 24, but only the
// latter is reported.
TEST(ScanIpStatus, FillsNameAddressAndMask)
{
    // Far longer than either buffer, to show that the copies into lanName and lanIP are cut to
    // size.
    const std::string ten_k(10240, 'q');
    struct Case {
        const char *name;
        std::string text;
        const char *want_name;
        const char *want_ip;
        int want_mask;
        const char *want_err; // "" when no ERR line is expected
    } cases[] = {
        {"usual status",
         iface_status("\t\"device\": \"br-lan\",\n",
                      addr("\"192.168.1.1\"", "\t\t\t\"mask\": 24\n")),
         "br-lan", "192.168.1.1", 24, ""},
        {"other prefix",
         iface_status("\t\"device\": \"br-lan\",\n", addr("\"10.1.0.1\"", "\t\t\t\"mask\": 16\n")),
         "br-lan", "10.1.0.1", 16, ""},
        {"mask 0 falls back",
         iface_status("\t\"device\": \"br-lan\",\n", addr("\"10.1.0.1\"", "\t\t\t\"mask\": 0\n")),
         "br-lan", "10.1.0.1", 24, ""},
        {"no mask at all",
         "{\n\t\"device\": \"br-lan\",\n\t\"ipv4-address\": [\n\t\t{\n\t\t\t\"address\": "
         "\"10.0.0.1\"\n\t\t}\n\t]\n}",
         "br-lan", "10.0.0.1", 24, "no mask in target_str\n"},
        {"twenty digits: eight characters are read",
         iface_status("\t\"device\": \"br-lan\",\n",
                      addr("\"10.1.0.1\"", "\t\t\t\"mask\": 12345678901234567890\n")),
         "br-lan", "10.1.0.1", 1234567, ""},
        {"digits end at the line end", "{\n\t\"mask\": 2\n3,\n\t\"device\": \"d\"\n}", "d", "", 2,
         ""},
        {"mask at the very end of the text", "{\"device\": \"d\", \"mask\":1", "d", "", 1, ""},
        {"no IPv4 address: the assignment's address is the first",
         iface_status("\t\"device\": \"br-lan\",\n", ""), "br-lan", "fd00::", 60, ""},
        {"missing device", iface_status("", addr("\"10.1.0.1\"", "\t\t\t\"mask\": 8\n")), "",
         "10.1.0.1", 8, ""},
        {"device of the wrong type",
         iface_status("\t\"device\": 5,\n", addr("\"10.1.0.1\"", "\t\t\t\"mask\": 8\n")), "metric",
         "10.1.0.1", 8, ""},
        {"address of the wrong type",
         iface_status("\t\"device\": \"br-lan\",\n", addr("17", "\t\t\t\"mask\": 8\n")), "br-lan",
         "mask", 8, ""},
        {"10 KB device name",
         iface_status("\t\"device\": \"" + ten_k + "\",\n",
                      addr("\"10.1.0.1\"", "\t\t\t\"mask\": 8\n")),
         "qqqqqqqqqqqqqqqqqqq", "10.1.0.1", 8, ""},
        {"10 KB address",
         iface_status("\t\"device\": \"br-lan\",\n",
                      addr("\"" + ten_k + "\"", "\t\t\t\"mask\": 8\n")),
         "br-lan", "qqqqqqqqqqqqqqq", 8, ""},
        {"empty table", "{\n\t\n}", "", "", 24, "no mask in target_str\n"},
    };
    for (const Case &c : cases) {
        // Presetting for each case keeps a result of the previous one from passing as this one's.
        reset_lan();
        testing::internal::CaptureStderr();
        lan_info_scan_ip_status(c.text.c_str());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_STREQ(lanName, c.want_name) << c.name;
        EXPECT_STREQ(lanIP, c.want_ip) << c.name;
        EXPECT_EQ(lanMask, c.want_mask) << c.name;
        // reset_lan put 'Z' in the last byte, so even a short name such as "d" passes only if the
        // scan clears or terminates the buffer to its very end.
        EXPECT_EQ(lanName[sizeof lanName - 1], '\0') << c.name;
        EXPECT_EQ(lanIP[sizeof lanIP - 1], '\0') << c.name;
        // An expected message need only occur somewhere in stderr, since the log adds its prefix.
        // Where none is expected, stderr has to be completely empty.
        if (*c.want_err) {
            EXPECT_NE(err.find(c.want_err), std::string::npos) << c.name << ": " << err;
        } else {
            EXPECT_EQ(err, "") << c.name;
        }
    }
}

// A null text still clears both strings and sets the default mask, so values of an earlier scan do
// not live on.
TEST(ScanIpStatus, NoTextClearsAndFallsBack)
{
    reset_lan();
    testing::internal::CaptureStderr();
    lan_info_scan_ip_status(nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no target_str\n"), std::string::npos);
    EXPECT_STREQ(lanName, "");
    EXPECT_STREQ(lanIP, "");
    EXPECT_EQ(lanMask, 24);
}

// The device status as the indented formatter lays it out: devices by name, in name order.
std::string device_status(const std::string &lan_mac)
{
    // The LAN device stands between two others that have a "macaddr" too. The scan gets the right
    // one only by first finding the device name and then taking the next "macaddr" after it.
    return "{\n\t\"ath0\": {\n\t\t\"type\": \"Network device\",\n\t\t\"macaddr\": "
           "\"02:00:00:00:00:a0\"\n\t},\n"
           "\t\"br-lan\": {\n\t\t\"external\": false,\n\t\t\"type\": \"bridge\",\n"
           "\t\t\"bridge-members\": [\n\t\t\t\"ath0\",\n\t\t\t\"eth1\"\n\t\t],\n\t\t\"mtu\": "
           "1500,\n"
           "\t\t\"macaddr\": \"" +
           lan_mac +
           "\",\n\t\t\"txqueuelen\": 1000\n\t},\n\t\"eth1\": {\n\t\t\"macaddr\": "
           "\"02:00:00:00:00:e1\"\n\t}\n}";
}

// The value is cut to 17 characters, the length of six pairs with colons, so
// "01:02:03:04:05:0607:08" ends in 06. Bytes without text stay 0. Letters go on counting after f,
// which makes g 16 and z 35. An empty name matches at the start of the text and so yields the MAC
// of ath0.
TEST(ScanMacStatus, MacOfTheLanDevice)
{
    struct Case {
        const char *name;
        const char *lan_name;
        std::string text;
        uint8_t want[6];
        const char *want_err;
    } cases[] = {
        {"lower case",
         "br-lan",
         device_status("aa:bb:cc:dd:ee:ff"),
         {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff},
         ""},
        {"upper case",
         "br-lan",
         device_status("AA:BB:CC:DD:EE:0F"),
         {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x0f},
         ""},
        {"value cut at 17 characters",
         "br-lan",
         device_status("01:02:03:04:05:0607:08"),
         {1, 2, 3, 4, 5, 0x06},
         ""},
        {"short value", "br-lan", device_status("1:2"), {1, 2, 0, 0, 0, 0}, ""},
        {"empty value", "br-lan", device_status(""), {0, 0, 0, 0, 0, 0}, ""},
        {"letters past f count on", "br-lan", device_status("g:z"), {16, 35, 0, 0, 0, 0}, ""},
        {"device not in the status",
         "br-wan",
         device_status("aa:bb:cc:dd:ee:ff"),
         {0, 0, 0, 0, 0, 0},
         "can not find port name\n"},
        {"empty name takes the first macaddr",
         "",
         device_status("aa:bb:cc:dd:ee:ff"),
         {2, 0, 0, 0, 0, 0xa0},
         ""},
        {"name at the very end",
         "}",
         "{\"macaddr\": \"01:01:01:01:01:01\"}",
         {0, 0, 0, 0, 0, 0},
         ""},
    };
    for (const Case &c : cases) {
        memset(lanMAC, 0, sizeof lanMAC);
        memset(lanName, 0, sizeof lanName);
        // The scan searches for whatever lanName holds, so the case sets it here in place of a
        // preceding interface scan.
        strcpy(lanName, c.lan_name);
        testing::internal::CaptureStderr();
        lan_info_scan_mac_status(c.text.c_str());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(memcmp(lanMAC, c.want, 6), 0) << c.name << ": got " << int(lanMAC[0]) << " "
                                                << int(lanMAC[1]) << " ... " << int(lanMAC[5]);
        if (*c.want_err) {
            EXPECT_NE(err.find(c.want_err), std::string::npos) << c.name;
        } else {
            EXPECT_EQ(err, "") << c.name;
        }
    }
    memset(lanMAC, 0, sizeof lanMAC);
    // A null text must leave the zeroed MAC as it is.
    lan_info_scan_mac_status(nullptr);
    const uint8_t zero[6] = {};
    EXPECT_EQ(memcmp(lanMAC, zero, 6), 0);
}

} // namespace
