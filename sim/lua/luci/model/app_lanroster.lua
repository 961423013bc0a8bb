-- Management-layer hooks of the roster daemon, as the simulated router has them: each call is
-- recorded in <root>/tmp/sim/hooks.log.
local hooklog = require("lanroster_sim.hooklog")

local M = {}

-- One client event (or the end-of-batch call with "{}"), as JSON text.
function M.access_client_func(json_text)
  hooklog.append("access_client_func", type(json_text) == "string" and json_text or "null")
  return 0
end

-- One uploaded connect record, as JSON text.
function M.new_cloudpush_func(json_text)
  hooklog.append("new_cloudpush_func", type(json_text) == "string" and json_text or "null")
  return 0
end

return M
