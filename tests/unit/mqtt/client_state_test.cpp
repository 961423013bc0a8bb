// The client records of lanroster_mqtt: what counts as a change, the table of a client that left
// without an event, which clients are published, and the discovery config.
#include <gtest/gtest.h>

#include <json-c/json.h>
#include <string>

#include "blob/blobmsg.h"
#include "blob/blobmsg_json.h"
#include "mqtt/mqtt_state.h"
#include "mqtt/mqtt_topics.h"

namespace
{
// A roster client table as the daemon sends it, from JSON text.
struct client_table {
    // Owns the memory that attr() points into, so the attribute is good only as long as this
    // object lives.
    scoped_blob_buf b;
    explicit client_table(const std::string &json)
    {
        size_t t = blobmsg_open_table(&b.buf, "client");
        EXPECT_TRUE(blobmsg_add_json_from_string(&b.buf, json.c_str())) << json;
        blobmsg_close_table(&b.buf, t);
    }
    const blob_attr *attr() const
    {
        // The head of the buffer is an outer container. Its data starts with the first attribute
        // added, which is the "client" table opened in the constructor.
        return static_cast<const blob_attr *>(blob_data(blob_head(&b.buf)));
    }
};

// Changes start with a comma and are appended to the base members, so a changed key occurs twice
// in the text. json-c keeps the last value of a repeated key, which lets
// tv(R"(,"hostname":"telly")") replace "tv" while the other members stay the same.
std::string tv(const std::string &changes = "")
{
    std::string base = R"("mac":"00-00-0C-01-02-03","ipv4":"192.168.1.20","hostname":"tv",)"
                       R"("vendor":"Cisco Systems, Inc","random_mac":false,"signal_level":2,)"
                       R"("online":true,"first_seen":100,"last_seen":200,"online_since":150)";
    return "{" + base + changes + "}";
}

class ClientState : public ::testing::Test
{
  protected:
    void SetUp() override { table.count = 0; }
    // The blob table is gone when this returns, but the returned record lives on in the fixture's
    // table. The tests read the record's text afterwards, so the record has to hold its own copy
    // and not a pointer into the blob.
    mqtt_client *take(const std::string &json, bool from_list)
    {
        client_table t(json);
        return mqtt_client_take(table, t.attr(), from_list);
    }
    mqtt_client_table table{};
};

TEST_F(ClientState, WhatCountsAsAChange)
{
    // Two flags are told apart. A new hostname or vendor sets both, since these appear in the
    // discovery config; an address or the online state sets dirty alone. New times and signal
    // levels in a list are no change, while new times in an event are.
    struct Case {
        const char *what;
        std::string json;
        bool from_list;
        bool dirty, identity_dirty;
    } cases[] = {
        {"the same table again", tv(), true, false, false},
        {"only times and signal, from a list", tv(R"(,"last_seen":300,"signal_level":3)"), true,
         false, false},
        {"only times, from an event", tv(R"(,"last_seen":301)"), false, true, false},
        {"an address", tv(R"(,"ipv4":"192.168.1.21")"), true, true, false},
        {"the name", tv(R"(,"hostname":"telly")"), true, true, true},
        {"the vendor", tv(R"(,"vendor":"")"), true, true, true},
        {"offline", tv(R"(,"online":false,"online_since":0)"), true, true, false},
    };
    for (const Case &c : cases) {
        table.count = 0;
        mqtt_client *first = take(tv(), true);
        ASSERT_NE(first, nullptr);
        // Both flags are cleared after the first take, so what is checked below is the effect of
        // the second table alone.
        first->dirty = first->identity_dirty = 0;
        mqtt_client *again = take(c.json, c.from_list);
        // The same MAC must lead back to the same row, with the count still 1, and not to a second
        // record.
        ASSERT_EQ(again, first) << c.what;
        EXPECT_EQ(table.count, 1) << c.what;
        EXPECT_EQ(again->dirty, c.dirty) << c.what;
        EXPECT_EQ(again->identity_dirty, c.identity_dirty) << c.what;
    }
    EXPECT_EQ(std::string(table.rows[0].mac_text), "00-00-0C-01-02-03");
}

TEST_F(ClientState, RefusedTables)
{
    // Refused are a missing MAC, one with five pairs, one with letters that are not hex, one that
    // is a number instead of text, and a table whose hostname alone is as long as the limit for
    // the stored JSON. None of them may leave a row behind, as the count shows.
    for (const std::string &json :
         {std::string(R"({"hostname":"no mac"})"), std::string(R"({"mac":"00:00:0c:01:02"})"),
          std::string(R"({"mac":"zz-00-0C-01-02-03"})"), std::string(R"({"mac":5})"),
          R"({"mac":"00-00-0C-01-02-03","hostname":")" + std::string(kMqttClientJsonMax, 'a') +
              "\"}"})
        EXPECT_EQ(take(json, false), nullptr) << json.substr(0, 80);
    EXPECT_EQ(table.count, 0);
    // Full: the next new client is refused, a known one still taken.
    for (int i = 0; i < kMqttClientMax; ++i) {
        char mac[18];
        // The counter is spread over the last two bytes, so every MAC differs: i = 0x105 gives
        // "00-00-0C-00-01-05". The text has 17 characters, and the terminator makes 18.
        snprintf(mac, sizeof mac, "00-00-0C-00-%02X-%02X", i >> 8, i & 0xff);
        ASSERT_NE(take(std::string(R"({"mac":")") + mac + "\"}", false), nullptr) << i;
    }
    // The MAC in tv() has 01 as its fourth byte where the filled rows have 00, so it is new to the
    // table. The one ending in 00-05 was added at i = 5 and is found again.
    EXPECT_EQ(take(tv(), false), nullptr);
    EXPECT_NE(take(R"({"mac":"00-00-0C-00-00-05","hostname":"x"})", false), nullptr);
}

