#include "check/liveness.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/owned.h"
#include "base/text_copy.h"
#include "clients/client_entry.h"
#include "clients/client_index.h"
#include "core/lan_info.h"
#include "roster/view_events.h"
#include "core/line_scan.h"
#include "core/mac_text.h"
#include "core/util.h"
#include "core/work_mode.h"
#include "legacy/client_list.h"
#include "legacy/ip_text.h"
#include "legacy/mesh_filter.h"
#include "legacy/neigh_table.h"
#include "legacy/neigh_walk.h"
#include "legacy/reader_table.h"
#include "log/log.h"
#include "paths/paths.h"
#include "sources/wireless_ifaces.h"

neigh_client *neigh_client_list = nullptr;
int neigh_client_num = 0;
uint8_t legacy_refresh_pending = 0;
uint8_t ip_changed = 0;

namespace
{
const char kDevicesFile[] = "/proc/client-type/devices";
constexpr size_t kDeviceLineLen = 1024;
constexpr size_t kDeviceWordLen = 18;    // first word: at most 17 characters
constexpr size_t kDeviceAddressLen = 40; // address word: at most 39 characters
constexpr int kWiredDisconnectLimit = 2;

// Records neigh_client_list has room for.  The list is built anew at every pass; room is made
// in doubling steps, since a reallocation for every record would leave a freed block of every
// size on the way in the C library's caches of small blocks, where they stay resident.
size_t g_neigh_client_room = 0;
constexpr size_t kNeighClientFirstRoom = 16;

// Appends one record; false (and the list emptied) when the array cannot grow.
bool append_neigh_client(const uint8_t mac[6], const char *ip)
{
    size_t have = static_cast<size_t>(neigh_client_num);
    if (have >= g_neigh_client_room) {
        size_t room = have ? have * 2 : kNeighClientFirstRoom;
        void *grown = table_resize(neigh_client_list, have * sizeof(neigh_client),
                                   room * sizeof(neigh_client));
        if (!grown) {
            log_err("lanroster: out of memory\n");
            free(neigh_client_list);
            neigh_client_list = nullptr;
            neigh_client_num = 0;
            g_neigh_client_room = 0;
            return false;
        }
        neigh_client_list = static_cast<neigh_client *>(grown);
        g_neigh_client_room = room;
    }
    neigh_client &rec = neigh_client_list[have];
    memcpy(rec.mac, mac, sizeof rec.mac);
    copy_text_bounded(rec.ip, ip);
    ++neigh_client_num;
    return true;
}

// The next white-space word of a device line into out; false when there is none or when it is
// longer than out holds (a cut address could name another host, so such a line is not used).
template <size_t N> bool device_word(const char *&p, char (&out)[N])
{
    // One character larger than out, so that a word just too long is noticed: with N = 18, a
    // length of 17 passes and 18 is refused. p moves on only when a word is accepted.
    char word[N + 1];
    const char *end = next_token(p, word, sizeof word);
    if (!end || strlen(word) > N - 1)
        return false;
    copy_text_bounded(out, word);
    p = end;
    return true;
}

// How many of the three fields "word address integer" a device line gives, in order.
int scan_device_line(const char *line, char (&word)[kDeviceWordLen],
                     char (&address)[kDeviceAddressLen])
{
    const char *p = line;
    if (!device_word(p, word))
        return 0;
    if (!device_word(p, address)) {
        address[0] = '\0';
        return 1;
    }
    char number[32];
    if (!next_token(p, number, sizeof number))
        return 2;
    char *end = nullptr;
    (void)strtol(number, &end, 10);
    // strtol has to use at least one character, so "12ab" counts as an integer and gives 3, while
    // "x1" gives 2.
    return end != number ? 3 : 2;
}
} // namespace

void clear_neigh_client_list()
{
    if (neigh_client_num == 0 && !neigh_client_list)
        return;
    log_dbg("clear_neigh_client_list", "free:%p\n", static_cast<void *>(neigh_client_list));
    free(neigh_client_list);
    neigh_client_list = nullptr;
    neigh_client_num = 0;
    g_neigh_client_room = 0;
}

