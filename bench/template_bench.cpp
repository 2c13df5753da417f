// The template engine's speed, next to a plain-Lua template renderer in the
// same LuaJIT process.
//
// 1. Compilation throughput: tokenizing and generating the Lua chunk of a
//    template of about 1 MB, in MB/s (10^6 bytes of template text), shown
//    beside LuaJIT's own parse of the chunk that comes out (luaL_loadbuffer),
//    which every render pays on top.
// 2. Renders per second of a configuration-like template (about 3 KB, about
//    60 blocks, a loop over servers): sk.doTemplate called from Lua's C API as
//    a script would call it (compile included), and runTemplate() on a template
//    compiled once (chunk load still included, as for a declared file);
//    against the reference, a small renderer written in Lua that compiles the
//    template into a function that appends pieces to a table and returns
//    table.concat, measured compiling every time and compiled once.
// 3. The same template rendered as a declared file is on every open
//    (renderTemplate: compile, load, run), with its chunk parsed afresh and
//    with its chunk loaded from the template cache (a hit); then, for
//    templates of growing size, a parse, a hit and a miss beside each
//    other, which shows where the cache starts to pay
//    (TemplateCacheLimits::min_chunk).
//
// All renderers must produce the same bytes; the program checks that first.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "sk/alloc.hpp"
#include "sk/compiler.hpp"
#include "sk/interpreter.hpp"
#include "sk/parser.hpp"
#include "sk/render.hpp"
#include "sk/script_state.hpp"
#include "sk/template_cache.hpp"

namespace {

// A configuration-like template: mostly literal text, value blocks for the
// options, a loop over the servers and a few conditionals. It names no
// globals, since sk.doTemplate's environment has none but _G.
constexpr const char* kConfigTemplate = R"tmpl(# <% opt.banner %>
# Generated for <% opt.site %> (environment: <% opt.env %>); do not edit by hand.

user <% opt.user %> <% opt.group %>;
worker_processes <% opt.workers %>;
worker_rlimit_nofile <% opt.nofile %>;
pid /run/<% opt.site %>.pid;
error_log /var/log/<% opt.site %>/error.log <% opt.log_level %>;

events {
    worker_connections <% opt.connections %>;
    multi_accept on;
}

http {
    include       /etc/nginx/mime.types;
    default_type  application/octet-stream;
    sendfile      on;
    tcp_nopush    on;
    keepalive_timeout <% opt.keepalive %>;
    client_max_body_size <% opt.max_body %>m;
<! if opt.gzip then !>
    gzip on;
    gzip_comp_level <% opt.gzip_level %>;
    gzip_types text/plain text/css application/json application/javascript;
<! end !>
    log_format main '$remote_addr - $remote_user [$time_local] "$request" '
                    '$status $body_bytes_sent "$http_referer" "$http_user_agent"';
    access_log /var/log/<% opt.site %>/access.log main;

    upstream <% opt.site %>_backend {
        least_conn;
<! for i = 1, #opt.servers do local s = opt.servers[i] !>
        server <% s.host %>:<% s.port %> weight=<% s.weight %> max_fails=<% s.max_fails %>;<! if s.backup then !> # backup<! end !>
<! end !>
        keepalive <% opt.upstream_keepalive %>;
    }

    server {
        listen <% opt.port %> default_server;
        listen [::]:<% opt.port %> default_server;
        server_name <% opt.domain %> www.<% opt.domain %>;
        root /srv/<% opt.site %>/public;

        ssl_certificate     /etc/ssl/<% opt.domain %>/fullchain.pem;
        ssl_certificate_key /etc/ssl/<% opt.domain %>/privkey.pem;
        ssl_protocols TLSv1.2 TLSv1.3;
        ssl_session_timeout <% opt.ssl_timeout %>;

        location / {
            try_files $uri $uri/ @backend;
        }

        location @backend {
            proxy_pass http://<% opt.site %>_backend;
            proxy_set_header Host $host;
            proxy_set_header X-Real-IP $remote_addr;
            proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
            proxy_read_timeout <% opt.proxy_timeout %>;
            proxy_connect_timeout <% opt.connect_timeout %>;
        }

        location /static/ {
            expires <% opt.static_expiry %>;
            add_header Cache-Control "public";
        }
<! for i = 1, #opt.denied do local path = opt.denied[i] !>
        location <% path %> { deny all; }
<! end !>
    }
}

# Health checks, one per backend.
<! for i = 1, #opt.servers do local s = opt.servers[i] !>
# check <% i %>: <% s.host %>:<% s.port %> every <% opt.check_interval %>s, <! if s.backup then !>backup<! else !>primary<! end !>, weight <% s.weight %>
<! end !>
# Maintenance: <% opt.maintenance.day %> <% opt.maintenance.from %>-<% opt.maintenance.to %> <% opt.maintenance.tz %>
# Contact: <% opt.contact %>; on call: <% opt.on_call %>; ticket queue: <% opt.queue %>
# <% opt.footer %>
)tmpl";

