// What one open of a declared file costs inside the filesystem, without the
// kernel and FUSE: Site::produce on a filesystem record built from a skarn
// file, the way a mount builds it, for the three kinds of file the
// filesystem benchmark (bench/fs/run) opens.
//
//   open_bench [--files N] [--opens N] [--big-mib N] [--reps N]
//
// 1. small templates (the template of bench/fs/run: a few value blocks, a
//    code block and a loop), opens per second;
// 2. small copied files (about 400 bytes), opens per second;
// 3. one big copied file, MB/s (10^6 bytes per second), and the peak
//    resident memory while one copy of it is held.
//
// Beside each figure it prints a floor measured in the same process: for
// copies, open/fstat/read/close of the same file into a buffer of its size;
// for templates, loading and running the same generated Lua chunk with
// LuaJIT alone (what every open pays whatever the engine around it does).
// Log lines go to a file in the temporary directory, as a mount's usually
// go to a file. This is a measurement, not a test.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <ftw.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <lua.hpp>

#include "sk/compiler.hpp"
#include "sk/parser.hpp"
#include "skfs/mount.hpp"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "open_bench: %s\n", what.c_str());
    std::exit(1);
}

std::string templateSource(int i, const std::string& name) {
    return "# " + name + ": rendered for <% opt.host %>\n# file " + std::to_string(i) +
           " of the benchmark tree; the lines below come from a loop\n"
           "# over the servers of this host, each with its own port.\n"
           "<! local base = opt.port + " +
           std::to_string(i % 100) +
           " !>\n"
           "<! for k = 1, 4 do !>\nserver<% k %> = <% opt.host %>:<% base + k %>\n<! end !>\n"
           "mode = <% opt.mode %>\n# end of file\n";
}

std::string copySource(int i) {
    std::string s = "# copied file " + std::to_string(i) + "\n";
    for (int j = 0; j < 12; ++j) {
        char line[64];
        std::snprintf(line, sizeof line, "key_%d_%d = value-%07lld\n", i, j,
                      (static_cast<long long>(i) * 2654435761LL + j * 40503LL) % 1000003LL);
        s += line;
    }
    return s;
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!f) die("cannot write " + path);
}

struct Options {
    int files = 2000;
    int opens = 20000;
    int bigMib = 64;
    int reps = 5;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        const int v = std::atoi(argv[i + 1]);
        if (v <= 0) die("bad value for " + k);
        if (k == "--files") o.files = v;
        else if (k == "--opens") o.opens = v;
        else if (k == "--big-mib") o.bigMib = v;
        else if (k == "--reps") o.reps = v;
        else die("unknown option " + k);
    }
    return o;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

long peakRssKib() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

void resetPeak() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
}

struct Tree {
    std::string dir;
    std::vector<std::string> templates, copies;

