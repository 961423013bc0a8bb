#include "hooks/online_pass.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/owned.h"
#include "base/replace_file.h"
#include "base/text_copy.h"
#include "blob/blobmsg.h"
#include "clients/client_entry.h"
#include "clients/client_index.h"
#include "core/bus_link.h"
#include "core/clock.h"
#include "core/json_file.h"
#include "core/reply_buf.h"
#include "core/text_utf8.h"
#include "core/uci_loaded.h"
#include "core/work_mode.h"
#include "hooks/access_hook.h"
#include "legacy/client_list.h"
#include "legacy/ip_text.h"
#include "log/log.h"
#include "paths/paths.h"
#include "uci/uci.h"

namespace
{
// Both files are read by other programs of the node.
constexpr unsigned kListMode = 0644;

// Entries come from other mesh nodes too, so a text field may lack its terminator: every read
// stops at the field's end.
template <size_t N> int width_of(const char (&field)[N])
{
    return static_cast<int>(strnlen(field, N));
}

template <size_t N> bool field_is(const char (&field)[N], const char *text)
{
    size_t len = strlen(text);
    return len < N && strnlen(field, N) == len && memcmp(field, text, len) == 0;
}

bool is_online_slot(const client_entry &e)
{
    return e.is_online != 0;
}

// The first in-use, online slot of the indexed table with entry's MAC, or null.
const client_entry *find_online(const client_entry &entry, const client_mac_index &online)
{
    int slot = client_mac_index_find(&online, entry.mac);
    return slot < 0 ? nullptr : &online.table[slot];
}

const char *network_column(int8_t network_type)
{
    if (network_type == 1)
        return "GUEST";
    if (network_type == 2)
        return "IOT";
    return "HOST";
}

// True when a section of the upload marks names this MAC; false also when the marks cannot be
// read (logged), since a failure only costs the record.
bool marked_or_unreadable(const client_entry &e)
{
    uci_context_ptr ctx(uci_alloc_context());
    if (!ctx) {
        log_err("Failed to alloc uci ctx\n");
        return true;
    }
    uci_set_confdir(ctx.get(), kUploadMarksDir);
    loaded_package loaded{ctx.get(), nullptr};
    if (uci_load(ctx.get(), kUploadMarksPackage, &loaded.pkg) != UCI_OK || !loaded.pkg) {
        loaded.pkg = nullptr;
        log_err("uci load failed\n");
        return true;
    }
    for (const auto &s : loaded.pkg->sections) {
        const char *mac = uci_lookup_option_string(ctx.get(), s.get(), "mac");
        if (mac && field_is(e.mac, mac)) {
            log_err("mac %.*s had uploaded\n", width_of(e.mac), e.mac);
            return true;
        }
    }
    return false;
}

upload_record record_of(const client_entry &e)
{
    upload_record r{};
    memcpy(r.hostname, e.hostname, sizeof r.hostname);
    memcpy(r.mac, e.mac, sizeof r.mac);
    r.is_guest = e.is_guest;
    r.is_connect = 1;
    memcpy(r.ip, e.ip, sizeof r.ip);
    r.network_type = e.network_type;
    return r;
}

static_assert(sizeof(upload_record::hostname) == sizeof(client_entry::hostname));
static_assert(sizeof(upload_record::mac) == sizeof(client_entry::mac));
static_assert(sizeof(upload_record::ip) == sizeof(client_entry::ip));

void take_legacy_address(client_entry &e, const mac_index &legacy)
{
    char mac[sizeof e.mac + 1] = {};
    memcpy(mac, e.mac, sizeof e.mac);
    const client_node *node = find_indexed_client(legacy, mac);
    if (!node)
        return;
    unique_text text(ip_to_text(node->ip));
    if (text)
        copy_text_bounded(e.ip, text.get());
}

// "<mac> <ip> <hostname> <wire_type> <network>\n", each field up to its terminator or its end,
// with no space or control character in it (readers split at spaces, and a name may hold
// anything); put together by hand, as formatting 512 lines a cycle costs more than the rest of
// the pass.
void write_line(std::string *out, const client_entry &e)
{
    char line[sizeof e.mac + sizeof e.ip + sizeof e.hostname + sizeof e.wire_type + 16];
    size_t n = 0;
    auto put = [&line, &n](const char *text, size_t len, char after) {
        n += line_field_copy(line + n, text, len);
        line[n++] = after;
    };
    put(e.mac, strnlen(e.mac, sizeof e.mac), ' ');
    put(e.ip, strnlen(e.ip, sizeof e.ip), ' ');
    put(e.hostname, strnlen(e.hostname, sizeof e.hostname), ' ');
    put(e.wire_type, strnlen(e.wire_type, sizeof e.wire_type), ' ');
    const char *network = network_column(e.network_type);
    put(network, strlen(network), '\n');
    out->append(line, n);
}

// How many names past the second's own a batch may take: far more batches than cycles can
// make while the companion is away for a while.
constexpr int kBatchNameTries = 1000;

// Writes the records under a fresh temporary name and links it in at the first free name from
// "/tmp/<now>_upload_message" on: a batch the companion has not read yet is never replaced,
// however many cycles end in the same second.  The folder is open to everyone: mkstemp's name is
// one nobody could have put a link at, and whatever already stands at a batch name is passed
// over, never written through.  The name taken, or "" (logged) when the file cannot be made.
std::string save_records(const std::vector<upload_record> &records)
{
    const long long now = static_cast<long long>(clock_wall_seconds());
    char name[64];
    for (int i = 0; i < kBatchNameTries; ++i) {
        snprintf(name, sizeof name, "/tmp/%lld_upload_message", now + i);
        if (place_file(path_of(name), records.data(), records.size() * sizeof(upload_record),
                       kListMode, place_how::keep_existing))
            return name;
        if (errno != EEXIST)
            break;
    }
    log_err("open file %s failed! \n", name);
    return std::string();
}
} // namespace

