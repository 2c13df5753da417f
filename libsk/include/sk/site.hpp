// The site: everything a mounted tree is made of, in one object. It owns
// the script state (the declared files), the Lua interpreter, the scratch
// buffer of renders, the directory tree and the attribute cache, and
// answers what a filesystem asks: what a path is, its attributes, its
// content, a directory's listing, and running eval code.
//
// The members are declared in the order of the release they need: the
// interpreter comes last, so it is closed first, while everything that the
// finalisers of its objects can reach (the script state, through the sk
// functions) is still alive. No destructor is written by hand.
//
// A site is used from one thread at a time.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>

#include "sk/alloc.hpp"
#include "sk/error.hpp"
#include "sk/interpreter.hpp"
#include "sk/produced.hpp"
#include "sk/script_state.hpp"
#include "sk/template_cache.hpp"
#include "sk/tree.hpp"

namespace sk {

// The directory that holds the eval file, and the eval file.
inline constexpr std::string_view kSpecialDir = "_skfs";
inline constexpr std::string_view kEvalPath = "_skfs/eval";
// The file that shows the last log lines.
inline constexpr std::string_view kLogPath = "_skfs/log";

// Which question about a declared file failed; each has its line in the
// log (see Site::logFailure).
enum class FileStage : std::uint8_t {
    attributes,  // Site::attributes: "getting file meta: error.NAME"
    produce,     // Site::produce: "generating 'PATH': error.NAME"
};

// A failure of Site::attributes or Site::produce with the context its log
// lines need: the error, the question that failed and the path it was
// about. `path` is a view of the caller's argument: the failure is logged
// while the caller still holds it. It converts to its error, which is all
// that the errno of an operation or a test's comparison needs.
struct FileFailure {
    Error error = Error::Unexpected;
    FileStage stage = FileStage::produce;
    std::string_view path;

    operator Error() const noexcept { return error; }  // NOLINT(google-explicit-constructor)
    friend bool operator==(const FileFailure& f, Error e) noexcept { return f.error == e; }
};

template <class T>
using FileResult = tl::expected<T, FileFailure>;

// What a path of the tree (relative to its root, "" for the root) is.
enum class NodeKind : std::uint8_t { none, directory, file, eval, log };

// The names a directory lists besides "." and "..": its directories, then
// its declared files. Each name is NUL-terminated and stays valid until the
// site changes.
struct Listing {
    std::span<const char* const> directories;
    std::span<const char* const> files;
};

class Site;
struct SiteDelete {
    void operator()(Site* site) const noexcept;
};
using SitePtr = std::unique_ptr<Site, SiteDelete>;

class Site final : private ChangeListener {
public:
    // Builds the site of `skarnfile` on the heap of `alloc`: the script
    // state, the interpreter with the skarn file run, the directory tree.
    // Logs "loading skarnfile @ <path>" first. Fails with RootfileExec
    // (logged) when the skarn file does not load or run, or OutOfMemory.
    // `options` say how the program runs it; `options.guard` (which must
    // outlive the site) keeps every source and every path Lua opens out of
    // the mounted tree (null: nothing is refused).
    static Result<SitePtr> create(Allocator alloc, std::string_view skarnfile,
                                  const SiteOptions& options = {}) noexcept;

    Site(const Site&) = delete;
    Site& operator=(const Site&) = delete;

    NodeKind kind(std::string_view path) const noexcept;

    // Size and permission bits (masked with 0555) of the declared file at
    // `path`. In the zero-size mode (SizesMode::zero): computed on the first
    // success and kept for the rest of the mount; a copied source is
    // examined with its status, a template is rendered once to learn its
    // mode and reports size 0. In the rendered-size mode: a copied file
    // reports its source's current status; a template the length and mode
    // of its rendering with the current options, which is kept (see
    // below). Fails with FileNotFound when `path` declares no file, or with
    // the errors of produce; the failure's stage is FileStage::attributes.
    //
    // `now`, when given, receives where the site stands afterwards (the
    // lookup may have run Lua), also after a failure.
    FileResult<FileMeta> attributes(std::string_view path, SiteNow* now = nullptr) noexcept;

    // Copies the declared file's source, or renders it as a template with
    // the current sk.opt; `path` is the template's chunk name and goes into
    // the log lines. No output is cached: every call reads the source and
    // renders again (only the bytecode of a larger template's chunk is kept,
    // in the template cache, which changes no result). A copied source is read straight into the returned
    // content, sized from its status; a template's text goes through the
    // scratch buffer, which keeps its capacity up to kKeptScratch.
    //
    // A source must be a regular file (NotRegularFile, IsDir otherwise).
    // Other failures: FileNotFound when `path` declares no file,
    // NameTooLong, the source's open/status/read error, OutOfMemory, the
    // tokenizer's errors, LoadTemplate, RunTemplate, PostProcessor.
    //
    // In the rendered-size mode a template is not rendered again while its
    // kept rendering is current: the content is a copy of it.
    //
    // The failure's stage is FileStage::produce. `now` as for attributes.
    FileResult<ProducedFile> produce(std::string_view path, SiteNow* now = nullptr) noexcept;