TEST_F(ClientState, OfflineWithoutAnEventIsOfflineInItsTableToo)
{
    mqtt_client *c = take(tv(), true);
    ASSERT_NE(c, nullptr);
    c->dirty = 0;
    mqtt_client_mark_offline(*c);
    EXPECT_EQ(c->online, 0);
    EXPECT_EQ(c->dirty, 1);
    // The stored JSON must be altered along with the online field, or the two would contradict
    // each other. It is parsed with its own length here, without relying on a terminator.
    json_ref parsed = blobmsg_json_parse(c->json, c->json_len);
    ASSERT_TRUE(parsed.obj) << std::string(c->json, c->json_len);
    // The object that json_object_object_get_ex hands out is borrowed from its parent, so v is not
    // released and may be used only while parsed lives.
    json_object *v = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(parsed.obj, "online", &v));
    EXPECT_FALSE(json_object_get_boolean(v));
    ASSERT_TRUE(json_object_object_get_ex(parsed.obj, "online_since", &v));
    EXPECT_EQ(json_object_get_int64(v), 0);
    ASSERT_TRUE(json_object_object_get_ex(parsed.obj, "first_seen", &v));
    EXPECT_EQ(json_object_get_int64(v), 100) << "the rest as it was";
}

TEST_F(ClientState, WhichClientsArePublished)
{
    mqtt_config cfg;
    mqtt_config_defaults(cfg);
    mqtt_client *named = take(tv(), true);
    mqtt_client *random =
        take(R"({"mac":"06-11-22-33-44-55","hostname":"pad","random_mac":true})", true);
    mqtt_client *nameless = take(R"({"mac":"00-00-0C-0A-0B-0C","hostname":""})", true);
    // These pointers are used after further clients were taken, so the table must not move rows
    // when it grows.
    ASSERT_TRUE(named && random && nameless);
    // In the named mode a hostname alone is not enough: "pad" has one but is left out for its
    // random MAC. In the list mode only the listed addresses count, so the random and the nameless
    // client are published and the named one is not.
    struct Case {
        mqtt_track_mode mode;
        bool named, random, nameless;
    } cases[] = {
        {MQTT_TRACK_NAMED, true, false, false},
        {MQTT_TRACK_ALL, true, true, true},
        {MQTT_TRACK_LIST, false, true, true},
    };
    const uint8_t listed[2][6] = {{0x06, 0x11, 0x22, 0x33, 0x44, 0x55},
                                  {0x00, 0x00, 0x0c, 0x0a, 0x0b, 0x0c}};
    memcpy(cfg.track_macs, listed, sizeof listed);
    cfg.track_count = 2;
    for (const Case &c : cases) {
        cfg.track = c.mode;
        EXPECT_EQ(mqtt_client_tracked(cfg, *named), c.named) << c.mode;
        EXPECT_EQ(mqtt_client_tracked(cfg, *random), c.random) << c.mode;
        EXPECT_EQ(mqtt_client_tracked(cfg, *nameless), c.nameless) << c.mode;
    }
}