constexpr const char* kOptions = R"lua(
local servers = {}
for i = 1, 8 do
  servers[i] = { host = string.format("10.0.%d.%d", i % 3, 20 + i), port = 8000 + i,
                 weight = i % 4 + 1, max_fails = 3, backup = i > 6 }
end
bench_opt = {
  banner = "nginx configuration rendered by skarnfs", site = "shop", env = "production",
  user = "www-data", group = "www-data", workers = 8, nofile = 65536, log_level = "warn",
  connections = 4096, keepalive = 65, max_body = 32, gzip = true, gzip_level = 5,
  upstream_keepalive = 32, port = 443, domain = "shop.example.com", ssl_timeout = "1d",
  proxy_timeout = "60s", connect_timeout = "5s", static_expiry = "30d",
  denied = { "/.git", "/.env", "/admin/internal", "/backup" },
  footer = "end of configuration", servers = servers, check_interval = 10,
  maintenance = { day = "Sunday", from = "02:00", to = "04:00", tz = "UTC" },
  contact = "platform@example.com", on_call = "+44 20 7946 0000", queue = "OPS",
}
)lua";

// The reference: a template renderer written in plain Lua, same syntax for
// the blocks used here (no nesting). Literal text is embedded as quoted Lua
// strings; the compiled function appends to a table and concatenates.
constexpr const char* kReference = R"lua(
local find, sub, format, concat = string.find, string.sub, string.format, table.concat

local function compile(text, name)
  local code, n, pos = { "local _b, _n = {}, 0\n" }, 1, 1
  local function add(s) n = n + 1; code[n] = s end
  while true do
    local s, e, kind = find(text, "<([%%!])", pos)
    if not s then break end
    if s > pos then add(format("_n = _n + 1 _b[_n] = %q\n", sub(text, pos, s - 1))) end
    local cs, ce, close = find(text, "([%%!])>", e + 1)
    if not cs then error("unclosed block") end
    local body = sub(text, e + 1, cs - 1)
    if close == "%" then add("_n = _n + 1 _b[_n] = " .. body .. "\n") else add(body .. "\n") end
    pos = ce + 1
  end
  if pos <= #text then add(format("_n = _n + 1 _b[_n] = %q\n", sub(text, pos))) end
  add("return table.concat(_b)\n")
  return assert(loadstring(concat(code), name))
end

local env_mt = { __index = _G }
function ref_run(fn, opt)
  setfenv(fn, setmetatable({ opt = opt }, env_mt))
  return fn()
end
function ref_render(text, opt) return ref_run(compile(text, "ref"), opt) end
function ref_compile(text) return compile(text, "ref") end
)lua";

[[noreturn]] void die(const char* what, const char* msg) {
    std::fprintf(stderr, "%s: %s\n", what, msg ? msg : "(no message)");
    std::exit(1);
}

