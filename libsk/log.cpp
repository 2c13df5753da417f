#include "log.hpp"

#include <cerrno>
#include <charconv>
#include <unistd.h>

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

// Writes the filled placeholder; false when the write failed.
bool writeArg(const Arg& a) noexcept {
    switch (a.kind) {
    case Arg::Kind::str: return writeAll(2, a.s) == 0;
    case Arg::Kind::int_: {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, a.i);
        return writeAll(2, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf))) == 0;
    }
    case Arg::Kind::err:
        return writeAll(2, "error.") == 0 && writeAll(2, errorName(a.e)) == 0;
    }
    return false;
}

}  // namespace

TtyState ttyState() noexcept { return g_tty; }
void setTtyState(TtyState s) noexcept { g_tty = s; }

int writeAll(int fd, std::string_view data) noexcept {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

void logFn(Level level, Scope scope, std::string_view tmpl, std::initializer_list<Arg> args) noexcept {
    if (level == Level::debug) return;
    if (g_tty == TtyState::unknown) g_tty = ::isatty(2) == 1 ? TtyState::yes : TtyState::no;

    if (scope == Scope::fuse && writeAll(2, "[FUSE] ") != 0) return;
    const LevelStyle style = styleFor(level);
    if (writeAll(2, g_tty == TtyState::yes ? style.coloured : style.plain) != 0) return;
    if (writeAll(2, " ") != 0) return;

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
        if (i > lit && writeAll(2, tmpl.substr(lit, i - lit)) != 0) return;
        if (!writeArg(*next++)) return;
        i += len;
        lit = i;
    }
    if (lit < tmpl.size() && writeAll(2, tmpl.substr(lit)) != 0) return;
    writeAll(2, "\n");
}

}  // namespace sk::log
