// The loop of `skarn etcd`: wait for the mount, read every prefix at one
// revision and replace the mapped options in one eval, then watch from the
// next revision and apply each revision's keys as one eval. A lost member or
// connection moves to the next endpoint after a backoff (100 ms doubling to
// 5 s) and resumes after the last applied revision; a compacted revision
// means reading every prefix again.
#include "etcd.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client.hpp"
#include "mapping.hpp"
#include "mount.hpp"
#include "sk/log.hpp"

namespace skarn::etcd {

namespace {

// The waits after failures in a row are 100, 200, 400, 800, 1600 and 3200 ms; the next doubling,
// 6400, is capped at 5000.
constexpr int kBackoffFirstMs = 100;
constexpr int kBackoffMaxMs = 5000;

// Passed to fputs through data(), which works because the view spans a whole literal and so is
// followed by a NUL.
constexpr std::string_view kUsage =
    "usage: skarn etcd MOUNTPOINT --endpoints URL[,URL...] --prefix PREFIX [--prefix PREFIX]...\n"
    "                  [--into NAME] [--user NAME[:PASSWORD]] [--password-file FILE]\n"
    "                  [--cacert FILE] [--cert FILE] [--key FILE] [--insecure-skip-tls-verify]\n";

// What parse() collects for the Follower. An empty `into` puts the options directly in sk.opt, and
// the order of `prefixes` matters because a later one wins.
struct Settings {
    std::string mountpoint;
    Connection conn;
    std::vector<std::string> prefixes;
    std::string into;
    std::string passwordFile;
};

// Returns the status so that a caller can log, print the usage and leave in one return statement.
int usageError(const std::string& message) {
    sk::log::err("{s}", message);
    std::fputs(kUsage.data(), stderr);
    return 2;
}

// An endpoint as etcdctl takes it: a URL, or host:port meaning http.
std::optional<std::string> normaliseEndpoint(std::string url) {
    if (url.find("://") == std::string::npos) url = "http://" + url;
    while (url.ends_with('/')) url.pop_back();
    const bool http = url.starts_with("http://"), https = url.starts_with("https://");
    if (!http && !https) return std::nullopt;
    const std::string_view host = std::string_view(url).substr(url.find("://") + 3);
    // Only a host with its port may remain: a path, query, fragment, user part or blank refuses
    // the endpoint.
    if (host.empty() || host.find_first_of(" \t\n/?#@") != std::string_view::npos) return std::nullopt;
    return url;
}

// Parses the options; returns the exit status for a refusal.
std::optional<int> parse(int argc, char** argv, Settings& o) {
    std::vector<std::string> endpoints;
    // Options may come in any order, so checks that involve more than one of them wait until after
    // this loop.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage.data(), stdout);
            return 0;
        }
        // A value given as a separate argument does not get here, because `i` is moved past it
        // below.
        if (!a.starts_with("--")) {
            if (!o.mountpoint.empty()) return usageError("skarn etcd: one mount point only, got '" + a + "' too");
            o.mountpoint = a;
            continue;
        }
        std::string value;
        bool hasValue = false;
        // Splits at the first '=', so "--prefix=a=b" gives "--prefix" and "a=b". `hasValue` tells
        // an explicit empty value ("--prefix=") from a missing one.
        if (auto eq = a.find('='); eq != std::string::npos) {
            value = a.substr(eq + 1);
            a.resize(eq);
            hasValue = true;
        }
        if (a == "--insecure-skip-tls-verify") {
            if (hasValue) return usageError("skarn etcd: " + a + " takes no value");
            o.conn.insecure = true;
            continue;
        }
        static const char* const withValue[] = {"--endpoints", "--prefix", "--into", "--user",
                                                "--password-file", "--cacert", "--cert", "--key"};
        // Tested before a value is taken, so an unknown last option is reported as unknown and not
        // as lacking its value.
        if (std::find(std::begin(withValue), std::end(withValue), a) == std::end(withValue)) {
            return usageError("skarn etcd: unknown option '" + a + "'");
        }
        if (!hasValue) {
            if (i + 1 >= argc) return usageError("skarn etcd: " + a + " needs a value");
            value = argv[++i];
        }
        if (a == "--endpoints") {
            std::size_t start = 0;
            // With `<=` the piece after a trailing comma counts too: "a," gives "a" and "", and
            // the empty piece is refused later as a bad endpoint.
            while (start <= value.size()) {
                const auto comma = value.find(',', start);
                endpoints.push_back(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        } else if (a == "--prefix") {
            o.prefixes.push_back(value);
        } else if (a == "--into") {
            if (value.empty()) return usageError("skarn etcd: --into needs a non-empty name");
            o.into = value;
        } else if (a == "--user") {
            // Only the first colon separates, so "app:x:y" is user "app" with password "x:y".
            // Without a colon the whole value is the user and the password stays as it was.
            const auto colon = value.find(':');
            o.conn.user = value.substr(0, colon);
            if (colon != std::string::npos) o.conn.password = value.substr(colon + 1);
            if (o.conn.user.empty()) return usageError("skarn etcd: --user needs a user name");
        } else if (a == "--password-file") {
            o.passwordFile = value;
        } else if (a == "--cacert") {
            o.conn.cacert = value;
        } else if (a == "--cert") {
            o.conn.cert = value;
        } else if (a == "--key") {
            o.conn.key = value;
        }
    }
    if (o.mountpoint.empty()) return usageError("skarn etcd: no mount point given");
    if (endpoints.empty()) return usageError("skarn etcd: no --endpoints given");
    if (o.prefixes.empty()) return usageError("skarn etcd: no --prefix given");
    for (auto& e : endpoints) {
        auto url = normaliseEndpoint(e);
        if (!url) {
            sk::log::err("skarn etcd: bad endpoint '{s}': expected http://HOST:PORT or https://HOST:PORT", e);
            return 1;
        }
        o.conn.endpoints.push_back(*url);
    }
    // Read after the loop, so the file's password replaces one given in --user whichever option
    // came first.
    if (!o.passwordFile.empty()) {
        std::ifstream in(o.passwordFile);
        if (!in) {
            sk::log::err("skarn etcd: cannot read the password file {s}: {s}", o.passwordFile, std::strerror(errno));
            return 1;
        }
        // Takes the first line only, without its newline.
        std::getline(in, o.conn.password);
        if (o.conn.user.empty()) return usageError("skarn etcd: --password-file needs --user");
    }
    return std::nullopt;
}

// The key of this mapping's record inside the mount. It must come out the same from run to run, or
// the options of an earlier run are not found and removed. Changing `into`, a prefix or the order
// of prefixes makes a new identity; changing endpoints does not.
std::string identity(const Settings& o) {
    std::string id = "skarn etcd into '" + o.into + "' from";
    for (const auto& p : o.prefixes) id += " '" + p + "'";
    return id;
}

// Keeps one mount in step with etcd. `mapping_` is what the keys imply, `mounted_` what the last
// accepted eval left in the mount, and `revision_` the point to resume from; publish() is the one
// place that moves the last two.
class Follower {
public:
    // Keeps a reference to `o`, which must outlive this object. `client_` is built from `mount_`,
    // so `mount_` has to stay declared before it.
    explicit Follower(const Settings& o)
        : opts_(o), mount_(o.mountpoint), client_(o.conn, mount_), mapping_(o.prefixes), id_(identity(o)) {}

