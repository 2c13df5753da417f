// sk.toJSON output checked by a JSON parser this project did not write:
// Python's json module, with NaN and Infinity rejected. Generated Lua values
// (nested tables, strings with control bytes, multi-byte and ill-formed
// UTF-8, integers around the 32- and 53-bit edges, random doubles) go through
// both layouts; a Python script parses every document and compares it with
// the value it should hold, numbers as exact doubles (float.hex).
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include <lua.hpp>

#include "sk/alloc.hpp"
#include "sk/interpreter.hpp"
#include "sk/script_state.hpp"

namespace {

// Writes two lowercase hex digits per byte, high nibble first, so byte 0xE9 becomes "e9". The
// result holds only [0-9a-f] and can stand inside a quoted Python literal whatever the input bytes
// are.
std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char ch : bytes) {
        // Where plain char is signed, 0xE9 would be negative and the shift would give a negative
        // index into digits.
        const auto c = static_cast<unsigned char>(ch);
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Appends cp in the shortest UTF-8 form: U+00E9 takes the second branch and gives 0xC0|3 = C3,
// then 0x80|0x29 = A9. Nothing here rejects surrogates or values above U+10FFFF; callers must pass
// only valid code points.
void appendUtf8(std::string& s, std::uint32_t cp) {
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

int doNothing(lua_State*) { return 0; }

// Pushes random Lua values and returns, for each, the Python expression of
// what its JSON must parse to (see tests/data/json_check.py).
class ValueGenerator {
public:
    // L is borrowed and must stay open as long as the generator is used.
    explicit ValueGenerator(lua_State* L) : L_(L) {}

    // Leaves exactly one new value on the stack and returns its expected Python expression. Depth
    // counts the enclosing tables: from pushValue(0) at most three tables nest, because at depth 3
    // the table cases fall through to a number.
    std::string pushValue(int depth) {
        switch (pick(10)) {
        case 0:
        case 1:
        case 2:
        case 3:
            if (depth < 3) return pushTable(depth + 1);
            [[fallthrough]];
        case 4:
        case 5: return pushNumber(number());
        case 6:
        // Three strings in four are well-formed.
        case 7: return pushString(text(pick(4) != 0));
        // The boolean is read back from the stack, so the expression follows the one random draw
        // that chose it.
        case 8: lua_pushboolean(L_, pick(2) == 0); return lua_toboolean(L_, -1) ? "True" : "False";
        default:
            if (pick(2) == 0) {
                // A function stands in for null because a nil could not be stored: assigning nil
                // to a table slot leaves no entry, while a function keeps its place and is written
                // as null.
                lua_pushcfunction(L_, doNothing);
                return "None";
            }
            return pushNumber(number());
        }
    }

    // Pushes a table with keys 1 to n. Call it with n above 0: an empty table is written as {},
    // which would not match the "[]" built here.
    std::string pushNumberArray(int n) {
        lua_createtable(L_, n, 0);
        std::string expr = "[";
        for (int i = 1; i <= n; ++i) {
            expr += pushNumber(number()) + ", ";
            lua_rawseti(L_, -2, i);
        }
        return expr + "]";
    }

    // Non-finite numbers are expected as quoted strings, the form toJSON gives them. Finite ones
    // use %a, a hexadecimal float that carries every bit, so the comparison needs no tolerance and
    // no decimal rounding enters the expected side.
    std::string pushNumber(double d) {
        lua_pushnumber(L_, d);
        const double n = lua_tonumber(L_, -1);  // as Lua holds it (NaNs are canonical)
        if (std::isnan(n)) return std::signbit(n) ? "'-nan'" : "'nan'";
        if (std::isinf(n)) return n > 0 ? "'inf'" : "'-inf'";
        char buf[64];
        std::snprintf(buf, sizeof buf, "F('%a')", n);
        return buf;
    }

    // The expression has the same S('...') form for well-formed and ill-formed strings, so the
    // checker must tell from the bytes whether to expect a string or an array of byte values. The
    // explicit length keeps embedded NULs.
    std::string pushString(const std::string& s) {
        lua_pushlstring(L_, s.data(), s.size());
        return "S('" + hex(s) + "')";
    }

    // Built once and shared: number() draws from it at random, and the test also writes the whole
    // list as one array, so each entry is covered whatever the draws are.
    static const std::vector<double>& edgeNumbers() {
        static const std::vector<double> v = {0.0,
                                              -0.0,
                                              1,
                                              -1,
                                              2147483647.0,
                                              2147483648.0,
                                              -2147483648.0,
                                              -2147483649.0,
                                              4294967296.0,
                                              -4294967296.0,
                                              9007199254740991.0,
                                              9007199254740992.0,
                                              -9007199254740992.0,
                                              9007199254740994.0,
                                              -9007199254740994.0,
                                              9223372036854775808.0,
                                              -9223372036854775808.0,
                                              18446744073709551616.0,
                                              1e15,
                                              -1e15,
                                              1e21,
                                              1e22,
                                              1e23,
                                              1e300,
                                              -1e300,
                                              DBL_MAX,
                                              -DBL_MAX,
                                              DBL_MIN,
                                              -DBL_MIN,
                                              5e-324,
                                              0.1,
                                              0.5,
                                              -0.001,
                                              1.0 / 3,
                                              2251799813685248.5,
                                              INFINITY,
                                              -INFINITY,
                                              NAN};
        return v;
    }

private:
    // Returns 0 to n - 1; n must not be 0. Each call advances the shared engine, so adding or
    // removing a draw changes the values generated after it.
    std::uint64_t pick(std::uint64_t n) { return rng_() % n; }

    double number() {
        switch (pick(10)) {
        case 0:
        case 1: return edgeNumbers()[pick(edgeNumbers().size())];
        case 2:  // any int64, most beyond 2^53
            return static_cast<double>(static_cast<std::int64_t>(rng_()));
        case 3:  // around the 32-bit edges
            // The draw is made signed before 32 is subtracted, as an unsigned result would wrap.
            // Offsets run from -32 to 31, giving for the positive edge 2147483616 to 2147483679.
            return static_cast<double>(static_cast<std::int64_t>(pick(64)) - 32 +
                                       (pick(2) ? 2147483648LL : -2147483648LL));
        case 4:
        case 5:
        case 6: {  // any finite bit pattern
            // Random bits can also spell an infinity or a NaN, when all exponent bits are set;
            // those are drawn again. Both are still covered through the edge list.
            for (;;) {
                const std::uint64_t bits = rng_();
                double d;
                std::memcpy(&d, &bits, sizeof d);
                if (std::isfinite(d)) return d;
            }
        }
        case 7:
        case 8: {  // short decimals
            // At most nine digits, then divided by 10^0 to 10^20: 123456789 with exponent 4 gives
            // 12345.6789. A zero draw with the minus sign gives negative zero.
            const double k = static_cast<double>(pick(1000000000)) * (pick(2) ? 1 : -1);
            return k / std::pow(10.0, static_cast<double>(pick(21)));
        }
        default: {  // subnormals
            // The mask keeps the sign and the 52 fraction bits and clears the exponent, which
            // makes a subnormal, or a signed zero if the fraction is zero too.
            const std::uint64_t bits = (rng_() & 0x800FFFFFFFFFFFFFull);
            double d;
            std::memcpy(&d, &bits, sizeof d);
            return d;
        }
        }
    }

    // Well-formed pieces: ASCII, the bytes JSON escapes, and characters of
    // every encoded length. Ill-formed text gets one bad sequence inserted.
    std::string text(bool wellFormed) {
        // The text has 0 to 11 pieces, so it may be empty.
        std::string s;
        const auto pieces = pick(12);
        for (std::uint64_t i = 0; i < pieces; ++i) {
            switch (pick(6)) {
            case 0:
            case 1: s += static_cast<char>(0x20 + pick(0x5F)); break;
            case 2: {
                static const char special[] = {'"', '\\', '/', 0x7F};
                // Control bytes include NUL, so the text must travel with its length and not as a
                // C string.
                if (pick(2)) s += static_cast<char>(pick(0x20));
                else s += special[pick(sizeof special)];
                break;
            }
            case 3: appendUtf8(s, static_cast<std::uint32_t>(0x80 + pick(0x800 - 0x80))); break;
            case 4: {
                auto cp = static_cast<std::uint32_t>(0x800 + pick(0x10000 - 0x800));
                // Surrogates have no well-formed encoding, so they are moved down onto U+D000 to
                // U+D7FF: 0xD800 becomes 0xD000.
                if (cp >= 0xD800 && cp <= 0xDFFF) cp -= 0x800;
                appendUtf8(s, cp);
                break;
            }
            default: appendUtf8(s, static_cast<std::uint32_t>(0x10000 + pick(0x110000 - 0x10000))); break;
            }
        }
        if (!wellFormed) {
            static const std::vector<std::string> bad = {"\x80",
                                                         "\xbf",
                                                         "\xc0\x80",
                                                         "\xc1\xbf",
                                                         "\xe0\x80\x80",
                                                         "\xe0\x9f\xbf",
                                                         "\xed\xa0\x80",
                                                         "\xed\xbf\xbf",
                                                         "\xf0\x80\x80\x80",
                                                         "\xf0\x8f\xbf\xbf",
                                                         "\xf4\x90\x80\x80",
                                                         "\xf5\x80\x80\x80",
                                                         "\xff",
                                                         "\xfe",
                                                         "\xc3",
                                                         "\xe2\x82",
                                                         "\xf0\x9f\x98",
                                                         "\xe9"};
            // Insert at a character boundary: before a non-continuation byte.
            std::size_t at = pick(s.size() + 1);
            while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
            // At a boundary the next byte is no continuation byte, or the text ends, so a
            // truncated entry such as C3 cannot be completed by what follows and the text stays
            // ill-formed.
            s.insert(at, bad[pick(bad.size())]);
        }
        return s;
    }

    // Leaves one table on the stack, a sequence or an object with equal chance. The depth is that
    // of the new table, and its elements are generated with it.
    std::string pushTable(int depth) {
        const auto n = static_cast<int>(pick(6));
        if (pick(2) == 0) {  // a sequence: written as an array in key order
            if (n == 0) {
                // An empty table has no key to make it an array and is written as {}, so a dict is
                // expected here, not a list.
                lua_newtable(L_);
                return "{}";
            }
            lua_createtable(L_, n, 0);
            std::string expr = "[";
            for (int i = 1; i <= n; ++i) {
                expr += pushValue(depth) + ", ";
                lua_rawseti(L_, -2, i);
            }
            return expr + "]";
        }
        // An object with distinct key texts; string keys are well-formed,
        // since an ill-formed key reads back as the text of its \u00XX
        // escapes, which another key may spell out too (json_test covers
        // those keys).
        lua_newtable(L_);
        // Holds key texts, not Lua keys: the number 5 and the string "5" are two Lua keys but one
        // JSON name, as are true and "". A repeated name would be lost when parsed into a dict.
        std::set<std::string> used;
        bool onlyNumberKeys = true;
        std::string expr = "{";
        // Makes n + 1 attempts. A repeated text is skipped before anything is pushed, which keeps
        // the stack balanced; the first attempt cannot repeat, so at least one key is stored.
        for (int i = 0; i <= n; ++i) {
            std::string key;
            const auto kind = pick(8);
            if (kind == 0) {
                if (used.count("")) continue;
                lua_pushboolean(L_, 1);  // keys that are neither strings nor numbers give ""
            } else if (kind == 1) {
                // From -1000 to 999, whole numbers only, so that std::to_string gives the same
                // text as the key in the JSON.
                const auto k = static_cast<long long>(pick(2000)) - 1000;
                key = std::to_string(k);
                if (used.count(key)) continue;
                lua_pushnumber(L_, static_cast<double>(k));
            } else {
                key = text(true);
                if (used.count(key)) continue;
                lua_pushlstring(L_, key.data(), key.size());
            }
            // Reached only for keys that are really stored; a skipped duplicate must not count.
            if (kind != 1) onlyNumberKeys = false;
            used.insert(key);
            // The key is already on the stack and pushValue puts the value above it, the order
            // lua_rawset expects with the table at -3.
            expr += "K('" + hex(key) + "'): " + pushValue(depth) + ", ";
            lua_rawset(L_, -3);
        }
        if (onlyNumberKeys) {  // number keys alone would make an array
            // "k" (hex 6b) cannot clash, since all the keys stored so far are numbers.
            lua_pushliteral(L_, "k");
            lua_pushboolean(L_, 0);
            lua_rawset(L_, -3);
            expr += "K('6b'): False";
        }
        return expr + "}";
    }

    lua_State* L_;
    // The fixed seed lets a failing run be repeated with the same values.
    std::mt19937_64 rng_{0x5eed'1234'abcdULL};
};

// Owns a file in /tmp for the length of a scope. The path stays empty if creation failed, which
// the caller must check; the destructor removes the file even when a failed ASSERT leaves the test
// early.
struct TempFile {
    std::string path;
    TempFile() {
        char name[] = "/tmp/skarnfs-json-XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) {
            // mkstemp has created the file, so the name is reserved; only the path is needed from
            // here on, as the test reopens it.
            close(fd);
            path = name;
        }
    }
    ~TempFile() {
        if (!path.empty()) std::remove(path.c_str());
    }
};

// Writes each document with its expected value to a temporary file, then has one Python process
// check them all. With no failure on the way that is 402 values in two layouts, 804 documents.
TEST(JsonValidity, PythonParsesEveryDocumentToTheSameValues) {
    if (std::system("python3 -c '' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 is not installed (scripts/setup-deps installs it)";
    // Declared before lua so that it is destroyed after the interpreter that was set up with it.
    sk::SkState state(sk::heapAllocator(), ".");
    auto lua = sk::initLuaState(state);
    ASSERT_TRUE(lua.has_value());
    lua_State* L = lua->get();
    ValueGenerator gen(L);

    TempFile file;
    ASSERT_FALSE(file.path.empty());
    std::FILE* out = std::fopen(file.path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    int documents = 0;

    // Converts the value on top of the stack in both layouts, pops it.
    const auto record = [&](const std::string& expected) {
        // Both layouts are compared with the same expected expression, since whitespace must not
        // change the parsed value.
        for (const bool pretty : {false, true}) {
            lua_getglobal(L, "sk");
            lua_getfield(L, -1, "toJSON");
            // Drops the sk table from under the function, leaving the value just below it at -2,
            // where the next line copies it. The original stays for the second layout.
            lua_remove(L, -2);
            lua_pushvalue(L, -2);
            lua_pushboolean(L, pretty);
            // A failed ASSERT returns from the lambda only, not from the test. The value is then
            // left behind, and the later check for an empty stack fails as well.
            ASSERT_EQ(lua_pcall(L, 2, 1, 0), 0) << lua_tostring(L, -1) << " for " << expected;
            std::size_t n = 0;
            const char* s = lua_tolstring(L, -1, &n);
            // The byte count goes first because indented JSON contains newlines, so a reader
            // cannot find its end by line. The expected expression has none and fits on one line.
            std::fprintf(out, "%zu\n", n);
            // s points into the Lua string, so it must be written before the pop gives up the
            // reference to it.
            std::fwrite(s, 1, n, out);
            std::fprintf(out, "\n%s\n", expected.c_str());
            lua_pop(L, 1);
            ++documents;
        }
        lua_pop(L, 1);
    };

    // Every number of the edge list in one array.
    {
        lua_newtable(L);
        std::string expected = "[";
        int i = 0;
        for (const double d : ValueGenerator::edgeNumbers()) {
            expected += gen.pushNumber(d) + ", ";
            lua_rawseti(L, -2, ++i);
        }
        record(expected + "]");
    }
    // Every byte that JSON escapes, in one string.
    {
        std::string all;
        for (int c = 0; c < 0x20; ++c) all += static_cast<char>(c);
        // The slash and DEL are here as bytes that are copied and not escaped.
        all += "\"\\/\x7f";
        record(gen.pushString(all));
    }
    for (int i = 0; i < 100; ++i) record(gen.pushNumberArray(20));
    for (int i = 0; i < 300; ++i) record(gen.pushValue(0));
    // Every record must have consumed its value.
    ASSERT_EQ(lua_gettop(L), 0);
    // Closing flushes the buffered tail; without it Python could read a cut-off file.
    std::fclose(out);

    // Joining stderr to stdout puts a Python traceback into the report shown on failure.
    const std::string cmd = "python3 '" SKARNFS_TEST_DATA "/json_check.py' '" + file.path + "' 2>&1";
    std::FILE* py = popen(cmd.c_str(), "r");
    ASSERT_NE(py, nullptr);
    std::string report;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, py)) > 0) report.append(buf, n);
    // Called once the pipe is read to its end, so the script is not stopped by a full or closed
    // pipe while still reporting.
    const int status = pclose(py);
    EXPECT_EQ(status, 0) << report;
    // The exit status alone would not show that every document was read; the summary must name the
    // same count as was written.
    EXPECT_NE(report.find("json_check: " + std::to_string(documents) + " documents, 0 failed"), std::string::npos)
        << report;
}

}  // namespace
