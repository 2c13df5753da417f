/*
 * Runs etcd members as child processes and talks to them with JSON over HTTP. The constructor
 * fixes names, ports and the shared member list, start() launches what is not running and waits
 * for answers, and the destructor kills the children before it removes their directory. Writes and
 * reads go through postAny(), which tries running members in turn until one gives a usable reply
 * or the deadline passes. A non-empty CA path in tls_ is the one switch between http and https,
 * for the members' client URLs and for the requests alike.
 */
#include "etcd_cluster.hpp"

#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace etcdtest {

namespace {

using Clock = std::chrono::steady_clock;

// Transport errors, timeouts and any status other than 200 all come back as nothing, so callers
// can simply retry. The call blocks for at most timeoutMs.
std::optional<std::string> httpPost(const std::string& url, const std::string& body, const std::string& token,
                                    const TlsFiles& tls, long timeoutMs = 3000) {
    CURL* c = curl_easy_init();
    if (!c) return std::nullopt;
    if (!tls.ca.empty()) {
        curl_easy_setopt(c, CURLOPT_CAINFO, tls.ca.c_str());
        curl_easy_setopt(c, CURLOPT_SSLCERT, tls.cert.c_str());
        curl_easy_setopt(c, CURLOPT_SSLKEY, tls.key.c_str());
    }
    std::string out;
    curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/json");
    // libcurl copies the string into the list, so the temporary may die here. The list itself must
    // live until the transfer is over.
    if (!token.empty()) h = curl_slist_append(h, ("Authorization: " + token).c_str());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // libcurl keeps only this pointer and takes the length up to the first NUL, so body must
    // outlive the transfer and be plain text; keys and values arrive in it as base64.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    // Keeps libcurl from using signals for its timeouts, which would affect the whole test
    // process.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 1000L);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
    // The plus turns the lambda into a plain function pointer, which a variadic call needs.
    // Returning anything but n would make libcurl abort the transfer.
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* d, size_t, size_t n, void* u) -> size_t {
        static_cast<std::string*>(u)->append(d, n);
        return n;
    });
    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(h);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK || status != 200) return std::nullopt;
    return out;
}

// The gateway writes 64-bit numbers as JSON strings, hence the string default and the conversion.
// Text that does not parse, or a reply without a header, gives 0.
long long headerRevision(const std::string& reply) {
    auto j = nlohmann::json::parse(reply, nullptr, false);
    if (!j.is_object() || !j.contains("header")) return 0;
    const auto& r = j["header"].value("revision", std::string("0"));
    return std::stoll(r);
}

std::string tempRoot() {
    // etcd syncs every write to disk; memory makes a thousand writes quick.
    for (const char* base : {"/dev/shm", "/tmp"}) {
        // mkdtemp fills in the X's in place, so tmpl itself becomes the directory's name.
        std::string tmpl = std::string(base) + "/skarn-etcd-test.XXXXXX";
        if (::mkdtemp(tmpl.data())) return tmpl;
    }
    ADD_FAILURE() << "cannot create a temporary directory";
    return {};
}

}  // namespace

std::optional<std::string> tlsUnavailableReason() {
    if (!e2e::haveProgram("openssl")) return std::string("openssl is not installed (Debian: openssl)");
    return std::nullopt;
}

std::optional<std::string> etcdUnavailableReason() {
    for (const char* p : {"etcd", "etcdctl"}) {
        if (!e2e::haveProgram(p)) return std::string(p) + " is not installed (Debian: etcd-server, etcd-client)";
    }
    return std::nullopt;
}

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. Returns
// 0 when any step fails.
int freePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    if (s >= 0) ::close(s);
    return port;
}