void fill_neigh_client_list(const uint8_t *buf, size_t len)
{
    static const char kTag[] = "fill_neigh_client_list";
    log_dbg(kTag, "start to parse netlink msg\n");
    bool complete = true;
    // The callback returns true to go on to the next record, also for one it leaves out, and false
    // to stop the walk.
    neigh_walk(buf, len, kNeighIpv4Pairs, [&](const neigh_record &rec) {
        unique_text ip(ip_to_text(rec.dst_ipv4()));
        if (!ip)
            return true;
        if (!same_subnet(ip.get(), lanIP, lanMask) || is_mesh_device_mac(rec.lladdr))
            return true;
        if (!append_neigh_client(rec.lladdr, ip.get())) {
            // append_neigh_client has already emptied the list, so the records accepted before
            // this one are gone as well.
            complete = false;
            return false;
        }
        log_dbg(kTag, "fill_neigh_client_list:IP %s\n", ip.get());
        return true;
    });
    if (complete)
        log_dbg(kTag, "finish to parse netlink msg\n");
}

void get_neigh_table_period()
{
    neigh_dump_buffer dump;
    if (!dump.allocate()) {
        log_err("neigh buff malloc failed.\n");
        return;
    }
    if (dump.dump() < 0) {
        log_err("get neigh failed.\n");
        return;
    }
    log_dbg("get_neigh_table_period", "fill neigh client list periodically\n");
    // Cleared only once the new dump is in hand; the failure returns above keep the previous list.
    clear_neigh_client_list();
    // The subnet filter in fill_neigh_client_list compares with lanIP, so the address has to be
    // loaded before the fill.
    if (lanIP[0] == '\0') {
        load_lan_ip();
        log_err("Update IPs,lanIP=%s\n", lanIP);
    }
    fill_neigh_client_list(dump.data(), dump.used());
}

void update_arp_table_by_device_info()
{
    static const char kTag[] = "update_arp_table_by_device_info";
    log_dbg(kTag, "update_arp_table_by_device_info\n");
    // The e in the mode sets close-on-exec, so programs started by this process do not inherit the
    // descriptor.
    unique_file f(fopen(path_of(kDevicesFile).c_str(), "r+e"));
    if (!f)
        return;
    char line[kDeviceLineLen];
    while (read_line_bounded(f.get(), line, sizeof line)) {
        log_dbg(kTag, "device_line:%s\n", line);
        char word[kDeviceWordLen] = "";
        char address[kDeviceAddressLen] = "";
        int fields = scan_device_line(line, word, address);
        log_dbg(kTag, "fscanf_num:%d device_ip:%s\n", fields, address);
        // Only a line with all three fields is used; one with an address but no number after it is
        // skipped.
        if (fields < 3)
            continue;
        log_dbg(kTag, "ip:%s \n", address);
        raw_ping(address);
    }
}

// A client found in the legacy list is online and takes its address and, with one exception, its
// host name from there. With ap_mode_flag set, a client not found keeps its is_online value, and
// the neighbour part is skipped for every client.
void _update_cur_client_list()
{
    static const char kTag[] = "_update_cur_client_list";
    log_dbg(kTag, "_update_cur_client_list\n");
    if (legacy_refresh_pending)
        update_client_list();
    // Both lists are looked up for every client; the legacy one is indexed again whenever the
    // loop rebuilds it.
    mac_index legacy_ix, neigh_ix;
    index_client_list(&legacy_ix);
    // The index keeps pointers into neigh_client_list, so that list must not grow or be freed
    // during this pass. All records are added before seal, and the lookups come after it.
    for (int i = 0; i < neigh_client_num; ++i)
        neigh_ix.add(neigh_client_list[i].mac, &neigh_client_list[i]);
    neigh_ix.seal();
    bool missed = false;
    bool devices_pinged = false;
    for (client_entry &e : cur_client_list) {
        if (!e.in_use)
            continue;
        // Done once per pass, before the first lookup, and not at all when no slot is in use.
        if (ap_mode_flag && !devices_pinged) {
            devices_pinged = true;
            update_arp_table_by_device_info();
        }
        const client_node *node = find_indexed_client(legacy_ix, e.mac);
        // Missing clients cause at most one update per pass: at the top when the flag was already
        // set, otherwise here at the first miss. If A and B are both missing, A triggers the
        // update and B is just looked up in the renewed index.
        if (!node && !legacy_refresh_pending) {
            legacy_refresh_pending = 1;
            update_client_list();
            index_client_list(&legacy_ix);
            node = find_indexed_client(legacy_ix, e.mac);
        }
        if (node) {
            unique_text ip(ip_to_text(node->ip));
            if (ip)
                copy_text_bounded(e.ip, ip.get());
            // With the DHCP hook feeding the AP, a client it knows keeps the hook's name.
            if (!(ap_mode_flag && e.is_static == 0))
                copy_text_bounded(e.hostname, node->hostname);
            e.is_online = 1;
        } else {
            missed = true;
            legacy_refresh_pending = 1;
            if (!ap_mode_flag)
                e.is_online = 0;
        }
        if (ap_mode_flag)
            continue;
        // Reset for each client, so that one client's change does not trigger the update below for
        // the next.
        ip_changed = 0;
        uint8_t mac[6] = {};
        mac_text_to_bytes(e.mac, mac);
        if (const auto *rec = static_cast<const neigh_client *>(neigh_ix.find(mac))) {
            // By now e.ip normally holds the legacy list's address, so a difference means that the
            // two sources disagree.
            if (strcmp(rec->ip, e.ip) != 0) {
                log_err("client(%s) ip has changed:%s ===> %s, need to update client table\n",
                        e.mac, e.ip, rec->ip);
                ip_changed = 1;
            }
            e.in_neigh = 1;
        } else {
            log_dbg(kTag, "client:%s is not in neigh table\n", e.mac);
            e.in_neigh = 0;
        }
        // The clients after this one are looked up in the updated list. The dirty flag makes
        // ap_cycle write the client table to its file at the end of the cycle.
        if (ip_changed) {
            update_client_list();
            index_client_list(&legacy_ix);
            client_table_dirty = 1;
        }
    }
    // A client found only after the update does not count as missed, so the flag set at the first
    // miss is cleared again here.
    if (!missed)
        legacy_refresh_pending = 0;
}