    int run() {
        if (!mount_.present()) {
            sk::log::info("waiting for the mount at {s}", mount_.arg());
            while (!mount_.waitChange(1000)) {
            }
        }
        sk::log::info("following etcd at {s} for the mount at {s}", opts_.conn.endpoints.front(), mount_.arg());
        // Stays true until a full read succeeds. A lost watch does not set it again, so a
        // reconnect resumes at revision_ + 1 without rereading.
        bool needRead = true;
        int backoff = 0;
        while (true) {
            std::optional<Failure> failure;
            if (needRead) {
                failure = readAll();
                if (!failure) needRead = false;
            }
            if (!failure) {
                // One range spans all prefixes and can include keys between them, which apply()
                // drops. The first callback clears the backoff, so the next failure waits 100 ms
                // again.
                Failure f = client_.watch(
                    mapping_.rangeBegin(), mapping_.rangeEnd(), revision_ + 1, [&] { backoff = 0; },
                    [&](std::vector<KeyValue>& events) { return apply(events); });
                failure = std::move(f);
            }
            // `failure` is set on every path to here: either readAll() failed, or the watch ended,
            // and it ends only with a Failure.
            switch (failure->kind) {
            case Failure::Kind::gone:
                sk::log::info("the mount at {s} went away", mount_.arg());
                return 0;
            case Failure::Kind::fatal:
                sk::log::err("{s}", failure->message);
                return 1;
            case Failure::Kind::compacted:
                sk::log::warn("etcd revision {} has been compacted (compaction at revision {}): reading every prefix again",
                              revision_ + 1, failure->compactRevision);
                needRead = true;
                continue;  // at once: the member is there
            case Failure::Kind::retry: break;
            }
            backoff = backoff == 0 ? kBackoffFirstMs : std::min(backoff * 2, kBackoffMaxMs);
            // Done before logging, so that the message names the endpoint tried next.
            client_.nextEndpoint();
            sk::log::warn("{s}; retrying in {} ms at {s}", failure->message, backoff, client_.endpoint());
            if (!sleepWatching(backoff)) {
                sk::log::info("the mount at {s} went away", mount_.arg());
                return 0;
            }
        }
    }

private:
    // Sleeps in steps of at most 250 ms (600 is 250, 250, 100) so that a vanished mount is noticed
    // during a long backoff; false means it is gone.
    bool sleepWatching(int ms) {
        while (ms > 0) {
            const int step = std::min(ms, 250);
            if (!mount_.waitChange(step)) return false;
            ms -= step;
        }
        return true;
    }

