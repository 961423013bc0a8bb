// A client of the roster as lanroster-cli reads it from "lanroster.clients" and shows it: the
// table, the detail view and the event lines.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "blob/blob.h"
#include "cli/node_names.h"

struct cli_client {
    std::string mac, ipv4, hostname, hostname_source, vendor, wire_type, band, network, node, port;
    std::vector<std::string> ipv6;
    uint32_t signal_level = 0;
    bool online = false, random_mac = false;
    int64_t first_seen = 0, last_seen = 0, online_since = 0;
};

// The client of one table (missing or mistyped fields stay empty).
cli_client cli_client_parse(const blob_attr *table);
// The clients of a "list" reply's "clients" array.
std::vector<cli_client> cli_clients_parse(const blob_attr *reply);

// Sorted by name, case aside, nameless ones last; the MAC orders the same names.
void cli_sort_by_name(std::vector<cli_client> &clients);
// The aligned table of list, with its header line; nodes by name where names has one.
std::string cli_list_text(const std::vector<cli_client> &clients, const cli_node_names &names);
// The detail view of show: one "field: value" line each.
std::string cli_show_text(const cli_client &c, const cli_node_names &names);
// One line for a "lanroster.client" event received at (seconds, milliseconds).
std::string cli_event_text(const blob_attr *event, time_t at, int ms, const cli_node_names &names);

// Local time as "2027-01-03 14:05:09"; "-" for 0.
std::string cli_time_text(int64_t unix_seconds);
