/*
 * Talks to etcd's JSON gateway: each call builds a Request, and perform carries it over libcurl
 * and sorts what went wrong into a Failure kind. Both range and watch authenticate first, and the
 * token is kept for later requests until nextEndpoint clears it. A range parses one whole reply,
 * while a watch handles each line as it arrives, through a callback that can end the transfer.
 * Nothing here retries: the caller acts on the kind, and moves to another endpoint when it
 * chooses. While a transfer waits, the mount is checked at intervals so that its loss ends the
 * request.
 */
#include "client.hpp"

#include <curl/curl.h>

#include <chrono>
#include <memory>

#include "sk/log.hpp"

namespace skarn::etcd {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr long kConnectTimeoutMs = 3000;
constexpr long kRequestTimeoutMs = 10000;
// Both the longest single wait for network activity and the shortest time between two looks at the
// mount.
constexpr auto kMountCheck = std::chrono::milliseconds(250);

// Takes a revision as a decimal string or as a JSON integer. Whatever is missing or cannot be read
// becomes 0, which the callers treat as no revision.
long long revisionOf(const nlohmann::json& obj, const char* field) {
    if (!obj.is_object()) return 0;
    auto it = obj.find(field);
    if (it == obj.end()) return 0;
    if (it->is_string()) {
        try {
            return std::stoll(it->get<std::string>());
        } catch (...) {
            return 0;
        }
    }
    if (it->is_number_integer()) return it->get<long long>();
    return 0;
}

std::string stringOf(const nlohmann::json& obj, const char* field) {
    if (!obj.is_object()) return {};
    auto it = obj.find(field);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// gRPC status codes that no retry can mend: the request or the credentials
// are wrong.
bool fatalCode(long code, const std::string& message) {
    // A rejected token is worth a retry, but authenticate keeps a token it already has, so a new
    // one is fetched only after nextEndpoint has cleared the old.
    if (code == 16) return message.find("invalid auth token") == std::string::npos;  // Unauthenticated
    return code == 3 || code == 7 || code == 12;  // InvalidArgument, PermissionDenied, Unimplemented
}

// The error of a gateway reply, flat ({"error","message","code"}) or inside
// a stream ({"error": {"grpc_code", "message"}}).
std::optional<Failure> gatewayError(const nlohmann::json& reply, const std::string& where) {
    if (!reply.is_object()) return std::nullopt;
    auto it = reply.find("error");
    if (it == reply.end()) return std::nullopt;
    long code = 0;
    std::string message;
    if (it->is_object()) {
        message = stringOf(*it, "message");
        if (auto c = it->find("grpc_code"); c != it->end() && c->is_number()) code = c->get<long>();
    } else {
        message = stringOf(reply, "message");
        // Without a "message", the text in "error" itself is used.
        if (message.empty()) message = stringOf(reply, "error");
        if (auto c = reply.find("code"); c != reply.end() && c->is_number()) code = c->get<long>();
    }
    Failure f;
    // A reply without a numeric code leaves 0, which counts as worth a retry.
    f.kind = fatalCode(code, message) ? Failure::Kind::fatal : Failure::Kind::retry;
    f.message = where + ": " + message;
    return f;
}

std::optional<KeyValue> keyValueOf(const nlohmann::json& kv) {
    KeyValue out;
    auto key = base64Decode(stringOf(kv, "key"));
    auto value = base64Decode(stringOf(kv, "value"));
    // An absent key or value reads as an empty string, which decodes to empty and is no error. A
    // deletion event without a value therefore passes.
    if (!key || !value) return std::nullopt;
    out.key = std::move(*key);
    out.value = std::move(*value);
    out.modRevision = revisionOf(kv, "mod_revision");
    return out;
}

// libcurl's global setup, tied to the lifetime of the one static object in Client's constructor.
struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    ~CurlGlobal() { curl_global_cleanup(); }
};

}  // namespace

