#include "re_list.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "base/replace_file.h"
#include "blob/blobmsg_json.h"
#include "meshlink.h"
#include "paths/paths.h"

namespace
{
const char kLockFile[] = "/var/run/sim/sync/re_client_list.lock";

// The members of the list's elements, in the order the gathered lists have them: the first
// four every element has, the device id is the reporter's, the others go as the report has them.
const char *const kKeys[] = {"mac",
                             "wire_type",
                             "ip",
                             "hostname",
                             "is_guest",
                             "network_type",
                             "source_type",
                             "connection_type",
                             "device_id",
                             "signal_level_2g",
                             "signal_level_5g",
                             "signal_level_6g",
                             "client_type"};
constexpr int kRequiredKeys = 4;

bool is_text(json_object *o, const char *key, json_object **v)
{
    return json_object_object_get_ex(o, key, v) && json_object_is_type(*v, json_type_string);
}

// The list's element for one client of a report's "conn_list"; null when the client lacks a
// member every element has.
json_ref element_of(json_object *client, const char *from)
{
    if (!json_object_is_type(client, json_type_object))
        return json_ref();
    json_ref e(json_object_new_object());
    for (int k = 0; e && k < static_cast<int>(sizeof kKeys / sizeof kKeys[0]); k++) {
        const char *key = kKeys[k];
        json_object *v = nullptr;
        if (strcmp(key, "device_id") == 0) {
            json_object_object_add(e.get(), key, json_object_new_string(from));
            continue;
        }
        bool text = k < kRequiredKeys || strcmp(key, "connection_type") == 0;
        bool there = json_object_object_get_ex(client, key, &v) &&
                     json_object_is_type(v, text ? json_type_string : json_type_int);
        if (there)
            json_object_object_add(e.get(), key, json_object_get(v));
        else if (k < kRequiredKeys)
            return json_ref();
    }
    return e;
}

// The reporter's element of the list with that MAC, or -1.
int find_reporters(json_object *list, const char *mac, const char *from)
{
    size_t n = json_object_array_length(list);
    for (size_t i = 0; i < n; i++) {
        json_object *e = json_object_array_get_idx(list, i), *m = nullptr, *id = nullptr;
        if (is_text(e, "mac", &m) && is_text(e, "device_id", &id) &&
            strcmp(json_object_get_string(m), mac) == 0 &&
            strcmp(json_object_get_string(id), from) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

// The array member key of the report's "data" -> "params", or null.
json_object *report_list(json_object *report, const char *key)
{
    json_object *data = nullptr, *params = nullptr, *list = nullptr;
    if (json_object_object_get_ex(report, "data", &data) &&
        json_object_object_get_ex(data, "params", &params) &&
        json_object_object_get_ex(params, key, &list) && json_object_is_type(list, json_type_array))
        return list;
    return nullptr;
}

// The list as the file has it now: an empty one where there is no file yet.
json_ref read_list(std::string *log)
{
    std::string text;
    bool missing = false;
    if (!mesh_read_file(path_of(kMeshReClientFile), kMeshLinkMaxLine * kMeshMaxNodes, &text,
                        &missing)) {
        if (missing)
            return json_ref(json_object_new_array());
        *log = "re_client_list unreadable";
        return json_ref();
    }
    json_ref list = blobmsg_json_parse(text.data(), text.size());
    if (!list || !json_object_is_type(list.get(), json_type_array)) {
        *log = "re_client_list is no JSON array";
        return json_ref();
    }
    return list;
}
} // namespace

unique_fd re_list_lock(bool wait)
{
    unique_fd f(open(path_of(kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (f.get() < 0)
        return f;
    int rc;
    do
        rc = flock(f.get(), LOCK_EX | (wait ? 0 : LOCK_NB));
    while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return unique_fd();
    return f;
}

apply_result re_list_apply_report(const std::string &line, const char *from, std::string *log)
{
    json_ref req = blobmsg_json_parse(line.data(), line.size());
    json_object *report = nullptr;
    if (!req || !json_object_object_get_ex(req.get(), "report", &report) ||
        !json_object_is_type(report, json_type_object)) {
        *log = "no report";
        return apply_result::failed;
    }
    unique_fd lock = re_list_lock(false);
    if (lock.get() < 0) {
        if (errno == EWOULDBLOCK)
            return apply_result::busy;
        *log = std::string("lock: ") + strerror(errno);
        return apply_result::failed;
    }
    json_ref list = read_list(log);
    if (!list)
        return apply_result::failed;
    int joined = 0, gone = 0, skipped = 0;
    if (json_object *conn = report_list(report, "conn_list")) {
        size_t n = json_object_array_length(conn);
        for (size_t i = 0; i < n; i++) {
            json_ref e = element_of(json_object_array_get_idx(conn, i), from);
            if (!e) {
                skipped++;
                continue;
            }
            json_object *mac = nullptr;
            json_object_object_get_ex(e.get(), "mac", &mac);
            int at = find_reporters(list.get(), json_object_get_string(mac), from);
            if (at >= 0)
                json_object_array_put_idx(list.get(), static_cast<size_t>(at), e.release());
            else
                json_object_array_add(list.get(), e.release());
            joined++;
        }
    }
    if (json_object *disconn = report_list(report, "disconn_list")) {
        size_t n = json_object_array_length(disconn);
        for (size_t i = 0; i < n; i++) {
            json_object *mac = nullptr;
            int at = -1;
            if (is_text(json_object_array_get_idx(disconn, i), "mac", &mac))
                at = find_reporters(list.get(), json_object_get_string(mac), from);
            if (at < 0)
                continue; // not in the list (any more)
            json_object_array_del_idx(list.get(), static_cast<size_t>(at), 1);
            gone++;
        }
    }
    mkdir(path_of("/tmp/lanroster").c_str(), 0755);
    if (!replace_file(path_of(kMeshReClientFile), mesh_json_text(list.get()) + "\n", 0644)) {
        *log = std::string("re_client_list: ") + strerror(errno);
        return apply_result::failed;
    }
    *log = std::to_string(joined) + " in place, " + std::to_string(gone) + " gone, " +
           std::to_string(skipped) + " left out";
    return apply_result::applied;
}
