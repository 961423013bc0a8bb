// What the main AP's sync stand-in does with a report it has taken from the mesh link: it puts
// what the report says into the list of the extenders' clients (re_list.h), then asks its own
// node's daemon for a cycle.
#pragma once

#include <string>

// Once, before the first report: the loop's timer for reports that wait for the list.
void sync_reports_start();
// line is the link's request line, peer_ip the range extender's LAN address (a node of the node
// file, as the answer that took the report has checked).
void sync_take_report(const std::string &line, const char *peer_ip);
