/*
 * Turns etcd keys into options and writes the Lua that applies them. put() and remove() file each
 * key in one layer per matching prefix; options() then merges the layers into a flat set in which
 * no path lies below another. Two such sets, or one alone, become an eval through changeCode() or
 * replaceCode(), which share a Lua prelude that records in the mount what was set. options() also
 * notes the keys it had to skip, so problems() is to be called after it.
 */
#include "mapping.hpp"

#include <algorithm>

#include "lua_literal.hpp"

namespace skarn::etcd {

// The test on `s` puts the dots right because path elements are never empty.
std::string describePath(const OptionPath& path) {
    std::string s;
    for (const auto& p : path) {
        if (!s.empty()) s += '.';
        s += p;
    }
    return s;
}

// Raises the last byte that can be raised and drops the 0xff bytes after it: "ab" gives "ac", and
// "a" followed by 0xff gives "b". If nothing is left, the result is one NUL byte, not an empty
// string.
std::string prefixRangeEnd(std::string_view prefix) {
    std::string end(prefix);
    while (!end.empty()) {
        // Compared as unsigned, since a plain char may be signed and would then never equal 0xff.
        auto& last = reinterpret_cast<unsigned char&>(end.back());
        if (last < 0xff) {
            ++last;
            return end;
        }
        end.pop_back();
    }
    return std::string(1, '\0');
}

// `layers_` is sized from the member `prefixes_`, which must therefore stay declared first.
Mapping::Mapping(std::vector<std::string> prefixes) : prefixes_(std::move(prefixes)), layers_(prefixes_.size()) {}

// Needs at least one prefix, as the smallest element is dereferenced.
std::string Mapping::rangeBegin() const { return *std::min_element(prefixes_.begin(), prefixes_.end()); }

std::string Mapping::rangeEnd() const {
    std::string best;
    for (const auto& p : prefixes_) {
        std::string e = prefixRangeEnd(p);
        // Returned at once because this end sorts below the others and would lose in max().
        // Otherwise "/a/" and "/b/" give the end "/b0", as '0' follows '/'.
        if (e == std::string(1, '\0')) return e;  // all keys
        best = std::max(best, e);
    }
    return best;
}

bool Mapping::covers(std::string_view key) const {
    return std::any_of(prefixes_.begin(), prefixes_.end(), [&](const std::string& p) { return key.starts_with(p); });
}

// `skipped_` can stay, since options() rebuilds it.
void Mapping::clear() {
    for (auto& l : layers_) l.clear();
    invalid_.clear();
}

namespace {

// Splits "a/b/c"; false when an element is empty ("a//b", "a/", "").
bool splitPath(std::string_view rel, OptionPath& out) {
    out.clear();
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = rel.find('/', start);
        const std::string_view part = rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start);
        if (part.empty()) return false;
        out.emplace_back(part);
        if (slash == std::string_view::npos) return true;
        // For "a/" this equals the length, where substr still works and gives the empty part that
        // is refused.
        start = slash + 1;
    }
}

// Strict: a path is not its own ancestor. The size test comes first because equal() reads a.size()
// elements of `d`.
bool isAncestor(const OptionPath& a, const OptionPath& d) {
    return a.size() < d.size() && std::equal(a.begin(), a.end(), d.begin());
}

}  // namespace

void Mapping::put(std::string_view key, std::string_view value) {
    bool under = false;
    std::string problem;
    // Overlapping prefixes each get the key, with different results: "/a/x" under "/a" starts with
    // an empty element and is invalid, but under "/a/" it is the option x.
    for (std::size_t i = 0; i < prefixes_.size(); ++i) {
        if (!key.starts_with(prefixes_[i])) continue;
        under = true;
        const std::string_view rel = key.substr(prefixes_[i].size());
        auto it = layers_[i].find(rel);
        Entry e;
        if (!splitPath(rel, e.path)) {
            if (it != layers_[i].end()) layers_[i].erase(it);
            problem = "it has an empty path element after the prefix '" + prefixes_[i] + "'";
            continue;
        }
        OptionValue v = optionValue(value);
        if (v.kind == OptionValue::Kind::tooDeep) {
            // The key's former value goes too, so the option disappears instead of keeping an
            // outdated value.
            if (it != layers_[i].end()) layers_[i].erase(it);
            problem = "its JSON value nests deeper than " + std::to_string(kMaxValueDepth) + " levels";
            continue;
        }
        // A JSON null stays as an entry that is not present; options() passes over it, so it does
        // not block keys below it.
        e.present = v.kind == OptionValue::Kind::value;
        e.lua = std::move(v.lua);
        layers_[i].insert_or_assign(std::string(rel), std::move(e));
    }
    if (!under) return;
    // The stored reason goes only when the key was fine under each matching prefix, which also
    // lets problems() name it again later.
    if (problem.empty()) {
        if (auto it = invalid_.find(key); it != invalid_.end()) invalid_.erase(it);
    } else {
        invalid_.insert_or_assign(std::string(key), problem);
    }
}

