// sk.toJSON on a realistic configuration table, next to Debian's lua-cjson
// encoding the same table in the same LuaJIT process; and sk.fromJSON next to
// cjson.decode reading that table's JSON back.
//
// The table is what a skarn file might hand a template: nested sections,
// about 200 keys, strings, integers, floats, booleans and arrays; its JSON is
// about 10 KB. Every function is called from Lua's C API exactly as a script
// would call it. Both decoders read the same text: cjson.encode's output,
// which both accept. Prints calls per second and MB/s (10^6 bytes of JSON)
// for each, and the ratios of calls per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include <lua.hpp>

#include "sk/alloc.hpp"
#include "sk/interpreter.hpp"
#include "sk/script_state.hpp"

namespace {

// Builds the configuration table; deterministic.
constexpr const char* kConfig = R"lua(
local cfg = {
  app = {
    name = "inventory-service", version = "4.12.3", environment = "production",
    description = "Keeps stock levels, reservations and supplier orders for every warehouse; " ..
                  "serves the shop front, the pickers' handhelds and the nightly reports.",
    debug = false, workers = 16, request_timeout = 27.5, shutdown_grace = 12.25,
    listen = { "0.0.0.0:8080", "[::]:8080" },
    admin = { enabled = true, port = 9901, allowed = { "10.0.0.0/8", "192.168.0.0/16", "172.16.0.0/12" } },
  },
  database = {
    primary = { host = "db-primary.internal.example.com", port = 5432, user = "inventory",
                pool = { min = 4, max = 64, idle_timeout = 300, acquire_timeout = 2.5 },
                ssl = { mode = "verify-full", ca = "/etc/ssl/certs/internal-ca.pem" } },
    replicas = {},
    migrations = { dir = "db/migrations", table = "schema_migrations", lock_timeout = 15 },
  },
  features = {},
  servers = {},
  logging = {
    level = "info", format = "json", sample_rate = 0.125,
    outputs = { { kind = "stdout" }, { kind = "file", path = "/var/log/inventory/app.log", rotate_mb = 256, keep = 7 } },
    fields = { "ts", "level", "msg", "request_id", "user_id", "latency_ms", "route", "status" },
  },
  limits = { cpu = 0.75, memory_mb = 2048, open_files = 65536, max_body_bytes = 10485760,
             rate = { per_second = 250, burst = 1000, penalty = 1.5 } },
  cache = { backend = "redis", ttl = 3600, negative_ttl = 30, hit_ratio_goal = 0.92,
            nodes = { "cache-1.internal.example.com:6379", "cache-2.internal.example.com:6379",
                      "cache-3.internal.example.com:6379" } },
}
for i = 1, 3 do
  cfg.database.replicas[i] = { host = "db-replica-" .. i .. ".internal.example.com", port = 5432,
                               weight = 1 / i, lag_limit_s = 2.5 * i, read_only = true }
end
local flags = { "new_checkout", "bulk_import", "dark_mode", "async_reports", "audit_trail",
                "geo_routing", "smart_retry", "v2_search", "inline_help", "beta_api", "webhooks" }
for i, f in ipairs(flags) do
  cfg.features[f] = { enabled = i % 3 ~= 0, rollout = (i * 7 % 100) / 100, owner = "team-" .. (i % 4 + 1) }
end
local zones = { "eu-west-1a", "eu-west-1b", "eu-west-1c" }
for i = 1, 10 do
  local buckets = {}
  for b = 1, 40 do buckets[b] = (b * b + i) / 8 end
  cfg.servers[i] = {
    name = string.format("web-%02d", i), host = string.format("10.20.%d.%d", i % 4, 10 + i),
    port = 8000 + i, weight = 1 + (i % 5) * 0.25, healthy = i % 6 ~= 0, zone = zones[i % 3 + 1],
    banner = "Welcome to " .. string.format("web-%02d", i) .. ". Unauthorised access is prohibited; " ..
             "sessions are logged and audited. Maintenance window: Sundays 02:00-04:00 UTC; " ..
             "contact the platform team before restarting services.",
    fingerprint = string.format("SHA256:%08x%08x%08x%08x%08x", i * 2654435761 % 4294967296, i * 40503, i * 977, i * 31337, i),
    tags = { "web", "v" .. (i % 3 + 2), i % 2 == 0 and "canary" or "stable", "tls", "http2" },
    latency_ms = buckets,
  }
end
return cfg
)lua";

