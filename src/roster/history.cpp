#include "roster/history.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "base/owned.h"
#include "base/text_copy.h"
#include "base/utf8.h"
#include "blob/blobmsg_json.h"
#include "core/clock.h"
#include "core/json_file.h"
#include "core/line_scan.h"
#include "core/mac_text.h"
#include "core/text_utf8.h"
#include "core/settings.h"
#include "log/log.h"
#include "paths/paths.h"

history_table roster_history;
uint8_t history_dirty = 0;
int32_t history_write_count = 0;

namespace
{
const char kTag[] = "roster_history";
// The longest path accepted from UCI; the folder of a router's state is never deeper.
constexpr size_t kPathMax = 200;
// Bigger files than this are no history the daemon wrote (4,096 entries take well under 1 MB).
constexpr long kFileMax = 16L * 1024 * 1024;

char g_path[kPathMax + 1] = {};
int64_t g_interval = kHistoryDefaultInterval;
// Monotonic seconds of the start or of the last attempt by history_save_due, not wall-clock time
// like the entries' own times.
int64_t g_last_write = 0;

// One element of a file being read: its key and times, and where its texts are.
struct parsed_row {
    uint64_t mac;
    int64_t first_seen;
    int64_t last_seen;
    // Borrowed from the parsed document and valid only while that is held; history_parse copies
    // the texts out before it returns.
    json_object *element;
};

// A missing, non-integer or negative member gives 0, which history_parse treats as an unknown
// time.
int64_t int_member(json_object *obj, const char *key)
{
    json_object *v = nullptr;
    if (!json_object_object_get_ex(obj, key, &v) || !json_object_is_type(v, json_type_int))
        return 0;
    int64_t n = json_object_get_int64(v);
    return n > 0 ? n : 0;
}

// A MAC text of exactly six pairs of digits joined by ':' or '-'.
bool mac_member(json_object *obj, uint64_t *mac)
{
    const char *text = json_string_member(obj, "mac");
    uint8_t bytes[6];
    if (!text || strlen(text) != 17 || !mac_pairs_strict(text, 6, bytes))
        return false;
    *mac = history_key(bytes);
    return true;
}

// Which of two entries was seen less recently.  Every sighting of this run came after the file
// was written, and the run's own are ordered on the clock that does not step.
bool seen_before(const history_entry &a, const history_entry &b)
{
    bool a_run = (a.seen_this_run & kHistorySeenThisRun) != 0;
    bool b_run = (b.seen_this_run & kHistorySeenThisRun) != 0;
    if (a_run != b_run)
        return b_run;
    return a_run ? a.last_seen_mono < b.last_seen_mono : a.last_seen < b.last_seen;
}

void copy_member(char *dst, size_t size, json_object *obj, const char *key)
{
    copy_text_bounded(dst, json_string_member(obj, key), size);
}

// The text with every byte that belongs to no UTF-8 sequence as U+FFFD: an older daemon wrote
// names as it got them, and a name is no reason to lose the entry it is in.
std::string valid_text(const char *text, size_t len)
{
    std::string out;
    out.reserve(len + 16);
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
    for (size_t i = 0; i < len;) {
        size_t n = utf8_sequence_length(s + i, len - i);
        if (n == 0) {
            out.append("\xef\xbf\xbd");
            ++i;
            continue;
        }
        out.append(text + i, n);
        i += n;
    }
    return out;
}

// ---- Reading a damaged file entry by entry

bool json_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

size_t skip_space(const std::string &t, size_t at)
{
    while (at < t.size() && json_space(t[at]))
        ++at;
    return at;
}

// The end of the value that starts at at: past its closing bracket for an object or array
// (brackets inside strings do not count), past its closing quote for a string, and for anything
// else at the next ',', ']' or '}' outside a string.  A value the text ends inside ends with it.
size_t value_end(const std::string &t, size_t at)
{
    int depth = 0;
    bool in_string = false;
    for (size_t i = at; i < t.size(); ++i) {
        char c = t[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"') {
                in_string = false;
                if (depth == 0)
                    return i + 1;
            }
            continue;
        }
        if (c == '"')
            in_string = true;
        else if (c == '{' || c == '[')
            ++depth;
        else if (c == '}' || c == ']') {
            if (depth == 0)
                return i;
            if (--depth == 0)
                return i + 1;
        } else if (c == ',' && depth == 0)
            return i;
    }
    return t.size();
}

