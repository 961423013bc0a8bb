#include "check/state_files.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "base/owned.h"
#include "base/text_copy.h"
#include "blob/blobmsg_json.h"
#include "core/json_file.h"
#include "log/log.h"
#include "paths/paths.h"

namespace
{
constexpr size_t kHookFileMax = 65536;
const char kHookFile[] = "/tmp/dhcp_hook.file";
const char kWorkModeFile[] = "/tmp/work_mode";
const char kMyselfFile[] = "/tmp/lanroster/myself_client_list";
const char kHistoryFile[] = "/tmp/lanroster/history_wire_type";

json_object *client_object(const client_entry &e, int device_level)
{
    json_ref obj(json_object_new_object());
    if (!obj)
        return nullptr;
    const json_member members[] = {
        {"mac", json_text_of_field(e.mac)},
        {"wire_type", json_text_of_field(e.wire_type)},
        {"ip", json_text_of_field(e.ip)},
        {"is_guest", json_object_new_int(e.is_guest)},
        {"network_type", json_object_new_int(e.network_type)},
        {"source_type", json_object_new_int(e.source_type)},
        {"connection_type", json_text_of_field(e.connection_type)},
        {"device_id", json_text_of_field(e.device_id)},
        {"hostname", json_text_of_field(e.hostname)},
        {"device_level", json_object_new_int(device_level)},
        {"signal_level_2g", json_object_new_int(e.signal_level_2g)},
        {"signal_level_5g", json_object_new_int(e.signal_level_5g)},
        {"signal_level_6g", json_object_new_int(e.signal_level_6g)},
        {"client_type", json_object_new_int(e.client_type)},
    };
    return json_add_members(obj.get(), members) ? obj.release() : nullptr;
}

// The two wire types the history records; anything else in a slot is not known yet.
bool known_wire_type(const client_entry &e)
{
    return strncmp(e.wire_type, "wireless", sizeof e.wire_type) == 0 ||
           strncmp(e.wire_type, "wired", sizeof e.wire_type) == 0;
}

json_object *history_entry(const char *mac, size_t mac_len, const char *type, size_t type_len)
{
    json_ref obj(json_object_new_object());
    if (!obj)
        return nullptr;
    const json_member members[] = {
        {"mac", json_object_new_string_len(mac, static_cast<int>(mac_len))},
        {"type", json_object_new_string_len(type, static_cast<int>(type_len))},
    };
    return json_add_members(obj.get(), members) ? obj.release() : nullptr;
}

// Appends or releases: the array owns what it took.
bool append(json_object *arr, json_object *obj)
{
    if (obj && json_object_array_add(arr, obj) == 0)
        return true;
    json_object_put(obj);
    return false;
}

// The cause of a failed replacement, beside the line that names the file.
void log_write_failure(const char *abs, int err)
{
    log_err("Failed to write data to file %s\n", abs);
    log_err("%s: %s\n", abs, strerror(err));
}

// The history on disk into *history: missing (logged at debug, the history starts empty), read
// (any JSON value; the caller takes one that is no array as empty) or failed (logged).
enum class history_read { missing, read, failed };
history_read read_history(json_ref *history)
{
    static const char kTag[] = "update_history_wire_type";
    unique_file f(fopen(path_of(kHistoryFile).c_str(), "re"));
    if (!f) {
        log_dbg(kTag, "open %s failed, going to create file.\n", kHistoryFile);
        return history_read::missing;
    }
    // The writer puts the whole array on one line; the first line is the history.
    unique_text text;
    if (!read_state_text(f.get(), kTag, true, &text))
        return history_read::failed;
    history->reset(json_tokener_parse(text.get()));
    if (!*history) {
        log_err("can not parse json_obj\n");
        return history_read::failed;
    }
    return history_read::read;
}

// The string value of an object's member, with its length; false for anything else.
bool string_member(json_object *value, const char **text, size_t *len)
{
    if (!json_object_is_type(value, json_type_string))
        return false;
    *text = json_object_get_string(value);
    *len = static_cast<size_t>(json_object_get_string_len(value));
    return true;
}

// An old entry already in the form the history is written in: exactly "mac" then "type".
bool written_form(json_object *el)
{
    if (json_object_object_length(el) != 2)
        return false;
    const char *expected[] = {"mac", "type"};
    int i = 0;
    bool ok = true;
    json_object_object_foreach(el, key, value)
    {
        (void)value;
        ok = ok && strcmp(key, expected[i++]) == 0;
    }
    return ok;
}

// Builds the new history from the old one and the table; false when an entry cannot be made.
// An old entry that would be written again as it stands is shared with the new history rather
// than copied: the history keeps every MAC ever seen, and two whole trees of it at once were
// most of what a check cycle holds at its peak.
bool merge_history(json_object *old_history, const client_entry *table, json_object *out,
                   bool *changed)
{
    bool matched[kClientSlots] = {};
    size_t n = json_object_is_type(old_history, json_type_array)
                   ? json_object_array_length(old_history)
                   : 0;
    for (size_t k = 0; k < n; ++k) {
        json_object *el = json_object_array_get_idx(old_history, k);
        if (!json_object_is_type(el, json_type_object))
            continue;
        const char *mac = nullptr, *type = nullptr;
        size_t mac_len = 0, type_len = 0;
        bool have_mac = false, have_type = false;
        json_object_object_foreach(el, key, value)
        {
            if (strcmp(key, "mac") == 0)
                have_mac = string_member(value, &mac, &mac_len);
            else if (strcmp(key, "type") == 0)
                have_type = string_member(value, &type, &type_len);
            if (have_mac && have_type)
                break;
        }
        if (!have_mac || !have_type)
            continue;
        // A text with a NUL inside, or longer than the field, names no client of the table.
        bool comparable = mac_len == strlen(mac) && mac_len < sizeof table->mac;
        int slot = -1;
        for (int i = 0; comparable && i < kClientSlots && slot < 0; ++i) {
            const client_entry &e = table[i];
            if (e.in_use && known_wire_type(e) && strncmp(mac, e.mac, sizeof e.mac) == 0)
                slot = i;
        }
        json_object *entry = nullptr;
        bool type_changed = false;
        if (slot >= 0) {
            const client_entry &e = table[slot];
            matched[slot] = true;
            size_t now_len = strnlen(e.wire_type, sizeof e.wire_type);
            type_changed = now_len != type_len || memcmp(e.wire_type, type, type_len) != 0;
            if (type_changed) {
                *changed = true;
                entry = history_entry(mac, mac_len, e.wire_type, now_len);
            }
        }
        if (!type_changed)
            entry = written_form(el) ? json_object_get(el)
                                     : history_entry(mac, mac_len, type, type_len);
        if (!append(out, entry))
            return false;
    }
    for (int i = 0; i < kClientSlots; ++i) {
        const client_entry &e = table[i];
        if (!e.in_use || matched[i] || !known_wire_type(e))
            continue;
        if (!append(out, history_entry(e.mac, strnlen(e.mac, sizeof e.mac), e.wire_type,
                                       strnlen(e.wire_type, sizeof e.wire_type))))
            return false;
        *changed = true;
    }
    return true;
}
} // namespace