int send_upload_event(const char *file_name, uint32_t count)
{
    reply_buf_hold hold("send_upload_event");
    if (!hold.held() || !ubus_ctx)
        return -1;
    blob_buf_init(hold.buf(), 0);
    blobmsg_add_u32(hold.buf(), "upload_num", count);
    blobmsg_add_string(hold.buf(), "file_name", file_name);
    return bus_send_event(ubus_ctx, kUploadEvent, blob_head(hold.buf()));
}

void check_online_clients()
{
    std::string list;
    std::vector<upload_record> records;
    bool hooked = false;
    // Neither pass below changes a MAC, in_use or the previous table's is_online.
    client_mac_index prev_online, cur_in_use;
    client_mac_index_build(&prev_online, last_client_list, is_online_slot);
    client_mac_index_build(&cur_in_use, cur_client_list, nullptr);
    mac_index legacy_ix;
    index_client_list(&legacy_ix);

    for (client_entry &e : cur_client_list) {
        if (!e.in_use || !e.is_online)
            continue;
        if (const client_entry *prev = find_online(e, prev_online)) {
            if (prev->network_type != e.network_type) {
                report_client_access(&e, prev->is_guest, prev->network_type, 0);
                report_client_access(&e, e.is_guest, e.network_type, 1);
                client_table_dirty = 1;
                hooked = true;
            }
            if (!ap_mode_flag && prev->in_neigh != e.in_neigh)
                client_table_dirty = 1;
        } else {
            if (!marked_or_unreadable(e))
                records.push_back(record_of(e));
            report_client_access(&e, e.is_guest, e.network_type, 1);
            client_table_dirty = 1;
            hooked = true;
        }
        take_legacy_address(e, legacy_ix);
        if (e.hostname[0] == '\0')
            copy_text_bounded(e.hostname, "UNKNOWN");
        write_line(&list, e);
    }
    // Readers see the last whole list until this one is in place, also when the pass dies.
    if (text_file_replace(kOnlineDevlistFile, list) != 0)
        fprintf(stderr, "lanroster: open %s error.\n", kOnlineDevlistFile);

    for (const client_entry &prev : last_client_list) {
        if (!prev.in_use || !prev.is_online)
            continue;
        int slot = client_mac_index_find(&cur_in_use, prev.mac);
        if (slot < 0) {
            log_err("client(%.*s) disconnected\n", width_of(prev.mac), prev.mac);
            report_client_access(&prev, prev.is_guest, prev.network_type, 0);
            client_table_dirty = 1;
            hooked = true;
            continue;
        }
        client_entry &cur = cur_client_list[slot];
        if (cur.is_online)
            continue;
        const int32_t c = prev.disconnect_counter;
        log_err("client(%.*s) not found in arp table disconnect_counter=%d\n", width_of(cur.mac),
                cur.mac, static_cast<int>(c));
        if ((field_is(cur.wire_type, "wired") && c < 2) ||
            (field_is(cur.wire_type, "wireless") && c < max_disconnect_counter_int)) {
            cur.is_online = 1;
            cur.disconnect_counter = c + 1;
            continue;
        }
        cur.is_online = 0;
        cur.disconnect_counter = 0;
        report_client_access(&prev, prev.is_guest, prev.network_type, 0);
        client_table_dirty = 1;
        hooked = true;
    }

    if (!records.empty()) {
        const std::string name = save_records(records);
        if (name.empty())
            return;
        send_upload_event(name.c_str(), static_cast<uint32_t>(records.size()));
    }
    if (hooked) {
        log_warn("Free lua memory!\n");
        report_client_access(nullptr, 0, 0, 0);
    }
}
