// The one log function. Every diagnostic line of the program goes through it:
// one line per message on standard error, "<letter>: <message>", coloured only
// when standard error is a terminal (asked once per process).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "sk/error.hpp"

namespace sk::log {

enum class Level : std::uint8_t { err, warn, info, debug };
enum class Scope : std::uint8_t { standard, fuse };

// One argument for a "{s}" or "{}" placeholder.
struct Arg {
    enum class Kind : std::uint8_t { str, int_, err } kind;
    std::string_view s{};
    long long i = 0;
    Error e{};

    Arg(std::string_view v) : kind(Kind::str), s(v) {}
    Arg(const char* v) : kind(Kind::str), s(v ? std::string_view(v) : std::string_view()) {}
    template <std::integral I>
    Arg(I v) : kind(Kind::int_), i(static_cast<long long>(v)) {}
    Arg(Error v) : kind(Kind::err), e(v) {}
};

// Writes one line: the scope prefix, the level letter, a space, the template
// with "{s}" and "{}" filled from `args` in order, and "\n". Never fails
// towards the caller; a failed write drops the rest of the line.
void logFn(Level level, Scope scope, std::string_view tmpl, std::initializer_list<Arg> args) noexcept;

template <class... A>
void err(std::string_view tmpl, const A&... a) noexcept {
    logFn(Level::err, Scope::standard, tmpl, {Arg(a)...});
}
template <class... A>
void warn(std::string_view tmpl, const A&... a) noexcept {
    logFn(Level::warn, Scope::standard, tmpl, {Arg(a)...});
}
template <class... A>
void info(std::string_view tmpl, const A&... a) noexcept {
    logFn(Level::info, Scope::standard, tmpl, {Arg(a)...});
}

// ---- The recent log ----
//
// Every line logFn writes is also kept, without colour, in a ring of the
// last kRecentBytes bytes of the process's log (what `_skfs/log` shows).
// Lines that other processes log for this one (the relays of sk.spawn)
// arrive through a pipe, the feed, which is read whenever this process
// logs a line or takes a snapshot: nothing needs a thread or a poll.
inline constexpr std::size_t kRecentBytes = 64 * 1024;

// The last log lines, whole lines only, at most kRecentBytes; the feed is
// read first. A line longer than kRecentBytes is not kept.
std::string recentLines();
// Where lines of other processes arrive: the reading end of a pipe, made
// non-blocking; -1 for none. The ring does not own it.
void setRecentFeed(int fd) noexcept;
int recentFeed() noexcept;
// In a process that logs for another one (a relay): every line is also
// written, plain and in one write, to `fd` (the writing end of the other
// process's feed), and this process reads no feed. -1 stops it.
void setLineCopy(int fd) noexcept;

// Whether standard error is a terminal, decided at the first log line.
enum class TtyState : std::uint8_t { unknown, yes, no };
TtyState ttyState() noexcept;
// Forgets (or forces) the decision; for tests that swap file descriptor 2.
void setTtyState(TtyState s) noexcept;

}  // namespace sk::log