TEST_F(ClientState, TopicsAndDiscoveryConfig)
{
    mqtt_config cfg;
    mqtt_config_defaults(cfg);
    mqtt_client *c = take(tv(), true);
    ASSERT_NE(c, nullptr);
    // The slash, plus and hash have a meaning in MQTT topics, so each becomes an underscore:
    // "NODE/1+#" turns into "NODE_1__". An empty node name falls back to "node", which avoids an
    // empty topic level.
    EXPECT_EQ(mqtt_status_topic(cfg, "NODE/1+#"), "lanroster/NODE_1__/status");
    EXPECT_EQ(mqtt_status_topic(cfg, ""), "lanroster/node/status");
    EXPECT_EQ(mqtt_client_topic(cfg, *c), "lanroster/client/00-00-0C-01-02-03");
    EXPECT_EQ(mqtt_state_topic(cfg, *c), "lanroster/client/00-00-0C-01-02-03/state");
    // The object id in the discovery topic is the MAC in lower case without its dashes, unlike the
    // client topics, which keep the roster's spelling.
    EXPECT_EQ(mqtt_discovery_topic(cfg, *c),
              "homeassistant/device_tracker/lanroster_00000c010203/config");

    // A name with quotes and a backslash stays one JSON string; the vendor is the manufacturer.
    c = take(tv(R"(,"hostname":"Bob's \"TV\" \\ den")"), false);
    // The config is built twice from the same arguments, once for its bytes and once for its
    // length. Both temporary strings live until the parse has returned.
    json_ref config = blobmsg_json_parse(mqtt_discovery_config(cfg, "NODE-1", *c).c_str(),
                                         mqtt_discovery_config(cfg, "NODE-1", *c).size());
    ASSERT_TRUE(config.obj);
    // A missing key yields an empty string, so it shows up as a failed comparison instead of a
    // null pointer.
    auto text = [&](json_object *o, const char *key) {
        json_object *v = nullptr;
        return json_object_object_get_ex(o, key, &v) ? std::string(json_object_get_string(v)) : "";
    };
    EXPECT_EQ(text(config.obj, "name"), "Bob's \"TV\" \\ den");
    EXPECT_EQ(text(config.obj, "source_type"), "router");
    EXPECT_EQ(text(config.obj, "availability_topic"), "lanroster/NODE-1/status");
    json_object *device = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(config.obj, "device", &device));
    EXPECT_EQ(text(device, "manufacturer"), "Cisco Systems, Inc");
    EXPECT_EQ(text(device, "name"), "Bob's \"TV\" \\ den");

    // Without a name the device is called by its MAC.
    c = take(tv(R"(,"hostname":"")"), false);
    EXPECT_NE(mqtt_discovery_config(cfg, "NODE-1", *c).find("\"name\":\"00-00-0C-01-02-03\""),
              std::string::npos);
}
} // namespace
