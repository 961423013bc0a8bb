// The access hook: each client event of the online pass goes to the management layer's Lua
// function "access_client_func" of module "luci.model.app_lanroster", as one JSON text.
#pragma once

#include <json-c/json.h>

#include "clients/client_entry.h"

inline constexpr char kAccessHookModule[] = "luci.model.app_lanroster";
inline constexpr char kAccessHookFunc[] = "access_client_func";

// With an entry: hands {"mac","name","guest","network_type","action","ip"} to the hook, the
// guest flag (non-zero: "GUEST") and network type given apart from the entry, action non-zero
// for "associate", else "disassociate".  With no entry: the end-of-batch call, "{}" and a full
// garbage collection of the state before it is closed.
void report_client_access(const client_entry *entry, int is_guest, int network_type, int associate);

// Runs the hook on obj's plain JSON text in a state of its own; free_lua set collects the
// state's garbage before closing it.  0, or -1 when no Lua state could be made.  A missing
// module, a module that gives no table, a missing function and an error raised by the function
// are logged and end only this call (still 0).
int _handle_client_access(json_object *obj, int free_lua);
