#include "legacy/client_list.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/owned.h"
#include "base/text_copy.h"
#include "blob/blobmsg_json.h"
#include "core/json_file.h"
#include "core/lan_info.h"
#include "core/mac_text.h"
#include "hostlookup/host_cache.h"
#include "hostlookup/name_query.h"
#include "legacy/assoc_list.h"
#include "legacy/bridge_tables.h"
#include "legacy/dhcp_table.h"
#include "legacy/ip_text.h"
#include "legacy/mesh_filter.h"
#include "legacy/neigh_table.h"
#include "legacy/neigh_walk.h"
#include "legacy/reader_table.h"
#include "log/log.h"
#include "paths/paths.h"

// Head and tail are null together when the list is empty; the tail lets nodes be appended in dump
// order without a walk.
client_node *client_head = nullptr;
client_node *client_tail = nullptr;

namespace
{
constexpr size_t kHostnameMax = sizeof(client_node::hostname) - 1;
const char kRuntimeLanFile[] = "/tmp/runtime_ip_info_lan";

// The sources of one pass, each a zeroed heap table that its reader grows; freed on every path.
struct pass_sources {
    reader_table<dhcp_lease> leases;
    int lease_num = 0;
    reader_table<assoc_entry> assoc;
    int assoc_num = 0;
    reader_table<unbind_entry> unbind;
    int unbind_num = 0;
    neigh_dump_buffer neigh;
    reader_table<assoc_entry> fdb;
    int fdb_num = 0;
};

// Leaves the globals alone, so the caller must clear them once the nodes are gone.
void free_list(client_node *head)
{
    while (head) {
        client_node *next = head->next;
        free(head);
        head = next;
    }
}

uint32_t dotted_value(const char *text)
{
    uint32_t value = 0, octet = 0;
    for (const char *p = text; *p; ++p) {
        if (*p == '.') {
            value = (value << 8) + octet;
            octet = 0;
        } else {
            octet = octet * 10 + static_cast<uint32_t>(static_cast<unsigned char>(*p) - '0');
        }
    }
    return (value << 8) + octet;
}

bool in_fdb(const uint8_t mac[6], const assoc_entry *fdb, int n)
{
    for (int i = 0; i < n; ++i)
        if (memcmp(fdb[i].mac, mac, 6) == 0)
            return true;
    return false;
}

// Appends one node for each IPv4 neighbour that is in the LAN subnet, is not a mesh device and was
// not learned on an unbind port.
void fill_client_by_neigh_and_fdb(const pass_sources &src)
{
    log_info("fill_client_by_neigh\n");
    // The subnet test below needs the address, and an empty text would count as 0.0.0.0. Only the
    // address is loaded here, not the prefix length.
    if (lanIP[0] == '\0') {
        load_lan_ip();
        log_err("Update IPs,lanIP=%s\n", lanIP);
    }
    neigh_walk(src.neigh.data(), src.neigh.used(), kNeighIpv4Pairs, [&](const neigh_record &rec) {
        unique_text ip(ip_to_text(rec.dst_ipv4()));
        if (!ip)
            return true;
        log_info("fill_client_by_neigh:IP %s\n", ip.get());
        if (!same_subnet(ip.get(), lanIP, lanMask) || is_mesh_device_mac(rec.lladdr) ||
            check_unbind_client_mac(rec.lladdr, src.unbind.data(), src.unbind_num))
            return true;
        // Zeroed memory gives a null next, an empty hostname and guest 0, which the later steps
        // take as not yet decided.
        client_node *node = static_cast<client_node *>(calloc(1, sizeof(client_node)));
        if (!node) {
            log_err("Malloc failed.\n");
            exit(1);
        }
        node->ip = rec.dst_ipv4();
        memcpy(node->mac, rec.lladdr, 6);
        // Guest 1 set here makes the association step skip its defaults for this node, so these
        // three values last unless an association record matches.
        if (in_fdb(node->mac, src.fdb.data(), src.fdb_num)) {
            const uint8_t *m = node->mac;
            log_dbg("fill_client_by_neigh_and_fdb", "is_guest_by_fdb: %2x:%2x:%2x:%2x:%2x:%2x\n",
                    m[0], m[1], m[2], m[3], m[4], m[5]);
            node->wire_type = 4;
            node->guest = 1;
            node->net_class = 1;
        }
        if (client_tail)
            client_tail->next = node;
        else
            client_head = node;
        client_tail = node;
        return true;
    });
}

// Gives nodes without a guest mark their defaults, then lets the first association record with the
// same MAC overrule them.
void fill_client_by_assoclist(const pass_sources &src)
{
    static const char kTag[] = "fill_client_by_assoclist";
    log_info("fill_client_by_assoclist\n");
    for (client_node *node = client_head; node; node = node->next) {
        const uint8_t *m = node->mac;
        log_dbg(kTag, "----get wired and guest:%02x-%02x-%02x-%02x-%02x-%02x\n", m[0], m[1], m[2],
                m[3], m[4], m[5]);
        if (node->guest != 1) {
            node->wire_type = 3;
            node->guest = 2;
        }
        if (node->net_class != 1 && node->net_class != 2)
            node->net_class = 0;
        log_info("  assoc_num:%d\n", src.assoc_num);
        for (int i = 0; i < src.assoc_num; ++i) {
            const assoc_entry &a = src.assoc[i];
            log_dbg(kTag, "  --test assoc node:%02x-%02x-%02x-%02x-%02x-%02x\n", a.mac[0], a.mac[1],
                    a.mac[2], a.mac[3], a.mac[4], a.mac[5]);
            if (memcmp(a.mac, node->mac, 6) != 0)
                continue;
            node->wire_type = 4;
            // The record wins over the FDB mark too: a node that came in with guest 1 and
            // net_class 1 leaves with 2 and 2 when its mode is "iot". Any mode other than the two
            // named here gives guest 2 and net_class 0.
            if (strcmp(a.mode, "guest") == 0) {
                node->guest = 1;
                node->net_class = 1;
            } else if (strcmp(a.mode, "iot") == 0) {
                node->guest = 2;
                node->net_class = 2;
            } else {
                node->guest = 2;
                node->net_class = 0;
            }
            // The first match decides, so a MAC listed twice keeps the mode of its earlier line.
            break;
        }
    }
}

// Copies at most 63 characters of a name into the node, saying so when it was longer.
void set_hostname(client_node *node, const char *name, int len)
{
    memset(node->hostname, 0, sizeof node->hostname);
    if (len > static_cast<int>(kHostnameMax))
        log_err("host name is too long(%d), cut it...\n", len);
    size_t n = len > 0 ? static_cast<size_t>(len) : 0;
    copy_text_bounded(node->hostname, name, std::min(n, kHostnameMax) + 1);
}

// A client the cache knows: a fresh entry shows its name; a stale one is asked again, with the
// protocol that found it first, and keeps its name when nothing answers.  A stale name that came
// from a lease is refreshed from the lease while the lease still names the client.
void name_from_cache(client_node *node, mac_host_entry *entry, int fresh, const char *lease_name,
                     bool has_lease)
{
    static const char kTag[] = "fill_client_by_mac_host";
    log_dbg(kTag, "  cached mac host %s\n", entry->name);
    if (!fresh) {
        // A null protocol marks a name that came from a lease. If the lease no longer gives a
        // name, the client is queried over the network with no preferred protocol.
        if (!entry->protocol && has_lease && lease_name[0]) {
            addMACHost(lease_name, static_cast<int>(strlen(lease_name)), node->mac, nullptr);
        } else {
            unique_text ip(ip_to_text(node->ip));
            char *raw = nullptr;
            // A local copy, because getHostname overwrites it with the protocol that answered.
            host_protocol *proto = entry->protocol;
            int len = ip ? getHostname(ip.get(), &raw, &proto) : 0;
            // Takes ownership at once, so the text is freed whether or not the query found a name.
            unique_text name(raw);
            if (len > 0 && name) {
                log_dbg(kTag, "  getHostname %s\n", name.get());
                addMACHost(name.get(), len, node->mac, proto);
            }
        }
    }
    // addMACHost may have replaced the entry's name; read it again.
    int ignored = 0;
    mac_host_entry *now = findMACHost(node->mac, &ignored);
    const mac_host_entry *shown = now ? now : entry;
    set_hostname(node, shown->name, shown->name_len);
}

// Returns the number of nodes in the list, including those left without a name.
int fill_client_by_mac_host(const pass_sources &src)
{
    static const char kTag[] = "fill_client_by_mac_host";
    log_info("fill_client_by_mac_host\n");
    int count = 0;
    for (client_node *node = client_head; node; node = node->next) {
        ++count;
        const uint8_t *m = node->mac;
        log_dbg(kTag, "---fill_client_by_mac_host:%02x-%02x-%02x-%02x-%02x-%02x\n", m[0], m[1],
                m[2], m[3], m[4], m[5]);
        int fresh = 0;
        mac_host_entry *cached = findMACHost(node->mac, &fresh);
        char host[64] = {};
        uint8_t type = 0;
        // Runs for cached clients too: the client type comes from here, and the leased name may
        // refresh a stale entry.
        int leased = find_hostname_client_type_by_dhcp(src.leases.data(), src.lease_num, node->mac,
                                                       host, &type);
        node->client_type = type;
        if (cached) {
            name_from_cache(node, cached, fresh, host, leased == 1);
            continue;
        }
        // Without an address text no query is possible, so the node keeps its type and an empty
        // hostname.
        unique_text ip(ip_to_text(node->ip));
        if (!ip)
            continue;
        // Cleared before the lookup is repeated, so that a value left over from another client
        // cannot decide below whether this leased name is cached.
        flag_unknown = 0;
        find_hostname_client_type_by_dhcp(src.leases.data(), src.lease_num, node->mac, host, &type);
        node->client_type = type;
        copy_text_bounded(node->hostname, host);
        log_dbg(kTag, "  dhcp host %s\n", host);
        if (host[0] == '\0') {
            char *raw = nullptr;
            host_protocol *proto = nullptr;
            int len = getHostname(ip.get(), &raw, &proto);
            unique_text name(raw);
            if (len <= 0 || !name) {
                // The placeholder is shown but not cached, so the next pass looks for a name
                // again.
                copy_text_bounded(node->hostname, unknown_host);
            } else {
                log_dbg(kTag, "  getHostname %s\n", name.get());
                log_dbg(kTag, "  cache get host %s\n", name.get());
                addMACHost(name.get(), len, node->mac, proto);
                set_hostname(node, name.get(), len);
            }
        } else if (flag_unknown == 0) {
            log_dbg(kTag, "  cache dhcp host %s\n", host);
            // The null protocol records that the name came from a lease, which name_from_cache
            // relies on later. A name with flag_unknown set is shown without being cached.
            addMACHost(host, static_cast<int>(strlen(host)), node->mac, nullptr);
        }
    }
    return count;
}
} // namespace