std::string base64Encode(std::string_view bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // Three bytes form a 24-bit number that is read off as four 6-bit indexes. The casts to
        // unsigned char keep bytes from 0x80 up from being sign-extended over their neighbours.
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += kAlphabet[v & 63];
    }
    // One or two bytes are left over. "M" (77) gives the indexes 77 >> 2 = 19 and (77 & 3) << 4 =
    // 16, so "TQ" and then two padding signs; with two bytes the third character carries data as
    // well.
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += i + 1 < bytes.size() ? kAlphabet[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    unsigned acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '=') {
            // Padding only at the end, at most two.
            if (i + 2 < text.size() || (i + 1 < text.size() && text[i + 1] != '=')) return std::nullopt;
            break;
        }
        // The length of 64 leaves the array's closing NUL out of the search, so a NUL byte in the
        // text is rejected.
        const char* p = std::char_traits<char>::find(kAlphabet, 64, c);
        if (!p) return std::nullopt;
        acc = (acc << 6) | static_cast<unsigned>(p - kAlphabet);
        bits += 6;
        // A byte is emitted as soon as 8 bits are there. For "TQ==" the accumulator is 19 * 64 +
        // 16 = 1232 with 12 bits, and 1232 >> 4 = 77 is "M"; the 4 bits left over are dropped.
        // Older bits may overflow out of `acc`, since they have already been emitted.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    return out;
}

// One HTTP request: a JSON body out, a JSON reply (or a stream of lines) in.
struct Client::Request {
    std::string path;  // "/v3/kv/range"
    nlohmann::json body;
    bool stream = false;
    // For a stream: each line; a failure ends the transfer.
    std::function<std::optional<Failure>(std::string_view)> onLine{};

    // For a stream this holds only the line still incomplete, for other requests the whole body.
    std::string received{};
    std::optional<Failure> streamFailure{};
    long status = 0;
    nlohmann::json reply{};
};

// Only a reference to the mount is kept, so it must outlive the client.
Client::Client(Connection conn, MountPoint& mount) : conn_(std::move(conn)), mount_(mount) {
    // Constructed once, by the first client, before any transfer is set up.
    static CurlGlobal global;
}

Client::~Client() = default;

void Client::nextEndpoint() {
    // Needs at least one endpoint, as the modulo would otherwise divide by zero. With three
    // endpoints, index 2 wraps round to 0.
    current_ = (current_ + 1) % conn_.endpoints.size();
    token_.clear();
}