int save_myself_client_list(const client_entry *table)
{
    json_ref arr(json_object_new_array());
    if (!arr) {
        log_err("Allocate the json failed!\n");
        return -1;
    }
    int level = work_mode_level();
    for (int i = 0; i < kClientSlots; ++i) {
        if (table[i].in_use && !append(arr.get(), client_object(table[i], level))) {
            log_err("Allocate the json failed!\n");
            return -1;
        }
    }
    int result = 0;
    if (int err = json_file_replace(kMyselfFile, arr.get()); err != 0) {
        log_write_failure(kMyselfFile, err);
        result = -1;
    }
    if (update_history_wire_type(table) != 0)
        log_err("update %s failed, offline client type recognization of link priority will be "
                "influenced.\n",
                kHistoryFile);
    return result;
}

int update_history_wire_type(const client_entry *table)
{
    json_ref old_history;
    json_ref history(json_object_new_array());
    bool changed = false;
    bool ok = read_history(&old_history) != history_read::failed && history &&
              merge_history(old_history.get(), table, history.get(), &changed);
    if (ok && changed) {
        if (int err = json_file_replace(kHistoryFile, history.get()); err != 0) {
            log_write_failure(kHistoryFile, err);
            ok = false;
        }
    }
    if (!ok) {
        log_err("update_history_wire_type:exit failed.\n");
        return -1;
    }
    return 0;
}

