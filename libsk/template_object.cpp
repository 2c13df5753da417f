#include "sk/template_object.hpp"

#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#include "sk/api.hpp"
#include "sk/collect.hpp"
#include "sk/log.hpp"
#include "sk/lua_access.hpp"
#include "sk/template_place.hpp"

namespace sk {

namespace {

constexpr const char* kPostProcessorKey = "post_processor";
constexpr const char* kModeArgMessage = "must be either number or string interpretable as 3 octal digits!";

// Pushes the registry table of the object at `self` (nil when dropped).
void pushRegistryTable(lua_State* L, const LTemplate* self) {
    lua_pushlightuserdata(L, const_cast<LTemplate*>(self));
    lua_rawget(L, LUA_REGISTRYINDEX);
}

LTemplate* checkTemplate(lua_State* L) { return luaGetUdata<LTemplate>(L, 1, kTemplateMeta); }

constexpr bool isOctal(char c) noexcept { return c >= '0' && c <= '7'; }

}  // namespace

LTemplate LTemplate::init(const TemplateCode& code, Allocator alloc) {
    std::size_t literal_bytes = 0;
    for (std::string_view lit : code.literals) literal_bytes += lit.size();
    LTemplate t{std::span<const std::string_view>(code.literals), Bytes(alloc), kDefaultMode, false, &code, 0};
    t.output.reserve(outputReserve(literal_bytes));
    return t;
}

LTemplate* LTemplate::push(lua_State* L) && {
    auto* self = luaPushUdata<LTemplate>(L, kTemplateMeta);  // [ud]
    // The block is raw memory: construct in place. The collector never runs a
    // C++ destructor on it; __gc releases what the record owns.
    new (self) LTemplate(std::move(*this));
    lua_pushlightuserdata(L, self);
    lua_newtable(L);
    lua_rawset(L, LUA_REGISTRYINDEX);  // [ud]
    return self;
}

void LTemplate::deinit() noexcept {
    // Swap the buffer out and free it with the temporary. (Move-assigning an
    // empty string would keep the old buffer: a short source is copied into
    // it.) The object is left valid and empty, so a second deinit is a no-op.
    Bytes released(output.get_allocator());
    output.swap(released);
}

Result<Bytes> LTemplate::getOutput(lua_State* L) {
    const int top = lua_gettop(L);
    pushRegistryTable(L, this);  // [reg]
    bool has_pp = false;
    // Most templates set no post-processor: an empty table answers that
    // without looking the key up by name.
    if (lua_istable(L, -1)) {
        lua_pushnil(L);
        if (lua_next(L, -2) != 0) {  // [reg, k, v]
            lua_pop(L, 2);
            lua_pushstring(L, kPostProcessorKey);
            lua_rawget(L, -2);  // [reg, pp]
            has_pp = !lua_isnil(L, -1);
        }
    }
    if (!has_pp) {
        lua_settop(L, top);
        // Move construction takes the buffer and leaves `output` empty.
        Bytes out(std::move(output));
        output.clear();
        return out;
    }

    FrameWatch watch{code ? code->name.c_str() : nullptr, 0};
    if (code) {
        pushFrameWatch(L, &watch);  // [reg, pp, handler]
        lua_insert(L, -2);          // [reg, handler, pp]
    }
    lua_pushlstring(L, output.data(), output.size());  // [reg, (handler,) pp, text]
    // The Lua string is the output now: one copy less while the
    // post-processor runs.
    const std::size_t handed = output.size();
    deinit();
    if (lua_pcall(L, 1, 1, code ? lua_gettop(L) - 2 : 0) != 0) {  // [reg, (handler,) err]
        ErrorTextRoom room;
        const std::string_view message = luaErrorText(L, -1, room);
        log::err("running post processor: {s}", message);
        if (code) {
            const std::size_t line = failedChunkLine(*code, message, watch.line);
            logChunkLine(*code, line > 0 ? line : static_cast<std::size_t>(post_processor_line));
        }
        lua_settop(L, top);
        return fail(Error::PostProcessor);
    }
    // [reg, result]
    // The string handed over is garbage unless the post-processor kept it:
    // a large one goes before its result is copied.
    if (handed >= kLargeGarbage) collectGarbage(L);
    auto copy = catchOom([&]() -> Result<Bytes> { return Bytes(luaToString(L, -1), output.get_allocator()); });
    lua_settop(L, top);
    // The copy had the chance to reuse the pages of the released output;
    // what is left of them goes back.
    if (handed >= kTrimAfter) trimHeap();
    return copy;
}

long parseModeString(std::string_view s) noexcept {
    if (s.size() != 3) return -1;
    const char a = s[0], b = s[1], c = s[2];
    if (isOctal(a) && isOctal(b) && isOctal(c)) return (a - '0') * 64 + (b - '0') * 8 + (c - '0');
    if (a == '+' && isOctal(b) && isOctal(c)) return (b - '0') * 8 + (c - '0');
    if (a == '-' && b == '0' && c == '0') return 0;
    if (isOctal(a) && b == '_' && isOctal(c)) return (a - '0') * 8 + (c - '0');
    return -1;
}

void LTemplate::dropRegistryTable(lua_State* L) noexcept {
    // Only clear an entry that exists: assigning nil to an absent key would
    // insert it, which may allocate, and a finaliser must not raise.
    pushRegistryTable(L, this);
    const bool present = !lua_isnil(L, -1);
    lua_pop(L, 1);
    if (present) {
        lua_pushlightuserdata(L, this);
        lua_pushnil(L);
        lua_rawset(L, LUA_REGISTRYINDEX);
    }
}

Result<int> lGC(lua_State* L) {
    LTemplate* self = checkTemplate(L);
    self->dropRegistryTable(L);
    // The literals are left alone: an explicit tmpl:__gc() may come in the
    // middle of a render, which then goes on with an empty output.
    self->deinit();
    return 0;
}

Result<int> lPushLitIdx(lua_State* L) {
    LTemplate* self = checkTemplate(L);
    const lua_Integer raw = luaL_checkinteger(L, 2);
    // The low 32 bits, read as a signed 32-bit integer.
    const auto idx = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(raw)));
    if (idx < 0 || static_cast<std::size_t>(idx) >= self->literals.size()) return fail(Error::InvalidIndex);
    self->output.append(self->literals[static_cast<std::size_t>(idx)]);
    return 0;
}