// Where the "clients" array of a history text begins (past its '['), or npos when the text
// does not begin as a history: an object whose members, each read whole, include "clients".
size_t clients_array(const std::string &t)
{
    size_t at = skip_space(t, 0);
    if (at >= t.size() || t[at] != '{')
        return std::string::npos;
    at = skip_space(t, at + 1);
    while (at < t.size() && t[at] == '"') {
        size_t key_end = value_end(t, at);
        bool clients = t.compare(at, key_end - at, "\"clients\"") == 0;
        at = skip_space(t, key_end);
        if (at >= t.size() || t[at] != ':')
            return std::string::npos;
        at = skip_space(t, at + 1);
        if (clients)
            return at < t.size() && t[at] == '[' ? at + 1 : std::string::npos;
        at = skip_space(t, value_end(t, at));
        if (at >= t.size() || t[at] != ',')
            return std::string::npos;
        at = skip_space(t, at + 1);
    }
    return std::string::npos;
}

// Every element of the array that starts at at which parses on its own, appended to into;
// *bad counts the others.  The walk goes on past a bad element to the next ',' at its level.
void recover_elements(const std::string &t, size_t at, json_object *into, int *bad)
{
    for (at = skip_space(t, at); at < t.size() && t[at] != ']'; at = skip_space(t, at)) {
        size_t end = value_end(t, at);
        if (end == at) { // a stray ',' or '}' where a value should be
            ++*bad;
            ++end;
        } else {
            json_ref element = blobmsg_json_parse(t.data() + at, end - at);
            if (element && json_object_is_type(element.get(), json_type_object))
                json_object_array_add(into, element.release());
            else
                ++*bad;
        }
        at = skip_space(t, end);
        if (at < t.size() && t[at] == ',')
            ++at;
    }
}

// Appends one entry as json-c writes it (plain, no spaces), in the order its members had.
void append_entry(page_text *out, const history_entry &e)
{
    uint8_t bytes[6];
    mac_number_to_bytes(e.mac, bytes);
    char mac[18];
    mac_to_dashed_str(bytes, mac);
    char num[24];
    out->append("{\"mac\":");
    json_append_string(out, mac, strlen(mac));
    snprintf(num, sizeof num, "%lld", static_cast<long long>(e.first_seen));
    out->append(",\"first_seen\":").append(num);
    snprintf(num, sizeof num, "%lld", static_cast<long long>(e.last_seen));
    out->append(",\"last_seen\":").append(num);
    out->append(",\"name\":");
    json_append_string(out, e.name, strnlen(e.name, sizeof e.name));
    out->append(",\"vendor\":");
    json_append_string(out, e.vendor, strnlen(e.vendor, sizeof e.vendor));
    out->append("}");
}

// The file is written as text: a tree of json-c objects for 4,096 entries would be the
// largest thing the daemon ever holds, and the heap it leaves behind stays with the process.
bool save()
{
    page_text text;
    text.reserve(static_cast<size_t>(roster_history.count) * 160 + 32);
    text.append("{\"clients\":[");
    for (int i = 0; i < roster_history.count; ++i) {
        if (i > 0)
            text.push_back(',');
        append_entry(&text, roster_history.rows[i]);
    }
    text.append("]}");
    int err = text_file_replace(g_path, text);
    if (err != 0) {
        log_err("Failed to write %s: %s\n", g_path, strerror(err));
        return false;
    }
    ++history_write_count;
    history_dirty = 0;
    return true;
}

void set_aside(const std::string &file)
{
    // Renaming keeps the damaged content and frees the path for the next save. An earlier
    // ".damaged" file is replaced, so just the latest one survives.
    std::string aside = file + ".damaged";
    if (rename(file.c_str(), aside.c_str()) != 0)
        log_err("History file %s is damaged and cannot be set aside: %s\n", g_path,
                strerror(errno));
    else
        log_err("History file %s is damaged, set aside as %s.damaged\n", g_path, g_path);
}