std::optional<Failure> Client::perform(Request& req) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
    if (!easy || !multi) return Failure{Failure::Kind::fatal, "cannot set up an HTTP transfer", 0};
    CURL* e = easy.get();
    const std::string url = endpoint() + req.path;
    // libcurl does not copy the body or the header list, so both must live until the transfer is
    // over.
    const std::string body = req.body.dump();
    struct curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    if (!token_.empty()) headers = curl_slist_append(headers, ("Authorization: " + token_).c_str());
    // A member without a leader ends the watch, so it resumes at one that has.
    if (req.stream) headers = curl_slist_append(headers, "Grpc-Metadata-hasleader: true");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, curl_slist_free_all);

    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    // Keeps libcurl from using signals for its timeouts.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    // A watch may stay open for as long as it likes, so only the connection attempt is limited for
    // a stream.
    if (!req.stream) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
    // A member that vanished without closing the connection is noticed.
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 10L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 5L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    if (!conn_.cacert.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, conn_.cacert.c_str());
    if (!conn_.cert.empty()) curl_easy_setopt(e, CURLOPT_SSLCERT, conn_.cert.c_str());
    if (!conn_.key.empty()) curl_easy_setopt(e, CURLOPT_SSLKEY, conn_.key.c_str());
    if (conn_.insecure) {
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    // The plus turns the lambda into a plain function pointer, which a variadic call like
    // curl_easy_setopt needs. `user` is the Request set as CURLOPT_WRITEDATA.
    auto write = +[](char* data, size_t, size_t n, void* user) -> size_t {
        auto* r = static_cast<Request*>(user);
        r->received.append(data, n);
        if (!r->stream) return n;
        std::size_t nl;
        // A chunk can hold several lines or only part of one: after "a\nb" the line "a" is handled
        // and "b" waits for more data. Each line is erased before its callback runs.
        while ((nl = r->received.find('\n')) != std::string::npos) {
            const std::string line = r->received.substr(0, nl);
            r->received.erase(0, nl + 1);
            if (line.find_first_not_of(" \r\t") == std::string::npos) continue;
            if (auto f = r->onLine(line)) {
                r->streamFailure = std::move(f);
                return 0;  // ends the transfer
            }
        }
        return n;
    };
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &req);

    curl_multi_add_handle(multi.get(), e);
    auto lastCheck = std::chrono::steady_clock::now();
    int running = 1;
    while (running) {
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
        if (req.streamFailure) break;
        if (!running) break;
        // Returns early when data arrives, so the elapsed time is measured separately below.
        // Otherwise a busy stream would query the mount after every chunk.
        curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(kMountCheck.count()), nullptr);
        const auto now = std::chrono::steady_clock::now();
        if (now - lastCheck >= kMountCheck) {
            lastCheck = now;
            if (!mount_.present()) {
                // The handle leaves the multi handle before either is freed; the normal way out
                // does the same.
                curl_multi_remove_handle(multi.get(), e);
                return Failure{Failure::Kind::gone, "the mount went away", 0};
            }
        }
    }
    CURLcode result = CURLE_OK;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &req.status);
    curl_multi_remove_handle(multi.get(), e);
    // Comes before the curl result, because a callback that ends the transfer also makes libcurl
    // report a write error, which would hide the real reason.
    if (req.streamFailure) return req.streamFailure;
    if (result != CURLE_OK) {
        // A certificate that does not verify, or TLS files that cannot be
        // used, stay so whatever member is asked.
        const bool tlsSetUp = result == CURLE_PEER_FAILED_VERIFICATION || result == CURLE_SSL_CACERT_BADFILE ||
                              result == CURLE_SSL_CERTPROBLEM;
        return Failure{tlsSetUp ? Failure::Kind::fatal : Failure::Kind::retry, url + ": " + curl_easy_strerror(result), 0};
    }
    // What is left of a stream is its last line, or a whole reply.
    req.reply = nlohmann::json::parse(req.received, nullptr, false);
    // Checked before the status, since an error reply in JSON says more than its HTTP number and
    // carries the code that decides between retry and fatal.
    if (auto f = gatewayError(req.reply, url)) return f;
    if (req.status == 404 || (req.reply.is_discarded() && req.status != 200)) {
        return Failure{Failure::Kind::fatal,
                       url + ": HTTP status " + std::to_string(req.status) + ": not an etcd v3 JSON gateway", 0};
    }
    if (req.status != 200) {
        return Failure{Failure::Kind::retry, url + ": HTTP status " + std::to_string(req.status), 0};
    }
    // A stream is exempt: when its last line ended in a newline nothing is left to parse, and that
    // is a normal end.
    if (!req.stream && !req.reply.is_object()) {
        return Failure{Failure::Kind::retry, url + ": a reply that is not a JSON object", 0};
    }
    return std::nullopt;
}

std::optional<Failure> Client::authenticate() {
    // Nothing to do without a user, or while a token is still held.
    if (conn_.user.empty() || !token_.empty()) return std::nullopt;
    Request req{"/v3/auth/authenticate", {{"name", conn_.user}, {"password", conn_.password}}};
    if (auto f = perform(req)) {
        // A server with authentication switched off is not a failure. The token stays empty, so
        // the next request asks again, but the warning is given once per client.
        if (f->message.find("authentication is not enabled") != std::string::npos) {
            if (!authDisabledNoted_) {
                sk::log::warn("{s}; going on without a token", f->message);
                authDisabledNoted_ = true;
            }
            return std::nullopt;
        }
        if (f->kind == Failure::Kind::fatal) f->message = "authentication as '" + conn_.user + "' refused: " + f->message;
        return f;
    }
    token_ = stringOf(req.reply, "token");
    return std::nullopt;
}

