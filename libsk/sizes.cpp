// The rendered-size mode of the site: sk.setSizes, which switches it, the
// true sizes of every declared file, and the renderings kept between an
// eval and the next. (What the kernel is told of those sizes is the
// program's side: skarnfs/node_ops.cpp.)
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <new>

#include <lua.hpp>

#include "sk/api.hpp"
#include "sk/lua_access.hpp"
#include "sk/site.hpp"
#include "sk/source.hpp"

namespace sk {

// sk.setSizes: how getattr reports the size of declared files.
Result<int> lSetSizes(lua_State* L) {
    // The order of SizesMode.
    static const char* const kModes[] = {"zero", "rendered", nullptr};
    const int mode = luaL_checkoption(L, 1, nullptr, kModes);
    getState(L).setSizes(mode == 1 ? SizesMode::rendered : SizesMode::zero);
    return 0;
}

void Site::changed() noexcept {
    kept_.clear();
    kept_bytes_ = 0;
    // A rendering that changes from now on changed with this change.
    epoch_ns_ = wallClockNs();
}

void Site::declared(std::string_view outpath) noexcept {
    // The skarn file's declarations are the mount's.
    if (!state_.fixed_dirs) return;
    const auto slash = outpath.rfind('/');
    const std::string_view dir = slash == std::string_view::npos ? std::string_view() : outpath.substr(0, slash);
    try {
        auto it = dir_times_.find(dir);
        if (it == dir_times_.end()) it = dir_times_.emplace(dir, 0).first;
        it->second = wallClockNs();
    } catch (const std::bad_alloc&) {
        // The directory keeps the time it had.
    }
}

std::int64_t Site::directoryTime(std::string_view dir) const noexcept {
    const auto it = dir_times_.find(dir);
    return it == dir_times_.end() ? mounted_ns_ : it->second;
}

Site::Rendered Site::renderingTime(std::string_view path, std::string_view content, std::int64_t source_ns) {
    // Never 0, which stands for no rendering.
    const std::uint64_t id =
        (static_cast<std::uint64_t>(std::hash<std::string_view>{}(content)) ^ (content.size() << 1)) | 1;
    auto it = rendered_.find(path);
    if (it != rendered_.end() && it->second.id == id) return it->second;
    if (it == rendered_.end()) it = rendered_.emplace(path, Rendered{}).first;
    it->second = {id, std::max(epoch_ns_, source_ns)};
    return it->second;
}

Site::Kept* Site::currentKept(std::string_view path, const SkFile& file, SourceStamp& stamp) {
    bool stamped = true;
    if (file.kind == SkFile::Kind::template_file) {
        // Only a source that can be examined has a stamp; one that cannot
        // fails its render as it fails today.
        auto source = resolveSource(alloc_, state_.rootpath, file.text, state_.guard);
        if (!source) {
            stamped = false;
        } else if (auto st = statSource(source->c_str())) {
            stamp = {static_cast<std::uint64_t>(st->st_dev), static_cast<std::uint64_t>(st->st_ino),
                     static_cast<std::uint64_t>(st->st_size), nanoseconds(st->st_mtim), nanoseconds(st->st_ctim)};
        } else {
            stamped = false;
        }
    }
    const auto it = kept_.find(path);
    if (it == kept_.end() || !stamped || it->second.stamp != stamp) return nullptr;
    return &it->second;
}

Site::Kept& Site::keep(std::string_view path, const SourceStamp& stamp, ProducedFile& gen, bool take) {
    auto it = kept_.find(path);
    if (it == kept_.end()) it = kept_.emplace(path, Kept{{}, 0, {}, Bytes(alloc_), false}).first;
    Kept& k = it->second;
    if (k.has_content) kept_bytes_ -= k.content.size();
    const std::size_t len = gen.content.size();
    const Rendered r = renderingTime(path, gen.content, stamp.mtime_ns);
    k.meta = {len, gen.mode & kMetaMask, r.since_ns, r.since_ns, r.id};
    k.mode = gen.mode;
    k.stamp = stamp;
    k.has_content = len <= kKeptMax && kept_bytes_ + len <= kKeptTotal;
    if (k.has_content) {
        if (take) k.content = std::move(gen.content);
        else k.content.assign(gen.content);
        kept_bytes_ += len;
    } else {
        Bytes(alloc_).swap(k.content);
    }
    return k;
}

Result<FileMeta> Site::renderedAttributes(std::string_view path) {
    const auto it = state_.files.find(path);
    if (it == state_.files.end()) return fail(Error::FileNotFound);
    const SkFile& file = it->second;
    if (file.kind == SkFile::Kind::copy) {
        // The source as it is now; nothing is kept.
        return sourceMeta(file.text);
    }
    SourceStamp stamp;
    if (const Kept* k = currentKept(path, file, stamp)) return k->meta;
    auto gen = produceFile(path, file);  // `file` is not read from here on
    if (!gen) return fail(gen.error());
    // The render may have changed the mode or a declaration, which dropped
    // what was kept: what it gave is kept only in the mode that keeps it.
    if (state_.sizes != SizesMode::rendered) return FileMeta{gen->content.size(), gen->mode & kMetaMask};
    return keep(path, stamp, *gen, true).meta;
}

Result<ProducedFile> Site::renderedProduce(std::string_view path) {
    const auto it = state_.files.find(path);
    if (it == state_.files.end()) return fail(Error::FileNotFound);
    const SkFile& file = it->second;
    if (file.kind == SkFile::Kind::copy) return produceFile(path, file);
    SourceStamp stamp;
    if (const Kept* k = currentKept(path, file, stamp); k && k->has_content)
        return ProducedFile{Bytes(k->content, alloc_), k->mode, k->meta};
    auto gen = produceFile(path, file);
    if (!gen) return fail(gen.error());
    if (state_.sizes == SizesMode::rendered) gen->meta = keep(path, stamp, *gen, false).meta;
    return gen;
}

}  // namespace sk