struct Fixture {
    sk::SkState state{sk::heapAllocator(), "."};
    sk::LuaPtr lua;
    lua_State* L = nullptr;
    int doTemplate = 0, text = 0, options = 0, refRender = 0, refRun = 0, refCompiled = 0, opt = 0;
    std::string config = kConfigTemplate;
    std::string big;  // about 1 MB of template text
    sk::TemplateCode configCode;
    sk::TemplateCode bigCode;
    std::string expected;
    // Takes every chunk, so that the size sweep below also covers chunks
    // that the default limits leave out.
    sk::TemplateCache cache{sk::heapAllocator(), {64, 64 << 20, 0, 0}};
    // Templates of growing size for the sweep, by the size of their Lua.
    std::map<int, std::string> sized;

    Fixture() {
        auto l = sk::initLuaState(state);
        if (!l) die("initLuaState", "failed");
        lua = std::move(*l);
        L = lua.get();
        if (luaL_dostring(L, kOptions) != 0) die("options", lua_tostring(L, -1));
        if (luaL_dostring(L, kReference) != 0) die("reference", lua_tostring(L, -1));
        // sk.opt is what runTemplate() sees; doTemplate gets it as an option.
        if (luaL_dostring(L, "sk.opt = bench_opt") != 0) die("sk.opt", lua_tostring(L, -1));

        lua_getglobal(L, "sk");
        lua_getfield(L, -1, "doTemplate");
        doTemplate = luaL_ref(L, LUA_REGISTRYINDEX);
        lua_pop(L, 1);
        lua_pushlstring(L, config.data(), config.size());
        text = luaL_ref(L, LUA_REGISTRYINDEX);
        lua_getglobal(L, "bench_opt");
        opt = luaL_ref(L, LUA_REGISTRYINDEX);
        lua_createtable(L, 0, 2);
        lua_rawgeti(L, LUA_REGISTRYINDEX, opt);
        lua_setfield(L, -2, "opt");
        lua_pushliteral(L, "config");
        lua_setfield(L, -2, "name");
        options = luaL_ref(L, LUA_REGISTRYINDEX);
        lua_getglobal(L, "ref_render");
        refRender = luaL_ref(L, LUA_REGISTRYINDEX);
        lua_getglobal(L, "ref_run");
        refRun = luaL_ref(L, LUA_REGISTRYINDEX);
        lua_getglobal(L, "ref_compile");
        lua_rawgeti(L, LUA_REGISTRYINDEX, text);
        if (lua_pcall(L, 1, 1, 0) != 0) die("ref_compile", lua_tostring(L, -1));
        refCompiled = luaL_ref(L, LUA_REGISTRYINDEX);

        configCode = compile(config, "config");
        while (big.size() < 1000000) big += config;
        bigCode = compile(big, "big");
        if (luaL_loadbuffer(L, bigCode.content.data(), bigCode.content.size(), "big") != 0)
            die("loading the 1 MB chunk", lua_tostring(L, -1));
        lua_pop(L, 1);

        expected = doTemplateOnce();
        const std::string viaGenerate = generateOnce();
        const std::string viaRef = refOnce(refRender, text);
        const std::string viaRefRun = refOnce(refRun, refCompiled);
        const std::string viaFresh = renderOnce(config, nullptr);
        const std::string viaMiss = renderOnce(config, &cache);
        const std::string viaHit = renderOnce(config, &cache);
        if (expected != viaGenerate || expected != viaRef || expected != viaRefRun || expected != viaFresh ||
            expected != viaMiss || expected != viaHit)
            die("outputs differ", "sk.doTemplate, generate, renderTemplate and the reference disagree");
        if (cache.hits() != 1) die("template cache", "the second render was not a hit");
        for (int lua_bytes : kSweep) {
            // Lines of literal text and one value block each, about 60
            // bytes of Lua per line.
            std::string t;
            for (int i = 0; compile(t, "sized").content.size() < static_cast<std::size_t>(lua_bytes); ++i)
                t += "line " + std::to_string(i) + " of the file, <% opt.site %>\n";
            if (renderOnce(t, nullptr) != renderOnce(t, &cache)) die("outputs differ", "sweep template");
            sized[lua_bytes] = std::move(t);
        }
        if (expected.size() < 2000) die("output", "unexpectedly short");
    }