// Three bytes become four characters, with "=" filling up a short end: "health" gives "aGVhbHRo"
// and "a" gives "YQ==".
std::string b64(const std::string& s) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < s.size(); i += 3) {
        // The casts matter for bytes from 0x80 up: as a signed char they would extend their sign
        // over the neighbouring bits.
        unsigned v = static_cast<unsigned char>(s[i]) << 16 | static_cast<unsigned char>(s[i + 1]) << 8 |
                     static_cast<unsigned char>(s[i + 2]);
        out += {t[v >> 18 & 63], t[v >> 12 & 63], t[v >> 6 & 63], t[v & 63]};
    }
    if (i + 1 == s.size()) {
        unsigned v = static_cast<unsigned char>(s[i]) << 16;
        out += {t[v >> 18 & 63], t[v >> 12 & 63], '=', '='};
    } else if (i + 2 == s.size()) {
        unsigned v = static_cast<unsigned char>(s[i]) << 16 | static_cast<unsigned char>(s[i + 1]) << 8;
        out += {t[v >> 18 & 63], t[v >> 12 & 63], t[v >> 6 & 63], '='};
    }
    return out;
}

// Ports and data directory stay the same across restarts, so a restarted member is the same one to
// its peers. child is null before the first start and is kept after an exit, so that its log can
// still be read.
struct EtcdCluster::Member {
    std::string name;
    int clientPort = 0;
    int peerPort = 0;
    std::string dataDir;
    std::unique_ptr<e2e::Child> child;
    std::string pastLogs;  // of earlier runs
};

namespace {

// A CA, a server certificate for 127.0.0.1 and a client certificate, with
// P-256 keys (quick to make).
::testing::AssertionResult makeCertificates(const std::string& dir) {
    // With set -e the first failing command ends the script, so the one exit status covers every
    // step. The same CA signs both certificates, so ca.pem lets each side check the other.
    const std::string script = R"SH(set -e
cd ")SH" + dir + R"SH("
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1"; }
key ca.key
openssl req -x509 -new -key ca.key -out ca.pem -days 2 -subj /CN=skarn-test-ca
for who in server client; do
    key $who.key
    openssl req -new -key $who.key -out $who.csr -subj /CN=$who
    printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth,clientAuth\n' >$who.ext
    openssl x509 -req -in $who.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $who.pem -days 2 -extfile $who.ext
done
)SH";
    auto r = e2e::runShell(script, {.timeout = 30s});
    if (r.status != e2e::Exited(0)) return ::testing::AssertionFailure() << "openssl failed:\n" << r.err;
    return ::testing::AssertionSuccess();
}

}  // namespace

EtcdCluster::EtcdCluster(int members, bool startNow, bool tls) : dir_(tempRoot()) {
    if (tls) {
        const std::string d = dir_ + "/tls";
        std::filesystem::create_directory(d);
        EXPECT_TRUE(makeCertificates(d));
        tls_ = {d + "/ca.pem", d + "/client.pem", d + "/client.key"};
        serverCert_ = d + "/server.pem";
        serverKey_ = d + "/server.key";
    }
    for (int i = 0; i < members; ++i) {
        auto m = std::make_unique<Member>();
        m->name = "m" + std::to_string(i);
        m->clientPort = freePort();
        m->peerPort = freePort();
        m->dataDir = dir_ + "/" + m->name;
        if (!initialCluster_.empty()) initialCluster_ += ',';
        initialCluster_ += m->name + "=http://127.0.0.1:" + std::to_string(m->peerPort);
        members_.push_back(std::move(m));
    }
    if (startNow) {
        EXPECT_TRUE(start());
    }
}

