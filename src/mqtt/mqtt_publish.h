// What the broker holds for each client, brought in line with the client table: retained state,
// home/not_home, discovery config, and their removal for clients no longer published.
#pragma once

#include "blob/blob.h"
#include "mqtt/mqtt_config.h"

// The settings and node id the topics are made of.
void mqtt_publish_setup(const mqtt_config &cfg, const char *node_id);
// After a (re)connect: the broker may have lost everything, so every client is sent again.
void mqtt_publish_all();
// The roster's list: begin, each client, done (clients not in a complete list are offline, and
// withdrawn once the roster's history no longer holds them).
void mqtt_publish_list_begin();
void mqtt_publish_list_client(const blob_attr *client);
void mqtt_publish_list_done(bool ok);
// Reads the roster's history again when it changed: a client that left the view and is no
// longer in it was forgotten, and its topics and discovery config are removed.
void mqtt_publish_check_forgotten();
// One "lanroster.client" event: the client's state, then the event itself.
void mqtt_publish_event(const blob_attr *msg);
// Clears everything this program put on the broker (before the topics or the broker change).
// Sent at qos 0, so that it all leaves with the disconnect that follows.
void mqtt_publish_withdraw_all();
// The settings changed what is published (track, discovery): withdraw and send as needed.
void mqtt_publish_reevaluate(const mqtt_config &cfg);
