#include "filesystem.hpp"

#include "log.hpp"
#include "notify.hpp"
#include "paths.hpp"

namespace skfs {

FileSystem::FileSystem(Allocator a)
    : alloc(a), genbuf(a), directory_cache(a), directory_index(a), meta_cache(a) {
    directory_cache.max_load_factor(0.8f);
    meta_cache.max_load_factor(0.8f);
}

FileSystem::~FileSystem() {
    if (sk_state) {
        std::pmr::polymorphic_allocator<sk::SkState>(alloc).delete_object(sk_state);
        sk_state = nullptr;
    }
    // Closing the interpreter runs the finaliser of every remaining template
    // object; they release their buffers but never touch the script state.
    l.reset();
    Bytes(alloc).swap(genbuf);
    directory_index.clear();
    DirSet(alloc).swap(directory_cache);
    MetaMap(alloc).swap(meta_cache);
    for (auto& h : handles) h.reset();
}

Result<FileSystem*> FileSystem::create(Allocator alloc, const char* skarnfile) {
    FileSystem* fs = nullptr;
    Status st = sk::catchOom([&]() -> Status {
        std::pmr::polymorphic_allocator<FileSystem> pa(alloc);
        fs = pa.new_object<FileSystem>(alloc);
        fs->sk_state = std::pmr::polymorphic_allocator<sk::SkState>(alloc).new_object<sk::SkState>(
            alloc, sk::rootPathOf(skarnfile));
        return {};
    });
    if (st) {
        sk::log::info("loading skarnfile @ {s}", skarnfile);
        auto l = sk::initLuaState(*fs->sk_state);
        if (!l) st = sk::fail(l.error());
        else fs->l = std::move(*l);
    }
    if (st) st = sk::loadSKFile(fs->l.get(), skarnfile);
    if (st) st = computeDirectoryCache(*fs);
    if (!st) {
        destroy(fs);
        return sk::fail(st.error());
    }
    return fs;
}

void FileSystem::destroy(FileSystem* fs) noexcept {
    if (!fs) return;
    Allocator a = fs->alloc;
    std::pmr::polymorphic_allocator<FileSystem>(a).delete_object(fs);
}

Status computeDirectoryCache(FileSystem& fs) {
    return sk::catchOom([&]() -> Status {
        fs.directory_index.clear();
        fs.directory_cache.clear();
        fs.directory_cache.emplace(kSpecialDir);
        for (const auto& entry : fs.sk_state->files) {
            std::string_view p = entry.first;
            while (auto dir = sk::dirname(p)) {
                // A directory already present has all its ancestors present too.
                if (fs.directory_cache.find(*dir) != fs.directory_cache.end()) break;
                fs.directory_cache.emplace(*dir);
                p = *dir;
            }
        }
        for (const Bytes& dir : fs.directory_cache) fs.directory_index.add(dir);
        return {};
    });
}

FileSystem& currentFs() noexcept { return *static_cast<FileSystem*>(fuse_get_context()->private_data); }

namespace ops {

void* init(struct fuse_conn_info* conn, struct fuse_config* cfg) noexcept {
    sk::log::info("initializing FUSE with protocol version {}.{}", conn->proto_major, conn->proto_minor);
    cfg->negative_timeout = 10.0;
    cfg->attr_timeout = 30.0;
    cfg->direct_io = 1;

    auto* data = static_cast<InitData*>(fuse_get_context()->private_data);
    auto fs = FileSystem::create(data->alloc, data->skarnfile);
    if (!fs) {
        data->err = fs.error();
        fuse_exit(data->fuse);
        return nullptr;
    }
    notify::ready();  // mounted, and the skarn file has run
    return *fs;
}

void destroy(void* private_data) noexcept { FileSystem::destroy(static_cast<FileSystem*>(private_data)); }

}  // namespace ops

namespace {
struct fuse_operations makeOps() noexcept {
    struct fuse_operations o = {};  // every other operation keeps FUSE's default
    o.getattr = ops::getattr;
    o.open = ops::open;
    o.read = ops::read;
    o.write = ops::write;
    o.release = ops::release;
    o.readdir = ops::readdir;
    o.init = ops::init;
    o.destroy = ops::destroy;
    return o;
}
}  // namespace

const struct fuse_operations fuse_ops = makeOps();

}  // namespace skfs
