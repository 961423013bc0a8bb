#include "check/state_files.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/owned.h"
#include "base/text_copy.h"
#include "blob/blobmsg_json.h"
#include "clients/client_index.h"
#include "core/json_file.h"
#include "core/text_utf8.h"
#include "log/log.h"
#include "paths/paths.h"

namespace
{
constexpr size_t kHookFileMax = 65536;
const char kHookFile[] = "/tmp/dhcp_hook.file";
const char kWorkModeFile[] = "/tmp/work_mode";
const char kMyselfFile[] = "/tmp/lanroster/myself_client_list";
const char kHistoryFile[] = "/tmp/lanroster/history_wire_type";

template <size_t N> void add_text(page_text *out, const char *key, const char (&field)[N])
{
    out->push_back('"');
    out->append(key);
    out->append("\":");
    json_append_string(out, field, strnlen(field, N));
    out->push_back(',');
}

void add_number(page_text *out, const char *key, int value)
{
    out->push_back('"');
    out->append(key);
    out->append("\":");
    char digits[12];
    int n = 0;
    // Through the unsigned magnitude, so the most negative value has one too.
    uint32_t v = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    if (value < 0)
        out->push_back('-');
    while (n)
        out->push_back(digits[--n]);
    out->push_back(',');
}

// One client as json-c writes the object of these members in plain form; written directly,
// since a tree of 512 objects costs the cycle more than all its other work.
void append_client(page_text *out, const client_entry &e, int device_level)
{
    out->push_back('{');
    add_text(out, "mac", e.mac);
    add_text(out, "wire_type", e.wire_type);
    add_text(out, "ip", e.ip);
    add_number(out, "is_guest", e.is_guest);
    add_number(out, "network_type", e.network_type);
    add_number(out, "source_type", e.source_type);
    add_text(out, "connection_type", e.connection_type);
    add_text(out, "device_id", e.device_id);
    add_text(out, "hostname", e.hostname);
    add_number(out, "device_level", device_level);
    add_number(out, "signal_level_2g", e.signal_level_2g);
    add_number(out, "signal_level_5g", e.signal_level_5g);
    add_number(out, "signal_level_6g", e.signal_level_6g);
    add_number(out, "client_type", e.client_type);
    out->back() = '}';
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

// A fingerprint of bytes and their count: eight bytes at a time through a multiply and shift
// mix.  Two texts that differ by accident share one with a chance of about one in 2^64.
struct fingerprint {
    uint64_t hash = 0x9e3779b97f4a7c15ull;
    size_t len = 0;

    void add(const void *bytes, size_t n)
    {
        const auto *p = static_cast<const unsigned char *>(bytes);
        len += n;
        for (; n >= 8; p += 8, n -= 8) {
            uint64_t word;
            memcpy(&word, p, 8);
            mix(word);
        }
        uint64_t tail = n; // the tail's length, so "a" and "a\0" differ
        for (size_t i = 0; i < n; ++i)
            tail |= static_cast<uint64_t>(p[i]) << (8 * (i + 1));
        mix(tail);
    }
    bool operator==(const fingerprint &o) const { return hash == o.hash && len == o.len; }

  private:
    void mix(uint64_t word)
    {
        hash = (hash ^ word) * 0xff51afd7ed558ccdull;
        hash ^= hash >> 33;
    }
};

// What the history's answer depends on besides the file: the slots that hold a known wire type,
// each with its MAC and type text.
fingerprint history_key(const client_entry *table)
{
    fingerprint key;
    for (int i = 0; i < kClientSlots; ++i) {
        if (!table[i].in_use || !known_wire_type(table[i]))
            continue;
        uint16_t slot = static_cast<uint16_t>(i);
        key.add(&slot, sizeof slot);
        key.add(table[i].mac, strnlen(table[i].mac, sizeof table[i].mac));
        key.add(table[i].wire_type, strnlen(table[i].wire_type, sizeof table[i].wire_type));
    }
    return key;
}

// The last file text that the table of that cycle left as it was, by fingerprint, with that
// table's key.  The same text with the same table gives the same answer again, so such a cycle
// reads the file but parses none of it.  Fingerprints rather than the text and the slots
// themselves: those would be about 40 KiB held between cycles at 512 clients.
struct history_memo {
    bool valid = false;
    fingerprint text;
    fingerprint key;
};
history_memo g_history_memo;

fingerprint text_fingerprint(const std::string &text)
{
    fingerprint f;
    f.add(text.data(), text.size());
    return f;
}

history_read read_history(json_ref *history, std::string *text_read)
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
    *text_read = text.get();
    if (g_history_memo.valid && g_history_memo.text == text_fingerprint(*text_read))
        return history_read::read; // parsed only if the table asks for it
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

// Builds the new history from the old one and the table into out; false when an entry cannot be
// made.  With out null it only finds whether anything changed: the common cycle, which then
// builds and writes nothing.  An old entry that would be written again as it stands is shared with
// the new history rather than copied: the history keeps every MAC ever seen, and two whole trees of
// it at once were most of what a check cycle holds at its peak.
bool merge_history(json_object *old_history, const client_entry *table, json_object *out,
                   bool *changed)
{
    bool matched[kClientSlots] = {};
    client_mac_index known;
    client_mac_index_build(&known, table, known_wire_type);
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
        int slot = comparable ? client_mac_index_find(&known, mac) : -1;
        json_object *entry = nullptr;
        bool type_changed = false;
        if (slot >= 0) {
            const client_entry &e = table[slot];
            matched[slot] = true;
            size_t now_len = strnlen(e.wire_type, sizeof e.wire_type);
            type_changed = now_len != type_len || memcmp(e.wire_type, type, type_len) != 0;
            if (type_changed) {
                *changed = true;
                if (out)
                    entry = history_entry(mac, mac_len, e.wire_type, now_len);
            }
        }
        if (out && !type_changed)
            entry = written_form(el) ? json_object_get(el)
                                     : history_entry(mac, mac_len, type, type_len);
        if (out && !append(out, entry))
            return false;
    }
    for (int i = 0; i < kClientSlots; ++i) {
        const client_entry &e = table[i];
        if (!e.in_use || matched[i] || !known_wire_type(e))
            continue;
        if (out && !append(out, history_entry(e.mac, strnlen(e.mac, sizeof e.mac), e.wire_type,
                                              strnlen(e.wire_type, sizeof e.wire_type))))
            return false;
        *changed = true;
    }
    return true;
}

// One usable element of the DHCP hook's list: its texts point into the parsed document.
struct hook_row {
    const char *mac, *ip, *host;
    json_object *el;
    size_t k; // its position in the list
};

// The usable elements ordered by MAC text (equal texts by position), and for every position
// the count of malformed elements before it (the last entry counts them all).
struct hook_rows {
    std::vector<hook_row> by_mac;
    std::vector<size_t> malformed_before;
};

hook_rows index_hook_rows(json_object *arr)
{
    hook_rows rows;
    size_t n = arr ? json_object_array_length(arr) : 0;
    rows.by_mac.reserve(n);
    rows.malformed_before.assign(n + 1, 0);
    size_t malformed = 0;
    for (size_t k = 0; k < n; ++k) {
        rows.malformed_before[k] = malformed;
        json_object *el = json_object_array_get_idx(arr, k);
        const char *mac = el ? json_string_member(el, "mac") : nullptr;
        const char *ip = el ? json_string_member(el, "ip") : nullptr;
        const char *host = el ? json_string_member(el, "hostname") : nullptr;
        if (!mac || !ip || !host) {
            ++malformed;
            continue;
        }
        rows.by_mac.push_back({mac, ip, host, el, k});
    }
    rows.malformed_before[n] = malformed;
    std::stable_sort(rows.by_mac.begin(), rows.by_mac.end(),
                     [](const hook_row &a, const hook_row &b) { return strcmp(a.mac, b.mac) < 0; });
    return rows;
}

// The first element in list order whose MAC text equals mac, or null.
const hook_row *find_hook_row(const hook_rows &rows, const char *mac)
{
    auto at =
        std::lower_bound(rows.by_mac.begin(), rows.by_mac.end(), mac,
                         [](const hook_row &r, const char *m) { return strcmp(r.mac, m) < 0; });
    return at != rows.by_mac.end() && strcmp(at->mac, mac) == 0 ? &*at : nullptr;
}
} // namespace

