// The main AP's view of the range extenders' clients: when to have the mesh platform gather
// their lists, and their merge into cur_client_list.
#pragma once

#include <cstdint>

#include <json-c/json.h>

// bound_mesh_dev_count as it was at the previous fetch decision.
extern int32_t last_bound_mesh_dev_count;
// A fetch is due and has not run yet.
extern uint8_t need_re_client_list;
// Fetch decisions taken in a row while one was due; 0 once none is.
extern int32_t get_client_list_times;

// Writes this node's own clients out, runs "get_re_client_list" when a fetch is due, then merges
// "/tmp/lanroster/re_client_list" into cur_client_list.
void get_re_client_list();
// Running "peerscan" processes, as counted by "ps"; -1 when the count cannot be had.
int check_peerscan_is_running();
// Merges each element of a parsed RE client list (anything but an array counts as empty) into
// cur_client_list; stops at the first that finds no free slot.
void fill_re_client_list(json_object *list);
