#pragma once

// Scripts that nest calls from C back into Lua without end, each through another route: a
// resume, a load reader, a callback of a string or table function, a metamethod a library
// function calls. Each must end with the Lua error "C stack overflow", whatever the memory limit.
const char* const CStackRecursions[] = {
    "local function n(d) return coroutine.wrap(function() return n(d + 1) end)() end n(1)",
    "local function n(d) local co = coroutine.create(function() return n(d + 1) end)\n"
    "  local ok, e = coroutine.resume(co) if not ok then error(e, 0) end end n(1)",
    "local function r() load(r) end load(r)",
    "local function r() loadstring(r) end loadstring(r)",
    "local function f() return (string.gsub('ab', '.', f)) end string.gsub('ab', '.', f)",
    "local t t = setmetatable({}, {__index = function() return (('x'):gsub('x', t)) end}) local r = ('x'):gsub('x', t)",
    "local function c(a, b) table.sort({3, 2, 1}, c) return a < b end table.sort({3, 2, 1}, c)",
    "local t t = setmetatable({}, {__tostring = function() return string.format('%s', t) end}) tostring(t)",
    "local t t = setmetatable({}, {__index = function() return os.time(t) end}) os.time(t)",
};