Result<int> lPushValue(lua_State* L) {
    LTemplate* self = checkTemplate(L);
    const std::string_view v = luaCheckString(L, 2);
    self->output.append(v);
    return 0;
}

Result<int> lSetPostProcessor(lua_State* L) {
    luaL_checktype(L, 2, LUA_TFUNCTION);
    LTemplate* self = checkTemplate(L);
    // Nothing reads it any more, and storing it could make a cycle through
    // the registry (see the header).
    if (self->finished) return 0;
    pushRegistryTable(L, self);  // [reg]
    if (!lua_istable(L, -1)) {
        // Dropped by an explicit tmpl:__gc(); the collector's __gc drops the
        // new one.
        lua_pop(L, 1);
        lua_newtable(L);
        lua_pushlightuserdata(L, self);
        lua_pushvalue(L, -2);
        lua_rawset(L, LUA_REGISTRYINDEX);  // [reg]
    }
    lua_pushstring(L, kPostProcessorKey);
    lua_pushvalue(L, 2);
    lua_rawset(L, -3);
    lua_pop(L, 1);
    // Where the template set it, for a failure that lies elsewhere.
    self->post_processor_line = 0;
    lua_Debug ar;
    if (self->code && lua_getstack(L, 1, &ar) && lua_getinfo(L, "Sl", &ar) && ar.source &&
        std::strcmp(ar.source, self->code->name.c_str()) == 0)
        self->post_processor_line = ar.currentline;
    return 0;
}

Result<int> lSetMode(lua_State* L) {
    LTemplate* self = checkTemplate(L);
    luaL_checkany(L, 2);
    long mode = -1;
    if (lua_type(L, 2) == LUA_TNUMBER) {
        const lua_Number n = lua_tonumber(L, 2);
        // Written so that NaN fails every test.
        if (n == std::floor(n) && n >= 0 && n <= static_cast<lua_Number>(kMaxMode)) mode = static_cast<long>(n);
    } else if (lua_type(L, 2) == LUA_TSTRING) {
        std::size_t len = 0;
        const char* s = lua_tolstring(L, 2, &len);
        mode = parseModeString(std::string_view(s, len));
    }
    if (mode < 0) luaL_argerror(L, 2, kModeArgMessage);
    self->mode = static_cast<std::uint32_t>(mode);
    return 0;
}

}  // namespace sk
