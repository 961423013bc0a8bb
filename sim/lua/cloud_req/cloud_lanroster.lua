-- IoT event handler of the simulated router's cloud layer.  Run as a file; defines the global
-- client_iot_handle, which records its six arguments in <root>/tmp/sim/hooks.log as a JSON
-- array: id, module, category, name, state, action.
local hooklog = require("lanroster_sim.hooklog")

function client_iot_handle(id, module, category, name, state, action)
  local args = { id, module, category, name, state, action }
  hooklog.append("client_iot_handle", hooklog.json_array(args, 6))
  return "ok"
end
