// The "lanroster.clients" bus object: the merged client view, one table per client.
#pragma once

#include "blob/blobmsg.h"
#include "bus/bus.h"

enum clients_method_slot { CLIENTS_LIST, CLIENTS_SHOW, CLIENTS_FORGET, CLIENTS_METHOD_COUNT };
enum clients_mac_policy_field { CLIENTS_MAC, CLIENTS_MAC_POLICY_COUNT };
enum clients_list_policy_field { CLIENTS_LIST_ALL, CLIENTS_LIST_POLICY_COUNT };

extern const blobmsg_policy clients_mac_policy[CLIENTS_MAC_POLICY_COUNT];
extern const blobmsg_policy clients_list_policy[CLIENTS_LIST_POLICY_COUNT];
extern const bus_method clients_methods[CLIENTS_METHOD_COUNT];
extern bus_object_type clients_type;
extern bus_object clients_object;

// Publishes the object on ctx; a bus status.
int clients_object_publish(bus_context *ctx);