void fill_missed_re_client_list()
{
    static const char kTag[] = "fill_missed_re_client_list";
    // A copy for this pass only: on pages of its own, so nothing of it stays resident after.
    unique_pages<client_entry> tmp_client_list = pages_calloc<client_entry>(kClientSlots);
    if (!tmp_client_list) {
        log_err("malloc tmp_client_list failed!\n");
        return;
    }
    neigh_dump_buffer dump;
    if (!dump.allocate()) {
        log_err("%s neigh buff malloc failed.\n", kTag);
        return;
    }
    if (dump.dump() < 0) {
        log_err("%s: get neigh failed.\n", kTag);
        return;
    }
    roster_neigh_dump_seen(dump.data(), dump.used());
    client_entry *tmp = tmp_client_list.get();
    client_table_copy(tmp, cur_client_list);
    // tmp stays as copied: the slots filled below go into cur_client_list.
    client_mac_index tmp_ix;
    client_mac_index_build(&tmp_ix, tmp, nullptr);

    for (client_entry &last : last_client_list) {
        if (!last.in_use || !last.is_online || client_mac_index_find(&tmp_ix, last.mac) != -1)
            continue;
        // Its mesh node still reports clients: this one has really gone, which the online pass
        // tells in its own time.
        if (last.device_id[0] != '\0') {
            bool node_reports = false;
            for (int i = 0; i < kClientSlots && !node_reports; ++i)
                node_reports = tmp[i].in_use && tmp[i].device_id[0] != '\0' &&
                               strcmp(tmp[i].device_id, last.device_id) == 0;
            if (node_reports)
                continue;
            if (strcmp(last.device_id, local_dev_id) == 0)
                continue;
        }
        int slot = client_table_find_free(cur_client_list, kClientSlots);
        if (slot < 0) {
            log_err("Can't find an idle client pos.\n");
            break;
        }
        client_entry &e = cur_client_list[slot];
        e.in_use = 1;
        uint8_t mac[6] = {};
        mac_text_to_bytes(last.mac, mac);
        log_dbg("find_client_in_neigh", "client_mac:%02x-%02x-%02x-%02x-%02x-%02x\n", mac[0],
                mac[1], mac[2], mac[3], mac[4], mac[5]);
        if (find_client_in_neigh(dump.data(), dump.used(), mac)) {
            log_err("%s client(%s) found:true\n", kTag, last.mac);
            e.disconnect_counter = 0;
            e.is_online = 1;
        } else {
            log_err("%s client(%s) found:false\n", kTag, last.mac);
            e.is_online = 0;
            // The online pass then finds the limit reached and reports the client gone now.
            last.disconnect_counter = strcmp(last.wire_type, "wired") == 0
                                          ? kWiredDisconnectLimit
                                          : max_disconnect_counter_int;
        }
        e.is_guest = last.is_guest;
        copy_text_bounded(e.mac, last.mac);
        copy_text_bounded(e.wire_type, last.wire_type);
        copy_text_bounded(e.hostname, last.hostname);
        copy_text_bounded(e.connection_type, last.connection_type);
        copy_text_bounded(e.device_id, last.device_id);
        e.signal_level_2g = last.signal_level_2g;
        e.signal_level_5g = last.signal_level_5g;
        e.signal_level_6g = last.signal_level_6g;
        e.client_type = last.client_type;
        copy_text_bounded(e.ip, "UNKNOWN");
    }
}
