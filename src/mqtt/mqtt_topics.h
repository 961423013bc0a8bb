// The topics and payloads the companion publishes, and which clients it publishes at all.
#pragma once

#include <string>

#include "mqtt/mqtt_config.h"
#include "mqtt/mqtt_state.h"

// "<prefix>/<node id>/status": "online" while connected, "offline" (also the last will).
std::string mqtt_status_topic(const mqtt_config &cfg, const char *node_id);
// "<prefix>/client/<MAC>": the client's table as JSON.
std::string mqtt_client_topic(const mqtt_config &cfg, const mqtt_client &c);
// "<prefix>/client/<MAC>/state": "home" or "not_home".
std::string mqtt_state_topic(const mqtt_config &cfg, const mqtt_client &c);
// "<prefix>/event": every event as the roster sent it.
std::string mqtt_event_topic(const mqtt_config &cfg);
// "<discovery prefix>/device_tracker/<id>/config".
std::string mqtt_discovery_topic(const mqtt_config &cfg, const mqtt_client &c);
// The discovery id of a client, "lanroster_" and its MAC as 12 lower-case digits.
std::string mqtt_discovery_id(const mqtt_client &c);

// The device_tracker config: name, unique id, state and attribute topics, source type "router",
// availability on the status topic, and the device's identity (name, MAC, vendor).  "" when out
// of memory.
std::string mqtt_discovery_config(const mqtt_config &cfg, const char *node_id,
                                  const mqtt_client &c);

// Whether the settings ask for this client: "all", "named" (a host name and a MAC that is not
// locally administered) or one of the listed MACs.  Mesh equipment is the caller's to leave out.
bool mqtt_client_tracked(const mqtt_config &cfg, const mqtt_client &c);

// A node id that is safe as one topic level: '/', '+', '#' and control characters become '_';
// an empty one becomes "node".
std::string mqtt_topic_level(const char *text);
