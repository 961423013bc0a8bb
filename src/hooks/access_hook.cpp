#include "hooks/access_hook.h"

#include <cstring>

#include "blob/blobmsg_json.h"
#include "core/json_file.h"
#include "hooks/lua_hook.h"
#include "log/log.h"

extern "C" {
#include <lauxlib.h>
}

namespace
{
struct access_call {
    const char *json_text;
};

// Run under lua_cpcall, so nothing here has a destructor: an error raised by a metamethod of
// the module's table unwinds straight back to lua_cpcall.
int access_steps(lua_State *L)
{
    const auto *call = static_cast<const access_call *>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    lua_getglobal(L, "require");
    lua_pushstring(L, kAccessHookModule);
    if (lua_pcall(L, 1, 1, 0) != 0) {
        log_err("Lua: require %s failed.\n", kAccessHookModule);
        return 0;
    }
    if (!lua_istable(L, -1)) {
        log_err("lua_istable: require %s failed.\n", kAccessHookModule);
        return 0;
    }
    lua_getfield(L, -1, kAccessHookFunc);
    if (!lua_isfunction(L, -1)) {
        log_err("Lua: get func failed.\n");
    } else {
        lua_pushstring(L, call->json_text);
        int status = lua_pcall(L, 1, 1, 0);
        if (status != 0)
            log_err("Lua: call failed. %d\n", status);
    }
    lua_settop(L, -2);
    return 0;
}
} // namespace

int _handle_client_access(json_object *obj, int free_lua)
{
    const char *text = json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN);
    lua_state_ptr L = lua_hook_state();
    if (!L) {
        log_err("luaL_newstate error.\n");
        return -1;
    }
    access_call call{text ? text : "{}"};
    // An error outside the inner protected calls (out of memory, a raising metamethod of the
    // module's table) ends here; it costs this event only.
    int status = lua_cpcall(L.get(), access_steps, &call);
    if (status != 0)
        log_err("Lua: call failed. %d\n", status);
    if (free_lua) {
        log_dbg("_handle_client_access", "FREE LUA!!!\n");
        lua_hook_collect(L.get());
    }
    return 0;
}

namespace
{
// A fixed-width field up to its terminator or its end, whichever comes first.
template <size_t N> json_object *text_of(const char (&field)[N])
{
    return json_object_new_string_len(field, static_cast<int>(strnlen(field, N)));
}
} // namespace

void report_client_access(const client_entry *entry, int is_guest, int network_type, int associate)
{
    json_ref obj(json_object_new_object());
    if (obj && entry) {
        const json_member members[] = {
            {"mac", text_of(entry->mac)},
            {"name", text_of(entry->hostname)},
            {"guest", json_object_new_string(is_guest ? "GUEST" : "NON_GUEST")},
            {"network_type", json_object_new_int(network_type)},
            {"action", json_object_new_string(associate ? "associate" : "disassociate")},
            {"ip", text_of(entry->ip)},
        };
        if (!json_add_members(obj.get(), members))
            obj.reset();
    }
    if (!obj) {
        log_err("access hook: no memory for the event of %s\n", entry ? entry->mac : "{}");
        return;
    }
    _handle_client_access(obj.get(), entry ? 0 : 1);
}
