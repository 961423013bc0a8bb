#include "sources/wireless_clients.h"

uint8_t wireless_fill_pending = 1;

void fill_wireless_client(client_entry *, int) {}
int client_table_find_wireless(const char *)
{
    return -1;
}