// Frees each node, so node pointers kept elsewhere, including those in a mac_index, must not be
// used afterwards.
void client_list_reset()
{
    free_list(client_head);
    client_head = nullptr;
    client_tail = nullptr;
}

// Returns the number of clients, where 0 is a valid empty list, or -1 when a source fails.
int update_client_list()
{
    // A missing interface gives -1, which matches nothing in the unbind list, so the pass goes on
    // without it.
    int ath04_port = get_bridge_port("ath04");
    int ath14_port = get_bridge_port("ath14");

    pass_sources src;
    if (!src.leases.allocate(kDhcpTableInitial)) {
        log_err("lanroster: out of memory.\n");
        return -1;
    }
    src.lease_num = get_dhcp_table(src.leases.table(), src.leases.capacity());
    if (src.lease_num < 0) {
        log_err("lanroster: dhcp obtain failed.\n");
        return -1;
    }
    if (!src.assoc.allocate(kAssocListInitial)) {
        log_err("lanroster: out of memory.\n");
        return -1;
    }
    src.assoc_num = get_assoc_list(src.assoc.table(), src.assoc.capacity());
    if (src.assoc_num < 0) {
        log_err("lanroster: assoc obtain failed.\n");
        return -1;
    }
    if (!src.unbind.allocate(kUnbindListInitial)) {
        log_err("lanroster: out of memory.\n");
        return -1;
    }
    src.unbind_num =
        get_unbind_list(src.unbind.table(), src.unbind.capacity(), ath04_port, ath14_port);
    if (src.unbind_num < 0) {
        log_err("lanroster: unbind list obtain failed.\n");
        return -1;
    }
    if (!src.neigh.allocate()) {
        log_err("ARP_sniffer: neigh buff malloc failed.\n");
        return -1;
    }
    if (src.neigh.dump() < 0) {
        log_err("ARP_sniffer: get neigh failed.\n");
        return -1;
    }
    if (!src.fdb.allocate(kClientFdbInitial)) {
        fputs("lanroster: malloc out of memory.\n", stderr);
        return -1;
    }
    src.fdb_num = get_client_fdb_list(src.fdb.table(), src.fdb.capacity());
    if (src.fdb_num < 0) {
        fputs("lanroster: client obtain failed.\n", stderr);
        return -1;
    }

    // No step from here on returns an error, so the old list can be dropped.
    client_list_reset();
    fill_client_by_neigh_and_fdb(src);
    fill_client_by_assoclist(src);
    return fill_client_by_mac_host(src);
}

