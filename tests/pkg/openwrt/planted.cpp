// A program that imports from every kind of library the firmware programs link: the C
// library, the C++ runtime, json-c and Lua.  With PLANT_GLIBC_ONLY it also calls backtrace(),
// which glibc has and musl has not.
#include <json-c/json.h>
#include <lua.hpp>
#include <cstdio>
#include <string>
#ifdef PLANT_GLIBC_ONLY
#include <execinfo.h>
#endif

int main(int argc, char **argv)
{
    std::string name(argc > 1 ? argv[1] : "none");
    json_object *obj = json_object_new_string(name.c_str());
    lua_State *lua = luaL_newstate();
    std::printf("%s\n", json_object_to_json_string(obj));
    lua_close(lua);
    json_object_put(obj);
#ifdef PLANT_GLIBC_ONLY
    void *frames[4];
    std::printf("%d\n", backtrace(frames, 4));
#endif
    return 0;
}