    static sk::TemplateCode compile(const std::string& t, const char* name) {
        sk::Parser p{t};
        auto c = sk::compileTemplate(sk::heapAllocator(), p, name);
        if (!c) die("compileTemplate", std::string(sk::errorName(c.error())).c_str());
        return std::move(*c);
    }

    std::string doTemplateOnce() {
        lua_rawgeti(L, LUA_REGISTRYINDEX, doTemplate);
        lua_rawgeti(L, LUA_REGISTRYINDEX, text);
        lua_rawgeti(L, LUA_REGISTRYINDEX, options);
        if (lua_pcall(L, 2, 1, 0) != 0) die("sk.doTemplate", lua_tostring(L, -1));
        std::size_t n = 0;
        const char* s = lua_tolstring(L, -1, &n);
        std::string out(s, n);
        lua_pop(L, 1);
        return out;
    }

    static constexpr int kSweep[] = {64, 128, 256, 512, 1024, 2048, 4096};

    std::string renderOnce(const std::string& t, sk::TemplateCache* c) {
        auto r = sk::renderTemplate(L, t, "config", c);
        if (!r) die("renderTemplate", std::string(sk::errorName(r.error())).c_str());
        return std::string(r->content);
    }

    std::string generateOnce() {
        auto r = sk::runTemplate(L, configCode);
        if (!r) die("generate", std::string(sk::errorName(r.error())).c_str());
        return std::string(r->content);
    }

    // ref_render(text, opt) or ref_run(fn, opt).
    std::string refOnce(int fn, int first) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, fn);
        lua_rawgeti(L, LUA_REGISTRYINDEX, first);
        lua_rawgeti(L, LUA_REGISTRYINDEX, opt);
        if (lua_pcall(L, 2, 1, 0) != 0) die("reference", lua_tostring(L, -1));
        std::size_t n = 0;
        const char* s = lua_tolstring(L, -1, &n);
        std::string out(s, n);
        lua_pop(L, 1);
        return out;
    }

    std::size_t blocks() const {
        std::size_t n = 0;
        for (std::size_t i = 0; i + 1 < config.size(); ++i)
            if ((config[i] == '%' || config[i] == '!') && config[i + 1] == '>') ++n;
        return n;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_TokenizeGenerate1MB(benchmark::State& st) {
    Fixture& f = fixture();
    for (auto _ : st) {
        sk::Parser p{f.big};
        auto c = sk::compileTemplate(sk::heapAllocator(), p, "big");
        benchmark::DoNotOptimize(c);
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * f.big.size()));
}

void BM_LuaJITLoad1MBChunk(benchmark::State& st) {
    Fixture& f = fixture();
    for (auto _ : st) {
        if (luaL_loadbuffer(f.L, f.bigCode.content.data(), f.bigCode.content.size(), "big") != 0) die("load", "");
        lua_pop(f.L, 1);
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * f.big.size()));
}

void BM_DoTemplate(benchmark::State& st) {
    Fixture& f = fixture();
    for (auto _ : st) {
        lua_rawgeti(f.L, LUA_REGISTRYINDEX, f.doTemplate);
        lua_rawgeti(f.L, LUA_REGISTRYINDEX, f.text);
        lua_rawgeti(f.L, LUA_REGISTRYINDEX, f.options);
        if (lua_pcall(f.L, 2, 1, 0) != 0) die("sk.doTemplate", lua_tostring(f.L, -1));
        lua_pop(f.L, 1);
    }
    st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()));
}

void BM_GeneratePrecompiled(benchmark::State& st) {
    Fixture& f = fixture();
    for (auto _ : st) {
        auto r = sk::runTemplate(f.L, f.configCode);
        benchmark::DoNotOptimize(r);
    }
    st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()));
}

