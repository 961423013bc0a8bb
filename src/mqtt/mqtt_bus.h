// The companion's side of the router's bus: the roster's client list and its client events,
// followed across restarts of the broker and of the daemon.
#pragma once

#include "blob/blob.h"

struct mqtt_bus_callbacks {
    // A full list begins: every client told of from now on until list_done is in the view.
    void (*list_begin)();
    // One client table of the list.
    void (*list_client)(const blob_attr *client);
    // The list is complete (ok) or could not be had (the clients told of so far stay).
    void (*list_done)(bool ok);
    // One "lanroster.client" event; msg is its body.
    void (*event)(const blob_attr *msg);
};

// Connects (or keeps trying with the back-off), registers for the events, then asks for the
// list; the same after every reconnect and whenever the roster's object appears anew.
void mqtt_bus_start(const mqtt_bus_callbacks &cb);
void mqtt_bus_stop();
bool mqtt_bus_connected();
// Whether an object of that name is published now (false while the bus is away).
bool mqtt_bus_has_object(const char *path);
// Asks for the list again (coalesced: at most one request is outstanding, and one more is
// remembered).
void mqtt_bus_request_list();
