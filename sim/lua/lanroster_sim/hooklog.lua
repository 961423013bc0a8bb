-- Shared by the simulated management-layer hooks: appends one line per call to
-- <root>/tmp/sim/hooks.log, "<hook> <JSON text>", so a test can read exactly what a hook got.
local M = {}

local escapes = {
  ['"'] = '\\"', ['\\'] = '\\\\', ['\b'] = '\\b', ['\f'] = '\\f',
  ['\n'] = '\\n', ['\r'] = '\\r', ['\t'] = '\\t',
}

-- JSON text of a string (or null for anything else).
function M.json_string(s)
  if type(s) ~= "string" then
    return "null"
  end
  return '"' .. s:gsub('[%c"\\]', function(c)
    return escapes[c] or string.format("\\u%04x", c:byte())
  end) .. '"'
end

function M.json_array(list, n)
  local parts = {}
  for i = 1, n do
    parts[i] = M.json_string(list[i])
  end
  return "[" .. table.concat(parts, ",") .. "]"
end

function M.path()
  local root = os.getenv("LANROSTER_ROOT") or ""
  root = root:gsub("/+$", "")
  return root .. "/tmp/sim/hooks.log"
end

-- A hook must not raise: the daemon would only log a failed call and the line would be lost
-- without a trace, so a write failure is reported on standard error instead.
function M.append(hook, text)
  -- The received text is logged as it came; raw line breaks would split the record.
  local line = hook .. " " .. tostring(text):gsub("[\r\n]", " ") .. "\n"
  local f, err = io.open(M.path(), "a")
  if not f then
    io.stderr:write("lanroster_sim.hooklog: " .. tostring(err) .. "\n")
    return false
  end
  local ok, werr = f:write(line)
  f:close()
  if not ok then
    io.stderr:write("lanroster_sim.hooklog: " .. tostring(werr) .. "\n")
    return false
  end
  return true
end

return M
