#include "check/re_clients.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "base/owned.h"
#include "base/text_copy.h"
#include "blob/blobmsg_json.h"
#include "check/readiness.h"
#include "check/state_files.h"
#include "clients/client_entry.h"
#include "core/command.h"
#include "core/json_file.h"
#include "core/text_utf8.h"
#include "log/log.h"
#include "paths/paths.h"
#include "sources/wireless_ifaces.h"

int32_t last_bound_mesh_dev_count = 0;
uint8_t need_re_client_list = 0;
int32_t get_client_list_times = 0;

namespace
{
const char kTag[] = "get_re_client_list";
const char kListFile[] = "/tmp/lanroster/re_client_list";
const char kMarkerFile[] = "/tmp/lanroster/get_client_list_again";

// A member read as an integer; a missing one reads as 0.
int int_member(json_object *el, const char *key)
{
    json_object *v = nullptr;
    return json_object_object_get_ex(el, key, &v) ? json_object_get_int(v) : 0;
}

// What an RE element says of one client; the texts point into the parsed list.
struct re_client {
    const char *mac, *wire_type, *ip, *hostname;
    const char *connection_type, *device_id; // null when absent
    uint8_t is_guest;
    int8_t network_type, source_type, client_type;
    uint8_t signal_2g, signal_5g, signal_6g;
};

bool read_element(json_object *el, re_client *c)
{
    if (!json_object_is_type(el, json_type_object))
        return false;
    c->mac = json_string_member(el, "mac");
    c->wire_type = json_string_member(el, "wire_type");
    c->ip = json_string_member(el, "ip");
    c->hostname = json_string_member(el, "hostname");
    if (!c->mac || !c->wire_type || !c->ip || !c->hostname)
        return false;
    c->connection_type = json_string_member(el, "connection_type");
    c->device_id = json_string_member(el, "device_id");
    c->is_guest = int_member(el, "is_guest") == 1 ? 1 : 0;
    c->network_type = static_cast<int8_t>(int_member(el, "network_type") & 0xff);
    // Tested after the masking, so a missing type, 0 and 256 alike fall back to the guest flag:
    // is_guest 1 with network_type 0 is stored as 1.
    if (c->network_type == 0)
        c->network_type = static_cast<int8_t>(c->is_guest);
    c->source_type = static_cast<int8_t>(int_member(el, "source_type") & 0xff);
    c->client_type = static_cast<int8_t>(int_member(el, "client_type") & 0xff);
    c->signal_2g = static_cast<uint8_t>(int_member(el, "signal_level_2g") & 0xff);
    c->signal_5g = static_cast<uint8_t>(int_member(el, "signal_level_5g") & 0xff);
    c->signal_6g = static_cast<uint8_t>(int_member(el, "signal_level_6g") & 0xff);
    return true;
}

void copy_common(client_entry &e, const re_client &c)
{
    e.is_guest = c.is_guest;
    e.network_type = c.network_type;
    e.source_type = c.source_type;
    copy_text_bounded(e.wire_type, c.wire_type);
    copy_text_bounded(e.ip, c.ip);
    text_to_utf8(e.hostname, c.hostname);
}

void copy_levels(client_entry &e, const re_client &c)
{
    e.signal_level_2g = c.signal_2g;
    e.signal_level_5g = c.signal_5g;
    e.signal_level_6g = c.signal_6g;
    e.client_type = c.client_type;
}

// The first in-use slot of cur_client_list whose mac is exactly mac, or -1; a text longer than
// the field matches none.
int find_cur_mac(const char *mac)
{
    // Without the length check a long text would be cut to fit and could match a different
    // client's mac.
    client_entry probe{};
    if (strlen(mac) >= sizeof probe.mac)
        return -1;
    copy_text_bounded(probe.mac, mac);
    return client_table_find_mac(&probe, cur_client_list);
}

// Whether this cycle runs the gathering command; each branch logs as it decides.
bool fetch_due()
{
    // While a bound device lacks a version of 1 or more, the command runs every cycle, bypassing
    // the pending flag, the peerscan check and the retry counter.
    if (!check_mesh_dev_versions())
        return true;
    // The request has to be remembered in the flag: last_bound_mesh_dev_count is updated even when
    // the command is put off, so the difference in counts shows for one cycle only.
    if (bound_mesh_dev_count != last_bound_mesh_dev_count ||
        access(path_of(kMarkerFile).c_str(), F_OK) == 0)
        need_re_client_list = 1;
    if (!need_re_client_list) {
        get_client_list_times = 0;
        return false;
    }
    log_err("need to get_re_client_list\n");
    int peerscans = check_peerscan_is_running();
    if (peerscans < 0) {
        log_err("Failed to get peerscan status\n");
        return false;
    }
    if (peerscans >= 1) {
        log_err("peerscan is running now, wait a minutes to get_re_client_list\n");
        return false;
    }
    ++get_client_list_times;
    // Cycles held up by peerscan are not counted. If the marker file stays, attempts 1, 2 and 3
    // run, 4 and 5 are skipped, 6 runs, and then every third one; a cycle with nothing due starts
    // over at 0.
    if (get_client_list_times < 4 || get_client_list_times % 3 == 0) {
        log_err("need to get re client list. get_client_list_times:%d\n", get_client_list_times);
        return true;
    }
    log_err("retry get_re_client_list slowly, get_client_list_times:%d\n", get_client_list_times);
    return false;
}

void fetch()
{
    log_dbg(kTag, "!!!FAP get re_client_list!!!\n");
    run_shell_command("get_re_client_list");
    need_re_client_list = 0;
}

// The list file parsed, or null with the reason logged.
json_ref read_list()
{
    unique_file f(fopen(path_of(kListFile).c_str(), "re"));
    if (!f) {
        log_err("fp is NULL ptr.\n");
        return json_ref();
    }
    unique_text text;
    if (!read_state_text(f.get(), kTag, false, &text))
        return json_ref();
    json_ref doc(json_tokener_parse(text.get()));
    if (!doc)
        log_err("can not parse tmp_re_client_list\n");
    return doc;
}
} // namespace

