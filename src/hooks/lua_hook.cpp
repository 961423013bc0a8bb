#include "hooks/lua_hook.h"

#include <cstdio>
#include <string>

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