// What an open of a declared file runs: compile, load (parse, or the
// cache's bytecode), render.
void renderFile(benchmark::State& st, const std::string& text, sk::TemplateCache* cache) {
    Fixture& f = fixture();
    for (auto _ : st) {
        auto r = sk::renderTemplate(f.L, text, "config", cache);
        benchmark::DoNotOptimize(r);
    }
    st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()));
}

void BM_RenderFileFresh(benchmark::State& st) { renderFile(st, fixture().config, nullptr); }
void BM_RenderFileCacheHit(benchmark::State& st) { renderFile(st, fixture().config, &fixture().cache); }
// The size sweep: for each size, rounds of a batch of renders parsed
// afresh, a batch of hits and a batch of misses (two chunks taking turns
// in a cache of one entry: each render parses, stores its bytecode and
// drops the other's), so that a change in the machine's load hits all
// three alike. Prints the median time per render of each.
// Parse, hit and miss of one template: rounds of a batch of renders parsed
// afresh, a batch of hits and a batch of misses (two chunks taking turns
// in a cache of one entry: each render parses, stores its bytecode and
// drops the other's), so that a change in the machine's load hits all
// three alike. Prints the median time per render of each.
void parseHitMiss(Fixture& f, const std::string& label, const std::string& a) {
    using Clock = std::chrono::steady_clock;
    constexpr int kRounds = 101;
    const std::string b = a + "<% 1 %>";
    sk::TemplateCache one(sk::heapAllocator(), {1, 64 << 20, 0, 0});
    const int batch = std::max(5, static_cast<int>(20000 / a.size()));
    std::vector<double> times[3];
    bool flip = false;
    for (int round = 0; round < kRounds; ++round) {
        for (int kind = 0; kind < 3; ++kind) {
            const auto t0 = Clock::now();
            for (int i = 0; i < batch; ++i) {
                auto r = kind == 0   ? sk::renderTemplate(f.L, a, "config", nullptr)
                         : kind == 1 ? sk::renderTemplate(f.L, a, "config", &f.cache)
                                     : sk::renderTemplate(f.L, (flip = !flip) ? a : b, "config", &one);
                if (!r) die("renderTemplate", std::string(sk::errorName(r.error())).c_str());
            }
            times[kind].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / batch);
        }
    }
    if (one.hits() != 0) die("template cache", "a render meant to miss was a hit");
    double med[3];
    for (int kind = 0; kind < 3; ++kind) {
        std::sort(times[kind].begin(), times[kind].end());
        med[kind] = times[kind][times[kind].size() / 2];
    }
    std::printf("  %-22s %12.2f %12.2f %6.2fx %12.2f %6.2fx\n", label.c_str(), med[0], med[1], med[1] / med[0], med[2],
                med[2] / med[0]);
}

// The configuration template, then templates of growing size.
void sweepBySize(Fixture& f) {
    std::printf(
        "\nParse, cache hit and cache miss of a declared file's render (compile included), medians of\n"
        "101 interleaved rounds; the sized templates are lines of text with one value block each:\n");
    std::printf("  %-22s %12s %12s %7s %12s %7s\n", "template", "parsed (us)", "hit (us)", "ratio", "miss (us)",
                "ratio");
    parseHitMiss(f, "config, " + std::to_string(f.configCode.content.size()) + " B of Lua", f.config);
    for (int n : Fixture::kSweep) parseHitMiss(f, std::to_string(n) + " B of Lua", f.sized[n]);
    std::printf(
        "  ratios are times against the parse: below 1 is faster. The default cache takes chunks of\n"
        "  %zu bytes of Lua and more.\n",
        sk::TemplateCacheLimits{}.min_chunk);
}

