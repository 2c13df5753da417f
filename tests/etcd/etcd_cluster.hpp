// etcd members for the tests: started on 127.0.0.1 at free ports, their data
// in a fresh temporary directory, stopped (killed and reaped) and removed at
// destruction whatever the test did. Every wait has a deadline. The keys are
// written through etcd's JSON gateway with libcurl, so that a test can write
// a thousand keys quickly; the `etcdctl` command covers the rest.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness.hpp"

namespace etcdtest {

using namespace std::chrono_literals;

// Why etcd tests cannot run here (no etcd or etcdctl installed), or nothing.
std::optional<std::string> etcdUnavailableReason();
// Why TLS tests cannot run here (no openssl), or nothing.
std::optional<std::string> tlsUnavailableReason();

// With TLS, the members' client URLs are https and want a client
// certificate; these files (made with openssl for the test) belong to it.
struct TlsFiles {
    std::string ca, cert, key;  // the CA, and the client's certificate and key
};

class EtcdCluster {
public:
    // Picks the ports of `members` members; starts them unless `start` is
    // false. With `tls`, makes a CA and certificates first (see tls()).
    explicit EtcdCluster(int members, bool start = true, bool tls = false);
    ~EtcdCluster();
    EtcdCluster(const EtcdCluster&) = delete;
    EtcdCluster& operator=(const EtcdCluster&) = delete;

    int size() const { return static_cast<int>(members_.size()); }
    // "http://127.0.0.1:PORT" of one member, and all of them comma-separated.
    std::string endpoint(int member) const;
    std::string endpoints() const;
    // The member's peer URL: HTTP, but not etcd's client API.
    std::string peerEndpoint(int member) const;

    // Starts every member that is not running (again, after stopMember) and
    // waits until each answers (deadline: 30 s).
    ::testing::AssertionResult start();
    // SIGTERM, then SIGKILL after a grace period.
    void stopMember(int member);
    bool running(int member) const;
    // The member that leads, or -1 when none is known within the deadline.
    int leader(std::chrono::milliseconds deadline = 20s);

    // Writes through any running member, retrying (with the next member)
    // until `deadline`; the revision of the write, or 0 when it failed.
    long long put(const std::string& key, const std::string& value, std::chrono::milliseconds deadline = 20s);
    long long del(const std::string& key, std::chrono::milliseconds deadline = 20s);
    // Puts every pair in one transaction: one revision.
    long long txn(const std::vector<std::pair<std::string, std::string>>& puts,
                  std::chrono::milliseconds deadline = 20s);
    // Compacts up to `revision` (physically: nothing older can be watched).
    bool compact(long long revision);
    // The current value of a key, nothing when it is missing or unreadable.
    std::optional<std::string> get(const std::string& key);
    // The current revision, 0 when no member answered.
    long long revision();
    // POSTs `body` to `path` at `member`; the reply, nothing on failure.
    std::optional<std::string> post(int member, const std::string& path, const std::string& body,
                                    const std::string& token = {});

    // The client's files when the cluster speaks TLS, else empty paths.
    const TlsFiles& tls() const { return tls_; }

    // The members' own logs, for a failure message.
    std::string logs() const;

private:
    struct Member;
    std::optional<std::string> postAny(const std::string& path, const std::string& body,
                                       std::chrono::milliseconds deadline);
    std::string dir_;
    std::vector<std::unique_ptr<Member>> members_;
    std::string initialCluster_;
    TlsFiles tls_;
    std::string serverCert_, serverKey_;
};

// A port on 127.0.0.1 that nothing listens on right now.
int freePort();

// The base64 that etcd's JSON gateway uses for keys and values.
std::string b64(const std::string& s);

}  // namespace etcdtest