int check_peerscan_is_running()
{
    unique_file p = run_command_output("ps | grep peerscan | grep -v grep | wc -l").out;
    if (!p)
        return -1;
    char digits[3] = {};
    if (!fgets(digits, sizeof digits, p.get()))
        digits[0] = '\0';
    int n = 0;
    for (const char *d = digits; *d >= '0' && *d <= '9'; ++d)
        n = n * 10 + (*d - '0');
    log_dbg("check_peerscan_is_running", "num_of_peerscan:%d\n", n);
    return n;
}

void fill_re_client_list(json_object *list)
{
    static const char kFillTag[] = "fill_re_client_list";
    if (!json_object_is_type(list, json_type_array))
        return;
    size_t n = json_object_array_length(list);
    for (size_t k = 0; k < n; ++k) {
        re_client c{};
        if (!read_element(json_object_array_get_idx(list, k), &c)) {
            log_err("key 'mac' or 'wire_type' 'hostname' or 'ipstr' doesn't exist in client.\n");
            continue;
        }
        int slot = find_cur_mac(c.mac);
        if (slot >= 0) {
            client_entry &e = cur_client_list[slot];
            log_dbg(kFillTag, "re_client_list is already in cur_client_list, need to update ip and "
                              "hostname.\n");
            // An entry with source_type 0 wins over a report with source_type 1, so none of its
            // fields change.
            if (e.source_type == 0 && c.source_type == 1) {
                log_dbg(kFillTag, "re_client_list is already in cur_client_list, is local "
                                  "client, no need to update.\n");
                continue;
            }
            copy_common(e, c);
            // An absent or empty text keeps what the slot already has, unlike the texts in
            // copy_common, which are copied even when empty.
            if (c.connection_type && c.connection_type[0])
                copy_text_bounded(e.connection_type, c.connection_type);
            if (c.device_id && c.device_id[0])
                copy_text_bounded(e.device_id, c.device_id);
            copy_levels(e, c);
            continue;
        }
        slot = client_table_find_free(cur_client_list, kClientSlots);
        if (slot < 0) {
            log_err("Can't find an idle client pos.\n");
            return;
        }
        client_entry &e = cur_client_list[slot];
        // Clears what an earlier client left, since the optional texts below are copied only when
        // present.
        memset(&e, 0, sizeof e);
        // The slot counts as taken from here on, so a repeated mac later in the list updates it
        // rather than using a second slot.
        e.in_use = 1;
        if (use_dhcp_hook == 1)
            e.is_online = 1;
        copy_common(e, c);
        copy_text_bounded(e.mac, c.mac);
        if (c.connection_type)
            copy_text_bounded(e.connection_type, c.connection_type);
        if (c.device_id)
            copy_text_bounded(e.device_id, c.device_id);
        copy_levels(e, c);
    }
}

void get_re_client_list()
{
    save_myself_client_list(myself_client_list);
    if (check_dev_is_heatbeating()) {
        log_dbg(kTag, "heartbeating: stop to get a new re client list\n");
    } else {
        if (fetch_due())
            fetch();
        // Skipped while heartbeating, so a count that has changed by the end of that time is still
        // noticed at the next decision.
        last_bound_mesh_dev_count = bound_mesh_dev_count;
    }
    json_ref list = read_list();
    if (!list) {
        log_err("re_client_list is NULL ptr.\n");
        return;
    }
    fill_re_client_list(list.get());
}
