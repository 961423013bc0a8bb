// The "lanroster" bus object: its method table, argument policies and publication.
#pragma once

#include "blob/blobmsg.h"
#include "bus/bus.h"

// Slots of the method table, in the order callers see them.
enum lanroster_method_slot {
    METHOD_UPDATE,
    METHOD_GET_ARP,
    METHOD_GET,
    METHOD_UPDATE_LAN,
    METHOD_GET_MYSELF,
    METHOD_TRIGGER_CHECK,
    METHOD_ACCESS,
    METHOD_IOT,
    METHOD_MAX_DISCONNECT_COUNTER,
    METHOD_LOG,
    METHOD_MAC_HOST_LIST,
    METHOD_COUNT
};

enum get_policy_field {
    GET_REQUEST_TYPE,
    GET_IPV4_ADDR,
    GET_IPV6_BYTE1,
    GET_IPV6_BYTE2,
    GET_IPV6_BYTE3,
    GET_IPV6_BYTE4,
    GET_POLICY_COUNT
};
enum lan_info_policy_field { LAN_INFO_IPV4_ADDR, LAN_INFO_IPV4_MASK, LAN_INFO_POLICY_COUNT };
// Not registered with the method: "access" parses its arguments with it inside the handler.
enum access_policy_field { ACCESS_MAC, ACCESS_IFNAME, ACCESS_ACTION, ACCESS_POLICY_COUNT };
enum iot_policy_field {
    IOT_ID,
    IOT_MODULE,
    IOT_CATEGORY,
    IOT_NAME,
    IOT_STATE,
    IOT_ACTION,
    IOT_POLICY_COUNT
};
enum max_disconnect_counter_policy_field {
    MAX_DISCONNECT_COUNTER_VALUE,
    MAX_DISCONNECT_COUNTER_POLICY_COUNT
};

extern const blobmsg_policy get_policy[GET_POLICY_COUNT];
extern const blobmsg_policy lan_info_policy[LAN_INFO_POLICY_COUNT];
extern const blobmsg_policy access_policy[ACCESS_POLICY_COUNT];
extern const blobmsg_policy iot_policy[IOT_POLICY_COUNT];
extern const blobmsg_policy max_disconnect_counter_policy[MAX_DISCONNECT_COUNTER_POLICY_COUNT];

extern const bus_method lanroster_methods[METHOD_COUNT];
extern bus_object_type lanroster_type;
extern bus_object lanroster_object;

// Publishes the object on ctx; a bus status.
int lanroster_object_publish(bus_context *ctx);
