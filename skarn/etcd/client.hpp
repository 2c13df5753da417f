// etcd's documented v3 JSON gateway (/v3/kv/range, /v3/watch,
// /v3/auth/authenticate) over HTTP with libcurl. Keys and values travel
// base64-encoded, revisions as decimal strings, a watch as one JSON message
// per line of a streamed response.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mount.hpp"

namespace skarn::etcd {

struct Connection {
    std::vector<std::string> endpoints;  // "http://host:port", at least one
    std::string cacert, cert, key;      // TLS files, empty when not given
    bool insecure = false;              // skip the server certificate's check
    std::string user, password;         // empty user: no authentication
};

struct KeyValue {
    std::string key;
    std::string value;
    long long modRevision = 0;
    bool deleted = false;
};

// Why a request did not complete.
struct Failure {
    enum class Kind {
        retry,      // the member or the network: try again, at the next endpoint
        fatal,      // refused for good (authentication, not an etcd endpoint)
        gone,       // the mount went away while waiting
        compacted,  // the watch's start revision was compacted
    } kind = Kind::retry;
    std::string message{};
    long long compactRevision = 0;
};

// The base64 of etcd's JSON (RFC 4648 with padding); decode returns nothing
// for text that is not base64.
std::string base64Encode(std::string_view bytes);
std::optional<std::string> base64Decode(std::string_view text);

class Client {
public:
    // `mount` is watched during every request: when it goes away the request
    // ends with Failure::Kind::gone.
    Client(Connection conn, MountPoint& mount);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const std::string& endpoint() const { return conn_.endpoints[current_]; }
    // Moves to the next endpoint (round robin) and forgets the token.
    void nextEndpoint();

    // Every key in [key, end) at `revision` (0: the latest); `revision` is
    // set to the revision the result belongs to.
    std::optional<Failure> range(const std::string& key, const std::string& end, long long& revision,
                                 std::vector<KeyValue>& kvs);

    // Watches [key, end) from `startRevision`. `onEvents` gets the events of
    // each response (in revision order) and may end the watch with a
    // failure; `onCreated` runs once the watch stands. Returns why it ended.
    Failure watch(const std::string& key, const std::string& end, long long startRevision,
                  const std::function<void()>& onCreated,
                  const std::function<std::optional<Failure>(std::vector<KeyValue>&)>& onEvents);

private:
    struct Request;
    std::optional<Failure> authenticate();
    std::optional<Failure> perform(Request& req);

    Connection conn_;
    MountPoint& mount_;
    std::size_t current_ = 0;
    std::string token_;
    bool authDisabledNoted_ = false;
};

}  // namespace skarn::etcd
