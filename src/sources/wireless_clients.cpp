#include "sources/wireless_clients.h"

#include <cstdio>
#include <cstring>

#include "base/owned.h"
#include "base/text_copy.h"
#include "core/command.h"
#include "core/line_scan.h"
#include "core/mac_text.h"
#include "log/log.h"
#include "paths/paths.h"
#include "sources/wireless_ifaces.h"

uint8_t wireless_fill_pending = 1;

namespace
{
const char kTag[] = "fill_wireless_client";
const char kAssocScript[] = "/usr/sbin/updateassoclist.sh";
const char kStalist[] = "/tmp/stalist";
// Two short words make a line; anything past this is no part of them.
constexpr size_t kLineMax = 256;

void fill_slot(client_entry &e, const char *mac, const char *mode)
{
    bool guest = strcmp(mode, "guest") == 0;
    e.in_use = 1;
    copy_text_bounded(e.mac, mac);
    e.is_guest = guest ? 1 : 0;
    e.network_type = static_cast<int8_t>(guest                      ? kNetGuest
                                         : strcmp(mode, "iot") == 0 ? kNetIot
                                                                    : kNetMain);
    e.source_type = 0;
    copy_text_bounded(e.wire_type, "wireless");
    copy_text_bounded(e.ip, "UNKNOWN");
    copy_text_bounded(e.hostname, "UNKNOWN");
    copy_text_bounded(e.connection_type, "UNKNOWN");
    copy_text_bounded(e.device_id, local_dev_id);
}

// Whether a slot in use already holds the station; every slot in use is logged on the way.
bool already_in_table(const client_entry *table, int count, const char *mac)
{
    for (int i = 0; i < count && i < kClientSlots; ++i) {
        const client_entry &e = table[i];
        if (!e.in_use)
            continue;
        log_dbg(kTag,
                "idx:%d mac: %s ip(%s) hostname: %s is_guest: %d network_type: %d. type: %s "
                "is_static: %d\n",
                i, e.mac, e.ip, e.hostname, e.is_guest, e.network_type, e.wire_type, e.is_static);
        if (strncmp(e.mac, mac, sizeof e.mac) == 0) {
            log_dbg(kTag, "client is already exit\n");
            return true;
        }
    }
    return false;
}
} // namespace

void fill_wireless_client(client_entry *table, int count)
{
    log_dbg(kTag, "fill wireless client list: start\n");
    if (!table)
        return;
    run_shell_script(kAssocScript);
    // Opened for update as the platform's list always was, and only read.
    unique_file f(fopen(path_of(kStalist).c_str(), "r+e"));
    log_dbg(kTag, "assoc: %s\n", kStalist);
    if (!f) {
        log_err("open /tmp/stalist error.\n\n");
        return;
    }
    char line[kLineMax];
    while (read_line_bounded(f.get(), line, sizeof line)) {
        int slot = client_table_find_free(table, count);
        if (slot < 0) {
            log_err("Can't find an idle client pos.\n");
            return;
        }
        // Each line's words are its own: a word missing from a line is empty, never the word
        // of the line before.
        char mode[32], mac[24];
        next_token(next_token(line, mode), mac);
        if (!mode[0] || !mac[0]) {
            log_dbg(kTag, "assoc_mac:%s  assoc_mode:%s\n", mac, mode);
            continue;
        }
        log_dbg(kTag, "mac:%s mode:%s\n", mac, mode);
        mac_hex_upper(mac);
        if (already_in_table(table, count, mac))
            return;
        // A free slot may still hold a freed client's type and counters: start from nothing.
        memset(&table[slot], 0, sizeof table[slot]);
        fill_slot(table[slot], mac, mode);
    }
    log_dbg(kTag, "fill wireless client list: end\n");
}

int client_table_find_wireless(const char *mac)
{
    if (!mac)
        return -1;
    for (int i = 0; i < kClientSlots; ++i) {
        const client_entry &e = myself_client_list[i];
        if (strncmp(e.mac, mac, sizeof e.mac) == 0 &&
            strncmp(e.wire_type, "wireless", sizeof e.wire_type) == 0)
            return i;
    }
    return -1;
}
