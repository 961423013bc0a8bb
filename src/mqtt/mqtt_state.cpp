/*
 * Turns the roster's client tables into fixed records keyed by MAC and works out whether each
 * change is worth sending. A take validates the message, finds or adds the record, then compares
 * name, vendor and JSON text with what is stored. The outcome is left in the dirty flags, which
 * the publishing code reads and clears once the broker has the data. Rows are unordered and move
 * when one is dropped, so a pointer or index into the table holds only until the next drop.
 */
#include "mqtt/mqtt_state.h"

#include <cstring>

#include "base/text_copy.h"
#include "blob/blobmsg.h"
#include "blob/blobmsg_json.h"
#include "core/mac_text.h"

mqtt_client_table mqtt_clients;

namespace
{
enum { C_MAC, C_HOSTNAME, C_VENDOR, C_RANDOM_MAC, C_ONLINE, C_COUNT };
const blobmsg_policy client_policy[C_COUNT] = {
    {"mac", BLOBMSG_TYPE_STRING},    {"hostname", BLOBMSG_TYPE_STRING},
    {"vendor", BLOBMSG_TYPE_STRING}, {"random_mac", BLOBMSG_TYPE_INT8},
    {"online", BLOBMSG_TYPE_INT8},
};

const char *string_or_empty(const blob_attr *a)
{
    return a ? blobmsg_get_string(a) : "";
}

// The table's text without the values that change on their own (times, signal).
std::string without_times(std::string json)
{
    // Only the digits go, the key stays: "last_seen":1700, becomes "last_seen":, so two texts
    // differing just in that number compare equal. A quote inside a host name is escaped in JSON,
    // so a name can't pass for a key.
    for (const char *key :
         {"\"first_seen\":", "\"last_seen\":", "\"online_since\":", "\"signal_level\":"}) {
        size_t at = json.find(key);
        if (at == std::string::npos)
            continue;
        size_t from = at + strlen(key);
        size_t to = json.find_first_not_of("-0123456789", from);
        json.erase(from, (to == std::string::npos ? json.size() : to) - from);
    }
    return json;
}
} // namespace

mqtt_client *mqtt_client_find(mqtt_client_table &table, const uint8_t mac[6])
{
    for (int i = 0; i < table.count; ++i)
        if (memcmp(table.rows[i].mac, mac, 6) == 0)
            return &table.rows[i];
    return nullptr;
}

void mqtt_client_drop(mqtt_client_table &table, int i)
{
    if (i < 0 || i >= table.count)
        return;
    // The moved row now sits at i, so a loop that drops must look at i again before advancing.
    if (i != table.count - 1)
        table.rows[i] = table.rows[table.count - 1];
    --table.count;
}

void mqtt_client_mark_offline(mqtt_client &c)
{
    // Leaving early keeps a client that stays away from being marked dirty by every list.
    if (!c.online)
        return;
    c.online = 0;
    c.dirty = 1;
    // The roster's table as it would show it offline: the keys appear once each, in the
    // compact layout the table was formatted in.
    std::string json(c.json, c.json_len);
    const std::string on = "\"online\":true";
    size_t at = json.find(on);
    if (at != std::string::npos)
        json.replace(at, on.size(), "\"online\":false");
    // With the closing quote in the pattern above, "online": can't match this key. A value such as
    // 1700000000 becomes 0.
    const std::string since = "\"online_since\":";
    at = json.find(since);
    if (at != std::string::npos) {
        size_t from = at + since.size();
        size_t to = json.find_first_not_of("-0123456789", from);
        if (to != std::string::npos)
            json.replace(from, to - from, "0");
    }
    // "false" is one byte longer than "true", so the text can grow past the buffer.
    if (json.size() <= kMqttClientJsonMax) {
        memcpy(c.json, json.data(), json.size());
        c.json_len = static_cast<uint16_t>(json.size());
    }
}

mqtt_client *mqtt_client_take(mqtt_client_table &table, const blob_attr *client, bool from_list)
{
    if (!client || blobmsg_type(client) != BLOBMSG_TYPE_TABLE)
        return nullptr;
    blob_attr *tb[C_COUNT] = {};
    if (blobmsg_parse_attr(client_policy, C_COUNT, tb, client) != 0 || !tb[C_MAC])
        return nullptr;
    uint8_t mac[6];
    const char *mac_text = blobmsg_get_string(tb[C_MAC]);
    if (strlen(mac_text) != 17 || !mac_pairs_strict(mac_text, 6, mac))
        return nullptr;
    // Every refusal up to here comes before the table is touched, so a bad message leaves an
    // existing record as it was.
    std::optional<std::string> json = blobmsg_format_json(client, true);
    if (!json || json->size() > kMqttClientJsonMax)
        return nullptr;

    mqtt_client *c = mqtt_client_find(table, mac);
    if (!c) {
        // Tested only for an unknown MAC: a full table still takes updates of the clients it
        // holds.
        if (table.count >= kMqttClientMax)
            return nullptr;
        c = &table.rows[table.count++];
        // Zeroing also sets json_len to 0, so the first text counts as changed and is stored.
        memset(c, 0, sizeof *c);
        memcpy(c->mac, mac, 6);
        mac_to_dashed_str(mac, c->mac_text);
        c->dirty = 1;
        c->identity_dirty = 1;
    }
    c->in_view = 1;
    c->forgotten = 0;
    // Cut to the record's size before comparing; otherwise a name over 63 bytes would differ from
    // its stored form on every take.
    char hostname[kMqttNameMax + 1];
    char vendor[kMqttVendorMax + 1];
    copy_text_bounded(hostname, string_or_empty(tb[C_HOSTNAME]));
    copy_text_bounded(vendor, string_or_empty(tb[C_VENDOR]));
    if (strcmp(hostname, c->hostname) != 0 || strcmp(vendor, c->vendor) != 0) {
        memcpy(c->hostname, hostname, sizeof hostname);
        memcpy(c->vendor, vendor, sizeof vendor);
        c->identity_dirty = 1;
        c->dirty = 1;
    }
    c->random_mac = tb[C_RANDOM_MAC] && blobmsg_get_u8(tb[C_RANDOM_MAC]) ? 1 : 0;
    c->online = tb[C_ONLINE] && blobmsg_get_u8(tb[C_ONLINE]) ? 1 : 0;
    const bool changed =
        json->size() != c->json_len || memcmp(json->data(), c->json, c->json_len) != 0;
    // A list that only moves last_seen from 100 to 160 leaves a clean record untouched, while an
    // event with the same difference is stored and sent. If the record is already dirty, the newer
    // times are stored to go out with it.
    if (changed && (!from_list || c->dirty ||
                    without_times(*json) != without_times(std::string(c->json, c->json_len)))) {
        memcpy(c->json, json->data(), json->size());
        c->json_len = static_cast<uint16_t>(json->size());
        c->dirty = 1;
    }
    return c;
}