int save_myself_client_list(const client_entry *table)
{
    page_text text;
    int level = work_mode_level();
    try {
        text.reserve(kClientSlots * 400);
        text.push_back('[');
        for (int i = 0; i < kClientSlots; ++i) {
            if (!table[i].in_use)
                continue;
            append_client(&text, table[i], level);
            text.push_back(',');
        }
        if (text.size() > 1)
            text.pop_back();
        text.push_back(']');
    } catch (const std::bad_alloc &) {
        log_err("Allocate the json failed!\n");
        return -1;
    }
    int result = 0;
    if (int err = text_file_replace(kMyselfFile, text); err != 0) {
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
    std::string text;
    fingerprint key = history_key(table);
    history_read got = read_history(&old_history, &text);
    if (got == history_read::read && !old_history) {
        // The memo's text: unchanged when the table is as it was, else parsed after all.
        if (key == g_history_memo.key)
            return 0;
        old_history.reset(json_tokener_parse(text.c_str()));
    }
    g_history_memo.valid = false;
    bool ok = got != history_read::failed && history &&
              merge_history(old_history.get(), table, nullptr, &changed);
    if (ok && !changed && got == history_read::read) {
        g_history_memo.valid = true;
        g_history_memo.text = text_fingerprint(text);
        g_history_memo.key = key;
    }
    if (ok && changed)
        ok = merge_history(old_history.get(), table, history.get(), &changed);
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
    const hook_rows rows = index_hook_rows(arr);
    for (int i = 0; i < kClientSlots; ++i) {
        client_entry &e = table[i];
        if (!e.in_use)
            continue;
        e.is_online = 1;
        const hook_row *row = find_hook_row(rows, e.mac);
        // The file is searched in order for each client: every malformed element before the
        // match (all of them when there is none) is reported once more for this client.
        size_t skipped = row ? rows.malformed_before[row->k] : rows.malformed_before.back();
        for (size_t m = 0; m < skipped; ++m)
            log_err("key 'mac' or 'ipaddr' or 'name' doesn't exist in client.\n");
        bool found = row != nullptr;
        if (found) {
            copy_text_bounded(e.ip, row->ip);
            text_to_utf8(e.hostname, row->host);
            json_object *type = nullptr;
            e.client_type = json_object_object_get_ex(row->el, "client_type", &type)
                                ? static_cast<int8_t>(json_object_get_int(type) & 0xff)
                                : 0;
            e.is_static = 0;
            log_dbg(kTag, "client(%s) exist in client in dhcp_hook and fill its ip and hostname.\n",
                    e.mac);
        } else {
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
