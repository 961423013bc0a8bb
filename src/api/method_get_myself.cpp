#include <new>

#include "base/owned.h"

#include "api/methods.h"
#include "api/reply.h"
#include "check/state_files.h"
#include "clients/client_entry.h"
#include "log/log.h"
#include "sources/wired_clients.h"
#include "sources/wireless_ifaces.h"

namespace
{
// Widens with the sign kept, since the reply has only unsigned 32-bit fields: -1 goes out as
// 0xffffffff, not as 255, and a caller gets it back by reading the field as signed.
uint32_t as_int32(int8_t v)
{
    return static_cast<uint32_t>(static_cast<int32_t>(v));
}
} // namespace

LANROSTER_HANDLER(get_myself_client_list)
{
    (void)obj, (void)method, (void)msg;
    static const char kTag[] = "get_myself_client_list";
    log_dbg(kTag, "get myself client list.\n");
    reply_buf_hold r(kTag);
    reply_start(r);
    update_myself_client_list();
    // The hook completion works on a copy of the table, so myself_client_list itself never
    // changes; the copy lives on pages of its own for this call only.
    const client_entry *table = myself_client_list;
    unique_pages<client_entry> myself_copy;
    if (use_dhcp_hook == 1) {
        myself_copy = pages_calloc<client_entry>(kClientSlots);
        if (!myself_copy)
            throw std::bad_alloc();
        client_table_copy(myself_copy.get(), myself_client_list);
        fill_ip_hostname_by_dhcp_hook(myself_copy.get());
        table = myself_copy.get();
    }
    int level = work_mode_level();
    for (int i = 0; i < kClientSlots; ++i) {
        const client_entry &e = table[i];
        if (!e.in_use)
            continue;
        size_t t = reply_open_table(r);
        reply_add_string(r, "mac", e.mac);
        reply_add_string(r, "wire_type", e.wire_type);
        reply_add_string(r, "ip", e.ip);
        reply_add_string(r, "hostname", e.hostname);
        reply_add_u32(r, "is_guest", e.is_guest);
        reply_add_u32(r, "network_type", as_int32(e.network_type));
        reply_add_u32(r, "source_type", as_int32(e.source_type));
        reply_add_string(r, "connection_type", e.connection_type);
        reply_add_string(r, "device_id", e.device_id);
        reply_add_u32(r, "signal_level_2g", e.signal_level_2g);
        reply_add_u32(r, "signal_level_5g", e.signal_level_5g);
        reply_add_u32(r, "signal_level_6g", e.signal_level_6g);
        reply_add_u32(r, "device_level", static_cast<uint32_t>(level));
        reply_add_u32(r, "client_type", as_int32(e.client_type));
        reply_close_table(r, t);
    }
    reply_send(r, ctx, req);
    return 0;
}