void runRef(benchmark::State& st, int fn, int first) {
    Fixture& f = fixture();
    for (auto _ : st) {
        lua_rawgeti(f.L, LUA_REGISTRYINDEX, fn);
        lua_rawgeti(f.L, LUA_REGISTRYINDEX, first);
        lua_rawgeti(f.L, LUA_REGISTRYINDEX, f.opt);
        if (lua_pcall(f.L, 2, 1, 0) != 0) die("reference", lua_tostring(f.L, -1));
        lua_pop(f.L, 1);
    }
    st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()));
}

void BM_RefCompileAndRender(benchmark::State& st) { runRef(st, fixture().refRender, fixture().text); }
void BM_RefRenderOnly(benchmark::State& st) { runRef(st, fixture().refRun, fixture().refCompiled); }

// The machine may be shared: each figure is the median of several runs.
constexpr int kRepetitions = 5;
BENCHMARK(BM_TokenizeGenerate1MB)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_LuaJITLoad1MBChunk)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_DoTemplate)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_GeneratePrecompiled)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_RefCompileAndRender)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_RefRenderOnly)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_RenderFileFresh)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_RenderFileCacheHit)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

// Keeps items and bytes per second of each benchmark (the median).
class Recorder : public benchmark::ConsoleReporter {
public:
    struct Rates {
        double items = 0, bytes = 0;
    };
    std::map<std::string, Rates> rates;

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            // The median when repeated, else the single run.
            if (r.error_occurred) continue;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
            Rates& x = rates[r.run_name.function_name];
            const auto get = [&](const char* k) {
                const auto it = r.counters.find(k);
                return it == r.counters.end() ? 0.0 : it->second.value;
            };
            x.items = get("items_per_second");
            x.bytes = get("bytes_per_second");
        }
    }
    double items(const std::string& name) const {
        const auto it = rates.find(name);
        return it == rates.end() ? 0.0 : it->second.items;
    }
    double mbs(const char* name) const {
        const auto it = rates.find(name);
        return it == rates.end() ? 0.0 : it->second.bytes / 1e6;
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Fixture& f = fixture();

    Recorder rec;
    benchmark::RunSpecifiedBenchmarks(&rec);
    benchmark::Shutdown();

    std::printf("\nCompilation, %zu bytes of template text (%zu literals, %zu bytes of Lua):\n", f.big.size(),
                f.bigCode.literals.size(), f.bigCode.content.size());
    std::printf("  tokenize + compileTemplate     %8.1f MB/s\n", rec.mbs("BM_TokenizeGenerate1MB"));
    std::printf("  LuaJIT parse of the chunk  %8.1f MB/s (of template text)\n", rec.mbs("BM_LuaJITLoad1MBChunk"));

    const double dt = rec.items("BM_DoTemplate"), gen = rec.items("BM_GeneratePrecompiled");
    const double refc = rec.items("BM_RefCompileAndRender"), refr = rec.items("BM_RefRenderOnly");
    std::printf("\nRendering a %zu-byte template with %zu blocks (%zu bytes of output):\n", f.config.size(), f.blocks(),
                f.expected.size());
    std::printf("  sk.doTemplate, compile included          %10.0f renders/s\n", dt);
    std::printf("  generate, compiled once (load included)  %10.0f renders/s\n", gen);
    std::printf("  reference, compile included              %10.0f renders/s\n", refc);
    std::printf("  reference, compiled once                 %10.0f renders/s\n", refr);
    if (refc > 0) std::printf("  ratio sk.doTemplate / reference, compile included: %.2fx\n", dt / refc);
    if (refr > 0) std::printf("  ratio sk.doTemplate / reference compiled once:     %.2fx\n", dt / refr);

    const double fresh = rec.items("BM_RenderFileFresh"), hit = rec.items("BM_RenderFileCacheHit");
    std::printf("\nThe same template as a declared file renders it on each open (compile included):\n");
    std::printf("  chunk parsed afresh                      %10.0f renders/s\n", fresh);
    std::printf("  chunk loaded from the template cache     %10.0f renders/s\n", hit);
    if (fresh > 0) std::printf("  ratio cache hit / parsed afresh: %.2fx\n", hit / fresh);

    sweepBySize(f);
    return 0;
}
