// The Lua runner of the management layer's hooks: every call gets a Lua 5.1 state of its own,
// with the standard libraries and the node's Lua folder on the module search path, closed when
// the call is over.
//
// A call runs on the daemon's one thread: a slow hook holds the check cycle and the method calls
// behind it for as long as it runs (the simulator's stand-ins README has figures), up to the
// limit of core/run_limit.h.  Past it, an instruction-count hook raises an error inside the Lua
// code at its next instruction, again and again, so a loop that catches errors still ends; the
// call then counts as failed.  A hook that blocks inside a C function (a read, a sleep) is only
// stopped once it runs Lua code again, and Lua 5.1 runs finalizers (__gc) with hooks off.
//
// Lua reports errors by unwinding with longjmp, which skips C++ destructors.  So every Lua API
// call that can raise runs inside lua_cpcall/lua_pcall, and the C functions handed to Lua keep
// nothing with a destructor on their frames.
#pragma once

#include <memory>

extern "C" {
#include <lua.h>
}

struct lua_state_closer {
    void operator()(lua_State *L) const
    {
        if (L)
            lua_close(L);
    }
};
using lua_state_ptr = std::unique_ptr<lua_State, lua_state_closer>;

// Where the hooks' modules live on the node (under the path root).
inline constexpr char kHookLuaDir[] = "/usr/lib/lua";

// A fresh state with the standard libraries opened and package.path / package.cpath set to
// "<root>/usr/lib/lua/?.lua;<root>/usr/lib/lua/?/init.lua" and "<root>/usr/lib/lua/?.so".
// Empty when the state cannot be made or set up (out of memory).
lua_state_ptr lua_hook_state();

// Runs a full garbage collection of L in protected mode; the lua_cpcall status.
int lua_hook_collect(lua_State *L);

// Runs steps(L) with ud under lua_cpcall within the limit; key names the hook for the pass's
// memory of what hung (run_limit.h).  The lua_cpcall status: a call stopped at the limit fails
// where the error was raised, as any Lua error does.  -1 when the limit stopped this hook
// earlier in the pass: steps is not run.
int lua_hook_run(lua_State *L, const char *key, lua_CFunction steps, void *ud);

// The call contract of the management layer's module functions: require(module), take the
// field func of the table it gives and call it with arg, asking for one result (dropped).  A
// failed require, a result that is no table, a missing function and an error raised anywhere on
// the way are each logged at ERR ("Lua: require %s failed.\n", "lua_istable: require %s
// failed.\n", "Lua: get func failed.\n", "Lua: call failed. %d\n") and end only this call.  A
// call skipped because the function was stopped earlier in the pass is logged as a failed call
// with LUA_ERRRUN.
void lua_hook_call_module_func(lua_State *L, const char *module, const char *func, const char *arg);