void fill_ip_hostname_by_dhcp_hook(client_entry *table)
{
    static const char kTag[] = "fill_ip_hostname_by_dhcp_hook";
    unique_file f(fopen(path_of(kHookFile).c_str(), "re"));
    if (!f) {
        log_dbg(kTag, "fp is NULL ptr. No client connect to this device\n");
        for (int i = 0; i < kClientSlots; ++i)
            if (table[i].in_use) {
                table[i].is_static = 1;
                table[i].is_online = 1;
            }
        return;
    }
    std::string text(kHookFileMax, '\0');
    text.resize(fread(&text[0], 1, kHookFileMax, f.get()));
    f.reset();
    json_ref doc(json_tokener_parse(text.c_str()));
    if (!doc) {
        log_err("re_client_list is NULL ptr.\n");
        return;
    }
    json_object *arr = json_object_is_type(doc.get(), json_type_array) ? doc.get() : nullptr;
    size_t n = arr ? json_object_array_length(arr) : 0;
    for (int i = 0; i < kClientSlots; ++i) {
        client_entry &e = table[i];
        if (!e.in_use)
            continue;
        e.is_online = 1;
        bool found = false;
        for (size_t k = 0; k < n && !found; ++k) {
            json_object *el = json_object_array_get_idx(arr, k);
            const char *mac = el ? json_string_member(el, "mac") : nullptr;
            const char *ip = el ? json_string_member(el, "ip") : nullptr;
            const char *host = el ? json_string_member(el, "hostname") : nullptr;
            if (!mac || !ip || !host) {
                log_err("key 'mac' or 'ipaddr' or 'name' doesn't exist in client.\n");
                continue;
            }
            if (strcmp(mac, e.mac) != 0)
                continue;
            copy_text_bounded(e.ip, ip);
            copy_text_bounded(e.hostname, host);
            json_object *type = nullptr;
            e.client_type = json_object_object_get_ex(el, "client_type", &type)
                                ? static_cast<int8_t>(json_object_get_int(type) & 0xff)
                                : 0;
            e.is_static = 0;
            log_dbg(kTag, "client(%s) exist in client in dhcp_hook and fill its ip and hostname.\n",
                    e.mac);
            found = true;
        }
        if (!found) {
            log_dbg(kTag, "client(%s) doesn't exist in client in dhcp_hook.\n", e.mac);
            e.is_static = 1;
        }
    }
}

bool read_state_text(FILE *f, const char *tag, bool first_line, unique_text *out)
{
    if (fseek(f, 0, SEEK_END) != 0) {
        log_dbg(tag, "fail to move curse to the end of the file\n");
        return false;
    }
    long size = ftell(f);
    if (size <= 0) {
        log_dbg(tag, "fail to get file size\n");
        return false;
    }
    unique_text text(static_cast<char *>(calloc(static_cast<size_t>(size) + 1, 1)));
    if (!text) {
        log_dbg(tag, "fail to malloc\n");
        return false;
    }
    if (fseek(f, 0, SEEK_SET) != 0) {
        log_dbg(tag, "fail to move curse to the begin of the file\n");
        return false;
    }
    size_t got = 0;
    for (int c; got < static_cast<size_t>(size) && (c = getc(f)) != EOF;) {
        text.get()[got++] = static_cast<char>(c);
        if (first_line && c == '\n')
            break;
    }
    *out = std::move(text);
    return true;
}

int work_mode_level()
{
    json_ref doc(json_object_from_file(path_of(kWorkModeFile).c_str()));
    json_object *level = nullptr;
    if (!doc || !json_object_is_type(doc.get(), json_type_object) ||
        !json_object_object_get_ex(doc.get(), "level", &level))
        return 0;
    return json_object_get_int(level);
}
