// The connection to the MQTT broker, served from the event loop: connect, last will, TLS,
// publish, and reconnects with a back-off.
#pragma once

#include <cstddef>
#include <string>

#include "mqtt/mqtt_config.h"

enum mqtt_link_state {
    MQTT_LINK_IDLE,       // not started, or stopped
    MQTT_LINK_CONNECTING, // waiting for the broker's answer
    MQTT_LINK_CONNECTED,
    MQTT_LINK_WAITING, // the back-off before the next attempt
    MQTT_LINK_REFUSED, // the broker refused the login or its certificate failed: until a reload
};

// Told once the broker accepted the connection (every time: each reconnect too).
typedef void (*mqtt_link_connected_cb)();

// First back-off after a lost connection, and the longest.
constexpr int kMqttBackoffFirstMs = 500;
constexpr int kMqttBackoffMaxMs = 10000;

// Starts connecting with cfg (checked), the node's status topic as last will ("offline",
// retained) and the password (may be empty).  Failures are logged and retried; 0, or -1 when
// the client library cannot be set up at all (logged).
int mqtt_link_start(const mqtt_config &cfg, const char *status_topic, const char *password,
                    mqtt_link_connected_cb on_connected);
// Publishes "offline" on the status topic when connected, disconnects and frees everything.
void mqtt_link_stop();
mqtt_link_state mqtt_link_get_state();
bool mqtt_link_connected();
// Publishes when connected, with the configured qos unless one is given; false otherwise
// (nothing is queued for later).
bool mqtt_link_publish(const char *topic, const void *payload, size_t len, bool retain,
                       int qos = -1);
bool mqtt_link_publish_text(const std::string &topic, const std::string &payload, bool retain,
                            int qos = -1);