enum class file_state { absent, unreadable, too_big, read };

file_state read_file(const std::string &file, std::string *text)
{
    unique_file f(fopen(file.c_str(), "re"));
    if (!f)
        return errno == ENOENT ? file_state::absent : file_state::unreadable;
    struct stat st;
    if (fstat(fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode))
        return file_state::unreadable;
    // Tested before the text is sized, so an oversized file costs no memory.
    if (st.st_size > kFileMax)
        return file_state::too_big;
    text->resize(static_cast<size_t>(st.st_size));
    size_t got = text->empty() ? 0 : fread(&(*text)[0], 1, text->size(), f.get());
    // Cut to the bytes really read, as the file can shrink between fstat and fread.
    text->resize(got);
    return file_state::read;
}

// The "history" section of the "lanroster" package; a node without the package (or without
// the section) keeps the defaults without a word, as it did before the history existed.
void read_settings()
{
    std::string path, interval;
    if (!lanroster_section("history", {{"path", &path}, {"interval", &interval}})) {
        log_dbg(kTag, "no lanroster settings, history in %s\n", kHistoryDefaultPath);
        return;
    }
    if (!path.empty()) {
        if (history_path_acceptable(path.c_str()))
            copy_text_bounded(g_path, path.c_str());
        else
            log_err("History path '%.*s' is not usable, using %s\n", 64, path.c_str(),
                    kHistoryDefaultPath);
    }
    long long seconds = 0;
    if (!interval.empty()) {
        if (token_to_integer(interval.c_str(), &seconds) && seconds > 0)
            g_interval = seconds;
        else
            log_err("History interval '%.*s' is not usable, using %lld\n", 32, interval.c_str(),
                    static_cast<long long>(kHistoryDefaultInterval));
    }
}

// The folders above the file, made as needed: a fresh node has no "/etc/lanroster" yet.
void parent_folder(const std::string &file)
{
    // The search starts at 1 to pass over the root slash, then makes each prefix in turn:
    // "/a/b/c.json" gives "/a" and "/a/b". The last component has no slash after it and is left
    // alone, being the file.
    for (size_t slash = file.find('/', 1); slash != std::string::npos;
         slash = file.find('/', slash + 1)) {
        std::string dir = file.substr(0, slash);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            log_err("Failed to make %s: %s\n", dir.c_str(), strerror(errno));
            return;
        }
    }
}
} // namespace