// The results count only when nothing is returned. A bad entry is found after `revision` has been
// overwritten and `kvs` partly filled.
std::optional<Failure> Client::range(const std::string& key, const std::string& end, long long& revision,
                                     std::vector<KeyValue>& kvs) {
    if (auto f = authenticate()) return f;
    Request req{"/v3/kv/range", {{"key", base64Encode(key)}, {"range_end", base64Encode(end)}}};
    if (revision > 0) req.body["revision"] = std::to_string(revision);
    if (auto f = perform(req)) {
        // The general error sorting does not know this case, so it is recognised by its text. The
        // caller can then start again from a newer revision instead of repeating the same request.
        if (f->message.find("required revision has been compacted") != std::string::npos) {
            f->kind = Failure::Kind::compacted;
        }
        return f;
    }
    revision = revisionOf(req.reply.value("header", nlohmann::json::object()), "revision");
    kvs.clear();
    // A reply without "kvs" is an empty range, not an error.
    if (auto it = req.reply.find("kvs"); it != req.reply.end() && it->is_array()) {
        for (const auto& kv : *it) {
            auto parsed = keyValueOf(kv);
            if (!parsed) return Failure{Failure::Kind::retry, endpoint() + ": a key or value that is not base64", 0};
            kvs.push_back(std::move(*parsed));
        }
    }
    return std::nullopt;
}

// Blocks until the watch ends, and so always has a Failure to return. Both callbacks run on the
// calling thread, inside perform.
Failure Client::watch(const std::string& key, const std::string& end, long long startRevision,
                      const std::function<void()>& onCreated,
                      const std::function<std::optional<Failure>(std::vector<KeyValue>&)>& onEvents) {
    if (auto f = authenticate()) return *f;
    Request req{"/v3/watch",
                {{"create_request",
                  {{"key", base64Encode(key)},
                   {"range_end", base64Encode(end)},
                   {"start_revision", std::to_string(startRevision)}}}}};
    req.stream = true;
    const std::string where = endpoint() + "/v3/watch";
    // Captures by reference, which holds because perform calls it only while this function is
    // still running.
    req.onLine = [&](std::string_view line) -> std::optional<Failure> {
        const nlohmann::json msg = nlohmann::json::parse(line, nullptr, false);
        if (msg.is_discarded()) return Failure{Failure::Kind::retry, where + ": a line that is not JSON", 0};
        if (auto f = gatewayError(msg, where)) return f;
        // Accepts a message wrapped in "result" as well as a bare one.
        const nlohmann::json& result = msg.contains("result") ? msg["result"] : msg;
        // Tested before "canceled", so that a message with both is reported as compacted, with the
        // revision from which a new start is possible, and not as a plain retry.
        if (const long long compacted = revisionOf(result, "compact_revision"); compacted > 0) {
            return Failure{Failure::Kind::compacted, where + ": revision compacted", compacted};
        }
        if (result.value("canceled", false)) {
            std::string why = stringOf(result, "cancel_reason");
            return Failure{Failure::Kind::retry, where + ": the watch was cancelled" + (why.empty() ? "" : ": " + why), 0};
        }
        // Does not return here, so events in the same message are still delivered.
        if (result.value("created", false)) onCreated();
        auto it = result.find("events");
        if (it == result.end() || !it->is_array()) return std::nullopt;
        std::vector<KeyValue> events;
        for (const auto& ev : *it) {
            auto kv = keyValueOf(ev.value("kv", nlohmann::json::object()));
            if (!kv) return Failure{Failure::Kind::retry, where + ": a key or value that is not base64", 0};
            // Any other type, or none, counts as a stored value.
            kv->deleted = stringOf(ev, "type") == "DELETE";
            events.push_back(std::move(*kv));
        }
        return onEvents(events);
    };
    if (auto f = perform(req)) return *f;
    // Reached when the server closed the stream without an error; for a watch that too is a reason
    // to try again.
    return Failure{Failure::Kind::retry, where + ": the watch stream ended", 0};
}

}  // namespace skarn::etcd
