#include "generate_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log.hpp"
#include "luagen.hpp"
#include "parser.hpp"
#include "paths.hpp"
#include "render.hpp"

namespace skfs {

namespace {

inline constexpr std::size_t kInitialRead = 4096;
// The mode of a declared text; a template sets its own (also 0644 unless
// it calls setMode).
inline constexpr std::uint32_t kTextMode = 0644;

class Fd {
public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

// Reads the source file into `buf` (emptied first, capacity kept) and
// returns its mode word.
Result<std::uint32_t> readSource(FileSystem& fs, std::string_view stored, Bytes& buf) {
    buf.clear();
    const Bytes path = sk::resolvePath(fs.alloc, {fs.sk_state->rootpath, stored});
    if (path.size() >= sk::kMaxPath) return sk::fail(Error::NameTooLong);

    // O_NONBLOCK: opening a FIFO that has no writer must not stall the one
    // request loop. It has no effect on the regular files that get read.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return sk::fail(sk::errorFromOpenErrno(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return sk::fail(sk::errorFromStatErrno(errno));
    if (S_ISDIR(st.st_mode)) return sk::fail(Error::IsDir);
    if (!S_ISREG(st.st_mode)) return sk::fail(Error::NotRegularFile);

    // The size is only a hint (the file may grow while it is read); one byte
    // more than it lets the final zero-length read land without a resize.
    std::size_t cap = kInitialRead;
    if (st.st_size > 0 && static_cast<std::size_t>(st.st_size) + 1 > cap) cap = static_cast<std::size_t>(st.st_size) + 1;
    if (buf.capacity() > cap) cap = buf.capacity();
    buf.resize(cap);
    std::size_t len = 0;
    for (;;) {
        if (len == buf.size()) buf.resize(buf.size() * 2);
        const ssize_t n = ::read(fd.get(), buf.data() + len, buf.size() - len);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            buf.clear();
            return sk::fail(sk::errorFromOpenErrno(err));
        }
        if (n == 0) break;
        len += static_cast<std::size_t>(n);
    }
    buf.resize(len);
    return static_cast<std::uint32_t>(st.st_mode);
}

Result<sk::GeneratedFile> produce(FileSystem& fs, const sk::SkFile& file, std::string_view name) {
    std::uint32_t mode = kTextMode;
    const bool copy = file.copy;
    std::string_view source;
    if (file.content.tag == sk::SkFileContent::Tag::path) {
        auto m = readSource(fs, file.content.text, fs.genbuf);
        if (!m) return sk::fail(m.error());
        mode = *m;
        source = fs.genbuf;
    } else if (copy) {
        source = file.content.text;  // no Lua runs before it is copied
    } else {
        // The template may re-declare this very output path, which releases
        // the declared text; render from a copy that outlives the render.
        fs.genbuf.assign(file.content.text);
        source = fs.genbuf;
    }

    if (copy) {
        sk::log::info("copying {s}", name);
        return sk::GeneratedFile{Bytes(source, fs.alloc), mode};
    }

    sk::log::info("generating {s}", name);
    // genbuf stays untouched while the chunk runs: nothing that Lua can call
    // produces a declared file.
    sk::Parser parser{source, 0};
    auto code = sk::generateLua(fs.alloc, parser, name);
    if (!code) return sk::fail(code.error());
    return sk::generate(fs.l.get(), *code);
}

}  // namespace

Result<sk::GeneratedFile> generateSKFile(FileSystem& fs, const sk::SkFile& file, std::string_view name) noexcept {
    return sk::catchOom([&] { return produce(fs, file, name); });
}

}  // namespace skfs
