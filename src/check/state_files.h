// The JSON files the check cycle exchanges with the rest of the node.
#pragma once

#include <cstdio>

#include "base/owned.h"
#include "clients/client_entry.h"

// Writes table's in-use slots, in slot order, to "/tmp/lanroster/myself_client_list" as one JSON
// array (replaced whole), then brings the wire-type history up to date from the same table.
// 0, or -1 when the array cannot be built or written; a failed write still updates the history.
int save_myself_client_list(const client_entry *table);
// Records in "/tmp/lanroster/history_wire_type" the last wire type ("wired" or "wireless") of
// every MAC table holds; entries of MACs no longer in the table keep their type.  The file is
// rewritten (whole) only when a type changed or a MAC is new.  0 when it is up to date, -1 on
// failure.
int update_history_wire_type(const client_entry *table);

// Completes the addresses, host names and client types of table's clients from the DHCP hook's
// "/tmp/dhcp_hook.file", marking each found client non-static and every client online.
void fill_ip_hostname_by_dhcp_hook(client_entry *table);
// This node's mesh level: the integer "level" of "/tmp/work_mode", 0 when it cannot be read.
int work_mode_level();

// Reads a state file opened by the caller whole (first_line: up to its first line end) into a
// zeroed buffer of its size plus one, sized by seeking to its end.  Each step that fails is
// logged at debug under tag with the state files' shared texts, and gives false.  The text may
// end early at an embedded NUL; the buffer never lacks a terminator.
bool read_state_text(FILE *f, const char *tag, bool first_line, unique_text *out);
