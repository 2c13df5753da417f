#!/bin/sh
# The Lua language server definitions are valid Lua that LuaJIT runs, and they
# define what they describe: the sk functions, sk.opt, and the tmpl methods,
# each parameter annotated.
# usage: lua_defs_load_test.sh DEFINITIONS
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

command -v luajit >/dev/null 2>&1 || skip "luajit not installed (scripts/setup-deps installs it)"
luajit - "$1" <<'LUA'
local path = ...
local chunk, err = loadfile(path)
if not chunk then error("does not load: " .. err, 0) end
chunk()
assert(type(sk) == "table", "no table sk")
assert(type(sk.opt) == "table", "no table sk.opt")
assert(type(tmpl) == "table", "no tmpl")
assert(opt == sk.opt, "opt is not sk.opt")
for _, name in ipairs({ "addString", "addFile", "addPath", "doTemplate", "onDone", "toJSON" }) do
  assert(type(sk[name]) == "function", "sk." .. name .. " missing")
end
for _, name in ipairs({ "pushLitIdx", "pushValue", "setMode", "setPostProcessor" }) do
  assert(type(tmpl[name]) == "function", "tmpl:" .. name .. " missing")
end
-- Every documented function annotates each of its parameters.
local f = assert(io.open(path))
local params = {}
local n = 0
for line in f:lines() do
  n = n + 1
  local p = line:match("^%-%-%-@param%s+([%w_]+)")
  if p then
    params[p] = true
  elseif line:match("^function ") then
    local name, args = line:match("^function%s+([%w_.:]+)%((.-)%)")
    assert(name, "line " .. n .. ": unexpected function line")
    for a in args:gmatch("[%w_]+") do
      assert(params[a], name .. ": no ---@param for " .. a)
    end
    params = {}
  elseif not line:match("^%-%-%-") then
    params = {}
  end
end
f:close()
print("PASS: " .. path .. " loads in " .. jit.version)
LUA