void Mapping::remove(std::string_view key) {
    for (std::size_t i = 0; i < prefixes_.size(); ++i) {
        if (!key.starts_with(prefixes_[i])) continue;
        auto& l = layers_[i];
        if (auto it = l.find(key.substr(prefixes_[i].size())); it != l.end()) l.erase(it);
    }
    if (auto it = invalid_.find(key); it != invalid_.end()) invalid_.erase(it);
}

Options Mapping::options() const {
    struct Source {
        std::string lua;
        std::string key;
    };
    std::map<OptionPath, Source> result;
    skipped_.clear();
    for (std::size_t i = 0; i < layers_.size(); ++i) {
        // The layer's own options: in path order an ancestor comes before
        // its descendants, so one pass keeps each value and skips what lies
        // below it.
        std::vector<std::pair<const OptionPath*, Source>> layer;
        const OptionPath* lastValue = nullptr;
        std::string lastKey;
        // Sorted by path, because the text order of keys differs: "a-b" falls between "a" and
        // "a/b", as '-' sorts before '/'. In path order the descendants of "a" follow it directly,
        // so one remembered value is enough.
        std::map<OptionPath, const Entry*> sorted;
        for (const auto& [rel, e] : layers_[i]) sorted.emplace(e.path, &e);
        for (const auto& [path, e] : sorted) {
            if (!e->present) continue;
            std::string key = prefixes_[i];
            for (std::size_t k = 0; k < path.size(); ++k) key += (k == 0 ? "" : "/") + path[k];
            if (lastValue && isAncestor(*lastValue, path)) {
                skipped_.insert_or_assign(key, "the option " + describePath(*lastValue) + " is a value set by the key '" +
                                                   lastKey + "', not a table");
                continue;
            }
            // Not reached for skipped keys, so with "a", "a/b" and "a/b/c" both lower keys name
            // "a" as the reason.
            lastValue = &path;
            lastKey = key;
            layer.emplace_back(&path, Source{e->lua, key});
        }
        // Over the earlier layers: the same option is replaced, and so is any
        // option that this one would need to be a table, or sits below it.
        for (auto& [path, src] : layer) {
            // Visits the proper ancestors only. If an earlier layer has a = 1 and this one a.b =
            // 2, `up` is {"a"} and the 1 is dropped.
            for (std::size_t n = 1; n < path->size(); ++n) {
                OptionPath up(path->begin(), path->begin() + static_cast<std::ptrdiff_t>(n));
                if (auto it = result.find(up); it != result.end()) {
                    skipped_.insert_or_assign(it->second.key, "the later prefix's key '" + src.key +
                                                                  "' needs the option " + describePath(up) +
                                                                  " to be a table");
                    result.erase(it);
                }
            }
            // Descendants sit right after the path in the map, so the loop can stop at the first
            // other entry. It cannot hit this layer's own options, which were already cleared of
            // such pairs.
            for (auto it = result.upper_bound(*path); it != result.end() && isAncestor(*path, it->first);) {
                skipped_.insert_or_assign(it->second.key, "the later prefix's key '" + src.key + "' sets the option " +
                                                              describePath(*path) + " as a value");
                it = result.erase(it);
            }
            // Replacing the very same option is the normal override and is not reported.
            result.insert_or_assign(*path, std::move(src));
        }
    }
    Options out;
    for (auto& [path, src] : result) out.emplace(path, std::move(src.lua));
    return out;
}

std::vector<std::string> Mapping::problems() {
    std::vector<std::string> lines;
    std::set<std::string> nowInvalid, nowSkipped;
    for (const auto& [key, why] : invalid_) {
        nowInvalid.insert(key);
        if (!reportedInvalid_.count(key)) lines.push_back("etcd key '" + key + "' is not an option: " + why);
    }
    for (const auto& [key, why] : skipped_) {
        nowSkipped.insert(key);
        if (!reportedSkipped_.count(key)) lines.push_back("etcd key '" + key + "' is skipped: " + why);
    }
    // Storing the present state, not adding to the old one, lets a key that recovered be reported
    // anew. A change of reason alone is not reported.
    reportedInvalid_ = std::move(nowInvalid);
    reportedSkipped_ = std::move(nowSkipped);
    return lines;
}