    // Every prefix at one revision, applied as one eval that replaces what
    // this mapping set before.
    std::optional<Failure> readAll() {
        // The same variable goes through all the range calls, starting at 0, and what it holds at
        // the end is the revision published.
        long long rev = 0;
        // Built aside, so a range that fails halfway leaves `mapping_` as it was.
        Mapping fresh(opts_.prefixes);
        std::size_t keys = 0;
        for (const auto& p : opts_.prefixes) {
            std::vector<KeyValue> kvs;
            if (auto f = client_.range(p, prefixRangeEnd(p), rev, kvs)) return f;
            for (const auto& kv : kvs) fresh.put(kv.key, kv.value);
            keys += kvs.size();
        }
        mapping_ = std::move(fresh);
        // `mounted_` may be far behind after a full read, so the mount's own record decides what
        // to remove.
        needReplace_ = true;
        return publish(rev, keys);
    }

    // The mapping as it stands at `rev` (`keys` keys applied), sent to the
    // mount as one eval: every mapped option when what the mount holds is
    // not known for certain, else what changed.
    std::optional<Failure> publish(long long rev, std::size_t keys) {
        // Moves on even if the mount refuses the eval: the revision is not sent again, and the
        // next change makes up for it with a full replacement.
        revision_ = rev;
        // Must come before logProblems(), since options() is what works out the skipped keys.
        const Options after = mapping_.options();
        logProblems();
        const std::string code =
            needReplace_ ? replaceCode(id_, opts_.into, after) : changeCode(id_, opts_.into, mounted_, after);
        if (sendEval(code, rev)) {
            mounted_ = after;
            needReplace_ = false;
        } else {
            // What the mount holds is no longer known for certain: the next
            // change replaces every mapped option.
            needReplace_ = true;
        }
        // A refused eval gives no failure here, so following goes on; only a lost mount or an
        // unsendable eval ends it.
        if (auto f = evalEnd()) return f;
        sk::log::info("etcd revision {}: {} keys", rev, keys);
        return std::nullopt;
    }

    // One watch response: its events grouped by revision, one eval each.
    std::optional<Failure> apply(std::vector<KeyValue>& events) {
        std::size_t i = 0;
        // With revision_ at 7, events at 7, 8, 8 and 9 give two evals: 7 is passed over, 8 is sent
        // with two keys, then 9 with one.
        while (i < events.size()) {
            const long long rev = events[i].modRevision;
            std::size_t j = i;
            std::size_t keys = 0;
            for (; j < events.size() && events[j].modRevision == rev; ++j) {
                if (rev <= revision_ || !mapping_.covers(events[j].key)) continue;  // never twice
                if (events[j].deleted) {
                    mapping_.remove(events[j].key);
                } else {
                    mapping_.put(events[j].key, events[j].value);
                }
                ++keys;
            }
            i = j;
            // Nothing of this revision concerns the mapping, so no eval is sent and `revision_`
            // stays.
            if (keys == 0) continue;
            if (auto f = publish(rev, keys)) return f;
        }
        return std::nullopt;
    }

    // True only when the mount accepted the code. A refusal is just logged, while the other
    // failures are stored for evalEnd() to turn into an exit.
    bool sendEval(const std::string& code, long long rev) {
        const auto r = mount_.eval(code);
        switch (r.kind) {
        case MountPoint::EvalResult::Kind::ok: return true;
        case MountPoint::EvalResult::Kind::gone: mountGone_ = true; return false;
        case MountPoint::EvalResult::Kind::refused:
            if (!r.haveLog) {
                sk::log::err("the mount at {s} refused the eval of etcd revision {} ({s}); the reason is in skarnfs's log",
                             mount_.arg(), rev, r.error);
            } else {
                sk::log::err("the mount at {s} refused the eval of etcd revision {} ({s}); its log says:", mount_.arg(),
                             rev, r.error);
                for (const auto& line : r.reason) sk::log::err("  {s}", line);
            }
            return false;
        case MountPoint::EvalResult::Kind::failed:
            // Not allowed to write the eval file, say: no later change can do better.
            evalFailure_ = "cannot send the eval of etcd revision " + std::to_string(rev) + " to the mount at " +
                           mount_.arg() + ": " + r.error;
            return false;
        }
        return false;
    }

    // Turns what sendEval() stored into the Failure that stops run(). Neither member is ever
    // reset, so once set the result is final.
    std::optional<Failure> evalEnd() const {
        if (mountGone_) return Failure{Failure::Kind::gone, "", 0};
        if (!evalFailure_.empty()) return Failure{Failure::Kind::fatal, evalFailure_, 0};
        return std::nullopt;
    }

    void logProblems() {
        for (const auto& line : mapping_.problems()) sk::log::warn("{s}", line);
    }

    const Settings& opts_;
    MountPoint mount_;
    Client client_;
    Mapping mapping_;
    std::string id_;
    // The last published revision; the watch starts one above it.
    long long revision_ = 0;
    // The base for changeCode(), used only while `needReplace_` is false.
    Options mounted_;
    // True from the start, because an earlier run may have left options in the mount.
    bool needReplace_ = true;
    bool mountGone_ = false;
    std::string evalFailure_;
};

}  // namespace

int main(int argc, char** argv) {
    // Declared before the Follower, which refers to it until run() returns.
    Settings o;
    if (auto status = parse(argc, argv, o)) return *status;
    Follower f(o);
    return f.run();
}

}  // namespace skarn::etcd
