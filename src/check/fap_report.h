// A range extender's report of its clients' joins, changes and departures to the main AP,
// carried by the mesh synchronisation service ("sync" "request").
#pragma once

#include <cstdint>

#include "blob/blob.h"

inline constexpr int32_t kFapReportOpcode = 50226;
inline constexpr int kSyncRequestTimeoutMs = 8000;

// Something to report in this cycle.
extern uint8_t need_send;
// Slots of cur_client_list whose clients are new or changed, and of last_client_list whose
// clients are gone, in slot order.
extern int32_t conn_index_list[512];
extern int32_t conn_index_count;
extern int32_t disconn_index_list[512];
extern int32_t disconn_index_count;
// 1 from the start of a send until the main AP confirms it.
extern int32_t send_failed;

// Compares cur_client_list with last_client_list (what the main AP was last told).
void check_re_client_action();
// Builds the report from the index lists and sends it when need_send is set; the outcome is in
// send_failed.
void ubus_send_client_info_to_fap();
// Sends msg (the built report, json its text for the log) on a connection of its own: two
// attempts, a second after a failed invoke.
void ubus_send_request_call(const blob_attr *msg, const char *json);
// Takes the main AP's answer: only {"success": 1, "data": {"result": {"recv": 1}}} clears
// send_failed.  msg is null when the answer carried no message.
void sync_request_accept(const blob_attr *msg);
