// The latest state of every client the roster told us about: what the broker must hold for it,
// one fixed record per client, so an outage of the broker costs no memory beyond the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "blob/blob.h"

// The daemon's view holds at most 512 clients; room for as many withdrawn ones still to be
// cleared on the broker.
constexpr int kMqttClientMax = 1024;
// The longest client table, as JSON, that is kept (a full table with every field at its widest
// and escaped stays well below).
constexpr size_t kMqttClientJsonMax = 3072;
constexpr size_t kMqttNameMax = 63;
constexpr size_t kMqttVendorMax = 95;

struct mqtt_client {
    uint8_t mac[6];
    char mac_text[18]; // "AA-BB-CC-DD-EE-FF", as the roster writes it
    char hostname[kMqttNameMax + 1];
    char vendor[kMqttVendorMax + 1];
    uint8_t random_mac;
    uint8_t online;
    uint8_t in_view;          // in the roster's latest list, or told of since
    uint8_t listed;           // seen in the list being read
    uint8_t forgotten;        // out of the view and out of the roster's history
    uint8_t dirty;            // changed since its topics were last sent
    uint8_t identity_dirty;   // name or vendor changed: the discovery config is stale
    uint8_t on_broker;        // the broker holds its retained state topics
    uint8_t config_on_broker; // the broker holds its discovery config
    uint8_t state_sent;       // the online value the broker holds as home/not_home
    uint16_t json_len;
    char json[kMqttClientJsonMax];
};
static_assert(std::is_trivially_copyable_v<mqtt_client>);

struct mqtt_client_table {
    int count;
    mqtt_client rows[kMqttClientMax];
};

extern mqtt_client_table mqtt_clients;

// Takes one client table of the roster (an element of "list"'s "clients" or an event's "client")
// into table: its record is created or updated, marked in_view and, when anything changed,
// dirty.  From a list, a table that differs only in its times and signal level is no change
// (the roster's events say the same).  Null when the table has no usable "mac", its JSON is
// longer than kMqttClientJsonMax or the table is full.
mqtt_client *mqtt_client_take(mqtt_client_table &table, const blob_attr *client, bool from_list);

mqtt_client *mqtt_client_find(mqtt_client_table &table, const uint8_t mac[6]);

// A client that left the view without an event saying so: offline, in its table too.
void mqtt_client_mark_offline(mqtt_client &c);

// Drops rows[i] (the last row takes its place).
void mqtt_client_drop(mqtt_client_table &table, int i);
