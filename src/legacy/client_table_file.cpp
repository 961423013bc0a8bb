/*
 * Publishes the legacy list as a JSON array. Each node is first converted to its reply texts, then
 * kept only if cur_client_list marks the same MAC text as a neighbour, and then turned into an
 * object that the array takes over. The file is replaced only after the whole list was walked, so
 * an allocation failure on the way leaves the previous content in place.
 */
#include "legacy/client_table_file.h"

#include <cstring>

#include "blob/blobmsg_json.h"
#include "clients/client_entry.h"
#include "core/json_file.h"
#include "legacy/client_list.h"
#include "legacy/client_reply.h"
#include "log/log.h"

namespace
{
const char kClientTableFile[] = "/tmp/lanroster/client_table";

// The match is byte for byte, so letter case and separators must agree with what
// client_node_to_reply writes.
bool seen_in_neigh(const char mac[18])
{
    for (const client_entry &e : cur_client_list)
        if (e.in_use && e.in_neigh && memcmp(e.mac, mac, sizeof e.mac) == 0)
            return true;
    return false;
}

json_object *client_object(const client_reply &r)
{
    json_ref obj(json_object_new_object());
    if (!obj)
        return nullptr;
    const json_member members[] = {
        {"hostname", json_object_new_string(r.hostname)},
        {"ip", json_object_new_string(r.ip)},
        {"mac", json_object_new_string(r.mac)},
        {"wire_type", json_object_new_string(r.wire_type)},
        {"guest", json_object_new_string(r.guest)},
        {"client_type", json_object_new_int(r.client_type)},
    };
    // Ownership passes to the caller only on success; otherwise obj frees the object.
    return json_add_members(obj.get(), members) ? obj.release() : nullptr;
}

} // namespace

void save_client_table_to_file()
{
    json_ref arr(json_object_new_array());
    if (!arr) {
        log_err("Allocate the json failed!\n");
    } else {
        bool walked = true;
        for (const client_node *node = client_head; node; node = node->next) {
            client_reply r;
            client_node_to_reply(node, &r);
            if (!seen_in_neigh(r.mac))
                continue;
            json_object *obj = client_object(r);
            if (!obj || json_object_array_add(arr.get(), obj) != 0) {
                // The array owns obj only after a successful add, so it is released here;
                // json_object_put accepts the null of a failed client_object.
                json_object_put(obj);
                log_err("Allocate the json failed\n");
                walked = false;
                break;
            }
        }
        if (walked && json_file_replace(kClientTableFile, arr.get()) != 0)
            log_err("Failed to write data to file :%s\n", kClientTableFile);
    }
    log_dbg("save_client_table_to_file", "save client table to /tmp/lanroster/client_table\n");
}
