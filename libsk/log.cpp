#include "sk/log.hpp"

#include "sk/fd.hpp"

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace sk::log {

namespace {

TtyState g_tty = TtyState::unknown;

// The recent log: a ring of bytes, written in order, with no allocation.
// `total` counts every byte ever kept, so a snapshot knows whether the
// ring has wrapped (and its first line may be cut).
struct Ring {
    char bytes[kRecentBytes];
    std::uint64_t total = 0;

    void put(std::string_view s) noexcept {
        if (s.size() >= kRecentBytes) s = s.substr(s.size() - kRecentBytes);
        while (!s.empty()) {
            const std::size_t at = static_cast<std::size_t>(total % kRecentBytes);
            const std::size_t n = std::min(s.size(), kRecentBytes - at);
            std::memcpy(bytes + at, s.data(), n);
            total += n;
            s.remove_prefix(n);
        }
    }
};
Ring g_ring;
int g_feed = -1;
int g_copy = -1;

void readFeed() noexcept {
    if (g_feed < 0) return;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(g_feed, buf, sizeof buf);
        if (n > 0) {
            g_ring.put(std::string_view(buf, static_cast<std::size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return;  // empty (EAGAIN), or no writer left
    }
}

// The plain form of the line being logged, as it goes to the ring and to
// the copy; a line longer than the room is cut (the ring keeps whole lines
// only, and the copy is one write).
class PlainLine {
public:
    void put(std::string_view s) noexcept {
        if (s.empty()) return;  // its data may be null
        const std::size_t n = std::min(s.size(), sizeof buf_ - len_);
        std::memcpy(buf_ + len_, s.data(), n);
        len_ += n;
        cut_ = cut_ || n < s.size();
    }
    void end() noexcept {
        if (cut_) {
            if (len_ == sizeof buf_) --len_;
            buf_[len_++] = '\n';
        }
        const std::string_view line(buf_, len_);
        if (g_copy >= 0) {
            // A pipe takes a write of up to PIPE_BUF bytes whole; a full
            // one drops the line rather than wait for its reader.
            if (::write(g_copy, line.data(), line.size()) < 0) {}
        } else {
            g_ring.put(line);
        }
    }

private:
    char buf_[4096];
    std::size_t len_ = 0;
    bool cut_ = false;
};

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
    explicit LineWriter(PlainLine* plain) noexcept : plain_(plain) {}
    // Also goes to the plain line, unlike a colour code.
    bool put(std::string_view s) noexcept {
        plain_->put(s);
        return putRaw(s);
    }
    bool putRaw(std::string_view s) noexcept {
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
    PlainLine* plain_;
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
    case Arg::Kind::err: {
        const bool ok = w.put("error.");
        return w.put(errorName(a.e)) && ok;
    }
    }
    return false;
}

}  // namespace

std::string recentLines() {
    readFeed();
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(g_ring.total, kRecentBytes));
    const std::size_t start = static_cast<std::size_t>((g_ring.total - len) % kRecentBytes);
    std::string out;
    out.reserve(len);
    out.append(g_ring.bytes + start, std::min(len, kRecentBytes - start));
    if (out.size() < len) out.append(g_ring.bytes, len - out.size());
    // Whole lines only: a wrapped ring may begin inside a line, and the
    // last line may still be on its way.
    if (g_ring.total > kRecentBytes) {
        const std::size_t nl = out.find('\n');
        out.erase(0, nl == std::string::npos ? out.size() : nl + 1);
    }
    const std::size_t last = out.rfind('\n');
    out.resize(last == std::string::npos ? 0 : last + 1);
    return out;
}

void setRecentFeed(int fd) noexcept { g_feed = fd; }
int recentFeed() noexcept { return g_feed; }
void setLineCopy(int fd) noexcept {
    g_copy = fd;
    if (fd >= 0) g_feed = -1;
}

TtyState ttyState() noexcept { return g_tty; }
void setTtyState(TtyState s) noexcept { g_tty = s; }

void logFn(Level level, Scope scope, std::string_view tmpl, std::initializer_list<Arg> args) noexcept {
    if (level == Level::debug) return;
    if (g_tty == TtyState::unknown) g_tty = ::isatty(2) == 1 ? TtyState::yes : TtyState::no;

    // Lines of other processes that arrived before this one go first.
    if (g_copy < 0) readFeed();

    // A failed write drops the rest of the line from standard error; the
    // line is still composed to the end for the ring.
    PlainLine plain;
    LineWriter w(&plain);
    if (scope == Scope::fuse) w.put("[FUSE] ");
    const LevelStyle style = styleFor(level);
    plain.put(style.plain);
    w.putRaw(g_tty == TtyState::yes ? style.coloured : style.plain);
    w.put(" ");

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
        if (i > lit) w.put(tmpl.substr(lit, i - lit));
        putArg(w, *next++);
        i += len;
        lit = i;
    }
    if (lit < tmpl.size()) w.put(tmpl.substr(lit));
    if (w.put("\n")) w.flush();
    plain.end();
}

}  // namespace sk::log
