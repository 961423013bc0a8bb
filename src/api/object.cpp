/*
 * Defines the data that describes the "lanroster" bus object: the argument policies, the method
 * table and the object itself, which lanroster_object_publish adds to a bus context. Each table
 * entry pairs a public name with a handler wrapped by method_table::method, so exceptions are
 * caught before they reach the bus. The arrays are indexed by the enums of object.h.
 */
#include "api/object.h"

#include <iterator>

#include "api/method_table.h"
#include "api/methods.h"
#include "log/log.h"

const blobmsg_policy get_policy[] = {
    {"request_type", BLOBMSG_TYPE_INT32}, {"ipv4_addr", BLOBMSG_TYPE_INT32},
    {"ipv6_byte1", BLOBMSG_TYPE_INT32},   {"ipv6_byte2", BLOBMSG_TYPE_INT32},
    {"ipv6_byte3", BLOBMSG_TYPE_INT32},   {"ipv6_byte4", BLOBMSG_TYPE_INT32},
};
// Catches a missing or extra row only. Two rows in the wrong order still compile, and handlers
// would then read one argument under the index of another.
static_assert(std::size(get_policy) == GET_POLICY_COUNT);

const blobmsg_policy lan_info_policy[] = {
    {"ipv4_addr", BLOBMSG_TYPE_STRING},
    {"ipv4_mask", BLOBMSG_TYPE_INT32},
};
static_assert(std::size(lan_info_policy) == LAN_INFO_POLICY_COUNT);

const blobmsg_policy access_policy[] = {
    {"mac", BLOBMSG_TYPE_STRING},
    {"ifname", BLOBMSG_TYPE_STRING},
    {"action", BLOBMSG_TYPE_STRING},
};
static_assert(std::size(access_policy) == ACCESS_POLICY_COUNT);

// The state comes before the action here, as in iot_policy_field; the handler picks arguments by
// these positions, for example tb[IOT_ACTION] at index 5.
const blobmsg_policy iot_policy[] = {
    {"id", BLOBMSG_TYPE_STRING},       {"module", BLOBMSG_TYPE_STRING},
    {"category", BLOBMSG_TYPE_STRING}, {"name", BLOBMSG_TYPE_STRING},
    {"state", BLOBMSG_TYPE_STRING},    {"action", BLOBMSG_TYPE_STRING},
};
static_assert(std::size(iot_policy) == IOT_POLICY_COUNT);

const blobmsg_policy max_disconnect_counter_policy[] = {
    {"max_disconnect_counter", BLOBMSG_TYPE_INT32},
};
static_assert(std::size(max_disconnect_counter_policy) == MAX_DISCONNECT_COUNTER_POLICY_COUNT);

using method_table::method;

// Keep the rows in the order of lanroster_method_slot. Methods listed without a policy register a
// null policy with a count of 0.
const bus_method lanroster_methods[] = {
    method<method_update>("update"),
    method<arp_sniffer_get_ARP>("get_ARP"),
    method<arp_sniffer_get>("get", get_policy),
    method<arp_sniffer_update_lan_info>("update_lan", lan_info_policy),
    method<get_myself_client_list>("get_myself"),
    method<trigger_client_check>("trigger_check"),
    method<method_access>("access"),
    method<iot_device_handle>("iot", iot_policy),
    method<modify_max_disconnect_counter>("max_disconnect_counter", max_disconnect_counter_policy),
    method<method_log>("log"),
    method<method_mac_host_list>("mac_host_list"),
};
static_assert(std::size(lanroster_methods) == METHOD_COUNT);

// The type and the object below point to the same table and count, so a new method is added in one
// place.
bus_object_type lanroster_type = {"lanroster_type", 0, lanroster_methods, METHOD_COUNT};

bus_object lanroster_object = {
    "lanroster", 0, &lanroster_type, lanroster_methods, METHOD_COUNT, nullptr,
};

int lanroster_object_publish(bus_context *ctx)
{
    return bus_add_object(ctx, &lanroster_object);
}
