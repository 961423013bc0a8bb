/*
 * Turns a client event into one JSON object and runs the Lua hook on its text.
 * report_client_access builds and owns the object, and _handle_client_access only borrows it for
 * the call. A null entry sends the empty object and asks for a garbage collection, which marks the
 * end of a batch.
 */
#include "hooks/access_hook.h"

#include <cstring>

#include "blob/blobmsg_json.h"
#include "core/json_file.h"
#include "hooks/lua_hook.h"
#include "log/log.h"

int _handle_client_access(json_object *obj, int free_lua)
{
    // The text belongs to obj, so obj must stay alive and unchanged until the hook has returned.
    const char *text = json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN);
    lua_state_ptr L = lua_hook_state();
    if (!L) {
        log_err("luaL_newstate error.\n");
        return -1;
    }
    lua_hook_call_module_func(L.get(), kAccessHookModule, kAccessHookFunc, text ? text : "{}");
    if (free_lua) {
        log_dbg("_handle_client_access", "FREE LUA!!!\n");
        lua_hook_collect(L.get());
    }
    return 0;
}

void report_client_access(const client_entry *entry, int is_guest, int network_type, int associate)
{
    json_ref obj(json_object_new_object());
    if (obj && entry) {
        const json_member members[] = {
            {"mac", json_text_of_field(entry->mac)},
            {"name", json_text_of_field(entry->hostname)},
            {"guest", json_object_new_string(is_guest ? "GUEST" : "NON_GUEST")},
            {"network_type", json_object_new_int(network_type)},
            {"action", json_object_new_string(associate ? "associate" : "disassociate")},
            {"ip", json_text_of_field(entry->ip)},
        };
        // If a member cannot be added the whole object is dropped, so the hook is not given a
        // partial event.
        if (!json_add_members(obj.get(), members))
            obj.reset();
    }
    if (!obj) {
        log_err("access hook: no memory for the event of %s\n", entry ? entry->mac : "{}");
        return;
    }
    _handle_client_access(obj.get(), entry ? 0 : 1);
}
