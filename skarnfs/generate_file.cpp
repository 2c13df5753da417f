#include "skfs/generate_file.hpp"

#include <algorithm>
#include <cerrno>
#include <memory_resource>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sk/log.hpp"
#include "sk/luagen.hpp"
#include "sk/mount_guard.hpp"
#include "sk/parser.hpp"
#include "sk/paths.hpp"
#include "sk/render.hpp"

namespace skfs {

namespace {

// A read buffer grows by doubling from at least this size when the file
// turns out longer than its status said.
inline constexpr std::size_t kMinGrowth = 4096;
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

// Reads the whole source file into `buf` (emptied first) and returns its
// mode word. `buf` is sized from the file's status, so a file read into an
// empty buffer costs one allocation of its size (plus one byte) and one copy,
// the kernel's.
Result<std::uint32_t> readSource(FileSystem& fs, std::string_view stored, Bytes& buf) {
    buf.clear();
    std::size_t len = 0;
    std::uint32_t mode = 0;
    {
        // The resolved path lives on the stack: only a path of many segments
        // spills over to the allocator.
        alignas(std::max_align_t) char room[2048];
        std::pmr::monotonic_buffer_resource arena(room, sizeof room, fs.alloc);
        const Bytes path = sk::resolvePath(&arena, {fs.sk_state->rootpath, stored});
        if (path.size() >= sk::kMaxPath) return sk::fail(Error::NameTooLong);
        SK_TRY(sk::checkOutsideMount(path));

        // O_NONBLOCK: opening a FIFO that has no writer must not stall the one
        // request loop. It has no effect on the regular files that get read.
        Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (fd.get() < 0) return sk::fail(sk::errorFromOpenErrno(errno));
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return sk::fail(sk::errorFromStatErrno(errno));
        if (S_ISDIR(st.st_mode)) return sk::fail(Error::IsDir);
        if (!S_ISREG(st.st_mode)) return sk::fail(Error::NotRegularFile);

        // The size is only a hint (the file may grow or shrink while it is
        // read); one byte more than it lets the final zero-length read land
        // without growing the buffer.
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (size >= buf.max_size()) return sk::fail(Error::OutOfMemory);
        buf.resize(static_cast<std::size_t>(size) + 1);
        for (;;) {
            if (len == buf.size()) {
                if (buf.size() > buf.max_size() / 2) return sk::fail(Error::OutOfMemory);
                buf.resize(std::max(buf.size() * 2, kMinGrowth));
            }
            const ssize_t n = ::read(fd.get(), buf.data() + len, buf.size() - len);
            if (n < 0) {
                if (errno == EINTR) continue;
                return sk::fail(sk::errorFromOpenErrno(errno));
            }
            if (n == 0) break;
            len += static_cast<std::size_t>(n);
        }
        mode = static_cast<std::uint32_t>(st.st_mode);
    }
    buf.resize(len);
    return mode;
}

// Gives back a large genbuf once nothing views it any more.
struct TrimScratch {
    FileSystem& fs;
    ~TrimScratch() {
        if (fs.genbuf.capacity() > kKeptScratch) Bytes(fs.alloc).swap(fs.genbuf);
    }
};

Result<sk::GeneratedFile> produce(FileSystem& fs, const sk::SkFile& file, std::string_view name) {
    const bool copy = file.copy;
    if (copy) {
        // Straight into the buffer that the open file will own: no scratch
        // buffer, no second copy.
        sk::GeneratedFile out{Bytes(fs.alloc), kTextMode};
        if (file.content.tag == sk::SkFileContent::Tag::path) {
            auto m = readSource(fs, file.content.text, out.content);
            if (!m) return sk::fail(m.error());
            out.mode = *m;
            // Only a file that changed size while it was read leaves much
            // room unused; the content is held while the file is open.
            const std::size_t len = out.content.size();
            if (out.content.capacity() > len + len / 8 + kMinGrowth) out.content.shrink_to_fit();
        } else {
            out.content.assign(file.content.text);  // no Lua runs before it is copied
        }
        sk::log::info("copying {s}", name);
        return out;
    }

    // The template may re-declare this very output path, which releases the
    // declared text; so it renders from genbuf, which nothing that Lua can
    // call touches until the render is over.
    TrimScratch trim{fs};
    if (file.content.tag == sk::SkFileContent::Tag::path) {
        // The source's mode does not matter: a template sets its own.
        auto m = readSource(fs, file.content.text, fs.genbuf);
        if (!m) return sk::fail(m.error());
    } else {
        fs.genbuf.assign(file.content.text);
    }

    sk::log::info("generating {s}", name);
    // The compiled template lives for this call only: a usual one (its Lua
    // source, literal table and name) fits on the stack, a larger one takes
    // the rest from the allocator until the call ends.
    alignas(std::max_align_t) char room[8192];
    std::pmr::monotonic_buffer_resource arena(room, sizeof room, fs.alloc);
    sk::Parser parser{fs.genbuf, 0};
    auto code = sk::generateLua(&arena, parser, name);
    if (!code) return sk::fail(code.error());
    return sk::generate(fs.l.get(), *code);
}

}  // namespace

Result<sk::GeneratedFile> generateSKFile(FileSystem& fs, const sk::SkFile& file, std::string_view name) noexcept {
    return sk::catchOom([&] { return produce(fs, file, name); });
}

}  // namespace skfs