// Holds one Lua state and registry references to the values the benchmarks use, so a timed call
// fetches its function and argument by integer instead of looking up names. The references also
// keep those values from being garbage collected. Members are destroyed in reverse order, so lua
// goes before the state it was initialised from.
struct Fixture {
    sk::SkState state{sk::heapAllocator(), "."};
    sk::LuaPtr lua;
    int config = 0;  // registry reference of the table
    int toJSON = 0;
    // luaL_ref returns a positive number for a non-nil value, so 0 cannot be mistaken for a real
    // reference.
    int cjsonEncode = 0;  // 0: lua-cjson could not be loaded
    int fromJSON = 0;
    int cjsonDecode = 0;
    int text = 0;  // registry reference of the JSON text that both decoders read
    std::string cjsonError;

    // Each step relies on the ones before it: the table and both sk functions must be in the
    // registry before the text can be encoded. A failure ends the process, except for a missing
    // cjson, which is only recorded.
    Fixture() {
        auto l = sk::initLuaState(state);
        if (!l) {
            std::fprintf(stderr, "initLuaState failed\n");
            std::exit(1);
        }
        lua = std::move(*l);
        lua_State* L = lua.get();
        if (luaL_dostring(L, kConfig) != 0) {
            std::fprintf(stderr, "config: %s\n", lua_tostring(L, -1));
            std::exit(1);
        }
        // luaL_ref pops the value it stores, here the table that the chunk returned.
        config = luaL_ref(L, LUA_REGISTRYINDEX);
        lua_getglobal(L, "sk");
        // The sk table stays on the stack during both lookups: luaL_ref pops the field just
        // pushed, so index -1 is sk again for the next one.
        lua_getfield(L, -1, "toJSON");
        toJSON = luaL_ref(L, LUA_REGISTRYINDEX);
        lua_getfield(L, -1, "fromJSON");
        fromJSON = luaL_ref(L, LUA_REGISTRYINDEX);
        lua_pop(L, 1);

        // Debian installs the LuaJIT-compatible (5.1) module here.
        const char* load =
            "package.cpath = '/usr/lib/x86_64-linux-gnu/lua/5.1/?.so;' .. package.cpath "
            "local cjson = require('cjson') return cjson.encode, cjson.decode";
        // luaL_dostring keeps all results of the chunk, so on success encode lies at -2 and decode
        // at -1.
        if (luaL_dostring(L, load) == 0 && lua_isfunction(L, -2) && lua_isfunction(L, -1)) {
            // References are taken from the top of the stack down, so decode comes first; swapping
            // these two lines would swap the functions.
            cjsonDecode = luaL_ref(L, LUA_REGISTRYINDEX);
            cjsonEncode = luaL_ref(L, LUA_REGISTRYINDEX);
        } else {
            // The message is copied into a std::string before the pop, because Lua may collect the
            // string once it leaves the stack.
            cjsonError = lua_isstring(L, -1) ? lua_tostring(L, -1) : "require returned no function";
            lua_pop(L, 1);
        }
        // The text to decode; sk.toJSON's when cjson is missing.
        lua_rawgeti(L, LUA_REGISTRYINDEX, cjsonEncode != 0 ? cjsonEncode : toJSON);
        // lua_pcall expects the function below its argument, so the encoder is pushed first and
        // the table second.
        lua_rawgeti(L, LUA_REGISTRYINDEX, config);
        if (lua_pcall(L, 1, 1, 0) != 0) {
            std::fprintf(stderr, "encode: %s\n", lua_tostring(L, -1));
            std::exit(1);
        }
        // With the text in the registry, decode pushes the same Lua string on each call and no
        // copying enters the timings.
        text = luaL_ref(L, LUA_REGISTRYINDEX);
    }

