#include "hooks/lua_hook.h"

#include <cstdio>
#include <string>

#include "core/run_limit.h"
#include "log/log.h"
#include "paths/paths.h"

extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

namespace
{
// The search paths, built before the state is touched so that nothing needs building inside it.
struct search_paths {
    char lua[2048];
    char native[1024];
};

// Run under lua_cpcall: everything here may raise (out of memory).
int set_up_state(lua_State *L)
{
    const auto *paths = static_cast<const search_paths *>(lua_touserdata(L, 1));
    luaL_openlibs(L);
    lua_getglobal(L, "package");
    if (lua_istable(L, -1)) {
        lua_pushstring(L, paths->lua);
        lua_setfield(L, -2, "path");
        lua_pushstring(L, paths->native);
        lua_setfield(L, -2, "cpath");
    }
    lua_pop(L, 1);
    return 0;
}

struct module_call {
    const char *module;
    const char *func;
    const char *arg;
};

// Run under lua_cpcall, so nothing here has a destructor: an error raised by a metamethod of
// the module's table unwinds straight back to lua_cpcall.
int module_call_steps(lua_State *L)
{
    const auto *call = static_cast<const module_call *>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    lua_getglobal(L, "require");
    lua_pushstring(L, call->module);
    if (lua_pcall(L, 1, 1, 0) != 0) {
        log_err("Lua: require %s failed.\n", call->module);
        return 0;
    }
    if (!lua_istable(L, -1)) {
        log_err("lua_istable: require %s failed.\n", call->module);
        return 0;
    }
    lua_getfield(L, -1, call->func);
    if (!lua_isfunction(L, -1)) {
        log_err("Lua: get func failed.\n");
    } else {
        lua_pushstring(L, call->arg);
        int status = lua_pcall(L, 1, 1, 0);
        if (status != 0)
            log_err("Lua: call failed. %d\n", status);
    }
    lua_settop(L, -2);
    return 0;
}

// How many instructions run between two looks at the clock: a few microseconds of Lua.
constexpr int kInstructionsPerCheck = 1000;

// One hook call at a time runs on the thread, so one deadline serves them all.
int64_t g_deadline_us = 0;
bool g_stopped = false;

// Counted instructions: past the deadline, every further instruction raises.  Nothing here has
// a destructor: luaL_error unwinds with longjmp.
void limit_hook(lua_State *L, lua_Debug * /*ar*/)
{
    if (run_limit_now_us() < g_deadline_us)
        return;
    g_stopped = true;
    lua_sethook(L, limit_hook, LUA_MASKCOUNT, 1);
    luaL_error(L, "stopped: ran past the limit of %d ms", run_limit_ms());
}

int collect(lua_State *L)
{
    lua_gc(L, LUA_GCCOLLECT, 0);
    return 0;
}

// False when the root is so long that the paths do not fit: require would look elsewhere.
bool build_search_paths(search_paths &paths)
{
    const std::string dir = path_of(kHookLuaDir);
    int n =
        snprintf(paths.lua, sizeof paths.lua, "%s/?.lua;%s/?/init.lua", dir.c_str(), dir.c_str());
    int m = snprintf(paths.native, sizeof paths.native, "%s/?.so", dir.c_str());
    return n >= 0 && static_cast<size_t>(n) < sizeof paths.lua && m >= 0 &&
           static_cast<size_t>(m) < sizeof paths.native;
}
} // namespace

lua_state_ptr lua_hook_state()
{
    search_paths paths{};
    if (!build_search_paths(paths))
        return {};
    lua_state_ptr L(luaL_newstate());
    if (!L)
        return {};
    if (lua_cpcall(L.get(), set_up_state, &paths) != 0)
        return {};
    return L;
}

int lua_hook_collect(lua_State *L)
{
    return lua_cpcall(L, collect, nullptr);
}

int lua_hook_run(lua_State *L, const char *key, lua_CFunction steps, void *ud)
{
    if (run_stalled(key))
        return -1;
    g_deadline_us = run_limit_now_us() + static_cast<int64_t>(run_limit_ms()) * 1000;
    g_stopped = false;
    lua_sethook(L, limit_hook, LUA_MASKCOUNT, kInstructionsPerCheck);
    int status = lua_cpcall(L, steps, ud);
    if (g_stopped) {
        log_err("Lua: %s did not finish within %d ms: stopped\n", key, run_limit_ms());
        run_mark_stalled(key);
    }
    return status;
}

void lua_hook_call_module_func(lua_State *L, const char *module, const char *func, const char *arg)
{
    module_call call{module, func, arg};
    char key[128];
    snprintf(key, sizeof key, "%s.%s", module ? module : "", func ? func : "");
    // An error outside the inner protected calls (out of memory, a raising metamethod of the
    // module's table) ends here; it costs this call only.
    int status = lua_hook_run(L, key, module_call_steps, &call);
    if (status == -1)
        log_err("Lua: call failed. %d\n", LUA_ERRRUN);
    else if (status != 0)
        log_err("Lua: call failed. %d\n", status);
}
