/*
 * Writes one client record into a bus message buffer as named fields, either straight into the
 * open container or wrapped in a table of its own. One flag carries success through the chain of
 * adds: after the first failure the remaining fields are skipped, while a container already opened
 * is still closed. A false result can therefore leave a partly filled record in the buffer.
 */
#include "roster/client_blob.h"

#include <arpa/inet.h>

#include "blob/blobmsg.h"

bool roster_client_fields(blob_buf *buf, const roster_client &c)
{
    if (!buf)
        return false;
    bool ok = blobmsg_add_string(buf, "mac", c.mac) == 0;
    ok = ok && blobmsg_add_string(buf, "ipv4", c.ipv4) == 0;
    size_t list = blobmsg_open_array(buf, "ipv6");
    ok = ok && list != 0;
    for (int i = 0; ok && i < c.ipv6_count && i < kNeighIpv6PerMac; ++i) {
        char text[INET6_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET6, c.ipv6[i], text, sizeof text))
            ok = blobmsg_add_string(buf, "", text) == 0;
    }
    // Closed even after a failed add, so that the array does not stay open around whatever the
    // caller adds next.
    if (list != 0)
        blobmsg_close_array(buf, list);
    ok = ok && blobmsg_add_string(buf, "hostname", c.hostname) == 0;
    ok = ok && blobmsg_add_string(buf, "hostname_source", c.hostname_source) == 0;
    ok = ok && blobmsg_add_string(buf, "vendor", c.vendor) == 0;
    ok = ok && blobmsg_add_u8(buf, "random_mac", c.random_mac ? 1 : 0) == 0;
    ok = ok && blobmsg_add_string(buf, "wire_type", c.wire_type) == 0;
    ok = ok && blobmsg_add_string(buf, "band", c.band) == 0;
    ok = ok && blobmsg_add_u32(buf, "signal_level", c.signal_level) == 0;
    ok = ok && blobmsg_add_string(buf, "network", c.network) == 0;
    ok = ok && blobmsg_add_string(buf, "node", c.node) == 0;
    ok = ok && blobmsg_add_string(buf, "port", c.port) == 0;
    ok = ok && blobmsg_add_u8(buf, "online", c.online ? 1 : 0) == 0;
    ok = ok && blobmsg_add_u64(buf, "first_seen", static_cast<uint64_t>(c.first_seen)) == 0;
    ok = ok && blobmsg_add_u64(buf, "last_seen", static_cast<uint64_t>(c.last_seen)) == 0;
    ok = ok && blobmsg_add_u64(buf, "online_since", static_cast<uint64_t>(c.online_since)) == 0;
    return ok;
}

bool roster_client_table(blob_buf *buf, const char *name, const roster_client &c)
{
    // A null buf yields 0, the same value as a failed open, so one test covers both.
    size_t t = buf ? blobmsg_open_table(buf, name) : 0;
    if (t == 0)
        return false;
    bool ok = roster_client_fields(buf, c);
    blobmsg_close_table(buf, t);
    return ok;
}