// Compares bytes, not text. A client with several IPv4 addresses has several nodes, and the first
// in dump order is returned.
client_node *find_client_by_mac(const char *mac_text)
{
    uint8_t mac[6] = {};
    mac_text_to_bytes(mac_text, mac);
    for (client_node *node = client_head; node; node = node->next)
        if (memcmp(node->mac, mac, 6) == 0)
            return node;
    return nullptr;
}

// The index stores pointers to the nodes, not copies, so it must be filled again after each update
// or reset of the list. Sealing follows the last add.
void index_client_list(mac_index *ix)
{
    ix->clear();
    for (const client_node *node = client_head; node; node = node->next)
        ix->add(node->mac, node);
    ix->seal();
}

// Use only an index filled since the last reset; an older one would yield pointers to freed nodes.
const client_node *find_indexed_client(const mac_index &ix, const char *mac_text)
{
    uint8_t mac[6] = {};
    mac_text_to_bytes(mac_text, mac);
    return static_cast<const client_node *>(ix.find(mac));
}

// ip must be in the form the neighbour record delivered, because the two values are compared as
// they stand.
client_node *find_client_by_ip(uint32_t ip)
{
    for (client_node *node = client_head; node; node = node->next)
        if (node->ip == ip)
            return node;
    return nullptr;
}

int same_subnet(const char *a, const char *b, int32_t prefix_len)
{
    if (!a || !b)
        return 0;
    // Any prefix length gives a shift below 32: a mask from a caller can never shift too far.
    unsigned shift = static_cast<unsigned>((int64_t{32} - prefix_len) & 31);
    return (dotted_value(a) >> shift) == (dotted_value(b) >> shift) ? 1 : 0;
}

// When the file cannot be read or has no "lan_ip", lanIP keeps its previous value.
void load_lan_ip()
{
    std::string path = path_of(kRuntimeLanFile);
    json_ref doc(json_object_from_file(path.c_str()));
    if (!doc) {
        log_err("open %s error...\n", kRuntimeLanFile);
        return;
    }
    if (const char *ip = json_string_member(doc.get(), "lan_ip"))
        copy_text_bounded(lanIP, ip);
}