    // Logs a failure of attributes() or produce() with its context, the one
    // way to tell one: the line of the operation that failed ("getting file
    // meta: error.NAME", or "generating 'PATH': error.NAME"), then how the
    // path is declared ("'PATH' is the template 'SOURCE' (RESOLVED)", a
    // copy, or template text; nothing for a path that declares no file).
    // Called before any more Lua runs, so that the declaration told is the
    // one the failure met.
    //
    // Every failure's lines come in one order: what went wrong in the
    // template, as the failure itself logged it (Lua's message, then the
    // place "SOURCE:LINE: TEXT"; for a fault of the delimiters only the
    // place, "SOURCE:LINE:COLUMN: TEXT"), then the two lines of this call.
    void logFailure(const FileFailure& failure) const noexcept;

    // The content of the log file: the last log lines (see
    // sk::log::recentLines), taken now, after the commands sk.spawn started
    // that have ended are reaped. Mode 0400.
    Result<ProducedFile> recentLog() noexcept;

    // What the directory at `path` lists: "_skfs" lists "eval" and "log"; a path
    // that is no directory lists nothing. Fails with NameTooLong when any
    // path of the tree is kMaxPath bytes or longer (such a path cannot be
    // listed). Costs the directory's own entries, not the tree's.
    Result<Listing> list(std::string_view path) const noexcept;

    // Runs `code` as one chunk named "<skfs-eval>" with the global table as
    // its environment, then the sk.onEval hook when the code ran without
    // error. Fails with InvalidEvalCode after logging Lua's message when it
    // does not load or raises an error, or the hook raises one. After code
    // and hook that ran without error, sk.opt is saved to the file of
    // sk.keepOptions, if any; a failed save is logged and fails the eval
    // (see saveKeptOptions). Starts a new epoch afterwards, which drops
    // every kept rendering, also
    // when the code failed (it may have changed state before it did).
    Status eval(std::string_view code) noexcept;

    // ---- The rendered-size mode ----
    //
    // In this mode the site keeps, per template looked up, the length and
    // mode of its rendering with the current options, and the rendering
    // itself when it is at most kKeptMax bytes and all kept renderings
    // together stay within kKeptTotal. A kept rendering is current until an
    // eval runs, the mode changes or a declaration changes; for a template
    // file, also only while its source keeps the status (device, inode,
    // size, modification and change times) it had when it was read.

    SizesMode sizes() const noexcept { return state_.sizes; }
    // A value that moves at each eval, each declaration and each change of
    // the mode: whoever told the kernel a size compares it with the one it
    // saw then to learn that the kernel may now hold a wrong one. Asking
    // changes nothing: the kept renderings are dropped as the change
    // happens.
    std::uint64_t epoch() const noexcept { return state_.epoch; }
    SiteNow now() const noexcept { return {state_.epoch, state_.sizes}; }
    // The declared files, by output path.
    const FileTable& declared() const noexcept { return state_.files; }
    // Bytes of the renderings kept.
    std::size_t keptBytes() const noexcept { return kept_bytes_; }

    // The times of the rendered-size mode (attributes() gives a file's): a
    // template's modification and change time is the moment its rendering
    // last changed, which is the end of the eval (or the mount) after which
    // it was first rendered to these bytes, or the modification time of a
    // template file's source when that is later; an eval that leaves the
    // bytes as they were leaves the time. A copied file has its source's
    // times. A directory has the time of the mount, or of the last
    // declaration in it made after the mount (the declaration of an eval).
    // The zero-size mode reports 0 for all: it renders nothing at a lookup,
    // so it cannot tell when a rendering changed.
    std::int64_t directoryTime(std::string_view dir) const noexcept;

    static constexpr std::size_t kKeptMax = 128 * 1024;
    static constexpr std::size_t kKeptTotal = 32 * 1024 * 1024;

    // Recomputes the directory tree from the declared files. Throws
    // std::bad_alloc.
    void rebuildDirectories();

    // For tests and benchmarks that look inside.
    lua_State* lua() const noexcept { return lua_.get(); }
    SkState& state() noexcept { return state_; }
    const SkState& state() const noexcept { return state_; }
    const DirectoryTree& directories() const noexcept { return dirs_; }
    std::size_t scratchCapacity() const noexcept { return scratch_.capacity(); }
    const TemplateCache& templateCache() const noexcept { return templates_; }
    Allocator allocator() const noexcept { return alloc_; }