    // Calls the decoder on the text; returns the text's length.
    std::size_t decode(int fn) {
        lua_State* L = lua.get();
        lua_rawgeti(L, LUA_REGISTRYINDEX, fn);
        lua_rawgeti(L, LUA_REGISTRYINDEX, text);
        std::size_t n = 0;
        // The length is read before the call because lua_pcall removes both the function and the
        // text from the stack.
        lua_tolstring(L, -1, &n);
        // The configuration is a table at its root, so any other result counts as a failed decode
        // even when the call itself succeeds.
        if (lua_pcall(L, 1, 1, 0) != 0 || !lua_istable(L, -1)) {
            std::fprintf(stderr, "decode: %s\n", lua_isstring(L, -1) ? lua_tostring(L, -1) : "no table");
            std::exit(1);
        }
        // Popping the result keeps the stack level over any number of iterations. The dropped
        // table becomes garbage, so collecting earlier results can be part of the measured time.
        lua_pop(L, 1);
        return n;
    }

    // Calls the encoder on the table; returns the output length.
    std::size_t encode(int fn) {
        lua_State* L = lua.get();
        lua_rawgeti(L, LUA_REGISTRYINDEX, fn);
        lua_rawgeti(L, LUA_REGISTRYINDEX, config);
        if (lua_pcall(L, 1, 1, 0) != 0) {
            std::fprintf(stderr, "encode: %s\n", lua_tostring(L, -1));
            std::exit(1);
        }
        std::size_t n = 0;
        // Here the length belongs to the result, so it is read after the call and before the pop,
        // the reverse of decode.
        lua_tolstring(L, -1, &n);
        lua_pop(L, 1);
        return n;
    }
};

// Built on the first call and shared by all benchmarks. main calls it before running them, so the
// setup stays out of the timings.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void runEncoder(benchmark::State& st, int fn) {
    Fixture& f = fixture();
    // One untimed call gets the output size, which is the same for each iteration because the
    // table does not change.
    const std::size_t bytes = f.encode(fn);
    for (auto _ : st) benchmark::DoNotOptimize(f.encode(fn));
    st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()));
    // For example, 1000 iterations of 10000 bytes report 10000000 bytes; the library divides by
    // the measured time to give bytes_per_second, which Recorder reads.
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * bytes));
    // A plain counter, not a rate, so the size reaches the reporter undivided by time.
    st.counters["output_bytes"] = static_cast<double>(bytes);
}

void BM_skToJSON(benchmark::State& st) { runEncoder(st, fixture().toJSON); }
void BM_cjsonEncode(benchmark::State& st) {
    if (fixture().cjsonEncode == 0) {
        st.SkipWithError("lua-cjson not loaded");
        // SkipWithError does not leave the function. Without this return, runEncoder would try to
        // call registry slot 0, and the failed call would end the whole process.
        return;
    }
    runEncoder(st, fixture().cjsonEncode);
}

// Counts the bytes of JSON read, not the size of the resulting table, so MB/s means JSON text here
// just as it does for the encoders.
void runDecoder(benchmark::State& st, int fn) {
    Fixture& f = fixture();
    const std::size_t bytes = f.decode(fn);
    for (auto _ : st) benchmark::DoNotOptimize(f.decode(fn));
    st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()));
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * bytes));
    st.counters["output_bytes"] = static_cast<double>(bytes);
}

