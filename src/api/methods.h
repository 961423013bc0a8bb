// The handlers of the "lanroster" methods.
#pragma once

#include <cstdint>

#include "bus/bus.h"

#define LANROSTER_HANDLER(name)                                                                    \
    int name(bus_context *ctx, bus_object *obj, bus_request_data *req, const char *method,         \
             const blob_attr *msg)

LANROSTER_HANDLER(method_update);
LANROSTER_HANDLER(arp_sniffer_get_ARP);
LANROSTER_HANDLER(arp_sniffer_get);
LANROSTER_HANDLER(arp_sniffer_update_lan_info);
LANROSTER_HANDLER(get_myself_client_list);
LANROSTER_HANDLER(trigger_client_check);
LANROSTER_HANDLER(method_access);
LANROSTER_HANDLER(iot_device_handle);
LANROSTER_HANDLER(modify_max_disconnect_counter);
LANROSTER_HANDLER(method_log);
LANROSTER_HANDLER(method_mac_host_list);

// Monotonic seconds of the last "access" call that was answered; 0 before the first.  An
// answered call that comes more than kAccessCycleGap seconds after it runs a check cycle.
extern uint32_t last_access_time;
inline constexpr uint32_t kAccessCycleGap = 60;