    explicit Tree(const Options& o) {
        char tmpl[] = "/tmp/skarnfs-openbench-XXXXXX";
        if (!::mkdtemp(tmpl)) die("mkdtemp");
        dir = tmpl;
        ::mkdir((dir + "/tree").c_str(), 0755);
        for (int i = 0; i < o.files; ++i) {
            const std::string d = "d" + std::to_string(i / 20);
            if (i % 20 == 0) ::mkdir((dir + "/tree/" + d).c_str(), 0755);
            if (i % 2 == 0) {
                const std::string out = d + "/t" + std::to_string(i % 20) + ".conf";
                writeFile(dir + "/tree/" + out + ".skt", templateSource(i, out));
                templates.push_back(out);
            } else {
                const std::string out = d + "/c" + std::to_string(i % 20) + ".txt";
                writeFile(dir + "/tree/" + out, copySource(i));
                copies.push_back(out);
            }
        }
        std::string chunk(1 << 20, '\0');
        unsigned x = 12345;
        for (char& c : chunk) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
        std::ofstream big(dir + "/tree/big.bin", std::ios::binary);
        for (int k = 0; k < o.bigMib; ++k) {
            std::memcpy(chunk.data(), &k, sizeof k);
            big.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        }
        writeFile(dir + "/site.lua",
                  "sk.opt.host = 'bench.example'\nsk.opt.port = 8000\nsk.opt.mode = 'fast'\n"
                  "sk.addPath('tree', '')\n");
    }
    ~Tree() {
        ::nftw(
            dir.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
};

// Produces `names` round-robin `n` times, as opens do; returns opens/s.
double openLoop(skfs::Mount& fs, const std::vector<std::string>& names, int n) {
    std::size_t bytes = 0;
    const auto t0 = Clock::now();
    for (int k = 0; k < n; ++k) {
        const std::size_t i = static_cast<std::size_t>(k) % names.size();
        auto r = fs.site->produce(names[i]);
        if (!r) die("generating " + names[i]);
        bytes += r->content.size();
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (bytes == 0) die("nothing generated");
    return n / s;
}

// The copy floor: what reading the same files costs with plain system calls.
double readLoop(const std::string& root, const std::vector<std::string>& names, int n) {
    std::size_t bytes = 0;
    const auto t0 = Clock::now();
    for (int k = 0; k < n; ++k) {
        const std::string p = root + "/" + names[static_cast<std::size_t>(k) % names.size()];
        const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) die("open " + p);
        char* buf = static_cast<char*>(std::malloc(static_cast<std::size_t>(st.st_size) + 1));
        std::size_t len = 0;
        for (;;) {
            const ssize_t r = ::read(fd, buf + len, static_cast<std::size_t>(st.st_size) + 1 - len);
            if (r <= 0) break;
            len += static_cast<std::size_t>(r);
        }
        ::close(fd);
        bytes += len;
        std::free(buf);
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (bytes == 0) die("nothing read");
    return n / s;
}

// The template floor: the generated chunks, compiled once here, loaded and
// run by LuaJIT with an environment holding opt and a table standing in for
// tmpl whose methods do nothing.
double luaLoop(skfs::Mount& fs, const std::string& root, const std::vector<std::string>& names, int n) {
    lua_State* L = fs.site->lua();
    std::vector<std::string> sources;
    std::vector<sk::TemplateCode> codes;
    for (const auto& name : names) {
        std::ifstream f(root + "/" + name + ".skt", std::ios::binary);
        sources.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        sk::Parser p{sources[i], 0};
        auto c = sk::compileTemplate(fs.alloc, p, names[i]);
        if (!c) die("compiling " + names[i]);
        codes.push_back(std::move(*c));
    }
    const char* stub = "local t = {} function t:pushLitIdx() end function t:pushValue() end return t";
    if (luaL_loadstring(L, stub) != 0 || lua_pcall(L, 0, 1, 0) != 0) die("stub");
    const int tmpl = lua_gettop(L);
    const auto t0 = Clock::now();
    for (int k = 0; k < n; ++k) {
        const sk::TemplateCode& c = codes[static_cast<std::size_t>(k) % codes.size()];
        if (luaL_loadbuffer(L, c.content.data(), c.content.size(), c.name.c_str()) != 0) die("load");
        luaJIT_setmode(L, -1, LUAJIT_MODE_FUNC | LUAJIT_MODE_OFF);
        lua_createtable(L, 0, 2);
        lua_getglobal(L, "sk");
        lua_getfield(L, -1, "opt");
        lua_setfield(L, -3, "opt");
        lua_pop(L, 1);
        lua_pushvalue(L, tmpl);
        lua_setfield(L, -2, "tmpl");
        lua_setfenv(L, -2);
        if (lua_pcall(L, 0, 0, 0) != 0) die(lua_tostring(L, -1));
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    lua_settop(L, tmpl - 1);
    return n / s;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    Tree tree(o);
    // The log lines go to a file, as they usually do for a mount.
    const std::string logPath = tree.dir + "/skarnfs.log";
    std::fflush(stderr);
    const int saved = ::dup(2);
    const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (saved < 0 || logFd < 0 || ::dup2(logFd, 2) < 0) die("redirecting the log");
    ::close(logFd);
    const std::string skarnfile = tree.dir + "/site.lua";
    auto created = skfs::Mount::create(sk::heapAllocator(), skarnfile.c_str());
    if (!created) die("Mount::create");
    skfs::Mount& fs = **created;
    const std::string root = tree.dir + "/tree";

    std::vector<double> tmpl, tmplFloor, copy, copyFloor, big, bigFloor;
    long bigPeak = 0, bigBase = 0;
    const int bigOpens = 3;
    for (int r = 0; r < o.reps; ++r) {
        tmpl.push_back(openLoop(fs, tree.templates, o.opens));
        tmplFloor.push_back(luaLoop(fs, root, tree.templates, o.opens));
        copy.push_back(openLoop(fs, tree.copies, o.opens));
        copyFloor.push_back(readLoop(root, tree.copies, o.opens));
        const double mb = static_cast<double>(o.bigMib) * (1 << 20) / 1e6;
        resetPeak();
        bigBase = peakRssKib();
        big.push_back(openLoop(fs, {"big.bin"}, bigOpens) * mb);
        bigPeak = std::max(bigPeak, peakRssKib() - bigBase);
        bigFloor.push_back(readLoop(root, {"big.bin"}, bigOpens) * mb);
    }
    created->reset();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);

    std::printf("Site::produce, in process (no kernel, no FUSE); medians of %d runs\n", o.reps);
    std::printf("%-44s%12s%12s%8s\n", "", "skarnfs", "floor", "sk/fl");
    const auto row = [](const char* label, double a, double b) {
        std::printf("%-44s%12.0f%12.0f%8.2f\n", label, a, b, a / b);
    };
    row("small templates (opens/s)", median(tmpl), median(tmplFloor));
    row("small copies (opens/s)", median(copy), median(copyFloor));
    char label[64];
    std::snprintf(label, sizeof label, "%d MiB copied file (MB/s)", o.bigMib);
    row(label, median(big), median(bigFloor));
    std::printf("peak memory added while opening the %d MiB file: %.1f MiB (its content: %d MiB)\n", o.bigMib,
                static_cast<double>(bigPeak) / 1024.0, o.bigMib);
    std::printf(
        "floors: templates = LuaJIT loading and running the same generated chunk; copies = "
        "open/fstat/read/close into a buffer of the file's size\n");
    return 0;
}
