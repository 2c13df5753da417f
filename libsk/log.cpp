#include "sk/log.hpp"

#include "sk/fd.hpp"

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace sk::log {

namespace {

TtyState g_tty = TtyState::unknown;

struct LevelStyle {
    std::string_view plain;
    std::string_view coloured;
};

constexpr LevelStyle styleFor(Level l) noexcept {
    switch (l) {
    case Level::err: return {"E:", "\x1b[1;31mE:\x1b[0m"};
    case Level::warn: return {"W:", "\x1b[1;33mW:\x1b[0m"};
    default: return {"I:", "\x1b[1;32mI:\x1b[0m"};
    }
}

// Collects a line and hands it to the system in as few writes as possible:
// one for a line that fits the buffer, which keeps lines from interleaving
// with other writers and costs one system call. A longer line is written in
// pieces, in order. The first failed write ends the line.
class LineWriter {
public:
    bool put(std::string_view s) noexcept {
        if (failed_) return false;
        while (!s.empty()) {
            if (len_ == sizeof buf_ && !flush()) return false;
            const std::size_t n = std::min(s.size(), sizeof buf_ - len_);
            std::memcpy(buf_ + len_, s.data(), n);
            len_ += n;
            s.remove_prefix(n);
        }
        return true;
    }
    bool flush() noexcept {
        if (failed_) return false;
        if (len_ > 0 && sk::writeAll(2, std::string_view(buf_, len_)) != 0) failed_ = true;
        len_ = 0;
        return !failed_;
    }

private:
    char buf_[4096];
    std::size_t len_ = 0;
    bool failed_ = false;
};

bool putArg(LineWriter& w, const Arg& a) noexcept {
    switch (a.kind) {
    case Arg::Kind::str: return w.put(a.s);
    case Arg::Kind::int_: {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, a.i);
        return w.put(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
    }
    case Arg::Kind::err: return w.put("error.") && w.put(errorName(a.e));
    }
    return false;
}

}  // namespace

TtyState ttyState() noexcept { return g_tty; }
void setTtyState(TtyState s) noexcept { g_tty = s; }

void logFn(Level level, Scope scope, std::string_view tmpl, std::initializer_list<Arg> args) noexcept {
    if (level == Level::debug) return;
    if (g_tty == TtyState::unknown) g_tty = ::isatty(2) == 1 ? TtyState::yes : TtyState::no;

    LineWriter w;
    if (scope == Scope::fuse && !w.put("[FUSE] ")) return;
    const LevelStyle style = styleFor(level);
    if (!w.put(g_tty == TtyState::yes ? style.coloured : style.plain) || !w.put(" ")) return;

    const Arg* next = args.begin();
    std::size_t lit = 0;  // start of the literal stretch not yet written
    std::size_t i = 0;
    while (i < tmpl.size()) {
        std::size_t len = 0;
        if (tmpl.compare(i, 3, "{s}") == 0) len = 3;
        else if (tmpl.compare(i, 2, "{}") == 0) len = 2;
        if (len == 0 || next == args.end()) {
            ++i;
            continue;
        }
        if (i > lit && !w.put(tmpl.substr(lit, i - lit))) return;
        if (!putArg(w, *next++)) return;
        i += len;
        lit = i;
    }
    if (lit < tmpl.size() && !w.put(tmpl.substr(lit))) return;
    if (w.put("\n")) w.flush();
}

}  // namespace sk::log