bool history_parse(const char *text, size_t len, history_table &table, history_repairs *repairs)
{
    table.count = 0;
    history_repairs note{};
    if (repairs)
        *repairs = note;
    if (!text)
        return false;
    const bool raw = !utf8_valid(reinterpret_cast<const unsigned char *>(text), len);
    const std::string repaired = raw ? valid_text(text, len) : std::string();
    const char *body = raw ? repaired.data() : text;
    const size_t body_len = raw ? repaired.size() : len;
    json_ref doc = blobmsg_json_parse(body, body_len);
    json_object *clients = nullptr;
    bool pieced = false; // read entry by entry
    if (!doc || !json_object_is_type(doc.get(), json_type_object) ||
        !json_object_object_get_ex(doc.get(), "clients", &clients) ||
        !json_object_is_type(clients, json_type_array)) {
        // Not JSON as a whole: keep every entry that is whole in itself.
        const std::string whole = raw ? std::string() : std::string(text, len);
        const std::string &t = raw ? repaired : whole;
        size_t at = clients_array(t);
        if (at == std::string::npos)
            return false;
        doc.reset(json_object_new_object());
        json_object *arr = json_object_new_array();
        if (!doc || !arr || json_object_object_add(doc.get(), "clients", arr) != 0) {
            json_object_put(arr);
            return false;
        }
        recover_elements(t, at, arr, &note.lost);
        if (json_object_array_length(arr) == 0)
            return false;
        clients = arr;
        note.repaired = pieced = true;
    }
    note.repaired = note.repaired || raw;
    if (repairs)
        *repairs = note;
    size_t n = json_object_array_length(clients);
    std::vector<parsed_row> rows;
    rows.reserve(std::min(n, size_t(kHistoryMax) * 4));
    for (size_t i = 0; i < n; ++i) {
        json_object *e = json_object_array_get_idx(clients, i);
        parsed_row r{};
        if (!json_object_is_type(e, json_type_object) || !mac_member(e, &r.mac))
            continue;
        r.last_seen = int_member(e, "last_seen");
        r.first_seen = int_member(e, "first_seen");
        if (r.first_seen == 0 || r.first_seen > r.last_seen)
            r.first_seen = r.first_seen == 0 ? r.last_seen : std::min(r.first_seen, r.last_seen);
        r.element = e;
        rows.push_back(r);
    }
    // A damaged file that gives no client at all is no history: it is set aside, not replaced.
    if (pieced && rows.empty())
        return false;
    // One row per MAC, the latest sighting first among its duplicates.
    std::sort(rows.begin(), rows.end(), [](const parsed_row &a, const parsed_row &b) {
        return a.mac != b.mac ? a.mac < b.mac : a.last_seen > b.last_seen;
    });
    size_t out = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (out > 0 && rows[out - 1].mac == rows[i].mac) {
            rows[out - 1].first_seen = std::min(rows[out - 1].first_seen, rows[i].first_seen);
            continue;
        }
        rows[out++] = rows[i];
    }
    rows.resize(out);
    if (rows.size() > size_t(kHistoryMax)) {
        std::nth_element(
            rows.begin(), rows.begin() + kHistoryMax, rows.end(),
            [](const parsed_row &a, const parsed_row &b) { return a.last_seen > b.last_seen; });
        rows.resize(kHistoryMax);
        std::sort(rows.begin(), rows.end(),
                  [](const parsed_row &a, const parsed_row &b) { return a.mac < b.mac; });
    }
    for (const parsed_row &r : rows) {
        history_entry &e = table.rows[table.count++];
        memset(&e, 0, sizeof e);
        e.mac = r.mac;
        e.first_seen = r.first_seen;
        e.last_seen = r.last_seen;
        copy_member(e.name, sizeof e.name, r.element, "name");
        copy_member(e.vendor, sizeof e.vendor, r.element, "vendor");
    }
    return true;
}

// Relies on the rows being in ascending MAC order. The pointer returned goes into the table
// itself, so an insert or removal can leave it on another client's row.
history_entry *history_find(history_table &table, uint64_t mac)
{
    history_entry *end = table.rows + table.count;
    history_entry *it = std::lower_bound(
        table.rows, end, mac, [](const history_entry &e, uint64_t m) { return e.mac < m; });
    return it != end && it->mac == mac ? it : nullptr;
}

history_entry *history_touch(history_table &table, uint64_t mac, int64_t now, int64_t now_mono,
                             const char *name, const char *vendor)
{
    history_entry *e = history_find(table, mac);
    if (!e) {
        if (table.count == kHistoryMax) {
            int oldest = 0;
            for (int i = 1; i < table.count; ++i)
                if (seen_before(table.rows[i], table.rows[oldest]))
                    oldest = i;
            memmove(&table.rows[oldest], &table.rows[oldest + 1],
                    sizeof(history_entry) * static_cast<size_t>(table.count - oldest - 1));
            --table.count;
        }
        history_entry *end = table.rows + table.count;
        e = std::lower_bound(table.rows, end, mac,
                             [](const history_entry &r, uint64_t m) { return r.mac < m; });
        memmove(e + 1, e, sizeof(history_entry) * static_cast<size_t>(end - e));
        ++table.count;
        memset(e, 0, sizeof *e);
        e->mac = mac;
        e->first_seen = now;
        e->first_seen_mono = now_mono;
        e->seen_this_run = kHistoryFirstSeenThisRun;
    }
    e->last_seen = now;
    e->last_seen_mono = now_mono;
    e->seen_this_run |= kHistorySeenThisRun;
    if (name && name[0])
        copy_text_bounded(e->name, name);
    if (vendor && vendor[0])
        copy_text_bounded(e->vendor, vendor);
    return e;
}

