/*
 * Answers a bus call with the IPv4 neighbours found in one fresh dump of the neighbour table. Each
 * address and MAC pair becomes one unnamed table in the reply. When the dump cannot be allocated
 * or filled, the method logs it and returns -1 without taking the reply buffer or sending
 * anything.
 */
#include "api/methods.h"
#include "api/reply.h"
#include "base/owned.h"
#include "core/mac_text.h"
#include "legacy/ip_text.h"
#include "legacy/neigh_table.h"
#include "legacy/neigh_walk.h"
#include "log/log.h"

LANROSTER_HANDLER(arp_sniffer_get_ARP)
{
    (void)obj, (void)method, (void)msg;
    static const char kTag[] = "arp_sniffer_get_ARP";
    log_dbg(kTag, "get_ARP start\n");
    int status = 0;
    neigh_dump_buffer dump;
    if (!dump.allocate()) {
        log_err("ARP_sniffer: neigh buff malloc failed.\n");
        status = -1;
    } else if (dump.dump() < 0) {
        log_err("ARP_sniffer: get neigh failed.\n");
        status = -1;
    } else {
        reply_buf_hold r(kTag);
        reply_start(r);
        neigh_walk(dump.data(), dump.used(), kNeighIpv4Pairs, [&r](const neigh_record &rec) {
            unique_text ip(ip_to_text(rec.dst_ipv4()));
            if (!ip)
                return true;
            // Six two-digit groups, five dashes and the terminator: 12 + 5 + 1 = 18 bytes.
            char mac[18];
            mac_to_dashed_str(rec.lladdr, mac);
            // Opened only once the address text exists, so a skipped record leaves no empty table
            // behind.
            size_t table = reply_open_table(r);
            reply_add_string(r, "ip", ip.get());
            reply_add_string(r, "mac", mac);
            reply_close_table(r, table);
            return true;
        });
        reply_send(r, ctx, req);
    }
    log_dbg(kTag, "get_ARP end\n");
    return status;
}
