---@meta
-- Definitions of the Lua API that skarnfs offers to skarn files, templates and
-- eval code, for the Lua language server (completion, hover, type checks).
-- This file is never run by skarnfs. To use it, add its directory to the
-- language server's library in .luarc.json:
--
--   {
--     "runtime.version": "LuaJIT",
--     "workspace.library": ["/usr/share/skarnfs/lua"]
--   }
--
-- Errors of the sk functions are raised as Lua errors whose value is the
-- string "Host Error: NAME" (for instance "Host Error: FileNotFound"); they
-- can be caught with pcall.

---The template object of the render in progress, seen as `tmpl` inside a
---template. The compiled template calls `pushLitIdx` and `pushValue`; code
---blocks may call `setMode` and `setPostProcessor` themselves.
---@class SkTemplate
local SkTemplate = {}

---Appends literal text number `i` (counting from 0) of this template to the
---output. Fails with "Host Error: InvalidIndex" when there is no such text.
---@param i integer
function SkTemplate:pushLitIdx(i) end

---Appends `v` to the output. Only strings and numbers are accepted; use
---`tostring` for anything else.
---@param v string|number
function SkTemplate:pushValue(v) end

---Sets the permission mode of the produced file (0644 by default; shown in the
---mount without write permission). Either an integer (420 for 0644, or
---`tonumber("755", 8)`) or a string of exactly three octal digits, such as
---"755". Has no effect on templates rendered by `sk.doTemplate`.
---@param mode integer|string
function SkTemplate:setMode(mode) end

---Runs `fn` on the finished output; what it returns is used instead (a number
---is used as its text, nil as empty output). A later call replaces `fn`.
---@param fn fun(output: string): string?
function SkTemplate:setPostProcessor(fn) end

---Options of `sk.doTemplate`.
---@class SkDoTemplateOptions
---@field opt? any what the template sees as `opt` (default: `sk.opt`)
---@field name? string chunk name in Lua messages (default: "<dotemplate>")

---The skarnfs API.
---@class sk
sk = {}

---The option table, empty at the start. Templates see it as `opt`; the skarn
---file and eval code written to `_skfs/eval` may change or replace it.
---@type table<any, any>
sk.opt = {}

---Declares `outpath` as a template whose source is `text`.
---@param outpath string path in the mount, without a leading "/"
---@param text string template text
function sk.addString(outpath, text) end

---Declares a file read from `path` (relative to the skarn file's directory
---unless absolute). A `path` ending in ".skt" is a template, anything else is
---copied byte for byte. The output path defaults to `path` without a final
---".skt".
---@param path string
---@param outpath? string path in the mount, without a leading "/"
function sk.addFile(path, outpath) end

---Declares every file below the directory `dir`, recursively, under `target`
---(default: `dir`) joined with its path below `dir`, a final ".skt" removed.
---Sources ending in ".skt" are templates, the others are copied. An empty
---`target` puts the files at the root of the mount.
---@param dir string
---@param target? string
function sk.addPath(dir, target) end

---Renders the template `text` now and returns its output. The template sees
---only `_G`, `opt` and `tmpl`: other globals are reached through `_G`.
---@param text string
---@param options? SkDoTemplateOptions
---@return string output
function sk.doTemplate(text, options) end

---Stores `fn`; skarnfs keeps it until it exits but never calls it.
---@param fn function
function sk.onDone(fn) end

---Returns `value` as JSON text: compact, or indented by two spaces when
---`pretty` is true. Tables whose keys are all numbers become arrays, other
---tables objects (an empty table is {}); functions and userdata become null.
---Output longer than 16384 bytes raises "Host Error: NoSpaceLeft".
---@param value any
---@param pretty? boolean
---@return string json
function sk.toJSON(value, pretty) end