    // The scratch buffer keeps its capacity from one render to the next up
    // to this size, which holds any usual template; a larger one is
    // released once its render is over, so that one big template does not
    // pin its size for the rest of the mount.
    static constexpr std::size_t kKeptScratch = 64 * 1024;

private:
    using MetaMap = std::pmr::unordered_map<Bytes, FileMeta, PathHash, std::equal_to<>>;

    // The status of a template file's source that a kept rendering was
    // read from.
    struct SourceStamp {
        std::uint64_t dev = 0, ino = 0, size = 0;
        std::int64_t mtime_ns = 0, ctime_ns = 0;
        bool operator==(const SourceStamp&) const = default;
    };
    // The bytes of a template's last rendering (an id: equal bytes, equal
    // id) and since when it has had them.
    struct Rendered {
        std::uint64_t id = 0;
        std::int64_t since_ns = 0;
    };
    using RenderedMap = std::pmr::unordered_map<Bytes, Rendered, PathHash, std::equal_to<>>;
    using TimeMap = std::pmr::unordered_map<Bytes, std::int64_t, PathHash, std::equal_to<>>;

    // What the rendered-size mode keeps of one template.
    struct Kept {
        FileMeta meta;           // as attributes reports it
        std::uint32_t mode = 0;  // the rendering's own mode (ProducedFile::mode)
        SourceStamp stamp{};     // of a template file's source
        Bytes content;           // the rendering, when has_content
        bool has_content = false;
    };
    using KeptMap = std::pmr::unordered_map<Bytes, Kept, PathHash, std::equal_to<>>;

    Site(Allocator alloc, std::string_view skarnfile);
    friend struct SiteDelete;

    // attributes() and produce() before a failure gets its context.
    Result<FileMeta> attributesAt(std::string_view path) noexcept;
    Result<ProducedFile> produceAt(std::string_view path) noexcept;
    // The second line of logFailure: how `path` is declared.
    void logDeclaration(std::string_view path) const noexcept;
    Result<FileMeta> computeMeta(std::string_view path, const SkFile& file);
    Result<ProducedFile> produceFile(std::string_view path, const SkFile& file);
    // The attributes of the declared source `stored` as it is now.
    Result<FileMeta> sourceMeta(std::string_view stored);
    // Reads the declared source `stored` into `buf`; returns its mode word,
    // and its status in `*status` when given.
    Result<std::uint32_t> readDeclared(std::string_view stored, Bytes& buf, struct stat* status = nullptr);

    // What getattr shows of a mode: write permission, set-user-ID,
    // set-group-ID, sticky and type bits go.
    static constexpr std::uint32_t kMetaMask = 0555;

    // The rendered-size mode (sizes.cpp).
    Result<FileMeta> renderedAttributes(std::string_view path);
    Result<ProducedFile> renderedProduce(std::string_view path);
    // The current kept entry of a template, or null; `stamp` receives the
    // source's status for a template file.
    Kept* currentKept(std::string_view path, const SkFile& file, SourceStamp& stamp);
    // Keeps what `gen` tells of `path`; moves the content in when `take` is
    // set, copies it otherwise.
    Kept& keep(std::string_view path, const SourceStamp& stamp, ProducedFile& gen, bool take);
    // A declaration or the mode changed (ChangeListener), or an eval ran:
    // nothing kept is current any more.
    void changed() noexcept override;
    void declared(std::string_view outpath) noexcept override;
    // The time of `path`'s rendering `content` (see directoryTime), noted
    // for the next render, and the rendering's id (FileMeta::rendering);
    // `source_ns` the template file's source's modification time (0: none).
    // Throws std::bad_alloc.
    Rendered renderingTime(std::string_view path, std::string_view content, std::int64_t source_ns);

    Allocator alloc_;
    Bytes skarnfile_;  // the script state's root path is a view into it
    SkState state_;
    // The text of the template being rendered, reused from one render to
    // the next; copied files never pass through it.
    Bytes scratch_;
    DirectoryTree dirs_;
    // What the rendered-size mode keeps; emptied at every change.
    KeptMap kept_;
    std::size_t kept_bytes_ = 0;
    // The times (see directoryTime): of the mount, of the start of the
    // current epoch, of each template's last rendering, of the directories
    // that got a declaration after the mount.
    std::int64_t mounted_ns_ = 0;
    std::int64_t epoch_ns_ = 0;
    RenderedMap rendered_;
    TimeMap dir_times_;
    MetaMap meta_cache_;  // filled once per declared path, never invalidated
    // The compiled templates of declared files (bytecode only: it holds no
    // Lua object), within the default limits.
    TemplateCache templates_;
    LuaPtr lua_;  // last: closed first (see the top of this file)
};

}  // namespace sk
