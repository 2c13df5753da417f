#include "sk/template_place.hpp"

#include <algorithm>
#include <cstring>

#include "sk/log.hpp"

namespace sk {

namespace {

// Stack levels looked at for the chunk's function: each step of the walk
// costs Lua the levels above it, and a failing template is rarely deeper.
constexpr int kWatchedLevels = 64;

constexpr bool isBlank(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimBlank(std::string_view s) noexcept {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Appends `s` to room[at...], keeping one byte for the NUL that Lua writes.
std::size_t put(ChunkIdRoom& room, std::size_t at, std::string_view s) noexcept {
    const std::size_t n = std::min(s.size(), room.size() - 1 - at);
    std::memcpy(room.data() + at, s.data(), n);
    return at + n;
}

int watchFrames(lua_State* L) {
    auto* watch = static_cast<FrameWatch*>(lua_touserdata(L, lua_upvalueindex(1)));
    lua_Debug ar;
    for (int level = 0; level < kWatchedLevels && lua_getstack(L, level, &ar); ++level) {
        if (lua_getinfo(L, "Sl", &ar) == 0) break;
        if (ar.currentline > 0 && ar.source && std::strcmp(ar.source, watch->chunk) == 0) {
            watch->line = ar.currentline;
            break;
        }
    }
    return 1;  // the error value as it came
}

}  // namespace

std::string_view chunkId(std::string_view name, ChunkIdRoom& room) noexcept {
    if (const auto nul = name.find('\0'); nul != std::string_view::npos) name = name.substr(0, nul);
    std::size_t n = 0;
    if (!name.empty() && name.front() == '=') {
        n = put(room, 0, name.substr(1));
    } else if (!name.empty() && name.front() == '@') {
        std::string_view path = name.substr(1);
        if (path.size() >= kChunkIdSize) {
            n = put(room, 0, "...");
            path = path.substr(path.size() - (kChunkIdSize - 4));
        }
        n = put(room, n, path);
    } else {
        constexpr std::size_t kWhole = kChunkIdSize - 12, kCut = kChunkIdSize - 15;
        std::size_t len = 0;
        while (len < kWhole && len < name.size() && static_cast<unsigned char>(name[len]) >= ' ') ++len;
        n = put(room, 0, "[string \"");
        if (len < name.size()) {
            n = put(room, n, name.substr(0, std::min(len, kCut)));
            n = put(room, n, "...");
        } else {
            n = put(room, n, name);
        }
        n = put(room, n, "\"]");
    }
    return {room.data(), n};
}

std::size_t messageLine(std::string_view message, std::string_view id) noexcept {
    if (!message.starts_with(id) || message.size() <= id.size() || message[id.size()] != ':') return 0;
    std::size_t i = id.size() + 1, line = 0;
    const std::size_t start = i;
    while (i < message.size() && message[i] >= '0' && message[i] <= '9' && i - start < 10)
        line = line * 10 + static_cast<std::size_t>(message[i++] - '0');
    if (i == start || i >= message.size() || message[i] != ':') return 0;
    return line;
}

TextPlace placeIn(std::string_view text, std::size_t offset) noexcept {
    offset = std::min(offset, text.size());
    const std::string_view before = text.substr(0, offset);
    TextPlace place;
    place.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t nl = before.rfind('\n');
    const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    std::size_t end = text.find('\n', offset);
    if (end == std::string_view::npos) end = text.size();
    place.line_text = text.substr(start, end - start);
    place.column = 1;
    for (std::size_t i = start; i < offset; ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++place.column;
    return place;
}

void logPlace(std::string_view source, std::string_view text, std::size_t offset, bool with_column) noexcept {
    logTextPlace(source, placeIn(text, offset), with_column);
}

void logTextPlace(std::string_view source, const TextPlace& place, bool with_column) noexcept {
    std::string_view shown = trimBlank(place.line_text);
    std::string_view more;
    if (shown.size() > kShownLineBytes) {
        std::size_t cut = kShownLineBytes;
        // Never in the middle of a UTF-8 sequence.
        while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
        shown = shown.substr(0, cut);
        more = "...";
    }
    if (with_column) log::err("{s}:{}:{}: {s}{s}", source, place.line, place.column, shown, more);
    else log::err("{s}:{}: {s}{s}", source, place.line, shown, more);
}

void logChunkLine(const TemplateCode& code, std::size_t line) noexcept {
    const std::string_view source = code.sourceName();
    if (line == 0 || code.line_starts.empty()) {
        log::err("{s}: (no line of the template is involved)", source);
        return;
    }
    // Past the last line: Lua reached the end of the chunk ("near '<eof>'"),
    // which is the end of the template.
    const std::size_t offset = line <= code.line_starts.size() ? code.line_starts[line - 1]
                               : code.text.empty()             ? 0
                                                               : code.text.size() - 1;
    logPlace(source, code.text, offset, false);
}

bool chunkIdIsCut(std::string_view name) noexcept {
    if (const auto nul = name.find('\0'); nul != std::string_view::npos) name = name.substr(0, nul);
    if (!name.empty() && (name.front() == '=' || name.front() == '@')) return name.size() - 1 >= kChunkIdSize;
    constexpr std::size_t kWhole = kChunkIdSize - 12;
    std::size_t len = 0;
    while (len < kWhole && len < name.size() && static_cast<unsigned char>(name[len]) >= ' ') ++len;
    return len < name.size();
}

std::size_t failedChunkLine(const TemplateCode& code, std::string_view message, int running) noexcept {
    // A cut id is shared by every chunk whose name begins the same way: the
    // position in the message may be another template's. The line that the
    // frame watch found belongs to this chunk (it compares the whole name);
    // when no function of this chunk was running, the error was raised
    // elsewhere.
    if (running != kLoadFailed && chunkIdIsCut(code.name)) return running > 0 ? static_cast<std::size_t>(running) : 0;
    ChunkIdRoom room;
    if (const std::size_t line = messageLine(message, chunkId(code.name, room)); line > 0) return line;
    return running > 0 ? static_cast<std::size_t>(running) : 0;
}

void pushFrameWatch(lua_State* L, FrameWatch* watch) {
    lua_pushlightuserdata(L, watch);
    lua_pushcclosure(L, watchFrames, 1);
}

}  // namespace sk