namespace {

// The code every eval starts with: the mapping's record in the mount (the
// options it set and the tables it created, kept in the Lua registry so
// that templates never see it), the option table, and set/del.
std::string prelude(std::string_view identity, std::string_view into) {
    std::string c;
    c += "local id = ";
    appendLuaString(c, identity);
    c += "\n";
    // The record is made by the first eval: `leaves` maps a packed path to the path set, `made`
    // marks tables created on the way. Without the debug library it lives in _G.
    c += R"LUA(local reg = (debug and debug.getregistry and debug.getregistry()) or _G
local S = reg[id]
if type(S) ~= "table" then S = {leaves = {}, made = {}} reg[id] = S end
local root = sk.opt
if type(root) ~= "table" then error("skarn etcd: sk.opt is a " .. type(root) .. ", not a table", 0) end
)LUA";
    if (!into.empty()) {
        c += "local into = ";
        appendLuaString(c, into);
        c += "\n";
        // A table created here is not entered in `made`, so del never removes it.
        c += R"LUA(if root[into] == nil then root[into] = {} end
root = root[into]
if type(root) ~= "table" then
  error("skarn etcd: sk.opt." .. into .. " is a " .. type(root) .. ", not a table", 0)
end
)LUA";
    }
    // pk puts each length first, so {"a", "b"} is "1:a1:b" and cannot be confused with the single
    // name "a1:b", "4:a1:b". set leaves a foreign non-table value in place and warns. del climbs
    // from the removed option and takes away tables that are empty and in `made`, so tables from
    // elsewhere survive.
    c += R"LUA(local function pk(p, n)
  local k = ""
  for i = 1, n do k = k .. #p[i] .. ":" .. p[i] end
  return k
end
local function set(p, v)
  local t = root
  for i = 1, #p - 1 do
    local n = t[p[i]]
    if n == nil then
      n = {}
      t[p[i]] = n
      S.made[pk(p, i)] = true
    elseif type(n) ~= "table" then
      if io and io.stderr then
        io.stderr:write("W: skarn etcd: the option ", table.concat(p, ".", 1, i), " is a ", type(n),
          ", not a table: ", table.concat(p, "."), " from etcd is skipped\n")
      end
      return
    end
    t = n
  end
  t[p[#p]] = v
  S.leaves[pk(p, #p)] = p
end
local function del(p)
  local chain = {root}
  local t = root
  for i = 1, #p - 1 do
    t = t[p[i]]
    if type(t) ~= "table" then S.leaves[pk(p, #p)] = nil return end
    chain[i + 1] = t
  end
  t[p[#p]] = nil
  S.leaves[pk(p, #p)] = nil
  for i = #p, 2, -1 do
    local k = pk(p, i - 1)
    if not S.made[k] or next(chain[i]) ~= nil then break end
    chain[i - 1][p[i - 1]] = nil
    S.made[k] = nil
  end
end
)LUA";
    return c;
}

void appendPath(std::string& c, const OptionPath& p) {
    c += '{';
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (i) c += ", ";
        appendLuaString(c, p[i]);
    }
    c += '}';
}

// Without `before` every option is set. Otherwise those with identical Lua text are left out; 1
// and 1.0 differ as text and are set again.
void appendSets(std::string& c, const Options& after, const Options* before) {
    for (const auto& [path, lua] : after) {
        if (before) {
            auto it = before->find(path);
            if (it != before->end() && it->second == lua) continue;
        }
        c += "set(";
        appendPath(c, path);
        c += ", ";
        c += lua;
        c += ")\n";
    }
}

}  // namespace

std::string changeCode(std::string_view identity, std::string_view into, const Options& before,
                       const Options& after) {
    std::string c = prelude(identity, into);
    // Deletions go first: when a = 1 becomes a.b = 2, set would otherwise find a number at a and
    // skip the option.
    for (const auto& [path, lua] : before) {
        if (after.count(path)) continue;
        c += "del(";
        appendPath(c, path);
        c += ")\n";
    }
    appendSets(c, after, &before);
    return c;
}

std::string replaceCode(std::string_view identity, std::string_view into, const Options& after) {
    std::string c = prelude(identity, into);
    // del clears the entry being visited, which Lua allows during pairs. The record, not this
    // process, supplies the paths, so options of an earlier run go too.
    c += "for _, p in pairs(S.leaves) do del(p) end\n";
    appendSets(c, after, nullptr);
    return c;
}

}  // namespace skarn::etcd
