/*
 * Builds topic names and the discovery payload from the settings and a client record, and decides
 * which clients the settings select. Nothing is stored here: a topic is computed afresh on each
 * call, so clearing a retained message works only with the same prefixes it was sent under. The
 * discovery config embeds the state, attribute and status topics through the same functions that
 * name them for publishing, which keeps the two sides in step. JSON is assembled with json-c,
 * where adding an object to a parent hands over its ownership.
 */
#include "mqtt/mqtt_topics.h"

#include <cstring>
#include <json-c/json.h>

#include "blob/blobmsg_json.h"
#include "core/json_file.h"
#include "core/mac_text.h"

namespace
{
std::string client_base(const mqtt_config &cfg, const mqtt_client &c)
{
    return std::string(cfg.topic_prefix) + "/client/" + c.mac_text;
}

json_object *string_array(std::initializer_list<const char *> items)
{
    json_object *a = json_object_new_array();
    if (!a)
        return nullptr;
    for (const char *s : items)
        if (json_object_array_add(a, json_object_new_string(s)) != 0) {
            // Frees the array together with the strings already added to it.
            json_object_put(a);
            return nullptr;
        }
    return a;
}
} // namespace

std::string mqtt_topic_level(const char *text)
{
    std::string out;
    for (const char *p = text; *p; ++p) {
        // Unsigned, because with a signed char the bytes of a UTF-8 name would be negative, pass
        // the < 0x20 test and turn into '_'. "lab/ap#1" becomes "lab_ap_1".
        unsigned char ch = static_cast<unsigned char>(*p);
        out += (ch < 0x20 || ch == 0x7f || ch == '/' || ch == '+' || ch == '#') ? '_' : *p;
    }
    return out.empty() ? "node" : out;
}

std::string mqtt_status_topic(const mqtt_config &cfg, const char *node_id)
{
    return std::string(cfg.topic_prefix) + "/" + mqtt_topic_level(node_id) + "/status";
}

std::string mqtt_client_topic(const mqtt_config &cfg, const mqtt_client &c)
{
    return client_base(cfg, c);
}

std::string mqtt_state_topic(const mqtt_config &cfg, const mqtt_client &c)
{
    return client_base(cfg, c) + "/state";
}

std::string mqtt_event_topic(const mqtt_config &cfg)
{
    return std::string(cfg.topic_prefix) + "/event";
}

std::string mqtt_discovery_id(const mqtt_client &c)
{
    // Twelve digits and the terminator; the loop below passes over the terminator too, which is
    // outside 'A' to 'F' and stays. The id depends on the MAC alone, so a client that changes its
    // name keeps its discovery topic and unique_id.
    char hex[13];
    mac_to_hex12_upper(c.mac, hex);
    for (char &ch : hex)
        if (ch >= 'A' && ch <= 'F')
            ch = static_cast<char>(ch - 'A' + 'a');
    return std::string("lanroster_") + hex;
}

std::string mqtt_discovery_topic(const mqtt_config &cfg, const mqtt_client &c)
{
    return std::string(cfg.discovery_prefix) + "/device_tracker/" + mqtt_discovery_id(c) +
           "/config";
}

std::string mqtt_discovery_config(const mqtt_config &cfg, const char *node_id, const mqtt_client &c)
{
    const std::string id = mqtt_discovery_id(c);
    // A client without a host name is shown under its dashed MAC.
    const char *name = c.hostname[0] ? c.hostname : c.mac_text;
    char colon_mac[18];
    mac_to_colon_lower(c.mac, colon_mac);

    json_ref device(json_object_new_object());
    json_ref connection(string_array({"mac", colon_mac}));
    json_ref connections(json_object_new_array());
    // The release is reached only when all three objects exist; from then on the outer array owns
    // the pair, giving [["mac","aa:bb:cc:dd:ee:ff"]].
    if (!device || !connection || !connections ||
        json_object_array_add(connections.get(), connection.release()) != 0)
        return "";
    const json_member device_members[] = {
        {"identifiers", string_array({id.c_str()})},
        {"connections", connections.release()},
        {"name", json_object_new_string(name)},
    };
    if (!json_add_members(device.get(), device_members))
        return "";
    // The key is left out altogether when the vendor is unknown.
    if (c.vendor[0] &&
        json_object_object_add(device.get(), "manufacturer", json_object_new_string(c.vendor)) != 0)
        return "";

    json_ref obj(json_object_new_object());
    if (!obj)
        return "";
    // "home" and "not_home" must stay the same words the publisher sends on the state topic, or
    // the tracker's state would no longer be recognised.
    const json_member members[] = {
        {"name", json_object_new_string(name)},
        {"unique_id", json_object_new_string(id.c_str())},
        {"state_topic", json_object_new_string(mqtt_state_topic(cfg, c).c_str())},
        {"json_attributes_topic", json_object_new_string(mqtt_client_topic(cfg, c).c_str())},
        {"payload_home", json_object_new_string("home")},
        {"payload_not_home", json_object_new_string("not_home")},
        {"source_type", json_object_new_string("router")},
        {"availability_topic", json_object_new_string(mqtt_status_topic(cfg, node_id).c_str())},
        {"payload_available", json_object_new_string("online")},
        {"payload_not_available", json_object_new_string("offline")},
        {"device", device.release()},
    };
    if (!json_add_members(obj.get(), members))
        return "";
    // The text belongs to obj, so it is copied into the returned string before obj is released.
    const char *text = json_object_to_json_string_ext(obj.get(), JSON_C_TO_STRING_PLAIN);
    return text ? text : "";
}

bool mqtt_client_tracked(const mqtt_config &cfg, const mqtt_client &c)
{
    switch (cfg.track) {
    case MQTT_TRACK_ALL:
        return true;
    case MQTT_TRACK_NAMED:
        // A randomised MAC is left out even when the client gives a host name.
        return c.hostname[0] && !c.random_mac;
    case MQTT_TRACK_LIST:
        // Compared as bytes, so the spelling of a listed MAC plays no part; an empty list selects
        // nobody.
        for (int i = 0; i < cfg.track_count; ++i)
            if (memcmp(cfg.track_macs[i], c.mac, 6) == 0)
                return true;
        return false;
    }
    // Reached only with a track value outside the cases above, which selects nobody.
    return false;
}