void BM_skFromJSON(benchmark::State& st) { runDecoder(st, fixture().fromJSON); }
void BM_cjsonDecode(benchmark::State& st) {
    if (fixture().cjsonDecode == 0) {
        st.SkipWithError("lua-cjson not loaded");
        return;
    }
    runDecoder(st, fixture().cjsonDecode);
}

// The function names become the benchmark names, and main looks up its results by these exact
// strings; renaming one means changing the lookup too.
BENCHMARK(BM_skToJSON);
BENCHMARK(BM_cjsonEncode);
BENCHMARK(BM_skFromJSON);
BENCHMARK(BM_cjsonDecode);

// Keeps the encodes per second and bytes per second of each benchmark.
class Recorder : public benchmark::ConsoleReporter {
public:
    struct Rates {
        double items = 0, bytes = 0, size = 0;
    };
    std::map<std::string, Rates> rates;

    // Passes the runs to the console reporter first, so the usual table still appears, then stores
    // the figures for main's summary. If a benchmark is repeated under the same name, the last run
    // replaces the earlier ones.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            // Skipped benchmarks leave no entry, which is how main knows to omit their lines.
            // Aggregates such as mean or median are left out because they are not measured runs.
            if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
            Rates& x = rates[r.benchmark_name()];
            // A counter that is absent reads as 0 instead of dereferencing the end iterator.
            const auto get = [&](const char* k) {
                const auto it = r.counters.find(k);
                return it == r.counters.end() ? 0.0 : it->second.value;
            };
            x.items = get("items_per_second");
            x.bytes = get("bytes_per_second");
            x.size = get("output_bytes");
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows from argv, so whatever remains is unknown and
    // stops the program before the fixture is built.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Fixture& f = fixture();
    if (f.cjsonEncode == 0)
        std::printf("lua-cjson could not be loaded (%s); reference skipped\n", f.cjsonError.c_str());

    Recorder rec;
    benchmark::RunSpecifiedBenchmarks(&rec);
    benchmark::Shutdown();

    // An entry is missing if the benchmark was skipped or filtered out on the command line, so
    // each iterator is checked against end() before use.
    const auto sk = rec.rates.find("BM_skToJSON");
    const auto cj = rec.rates.find("BM_cjsonEncode");
    std::printf("\n");
    if (sk != rec.rates.end())
        std::printf("sk.toJSON     %10.0f encodes/s  %8.1f MB/s  (%.0f bytes per encode)\n", sk->second.items,
                    sk->second.bytes / 1e6, sk->second.size);
    if (cj != rec.rates.end())
        std::printf("cjson.encode  %10.0f encodes/s  %8.1f MB/s  (%.0f bytes per encode)\n", cj->second.items,
                    cj->second.bytes / 1e6, cj->second.size);
    // The ratio needs both results and a nonzero divisor. With 30000 and 20000 encodes per second
    // it prints 1.50x, so above 1 means sk.toJSON is faster.
    if (sk != rec.rates.end() && cj != rec.rates.end() && cj->second.items > 0)
        std::printf("ratio sk.toJSON / cjson.encode: %.2fx encodes per second\n", sk->second.items / cj->second.items);

    const auto skd = rec.rates.find("BM_skFromJSON");
    const auto cjd = rec.rates.find("BM_cjsonDecode");
    if (skd != rec.rates.end())
        std::printf("sk.fromJSON   %10.0f decodes/s  %8.1f MB/s  (%.0f bytes per decode)\n", skd->second.items,
                    skd->second.bytes / 1e6, skd->second.size);
    if (cjd != rec.rates.end())
        std::printf("cjson.decode  %10.0f decodes/s  %8.1f MB/s  (%.0f bytes per decode)\n", cjd->second.items,
                    cjd->second.bytes / 1e6, cjd->second.size);
    if (skd != rec.rates.end() && cjd != rec.rates.end() && cjd->second.items > 0)
        std::printf("ratio sk.fromJSON / cjson.decode: %.2fx decodes per second\n",
                    skd->second.items / cjd->second.items);
    return 0;
}