bool history_reanchor(history_table &table)
{
    bool changed = false;
    for (int i = 0; i < table.count; ++i) {
        history_entry &e = table.rows[i];
        if (e.seen_this_run & kHistorySeenThisRun) {
            int64_t t = clock_wall_of_monotonic(e.last_seen_mono);
            changed = changed || t != e.last_seen;
            e.last_seen = t;
        }
        if (e.seen_this_run & kHistoryFirstSeenThisRun) {
            int64_t t = clock_wall_of_monotonic(e.first_seen_mono);
            changed = changed || t != e.first_seen;
            e.first_seen = t;
        }
    }
    return changed;
}

bool history_forget(history_table &table, uint64_t mac)
{
    history_entry *e = history_find(table, mac);
    if (!e)
        return false;
    history_entry *end = table.rows + table.count;
    memmove(e, e + 1, sizeof(history_entry) * static_cast<size_t>(end - e - 1));
    --table.count;
    return true;
}

bool history_path_acceptable(const char *path)
{
    size_t n = path ? strlen(path) : 0;
    // The shortest path accepted is a slash and one character. A closing slash would name a
    // folder, not a file.
    if (n < 2 || n > kPathMax || path[0] != '/' || path[n - 1] == '/')
        return false;
    for (size_t i = 0; i < n; ++i) {
        char c = path[i];
        // The cast matters: isalnum is undefined for negative values, which a plain char can hold
        // for bytes above 127.
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-' && c != '/')
            return false;
    }
    // Every component between slashes: not empty, not "." and not "..".
    const char *p = path + 1;
    while (*p) {
        const char *slash = strchr(p, '/');
        size_t len = slash ? static_cast<size_t>(slash - p) : strlen(p);
        // In "/a/../b" the second component has length 2 and is refused; "/a//b" fails on a
        // component of length 0.
        if (len == 0 || (len == 1 && p[0] == '.') || (len == 2 && p[0] == '.' && p[1] == '.'))
            return false;
        p += len + (slash ? 1 : 0);
    }
    return true;
}

void history_start()
{
    copy_text_bounded(g_path, kHistoryDefaultPath);
    g_interval = kHistoryDefaultInterval;
    read_settings();
    g_last_write = clock_monotonic_seconds();
    history_dirty = 0;
    roster_history.count = 0;
    std::string file = path_of(g_path);
    std::string text;
    switch (read_file(file, &text)) {
    case file_state::absent:
        parent_folder(file);
        return;
    case file_state::unreadable:
        log_err("History file %s cannot be read: %s\n", g_path, strerror(errno));
        return;
    case file_state::too_big:
        set_aside(file);
        return;
    case file_state::read: {
        history_repairs repairs{};
        if (!history_parse(text.data(), text.size(), roster_history, &repairs)) {
            set_aside(file);
            return;
        }
        if (repairs.lost > 0)
            log_err("History file %s is damaged, %d of its entries lost\n", g_path, repairs.lost);
        // The file is left as it is until the next write puts the repaired history in place: a
        // restart before then reads it the same way again.
        if (repairs.repaired)
            history_dirty = 1;
        return;
    }
    }
}

void history_save_due()
{
    if (!history_dirty)
        return;
    // The monotonic clock keeps the spacing right when the wall clock is set during operation.
    int64_t now = clock_monotonic_seconds();
    if (now - g_last_write < g_interval)
        return;
    // A failed write waits for the next interval too: the flash is spared a retry every cycle.
    g_last_write = now;
    save();
}

// Skips the interval test and leaves g_last_write alone, so the periodic schedule does not shift.
void history_save_now()
{
    if (history_dirty)
        save();
}

const char *history_path()
{
    // g_path is empty until history_start has run; the default stands in until then.
    return g_path[0] ? g_path : kHistoryDefaultPath;
}

int64_t history_interval()
{
    return g_interval;
}
