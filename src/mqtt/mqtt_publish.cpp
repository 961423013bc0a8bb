#include "mqtt/mqtt_publish.h"

#include <string>

#include "blob/blobmsg.h"
#include "blob/blobmsg_json.h"
#include "log/log.h"
#include "mesh/mesh_dev.h"
#include "mqtt/mqtt_bus.h"
#include "mqtt/mqtt_history.h"
#include "mqtt/mqtt_link.h"
#include "mqtt/mqtt_state.h"
#include "mqtt/mqtt_topics.h"

namespace
{
const char kTag[] = "mqtt_publish";

mqtt_config g_cfg;
std::string g_node_id;

enum { E_CLIENT, E_COUNT };
const blobmsg_policy event_policy[E_COUNT] = {{"client", BLOBMSG_TYPE_TABLE}};

bool wanted(const mqtt_client &c)
{
    return !c.forgotten && mqtt_client_tracked(g_cfg, c) && !is_mesh_device(c.mac_text);
}

bool publish(const std::string &topic, const std::string &payload)
{
    return mqtt_link_publish_text(topic, payload, true);
}

// Brings what the broker holds for c in line with c.  False when c is no longer needed (not in
// the view, nothing left on the broker): the caller drops it.  Nothing changes while the broker
// is away, so the next connection sends the latest state once.
bool sync_client(mqtt_client &c)
{
    if (!mqtt_link_connected())
        return !c.forgotten || c.on_broker || c.config_on_broker;
    const bool want = wanted(c);
    const bool want_config = want && g_cfg.discovery;
    if (want && (c.dirty || !c.on_broker)) {
        // home/not_home only when it changed: an automation hears every message on it.
        const bool state = !c.on_broker || c.state_sent != c.online;
        if (publish(mqtt_client_topic(g_cfg, c), std::string(c.json, c.json_len)) &&
            (!state || publish(mqtt_state_topic(g_cfg, c), c.online ? "home" : "not_home"))) {
            c.on_broker = 1;
            c.state_sent = c.online;
            c.dirty = 0;
        }
    } else if (!want && c.on_broker) {
        if (publish(mqtt_client_topic(g_cfg, c), "") && publish(mqtt_state_topic(g_cfg, c), ""))
            c.on_broker = 0;
    }
    if (want_config && (c.identity_dirty || !c.config_on_broker)) {
        std::string config = mqtt_discovery_config(g_cfg, g_node_id.c_str(), c);
        if (!config.empty() && publish(mqtt_discovery_topic(g_cfg, c), config)) {
            c.config_on_broker = 1;
            c.identity_dirty = 0;
        }
    } else if (!want_config && c.config_on_broker) {
        // An empty retained message is how a discovered device is removed.
        if (publish(mqtt_discovery_topic(g_cfg, c), ""))
            c.config_on_broker = 0;
    }
    return !c.forgotten || c.on_broker || c.config_on_broker;
}

// A client out of the view stays on the broker, not_home, while the roster remembers it.
void mark_forgotten()
{
    for (int i = 0; i < mqtt_clients.count; ++i) {
        mqtt_client &c = mqtt_clients.rows[i];
        c.forgotten = !c.in_view && !mqtt_history_remembers(c.mac);
    }
}

void sync_all()
{
    for (int i = 0; i < mqtt_clients.count;) {
        if (sync_client(mqtt_clients.rows[i]))
            ++i;
        else
            mqtt_client_drop(mqtt_clients, i);
    }
}
} // namespace

void mqtt_publish_setup(const mqtt_config &cfg, const char *node_id)
{
    g_cfg = cfg;
    g_node_id = node_id;
}

void mqtt_publish_all()
{
    for (int i = 0; i < mqtt_clients.count; ++i) {
        mqtt_client &c = mqtt_clients.rows[i];
        // Sent again whole; a withdrawal still owed stays owed (a broker with persistence
        // kept what it had).
        if (wanted(c)) {
            c.on_broker = 0;
            c.config_on_broker = 0;
        }
        c.dirty = 1;
        c.identity_dirty = 1;
    }
    sync_all();
}

namespace
{
// A node without the mesh service has no mesh equipment to leave out (and asking would only
// log a failure each time).
void refresh_mesh_devices()
{
    if (mqtt_bus_has_object("sync"))
        update_mesh_dev();
}
} // namespace

void mqtt_publish_list_begin()
{
    refresh_mesh_devices();
    for (int i = 0; i < mqtt_clients.count; ++i)
        mqtt_clients.rows[i].listed = 0;
}

void mqtt_publish_list_client(const blob_attr *client)
{
    mqtt_client *c = mqtt_client_take(mqtt_clients, client, true);
    if (c)
        c->listed = 1;
    else
        log_err("mqtt: a client of the roster's list was not taken\n");
}

void mqtt_publish_list_done(bool ok)
{
    // An incomplete list changes nobody.
    if (ok) {
        for (int i = 0; i < mqtt_clients.count; ++i) {
            mqtt_client &c = mqtt_clients.rows[i];
            c.in_view = c.listed;
            if (!c.in_view)
                mqtt_client_mark_offline(c);
        }
        mqtt_history_refresh();
        mark_forgotten();
    }
    sync_all();
    log_dbg(kTag, "%d clients known\n", mqtt_clients.count);
}

void mqtt_publish_event(const blob_attr *msg)
{
    blob_attr *tb[E_COUNT] = {};
    if (blobmsg_parse_attr(event_policy, E_COUNT, tb, msg) != 0 || !tb[E_CLIENT]) {
        log_dbg(kTag, "event without a client\n");
        return;
    }
    const int before = mqtt_clients.count;
    mqtt_client *c = mqtt_client_take(mqtt_clients, tb[E_CLIENT], false);
    if (!c) {
        log_err("mqtt: a client event was not taken\n");
        return;
    }
    // A device never seen before may be a new mesh node.
    if (mqtt_clients.count != before)
        refresh_mesh_devices();
    const bool send_event = wanted(*c);
    const int index = static_cast<int>(c - mqtt_clients.rows);
    if (!sync_client(*c)) {
        mqtt_client_drop(mqtt_clients, index);
        return;
    }
    if (send_event && mqtt_link_connected()) {
        std::optional<std::string> text = blobmsg_format_json(msg, true);
        if (text)
            mqtt_link_publish_text(mqtt_event_topic(g_cfg), *text, false);
    }
}

void mqtt_publish_check_forgotten()
{
    if (mqtt_history_refresh() != 1)
        return;
    mark_forgotten();
    sync_all();
}

void mqtt_publish_withdraw_all()
{
    for (int i = 0; i < mqtt_clients.count; ++i) {
        mqtt_client &c = mqtt_clients.rows[i];
        if (c.on_broker) {
            mqtt_link_publish_text(mqtt_client_topic(g_cfg, c), "", true, 0);
            mqtt_link_publish_text(mqtt_state_topic(g_cfg, c), "", true, 0);
        }
        if (c.config_on_broker)
            mqtt_link_publish_text(mqtt_discovery_topic(g_cfg, c), "", true, 0);
        c.on_broker = 0;
        c.config_on_broker = 0;
    }
}

void mqtt_publish_reevaluate(const mqtt_config &cfg)
{
    g_cfg = cfg;
    sync_all();
}
