#include "sk/render.hpp"

#include <memory_resource>
#include <new>
#include <utility>

#include "sk/api.hpp"
#include "sk/chunk.hpp"
#include "sk/collect.hpp"
#include "sk/log.hpp"
#include "sk/lua_access.hpp"
#include "sk/parser.hpp"
#include "sk/script_state.hpp"
#include "sk/template_cache.hpp"
#include "sk/template_object.hpp"
#include "sk/template_place.hpp"

namespace sk {

namespace {

constexpr const char* kDefaultTemplateName = "<dotemplate>";

constexpr ChunkRules kFileRules{"failed to load template: {s}", Error::LoadTemplate, "failed to run template: {s}",
                                Error::RunTemplate};
constexpr ChunkRules kScriptRules{"loading template: {s}", Error::LoadTemplate, "failed to run template: {s}",
                                  Error::RunTemplate};

// lua_CFunction: returns sk.opt, refusing an `sk` that is not a table. Run in
// a protected call, so a raising __index on `sk` is caught too.
int readSkOpt(lua_State* L) {
    lua_getglobal(L, "sk");
    if (!lua_istable(L, -1)) {
        lua_pushfstring(L, "global 'sk' is a %s value, not a table", luaL_typename(L, -1));
        lua_error(L);
    }
    lua_getfield(L, -1, "opt");
    return 1;
}

// Pushes the current sk.opt, or logs why it cannot be read and fails with
// RunTemplate (nothing pushed then).
Status pushSkOpt(lua_State* L) {
    // The usual case reads two fields that are there, which no metamethod
    // can intercept: read them raw, without a protected call (and the
    // function object it needs) on every render. Anything else takes the
    // general road, which gives the same value or the same failure.
    lua_pushstring(L, "sk");
    lua_rawget(L, LUA_GLOBALSINDEX);  // [sk]
    if (lua_istable(L, -1)) {
        lua_pushstring(L, "opt");
        lua_rawget(L, -2);  // [sk, opt]
        if (!lua_isnil(L, -1)) {
            lua_remove(L, -2);  // [opt]
            return {};
        }
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    lua_pushcfunction(L, readSkOpt);
    if (lua_pcall(L, 0, 1, 0) != 0) {
        ErrorTextRoom room;
        log::err("reading sk.opt: {s}", luaErrorText(L, -1, room));
        lua_pop(L, 1);
        return fail(Error::RunTemplate);
    }
    return {};
}

// Where sk.doTemplate leaves the options for the render it starts.
constexpr const char* kRegistryTemplateOpt = "sk_template_opt";

// Drops the options left for a render. Only an entry that is there is
// cleared (assigning nil to it does not allocate); call it inside a
// protected call, since pushing the key may.
void clearTemplateOpt(lua_State* L) {
    lua_pushstring(L, kRegistryTemplateOpt);
    lua_rawget(L, LUA_REGISTRYINDEX);
    const bool present = !lua_isnil(L, -1);
    lua_pop(L, 1);
    if (!present) return;
    lua_pushstring(L, kRegistryTemplateOpt);
    lua_pushnil(L);
    lua_rawset(L, LUA_REGISTRYINDEX);
}

// lua_Writer: appends a piece of a chunk's bytecode to the Bytes at `out`.
// Running out of memory stops the dump (and nothing is cached).
int appendBytecode(lua_State*, const void* p, std::size_t n, void* out) noexcept {
    try {
        static_cast<Bytes*>(out)->append(static_cast<const char*>(p), n);
        return 0;
    } catch (const std::bad_alloc&) {
        return 1;
    }
}

// Stores the bytecode of the chunk on top of the stack, just loaded from
// `code`, in `cache`. Leaves the stack as it found it; never raises.
void storeBytecode(lua_State* L, const TemplateCode& code, TemplateCache& cache) noexcept {
    // The bytecode of a usual template fits on the stack; the cache keeps
    // its own copy, sized to fit.
    alignas(std::max_align_t) char room[8192];
    std::pmr::monotonic_buffer_resource arena(room, sizeof room, cache.allocator());
    Bytes bytecode(&arena);
    const int top = lua_gettop(L);
    const int rc = lua_dump(L, appendBytecode, &bytecode);
    lua_settop(L, top);
    if (rc == 0) cache.insert(code.name.c_str(), code.content, bytecode);
}

// One render of a compiled template: builds the environment and the
// template object around the loaded chunk, and takes the output after it ran.
class TemplateJob final : public ChunkJob {
public:
    enum class Env : std::uint8_t {
        // A declared file's: a table whose metatable makes every global
        // readable, with `opt` set to the current sk.opt.
        file,
        // sk.doTemplate's: a plain table with `_G` and the `opt` found in
        // the registry under kRegistryTemplateOpt.
        script,
    };

    TemplateJob(const TemplateCode& code, Allocator alloc, Env env = Env::file)
            : code_(code), alloc_(alloc), env_(env) {}

    // Has prepare store the chunk's bytecode in `cache` (a miss: the chunk
    // was loaded from its source).
    void storeIn(TemplateCache* cache) noexcept { store_ = cache; }

    Status prepare(lua_State* L) override {  // [fn]
        if (store_) storeBytecode(L, code_, *store_);
        if (env_ == Env::file) {
            lua_newtable(L);           // [fn, env]
            lua_createtable(L, 0, 1);  // [fn, env, mt]
            lua_getglobal(L, "_G");
            lua_setfield(L, -2, "__index");
            lua_setmetatable(L, -2);  // [fn, env]
            SK_TRY(pushSkOpt(L));     // [fn, env, opt]
            lua_setfield(L, -2, "opt");
        } else {
            lua_createtable(L, 0, 3);  // [fn, env]
            lua_getglobal(L, "_G");
            lua_setfield(L, -2, "_G");
            lua_getfield(L, LUA_REGISTRYINDEX, kRegistryTemplateOpt);
            lua_setfield(L, -2, "opt");
            clearTemplateOpt(L);
        }
        self_ = LTemplate::init(code_, alloc_).push(L);  // [fn, env, ud]
        lua_pushvalue(L, -1);
        lua_setfield(L, -3, "tmpl");  // [fn, env, ud]
        // Keep the object below the chunk: once pcall has popped the chunk,
        // its environment is garbage, and the post-processor may run the
        // collector while getOutput still uses the object.
        lua_insert(L, -3);   // [ud, fn, env]
        lua_setfenv(L, -2);  // [ud, fn]
        return {};
    }

    Status finish(lua_State* L) override {  // [ud]
        auto out = self_->getOutput(L);
        // The post-processor has done its work; see the header of LTemplate
        // for why it must not outlive the render in the registry.
        self_->dropRegistryTable(L);
        if (!out) return fail(out.error());
        result_ = ProducedFile{std::move(*out), self_->mode, std::nullopt};
        return {};
    }

    void failed(lua_State* L) noexcept override {
        if (self_) self_->dropRegistryTable(L);
    }

    void done(lua_State*) noexcept override {
        if (!self_) return;
        // Whatever the outcome: what a failed render wrote (or what a kept
        // `tmpl` still holds) is released now, not when the collector gets
        // to the object, which it does not know to be large.
        const bool large = self_->output.capacity() >= kTrimAfter;
        self_->deinit();
        self_->finish();
        if (large) trimHeap();
    }

    const char* explainedChunk() const noexcept override { return code_.name.c_str(); }

    void explain(std::string_view message, int running_line) noexcept override {
        logChunkLine(code_, failedChunkLine(code_, message, running_line));
    }

    ProducedFile& result() noexcept { return result_; }

private:
    const TemplateCode& code_;
    Allocator alloc_;
    Env env_;
    TemplateCache* store_ = nullptr;
    LTemplate* self_ = nullptr;
    ProducedFile result_;
};

// Compiles `text` under the chunk name `name`, naming `source` as where it
// came from. On a tokenizer error, `*error_at` (when given) is the byte of
// the text where it lies.
Result<TemplateCode> compile(Allocator alloc, std::string_view text, std::string_view name,
                             std::string_view source = {}, std::size_t* error_at = nullptr) {
    Parser parser{text, 0};
    auto code = compileTemplate(alloc, parser, name);
    if (!code) {
        if (error_at) *error_at = parser.error_at;
        return code;
    }
    if (source != name) code->source.assign(source);
    return code;
}

}  // namespace

Result<ProducedFile> runTemplate(lua_State* L, const TemplateCode& code, TemplateCache* cache) noexcept {
    const std::size_t heap_before = luaHeapBytes(L);
    TemplateJob job(code, getState(L).alloc);
    ChunkSource src = ChunkSource::fromBuffer(code.content, code.name.c_str());
    if (cache && cache->wants(code.content.size())) {
        // A hit loads the stored bytecode in place of the source (Lua tells
        // them apart by their first byte); it is read during the load only,
        // before any Lua runs.
        bool store = false;
        if (const Bytes* bytecode = cache->find(code.name.c_str(), code.content, &store)) src.code = *bytecode;
        else if (store) job.storeIn(cache);
    }
    const Status ran = runChunk(L, src, kFileRules, job);
    // The garbage of a large render goes now, whatever its outcome.
    collectLargeGarbage(L, heap_before);
    SK_TRY(ran);
    ProducedFile& r = job.result();
    // The content outlives this call (it is served while the file is open),
    // so give back a large slack.
    if (r.content.capacity() > outputKeeps(r.content.size())) r.content.shrink_to_fit();
    return std::move(r);
}

Result<ProducedFile> renderTemplate(lua_State* L, std::string_view text, std::string_view name, TemplateCache* cache) {
    return renderTemplate(L, text, name, name, nullptr, cache);
}

Result<ProducedFile> renderTemplate(lua_State* L, std::string_view text, std::string_view name,
                                     std::string_view source, std::size_t* syntax_error_at, TemplateCache* cache) {
    // A usual compiled template (its Lua source, literal table, line map and
    // name) fits on the stack; a larger one takes the rest from the
    // allocator until the call ends.
    alignas(std::max_align_t) char room[8192];
    std::pmr::monotonic_buffer_resource arena(room, sizeof room, getState(L).alloc);
    auto code = compile(&arena, text, name, source, syntax_error_at);
    if (!code) return fail(code.error());
    return runTemplate(L, *code, cache);
}

Result<int> lDoTemplate(lua_State* L) {
    const std::string_view text = luaCheckString(L, 1);
    SkState& state = getState(L);
    const int base = lua_gettop(L);
    if (base < 2) lua_newtable(L);
    else luaL_checktype(L, 2, LUA_TTABLE);
    // Index 2 holds the options table now.

    lua_getfield(L, 2, "opt");
    if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        if (auto st = pushSkOpt(L); !st) {
            lua_settop(L, base);
            return fail(st.error());
        }
    }
    // The chunk runs in a protected call of its own, which sees none of
    // this frame's stack: hand it the options through the registry.
    lua_setfield(L, LUA_REGISTRYINDEX, kRegistryTemplateOpt);
    lua_getfield(L, 2, "name");
    const std::string_view name = lua_isnil(L, -1) ? std::string_view(kDefaultTemplateName) : luaToString(L, -1);

    // The literals view `text`, which stays at index 1 until this returns.
    Result<ProducedFile> r = fail(Error::OutOfMemory);
    {
        std::size_t error_at = 0;
        auto code = compile(state.alloc, text, name, name, &error_at);
        if (!code) {
            // Nothing else tells where: the error raised carries only its
            // name.
            if (code.error() != Error::OutOfMemory) logPlace(name, text, error_at, true);
            r = fail(code.error());
        } else {
            TemplateJob job(*code, state.alloc, TemplateJob::Env::script);
            auto st = runChunk(L, ChunkSource::fromBuffer(code->content, code->name.c_str()), kScriptRules, job);
            if (st) r = std::move(job.result());
            else r = fail(st.error());
        }
    }
    clearTemplateOpt(L);
    lua_settop(L, base);
    if (!r) return fail(r.error());
    lua_pushlstring(L, r->content.data(), r->content.size());
    return 1;
}

}  // namespace sk
