#include "sk/site.hpp"

#include <new>

#include <lua.hpp>

#include "sk/api.hpp"
#include "sk/chunk.hpp"
#include "sk/keep_options.hpp"
#include "sk/log.hpp"
#include "sk/paths.hpp"
#include "sk/render.hpp"
#include "sk/scope_guard.hpp"
#include "sk/source.hpp"
#include "sk/template_place.hpp"

namespace sk {

namespace {

constexpr ChunkRules kEvalRules{"unable to load eval code: {s}", Error::InvalidEvalCode, "unable to run eval code: {s}",
                                Error::InvalidEvalCode};

const char* const kSpecialListing[] = {"eval", "log"};

}  // namespace

void SiteDelete::operator()(Site* site) const noexcept {
    if (!site) return;
    std::pmr::polymorphic_allocator<Site> pa(site->alloc_);
    site->~Site();
    pa.deallocate(site, 1);
}

Site::Site(Allocator alloc, std::string_view skarnfile)
        : alloc_(alloc),
          skarnfile_(skarnfile, alloc),
          state_(alloc, rootPathOf(skarnfile_)),
          scratch_(alloc),
          dirs_(alloc),
          kept_(alloc),
          mounted_ns_(wallClockNs()),
          epoch_ns_(mounted_ns_),
          rendered_(alloc),
          dir_times_(alloc),
          meta_cache_(alloc),
          templates_(alloc) {
    meta_cache_.max_load_factor(0.8f);
    kept_.max_load_factor(0.8f);
}

Result<SitePtr> Site::create(Allocator alloc, std::string_view skarnfile, const SiteOptions& options) noexcept {
    SitePtr site;
    SK_TRY(catchOom([&]() -> Status {
        std::pmr::polymorphic_allocator<Site> pa(alloc);
        Site* block = pa.allocate(1);
        try {
            site.reset(new (block) Site(alloc, skarnfile));
        } catch (...) {
            pa.deallocate(block, 1);
            throw;
        }
        site->state_.options = options;
        site->state_.commands.offline = options.offline;
        return {};
    }));
    site->state_.guard = options.guard;
    site->state_.listener = site.get();
    log::info("loading skarnfile @ {s}", site->skarnfile_);
    auto lua = initLuaState(site->state_);
    if (!lua) return fail(lua.error());
    site->lua_ = std::move(*lua);
    SK_TRY(loadSKFile(site->lua_.get(), site->skarnfile_.c_str()));
    SK_TRY(catchOom([&]() -> Status {
        site->rebuildDirectories();
        return {};
    }));
    site->state_.fixed_dirs = &site->dirs_;
    return site;
}

void Site::rebuildDirectories() { dirs_.rebuild(kSpecialDir, state_.files); }

NodeKind Site::kind(std::string_view path) const noexcept {
    if (path.empty()) return NodeKind::directory;
    // Before the declared files: a declaration of this path stays hidden.
    if (path == kEvalPath) return NodeKind::eval;
    if (path == kLogPath) return NodeKind::log;
    if (state_.files.find(path) != state_.files.end()) return NodeKind::file;
    if (dirs_.contains(path)) return NodeKind::directory;
    return NodeKind::none;
}

FileResult<FileMeta> Site::attributes(std::string_view path, SiteNow* now) noexcept {
    ScopeGuard told{[&] {
        if (now) *now = this->now();
    }};
    return attributesAt(path).map_error([&](Error e) { return FileFailure{e, FileStage::attributes, path}; });
}

Result<FileMeta> Site::attributesAt(std::string_view path) noexcept {
    if (state_.sizes == SizesMode::rendered) return catchOom([&] { return renderedAttributes(path); });
    if (auto it = meta_cache_.find(path); it != meta_cache_.end()) return it->second;
    const auto it = state_.files.find(path);
    if (it == state_.files.end()) return fail(Error::FileNotFound);
    return catchOom([&] { return computeMeta(path, it->second); });
}

Result<FileMeta> Site::sourceMeta(std::string_view stored) {
    auto source = resolveSource(alloc_, state_.rootpath, stored, state_.guard);
    if (!source) return fail(source.error());
    auto st = statSource(source->c_str());
    if (!st) return fail(st.error());
    return FileMeta{static_cast<std::uint64_t>(st->st_size), static_cast<std::uint32_t>(st->st_mode) & kMetaMask,
                    nanoseconds(st->st_mtim), nanoseconds(st->st_ctim)};
}

Result<std::uint32_t> Site::readDeclared(std::string_view stored, Bytes& buf, struct stat* status) {
    // The resolved path lives on the stack: only a path of many segments
    // spills over to the allocator.
    alignas(std::max_align_t) char room[2048];
    std::pmr::monotonic_buffer_resource arena(room, sizeof room, alloc_);
    auto source = resolveSource(&arena, state_.rootpath, stored, state_.guard);
    if (!source) return fail(source.error());
    return readSource(source->c_str(), buf, status);
}

Result<FileMeta> Site::computeMeta(std::string_view path, const SkFile& file) {
    FileMeta meta;
    if (file.kind == SkFile::Kind::copy) {
        auto source = sourceMeta(file.text);
        if (!source) return fail(source.error());
        meta = *source;
    } else {
        auto gen = produceFile(path, file);
        if (!gen) return fail(gen.error());
        meta.mode = gen->mode & kMetaMask;  // the content is released with `gen`
    }
    meta_cache_.emplace(path, meta);
    return meta;
}

FileResult<ProducedFile> Site::produce(std::string_view path, SiteNow* now) noexcept {
    ScopeGuard told{[&] {
        if (now) *now = this->now();
    }};
    return produceAt(path).map_error([&](Error e) { return FileFailure{e, FileStage::produce, path}; });
}

Result<ProducedFile> Site::produceAt(std::string_view path) noexcept {
    if (state_.sizes == SizesMode::rendered) return catchOom([&] { return renderedProduce(path); });
    const auto it = state_.files.find(path);
    if (it == state_.files.end()) return fail(Error::FileNotFound);
    return catchOom([&] { return produceFile(path, it->second); });
}

Result<ProducedFile> Site::produceFile(std::string_view path, const SkFile& file) {
    // `file` is only read before any Lua runs: the template may re-declare
    // its own output path, which releases the strings `file` holds.
    if (file.kind == SkFile::Kind::copy) {
        // Straight into the buffer that the open file will own: no scratch
        // buffer, no second copy.
        ProducedFile out{Bytes(alloc_), kDefaultMode, std::nullopt};
        struct stat st {};
        auto mode = readDeclared(file.text, out.content, &st);
        if (!mode) return fail(mode.error());
        out.mode = *mode;
        if (state_.sizes == SizesMode::rendered)
            out.meta = FileMeta{out.content.size(), *mode & kMetaMask, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
        // Only a file that changed size while it was read leaves much room
        // unused; the content is held while the file is open.
        const std::size_t len = out.content.size();
        if (out.content.capacity() > len + len / 8 + 4096) out.content.shrink_to_fit();
        log::info("copying {s}", path);
        return out;
    }

    // The template renders from the scratch buffer, which nothing that Lua
    // can call touches until the render is over.
    ScopeGuard trim{[this] {
        if (scratch_.capacity() > kKeptScratch) Bytes(alloc_).swap(scratch_);
    }};
    // Copied into the compiled template before any Lua runs.
    const std::string_view declared = file.kind == SkFile::Kind::template_file ? std::string_view(file.text) : path;
    if (file.kind == SkFile::Kind::template_file) {
        // The source's mode does not matter: a template sets its own.
        auto mode = readDeclared(file.text, scratch_);
        if (!mode) return fail(mode.error());
    } else {
        scratch_.assign(file.text);
    }
    log::info("generating {s}", path);
    std::size_t error_at = 0;
    auto out = renderTemplate(lua_.get(), scratch_, path, declared, &error_at, &templates_);
    // A fault of the delimiters has no message of Lua's: its place is the
    // first line of the failure, as Lua's message and place are for the
    // other faults of a template. No Lua has run, so `declared` still holds.
    if (!out && (out.error() == Error::UnclosedDelimeter || out.error() == Error::UnexpectedClose))
        logTextPlace(declared, placeIn(scratch_, error_at), true);
    return out;
}

void Site::logFailure(const FileFailure& failure) const noexcept {
    if (failure.stage == FileStage::attributes)
        log::err("getting file meta: {}", failure.error);
    else
        log::err("generating '{s}': {}", failure.path, failure.error);
    logDeclaration(failure.path);
}

void Site::logDeclaration(std::string_view path) const noexcept {
    if (const auto it = state_.files.find(path); it != state_.files.end()) {
        const SkFile& file = it->second;
        if (file.kind == SkFile::Kind::template_text) {
            log::err("'{s}' is the template text given to sk.addString", path);
        } else {
            const char* what = file.kind == SkFile::Kind::copy ? "a copy of" : "the template";
            alignas(std::max_align_t) char room[2048];
            std::pmr::monotonic_buffer_resource arena(room, sizeof room, alloc_);
            Bytes resolved(&arena);
            try {
                resolved = resolvePath(&arena, {state_.rootpath, file.text});
            } catch (const std::bad_alloc&) {
                resolved.clear();
            }
            log::err("'{s}' is {s} '{s}' ({s})", path, what, file.text, resolved);
        }
    }
}

Result<Listing> Site::list(std::string_view path) const noexcept {
    if (path == kSpecialDir) return Listing{{}, kSpecialListing};  // declared files below "_skfs/" stay hidden
    // A path that does not fit a name buffer of kMaxPath bytes fails every
    // other listing, wherever in the tree it is.
    const ListingIndex& files = state_.files.listing();
    if (dirs_.listing().hasLongPath() || files.hasLongPath()) return fail(Error::NameTooLong);
    return Listing{dirs_.listing().names(path), files.names(path)};
}

Result<ProducedFile> Site::recentLog() noexcept {
    state_.commands.reap();
    return catchOom([&]() -> Result<ProducedFile> {
        const std::string lines = log::recentLines();
        return ProducedFile{Bytes(lines, alloc_), 0400, std::nullopt};
    });
}

Status Site::eval(std::string_view code) noexcept {
    Status st = runChunk(lua_.get(), ChunkSource::fromBuffer(code, "<skfs-eval>"), kEvalRules);
    // After a successful eval: run the onEval hook. An empty eval (a close
    // with nothing written, which a shell's redirection makes before the
    // writes) changed nothing to react to.
    if (st && !code.empty()) st = runOnEvalHook(lua_.get());
    // After a successful eval: save the kept options.
    if (st) st = saveKeptOptions(lua_.get(), state_);
    state_.changed();
    return st;
}

}  // namespace sk