EtcdCluster::~EtcdCluster() {
    for (int i = 0; i < size(); ++i) {
        if (members_[i]->child) members_[i]->child->kill();
    }
    members_.clear();
    std::error_code ec;
    // dir_ is empty when no temporary directory could be made. The error code overload keeps the
    // destructor from throwing.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string EtcdCluster::endpoint(int member) const {
    return (tls_.ca.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") +
           std::to_string(members_[member]->clientPort);
}

std::string EtcdCluster::peerEndpoint(int member) const {
    return "http://127.0.0.1:" + std::to_string(members_[member]->peerPort);
}

std::string EtcdCluster::endpoints() const {
    std::string s;
    for (int i = 0; i < size(); ++i) s += (i ? "," : "") + endpoint(i);
    return s;
}

bool EtcdCluster::running(int member) const {
    auto& c = members_[member]->child;
    // The comma operator polls the child first, so that exited() is asked about its present state.
    return c && !(c->poll(), c->exited());
}

::testing::AssertionResult EtcdCluster::start() {
    // All members are launched before any is waited for: a new cluster answers only once a
    // majority is up, so waiting for the first of three alone would run into the deadline.
    for (int i = 0; i < size(); ++i) {
        if (running(i)) continue;
        auto& m = *members_[i];
        const std::string client = endpoint(i), peer = "http://127.0.0.1:" + std::to_string(m.peerPort);
        // The old child is replaced below and its log goes with it, so the text is saved first.
        if (m.child) m.pastLogs += m.child->err();
        // The "new" state also suits a restart: etcd ignores the initial cluster flags once its
        // data directory holds a member.
        e2e::Child::Launch launch{
            .program = "etcd",
            .argv = {"etcd", "--name", m.name, "--data-dir", m.dataDir, "--listen-client-urls", client,
                     "--advertise-client-urls", client, "--listen-peer-urls", peer, "--initial-advertise-peer-urls",
                     peer, "--initial-cluster", initialCluster_, "--initial-cluster-state", "new",
                     "--initial-cluster-token", "skarn-test-" + dir_, "--heartbeat-interval", "50",
                     "--election-timeout", "500", "--logger", "zap", "--log-outputs", "stderr"},
        };
        if (!tls_.ca.empty()) {
            launch.argv.insert(launch.argv.end(), {"--cert-file", serverCert_, "--key-file", serverKey_,
                                                   "--trusted-ca-file", tls_.ca, "--client-cert-auth"});
        }
        m.child = std::make_unique<e2e::Child>(launch);
    }
    // One deadline for all members together, not 30 s for each.
    const auto deadline = Clock::now() + 30s;
    for (int i = 0; i < size(); ++i) {
        while (true) {
            // A range read is linearizable by default, so a reply shows that the member reaches a
            // leader and not just that its port is open. The key need not exist.
            auto r = httpPost(endpoint(i) + "/v3/kv/range", "{\"key\":\"" + b64("health") + "\"}", {}, tls_);
            if (r) break;
            if (!running(i)) return ::testing::AssertionFailure() << "etcd member " << i << " exited:\n" << logs();
            if (Clock::now() > deadline) {
                return ::testing::AssertionFailure() << "etcd member " << i << " did not answer in 30 s:\n" << logs();
            }
            std::this_thread::sleep_for(50ms);
        }
    }
    return ::testing::AssertionSuccess();
}

// The child object and the data directory stay, so start() can bring the member back with its
// data.
void EtcdCluster::stopMember(int member) {
    auto& c = members_[member]->child;
    if (!c) return;
    c->signal(SIGTERM);
    if (c->wait(10s) == e2e::StillRunning()) c->kill();
}

// Asks a running member for the leader's id, then looks for the running member whose own id equals
// it. Ids are compared as strings, and "0" means no leader is known. If the named leader has
// stopped, nothing matches and the search goes on.
int EtcdCluster::leader(std::chrono::milliseconds deadline) {
    const auto end = Clock::now() + deadline;
    while (Clock::now() < end) {
        for (int i = 0; i < size(); ++i) {
            if (!running(i)) continue;
            auto r = httpPost(endpoint(i) + "/v3/maintenance/status", "{}", {}, tls_);
            if (!r) continue;
            auto j = nlohmann::json::parse(*r, nullptr, false);
            if (!j.is_object()) continue;
            const std::string lead = j.value("leader", std::string());
            if (lead.empty() || lead == "0") continue;
            // Find the member with that id.
            for (int k = 0; k < size(); ++k) {
                if (!running(k)) continue;
                auto s = httpPost(endpoint(k) + "/v3/maintenance/status", "{}", {}, tls_);
                if (!s) continue;
                auto sj = nlohmann::json::parse(*s, nullptr, false);
                if (sj.is_object() && sj["header"].value("member_id", std::string()) == lead) return k;
            }
        }
        std::this_thread::sleep_for(50ms);
    }
    return -1;
}

std::optional<std::string> EtcdCluster::post(int member, const std::string& path, const std::string& body,
                                             const std::string& token) {
    return httpPost(endpoint(member) + path, body, token, tls_);
}

// Needs at least one member. The deadline is checked after each attempt, so even a zero deadline
// allows one try at member 0 if it runs.
std::optional<std::string> EtcdCluster::postAny(const std::string& path, const std::string& body,
                                                std::chrono::milliseconds deadline) {
    const auto end = Clock::now() + deadline;
    for (int i = 0;; i = (i + 1) % size()) {
        if (running(i)) {
            if (auto r = httpPost(endpoint(i) + path, body, {}, tls_)) {
                // A reply with an error (no leader, say) is retried too.
                auto j = nlohmann::json::parse(*r, nullptr, false);
                if (j.is_object() && !j.contains("error")) return r;
            }
        }
        if (Clock::now() > end) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

long long EtcdCluster::put(const std::string& key, const std::string& value, std::chrono::milliseconds deadline) {
    auto r = postAny("/v3/kv/put", nlohmann::json{{"key", b64(key)}, {"value", b64(value)}}.dump(), deadline);
    return r ? headerRevision(*r) : 0;
}

// Deleting a missing key also succeeds, and then gives the current revision unchanged.
long long EtcdCluster::del(const std::string& key, std::chrono::milliseconds deadline) {
    auto r = postAny("/v3/kv/deleterange", nlohmann::json{{"key", b64(key)}}.dump(), deadline);
    return r ? headerRevision(*r) : 0;
}

// Without a compare part the success branch is the one that runs. etcd refuses a transaction that
// puts the same key twice, so keys must differ or this returns 0 after the deadline.
long long EtcdCluster::txn(const std::vector<std::pair<std::string, std::string>>& puts,
                           std::chrono::milliseconds deadline) {
    nlohmann::json ops = nlohmann::json::array();
    for (const auto& [k, v] : puts) ops.push_back({{"request_put", {{"key", b64(k)}, {"value", b64(v)}}}});
    auto r = postAny("/v3/kv/txn", nlohmann::json{{"success", ops}}.dump(), deadline);
    return r ? headerRevision(*r) : 0;
}

bool EtcdCluster::compact(long long rev) {
    // The physical flag makes etcd answer only after the old revisions are gone from its database.
    return postAny("/v3/kv/compaction", nlohmann::json{{"revision", std::to_string(rev)}, {"physical", true}}.dump(),
                   10s)
        .has_value();
}

std::optional<std::string> EtcdCluster::get(const std::string& key) {
    auto r = postAny("/v3/kv/range", nlohmann::json{{"key", b64(key)}}.dump(), 10s);
    if (!r) return std::nullopt;
    auto j = nlohmann::json::parse(*r, nullptr, false);
    // The gateway leaves out empty fields: no "kvs" means the key is missing, while a missing
    // "value" means it is stored empty and gives an empty string.
    if (!j.is_object() || !j.contains("kvs") || j["kvs"].empty()) return std::nullopt;
    const std::string enc = j["kvs"][0].value("value", std::string());
    static const std::string t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    // Each character adds 6 bits and a byte is taken once 8 are there. For "YQ==", 24 and 16 make
    // 1552 in 12 bits; shifted right by 4 that is 97, "a", and the 4 spare bits are dropped.
    for (char c : enc) {
        if (c == '=') break;
        acc = acc << 6 | static_cast<unsigned>(t.find(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>(acc >> bits & 0xff);
        }
    }
    return out;
}

// Any key would do, present or not: the number comes from the reply's header.
long long EtcdCluster::revision() {
    auto r = postAny("/v3/kv/range", nlohmann::json{{"key", b64("revision")}}.dump(), 10s);
    return r ? headerRevision(*r) : 0;
}

std::string EtcdCluster::logs() const {
    std::string s;
    for (const auto& m : members_) {
        s += "---- etcd " + m->name + " ----\n" + m->pastLogs;
        if (m->child) s += m->child->err();
        // Keep a failure message readable: the last part says why.
        if (s.size() > 20000) s = "...\n" + s.substr(s.size() - 20000);
    }
    return s;
}

}  // namespace etcdtest
