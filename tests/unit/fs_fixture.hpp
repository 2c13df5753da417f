// A temporary directory with a skarn file in it, and a filesystem record
// built from that file the way the mount builds it, but without FUSE.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <lua.hpp>

#include "sk/lua_access.hpp"
#include "skfs/mount.hpp"

namespace sk::test {

class TempTree {
public:
    TempTree() {
        char tmpl[] = "/tmp/sk-unit-XXXXXX";
        const char* d = ::mkdtemp(tmpl);
        if (!d) throw std::runtime_error("mkdtemp failed");
        root_ = d;
    }
    ~TempTree() {
        ::nftw(
            root_.c_str(),
            [](const char* p, const struct stat*, int, struct FTW*) {
                ::remove(p);
                return 0;
            },
            16, FTW_DEPTH | FTW_PHYS);
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::string& root() const { return root_; }
    std::string path(std::string_view rel) const { return root_ + "/" + std::string(rel); }

    void mkdir(std::string_view rel) const {
        std::string p = root_;
        std::size_t i = 0;
        while (i <= rel.size()) {
            std::size_t j = rel.find('/', i);
            if (j == std::string_view::npos) j = rel.size();
            p += "/" + std::string(rel.substr(i, j - i));
            ::mkdir(p.c_str(), 0755);
            i = j + 1;
        }
    }
    // Writes `content` to `rel`, creating its parent directories.
    void write(std::string_view rel, std::string_view content, mode_t mode = 0644) const {
        if (auto slash = rel.rfind('/'); slash != std::string_view::npos) mkdir(rel.substr(0, slash));
        const std::string p = path(rel);
        {
            std::ofstream f(p, std::ios::binary | std::ios::trunc);
            f.write(content.data(), static_cast<std::streamsize>(content.size()));
            ASSERT_TRUE(f.good()) << p;
        }
        ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
    }

private:
    std::string root_;
};

// A filesystem record over "<tree>/site.lua". The skarn file path is kept
// here because the script state's root path points into it.
class TestFs {
public:
    TestFs(const TempTree& tree, std::string_view script, Allocator alloc = heapAllocator())
            : skarnfile_(tree.path("site.lua")) {
        tree.write("site.lua", script);
        auto fs = skfs::Mount::create(alloc, skarnfile_.c_str());
        if (fs) {
            fs_ = std::move(*fs);
            // The tests name the processes of their requests directly.
            fs_->process_of = [](pid_t pid) noexcept { return pid; };
        } else {
            err_ = fs.error();
        }
    }
    TestFs(const TestFs&) = delete;
    TestFs& operator=(const TestFs&) = delete;

    bool ok() const { return fs_ != nullptr; }
    Error error() const { return err_; }
    skfs::Mount& fs() const { return *fs_; }
    sk::Site& site() const { return *fs_->site; }
    lua_State* L() const { return fs_->site->lua(); }

    // Runs Lua code in the filesystem's interpreter; returns the error
    // message, or nothing when it ran.
    std::optional<std::string> lua(std::string_view code) const {
        const int top = lua_gettop(L());
        std::optional<std::string> msg;
        if (luaL_loadbuffer(L(), code.data(), code.size(), "=test") != 0 || lua_pcall(L(), 0, 0, 0) != 0)
            msg = std::string(luaToString(L(), -1));
        lua_settop(L(), top);
        return msg;
    }
    // The global `name` as a string ("" when it is not a string or number).
    std::string global(const char* name) const {
        lua_getglobal(L(), name);
        std::string s(luaToString(L(), -1));
        lua_pop(L(), 1);
        return s;
    }
    // The declaration of `outpath`, or null.
    const SkFile* file(std::string_view outpath) const {
        const auto& files = fs_->site->declared();
        auto it = files.find(outpath);
        return it == files.end() ? nullptr : &it->second;
    }

private:
    std::string skarnfile_;
    skfs::MountPtr fs_;
    Error err_ = Error::Unexpected;
};

// Number of open descriptors of this process.
inline int openFdCount() {
    int n = 0;
    if (auto* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

}  // namespace sk::test
