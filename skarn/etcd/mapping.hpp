// How etcd keys become options: the keys under each prefix, the options they
// imply (a later prefix wins), and the Lua eval that brings the mount's
// options from one state to the next.
//
// A key PREFIX + "a/b/c" is the option path {"a", "b", "c"}. The options
// follow from the keys alone, whatever order they came in, so a full read
// and a stream of changes end in the same options:
// - the prefixes are layers, applied in the order given: a key of a later
//   layer replaces the same option, and also any option of earlier layers
//   that it would have to turn from a value into a table or back;
// - within one layer, a key whose path passes through an option that
//   another key of that layer sets as a value is skipped (the value wins).
// Keys that are skipped or cannot be options (an empty path element, a
// value nested too deep) are reported through problems().
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace skarn::etcd {

using OptionPath = std::vector<std::string>;
// Option path -> Lua expression of its value.
using Options = std::map<OptionPath, std::string>;

// "a.b.c", for log lines.
std::string describePath(const OptionPath& path);

// The smallest key above every key that starts with `prefix` (etcd's
// range end for a prefix); "\0" for the empty prefix, which means all keys.
std::string prefixRangeEnd(std::string_view prefix);

class Mapping {
public:
    explicit Mapping(std::vector<std::string> prefixes);

    const std::vector<std::string>& prefixes() const { return prefixes_; }
    // One range that covers every prefix: [begin, end).
    std::string rangeBegin() const;
    std::string rangeEnd() const;
    // Whether `key` is under any prefix.
    bool covers(std::string_view key) const;

    // Forgets every key (before a full read).
    void clear();
    // A key was put or deleted; keys under no prefix are ignored.
    void put(std::string_view key, std::string_view value);
    void remove(std::string_view key);

    // The options the keys imply.
    Options options() const;
    // Log lines (without level) about keys that became skipped or invalid
    // since the last call; a key is named again only after it was fine.
    std::vector<std::string> problems();

private:
    struct Entry {
        OptionPath path;
        bool present = false;  // false: a JSON null, which is no option
        std::string lua;
    };
    // One map per prefix: the key relative to it -> its option.
    std::vector<std::string> prefixes_;
    std::vector<std::map<std::string, Entry, std::less<>>> layers_;
    // Keys that cannot be options at all: key -> reason.
    std::map<std::string, std::string, std::less<>> invalid_;
    std::set<std::string> reportedInvalid_;
    mutable std::map<std::string, std::string> skipped_;  // key -> reason
    std::set<std::string> reportedSkipped_;
};

// Lua code for one eval that turns the mount's options from `before` into
// `after`: removed options first, then the set ones. `identity` names this
// mapping in the mount (it keeps there which options it set, so that a full
// replacement removes options set by an earlier run); `into` is the option
// table the paths are under, empty for sk.opt itself.
std::string changeCode(std::string_view identity, std::string_view into, const Options& before,
                       const Options& after);
// Lua code for one eval that removes every option an earlier eval of this
// identity set (as recorded in the mount) and then sets `after`.
std::string replaceCode(std::string_view identity, std::string_view into, const Options& after);

}  // namespace skarn::etcd
