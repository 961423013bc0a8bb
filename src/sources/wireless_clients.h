// The stations associated to this node's radios, read once into myself_client_list; afterwards
// association events keep the wireless entries.
#pragma once

#include <cstdint>

#include "clients/client_entry.h"

// 1 until the association list has been read; the rebuild of myself_client_list clears it
// before it calls fill_wireless_client.  Nothing sets it again.
extern uint8_t wireless_fill_pending;

// Runs the platform's association script and adds every station of /tmp/stalist to table
// (count slots, normally myself_client_list and 512).  Reading stops at a station the table
// already holds and when the table is full.
void fill_wireless_client(client_entry *table, int count);

// The first slot of myself_client_list whose mac equals mac exactly and whose wire_type is
// "wireless", or -1.  in_use is not looked at: a freed slot has an empty mac.
int client_table_find_wireless(const char *mac);
