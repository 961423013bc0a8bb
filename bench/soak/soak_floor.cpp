// The floor of the daemon's RSS: a process that loads the same shared libraries (the C and C++
// libraries, json-c, Lua 5.1), touches one thing of each and then waits for SIGTERM.  Whatever
// it has resident the daemon has too, before any work of its own.
#include <csignal>
#include <cstdio>
#include <json-c/json.h>
#include <lua.hpp>
#include <string>
#include <unistd.h>

int main()
{
    json_object *obj = json_tokener_parse("{\"floor\":1}");
    lua_State *L = luaL_newstate();
    std::string text = json_object_to_json_string(obj);
    lua_close(L);
    json_object_put(obj);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    printf("%s\n", text.c_str());
    fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}
