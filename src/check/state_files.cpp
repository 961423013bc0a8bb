#include "check/state_files.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "base/owned.h"
#include "base/text_copy.h"
#include "blob/blobmsg_json.h"
#include "log/log.h"
#include "paths/paths.h"

namespace
{
constexpr size_t kHookFileMax = 65536;
const char kHookFile[] = "/tmp/dhcp_hook.file";
const char kWorkModeFile[] = "/tmp/work_mode";

const char *member_string(json_object *obj, const char *key)
{
    json_object *v = nullptr;
    if (!json_object_object_get_ex(obj, key, &v))
        return nullptr;
    return json_object_get_string(v);
}
} // namespace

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
            const char *mac = el ? member_string(el, "mac") : nullptr;
            const char *ip = el ? member_string(el, "ip") : nullptr;
            const char *host = el ? member_string(el, "hostname") : nullptr;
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

int work_mode_level()
{
    json_ref doc(json_object_from_file(path_of(kWorkModeFile).c_str()));
    json_object *level = nullptr;
    if (!doc || !json_object_is_type(doc.get(), json_type_object) ||
        !json_object_object_get_ex(doc.get(), "level", &level))
        return 0;
    return json_object_get_int(level);
}