---The value that JSON's `null` reads as and that `sk.toJSON` writes as
---`null`: a light userdata (the same value as lua-cjson's `cjson.null`).
---It is true in a test; compare with `v == sk.null`.
---@type lightuserdata
sk.null = nil

---The absolute path of the tree the files appear in: the mount point under
---skarnfs, the directory that `skarn render` writes; nil where the files go
---nowhere in particular (`skarn check`, `skarn cat`).
---@type string?
sk.mountpoint = nil

---Reads the JSON text `text` and returns its value: objects as tables with
---string keys (the last of a duplicated key wins), arrays as tables from 1,
---strings with every escape decoded (surrogate pairs included), numbers as
---the nearest double (integers up to 2^53 exactly), `null` as `sk.null`.
---Strict RFC 8259: no comments, trailing commas or NaN. Text that is not
---JSON, half a surrogate pair, a string that is not UTF-8, a number beyond
---the doubles and nesting beyond 8192 levels raise
---"sk.fromJSON: line L, column C: MESSAGE".
---@param text string
---@return any value
function sk.fromJSON(text) end

---In the skarn file, once: keeps the options across restarts in the JSON
---file `path` (relative to the skarn file's directory unless absolute).
---When the file exists its top-level members are set in `sk.opt` at once,
---over what was set before the call. After each eval that runs without
---error, `sk.opt` is written there atomically (PATH.tmp, fsync, rename,
---fsync of the directory). A file that does not read as a JSON object
---fails the skarn file with "sk.keepOptions: PATH: line L, column C: ...";
---a failed save fails that close() of the eval file with EIO.
---@param path string
function sk.keepOptions(path) end

---Sets what a declared file reports as its size. "zero" (the mode at the
---start): a template reports 0 and a copied file the size of its source at
---its first lookup, and every file is read by direct I/O. "rendered": every
---file reports its true size, a template the length of its rendering with
---the current options, and the sizes are dropped at every eval; programs that
---trust the size (tar, nginx, bash's `source`, mmap) read templates whole.
---Any other argument raises an argument error.
---@param mode "zero"|"rendered"
function sk.setSizes(mode) end

---Options of `sk.spawn`.
---@class SkSpawnOptions
---@field env? table<string, string> more environment variables (over skarnfs's own)
---@field name? string names the command in the log (default: the program's name)
---@field timeout? number seconds before SIGTERM, and SIGKILL 5 s later (default 60; 0: none)

---Starts `command` and returns its process ID at once: skarnfs never waits
---for it, so it may read the mount. A string runs through `/bin/sh -c`; an
---array holds the program (looked up in PATH) and its arguments. It runs in
---the skarn file's directory, with standard input from /dev/null and
---SKARNFS_MOUNTPOINT (the absolute mount point) in its environment. Each line
---it writes becomes a log line "NAME[PID]: TEXT"; its end is logged ("I:" for
---status 0, "E:" otherwise, or why it could not start). At most 64 run at
---once: one more raises an error naming the limit. Commands still running
---when skarnfs exits are ended (SIGTERM, then SIGKILL after 5 s).
---Returns nil, starting nothing, when the state runs offline.
---@param command string|string[]
---@param options? SkSpawnOptions
---@return integer? pid
function sk.spawn(command, options) end

---Registers `fn`, called after each eval whose code ran without error, at the
---same close of `_skfs/eval`, before close() returns; an empty eval calls
---nothing. `nil` removes it; a later call replaces it. An error in `fn` is
---logged ("running the onEval hook: MESSAGE") and fails that close() with EIO.
---@param fn? function
function sk.onEval(fn) end

---Writes its arguments, through `tostring` and separated by tabs, as one log
---line ("I: ..."), at once. Standard output is never used.
---@param ... any
function print(...) end

---Inside a template: the template object of the render in progress.
---@type SkTemplate
tmpl = SkTemplate

---Inside a template: the options (`sk.opt` when the render began, or the `opt`
---given to `sk.doTemplate`).
---@type table<any, any>
opt = sk.opt
