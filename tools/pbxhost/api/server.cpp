// server.cpp: the API's HTTP server over cpp-httplib: peers, routing on
// the raw target, tokens, limits, HTTPS, and the probe routes.
#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <set>
#include <type_traits>
#include <utility>

#include <httplib.h>

#include "connection.h"
#include "metrics.h"
#include "routes.h"
#include "tokens.h"
#include "embedded.h"


namespace pbxhost::api {

// ---- the peers ----

namespace {

bool ReadAddress(const std::string& text, AllowEntry* entry) {
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        entry->V6 = false;
        entry->Address.fill(0);
        std::memcpy(entry->Address.data(), &v4, 4);
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(&v6, kMapped, 12) == 0) {
            // ::ffff:a.b.c.d is the IPv4 peer a dual-stack socket shows.
            entry->V6 = false;
            entry->Address.fill(0);
            std::memcpy(entry->Address.data(), reinterpret_cast<const unsigned char*>(&v6) + 12, 4);
            return true;
        }
        entry->V6 = true;
        std::memcpy(entry->Address.data(), &v6, 16);
        return true;
    }
    return false;
}

bool SamePrefix(const AllowEntry& a, const AllowEntry& b, int prefix) {
    const int whole = prefix / 8;
    if (std::memcmp(a.Address.data(), b.Address.data(), static_cast<size_t>(whole)) != 0) return false;
    const int rest = prefix % 8;
    if (rest == 0) return true;
    const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (a.Address[static_cast<size_t>(whole)] & mask) == (b.Address[static_cast<size_t>(whole)] & mask);
}

}  // namespace

bool ParseAllowEntry(std::string_view text, AllowEntry* entry) {
    const size_t slash = text.find('/');
    const std::string address(text.substr(0, slash));
    AllowEntry parsed;
    // A mapped IPv4 address given with a prefix would have its prefix
    // counted over 128 bits: take plain IPv4 for that.
    if (!ReadAddress(address, &parsed)) return false;
    const int most = parsed.V6 ? 128 : 32;
    parsed.Prefix = most;
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        if (digits.empty() || digits.size() > 3) return false;
        int prefix = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9') return false;
            prefix = prefix * 10 + (c - '0');
        }
        if (prefix > most) return false;
        if (!parsed.V6 && address.find(':') != std::string::npos) return false;
        parsed.Prefix = prefix;
    }
    *entry = parsed;
    return true;
}

bool ParseAllowList(std::string_view text, std::vector<AllowEntry>* entries, std::string* bad) {
    std::vector<AllowEntry> parsed;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t comma = text.find(',', start);
        const std::string_view item =
            text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        AllowEntry entry;
        if (!ParseAllowEntry(item, &entry)) {
            if (bad != nullptr) *bad = std::string(item);
            return false;
        }
        parsed.push_back(entry);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    *entries = std::move(parsed);
    return true;
}

std::vector<AllowEntry> LoopbackOnly() {
    std::vector<AllowEntry> entries(2);
    ParseAllowEntry("127.0.0.0/8", &entries[0]);
    ParseAllowEntry("::1", &entries[1]);
    return entries;
}

bool PeerAllowed(std::string_view peer, const std::vector<AllowEntry>& entries) {
    std::string address(peer);
    // A scoped IPv6 address (fe80::1%eth0) is matched without its zone.
    const size_t zone = address.find('%');
    if (zone != std::string::npos) address.resize(zone);
    AllowEntry from;
    if (!ReadAddress(address, &from)) return false;
    for (const AllowEntry& entry : entries)
        if (entry.V6 == from.V6 && SamePrefix(entry, from, entry.Prefix)) return true;
    return false;
}

bool IsLoopbackAddress(std::string_view address) {
    if (address == "localhost") return true;
    AllowEntry entry;
    if (!ReadAddress(std::string(address), &entry)) return false;
    return PeerAllowed(address, LoopbackOnly());
}

// ---- the routing ----

namespace {

std::vector<std::string_view> SplitOn(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

bool IsCapture(std::string_view segment) {
    return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

bool SplitTarget(std::string_view target, std::vector<std::string>* path,
                 std::vector<std::pair<std::string, std::string>>* query) {
    if (target.empty() || target.front() != '/') return false;
    const size_t mark = target.find('?');
    const std::string_view rawPath = target.substr(1, mark == std::string_view::npos ? mark : mark - 1);
    std::vector<std::string> segments;
    for (const std::string_view raw : SplitOn(rawPath, '/')) {
        std::string decoded;
        if (!PercentDecode(raw, &decoded)) return false;
        segments.push_back(std::move(decoded));
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    if (mark != std::string_view::npos) {
        for (const std::string_view raw : SplitOn(target.substr(mark + 1), '&')) {
            if (raw.empty()) continue;
            const size_t equals = raw.find('=');
            std::string name, value;
            if (!PercentDecode(raw.substr(0, equals), &name)) return false;
            if (equals != std::string_view::npos && !PercentDecode(raw.substr(equals + 1), &value)) return false;
            pairs.emplace_back(std::move(name), std::move(value));
        }
    }
    *path = std::move(segments);
    *query = std::move(pairs);
    return true;
}

RouteMatch MatchRoute(const std::vector<Route>& routes, const std::string& method,
                      const std::vector<std::string>& path) {
    RouteMatch match;
    std::vector<std::string> allowed;
    for (const Route& route : routes) {
        const std::vector<std::string_view> pattern = SplitOn(std::string_view(route.Pattern).substr(1), '/');
        if (pattern.size() != path.size()) continue;
        std::map<std::string, std::string> params;
        bool fits = true;
        for (size_t i = 0; i < pattern.size() && fits; ++i) {
            if (IsCapture(pattern[i])) {
                // A capture takes one whole, non-empty segment.
                if (path[i].empty()) fits = false;
                else params[std::string(pattern[i].substr(1, pattern[i].size() - 2))] = path[i];
            } else if (pattern[i] != path[i]) {
                fits = false;
            }
        }
        if (!fits) continue;
        if (route.Method == method) {
            match.Found = RouteFound::Matched;
            match.Chosen = &route;
            match.Params = std::move(params);
            return match;
        }
        bool seen = false;
        for (const std::string& m : allowed) seen = seen || m == route.Method;
        if (!seen) allowed.push_back(route.Method);
    }
    if (allowed.empty()) return match;
    match.Found = RouteFound::WrongMethod;
    for (const std::string& m : allowed) match.Allow += (match.Allow.empty() ? "" : ", ") + m;
    return match;
}

std::vector<Route> AllRoutes(ApiContext& context) {
    std::vector<Route> routes;
    AddProbeRoutes(context, &routes);
    AddJobRoutes(context, &routes);
    AddChargeRoutes(context, &routes);
    AddStatusRoutes(context, &routes);
    AddRoomRoutes(context, &routes);
    AddEventRoutes(context, &routes);
    AddPageRoutes(context, &routes);
    return routes;
}

bool CheckServerOptions(const ApiServerOptions& options, std::string* error) {
    for (const std::string& entry : options.Allow) {
        AllowEntry parsed;
        if (!ParseAllowEntry(entry, &parsed)) {
            *error = "--http-allow '" + entry + "' is not ADDR or ADDR/PREFIX (a numeric IPv4 or IPv6 address)";
            return false;
        }
    }
    if (options.TlsCert.empty() != options.TlsKey.empty()) {
        *error = "--tls-cert and --tls-key go together: give both for HTTPS, or neither";
        return false;
    }
    if (options.TlsCert.empty() && !options.Insecure && !IsLoopbackAddress(options.Address)) {
        *error = "--http " + options.Address +
                 " is reachable from other machines: give --tls-cert and --tls-key for HTTPS, or --http-insecure "
                 "to serve plain HTTP there";
        return false;
    }
    return true;
}

// ---- the server ----

bool RequireTls12(SSL_CTX* context) {
    if (context == nullptr) return false;
    const long floor = SSL_CTX_get_min_proto_version(context);
    if (floor >= TLS1_2_VERSION) return true;
    return SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1;
}

namespace {

// What the pre-routing step found for a request, taken up again by the
// handler that has read its body, and by the logger that counts it.
struct Pending {
    std::string Pattern = "unmatched";
    const Route* Chosen = nullptr;
    Request Decoded;
    // An answer found before the body was read (a 401 to a POST): given
    // once the body is read and dropped, so no byte of it is left on the
    // connection to be taken for the next request.
    std::optional<Response> Early;
};

bool ReadsBody(const std::string& method) {
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

bool HasBody(const httplib::Request& req) {
    if (req.has_header("Transfer-Encoding")) return true;
    if (!req.has_header("Content-Length")) return false;
    const std::string length = req.get_header_value("Content-Length");
    return !(length.empty() || length.find_first_not_of('0') == std::string::npos);
}

// application/json, with parameters or none, in any case.
bool IsJsonType(std::string type) {
    const size_t semicolon = type.find(';');
    if (semicolon != std::string::npos) type.resize(semicolon);
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
    size_t start = 0;
    while (start < type.size() && (type[start] == ' ' || type[start] == '\t')) ++start;
    type = type.substr(start);
    for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return type == "application/json";
}

bool IsToken68(std::string_view text) {
    if (text.empty()) return false;
    size_t i = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
        if (!plain) break;
    }
    if (i == 0) return false;
    for (; i < text.size(); ++i)
        if (text[i] != '=') return false;
    return true;
}

void Apply(const Response& from, httplib::Response& to, const std::shared_ptr<std::atomic<bool>>& stopping) {
    to.status = from.Status;
    for (const auto& [name, value] : from.Headers) to.set_header(name.c_str(), value);
    if (from.Stream) {
        StreamStep step = from.Stream;
        to.set_chunked_content_provider(from.ContentType, [step, stopping](size_t, httplib::DataSink& sink) {
            if (stopping->load()) {
                sink.done();
                return true;
            }
            const StreamWrite write = [&sink](std::string_view chunk) {
                return sink.is_writable() && sink.write(chunk.data(), chunk.size());
            };
            // The library calls this past its handlers' catch, on a thread
            // of its pool: a step that throws ends its response, not the
            // process.
            try {
                if (!step(write)) sink.done();
            } catch (...) {
                return false;
            }
            return true;
        });
        return;
    }
    to.set_content(from.Body, from.ContentType.c_str());
}

bool Readable(const std::string& path, const char* option, std::string* error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        *error = std::string(option) + " " + path + ": cannot be read (" + std::strerror(errno) + ")";
        return false;
    }
    return true;
}

}  // namespace

// The connections being served, so that a stop ends them at once.
struct OpenConnections {
    std::mutex Mutex;
    std::set<int> Sockets;
    bool Stopping = false;

    // False when the server is stopping: the caller closes the socket.
    bool Add(int fd) {
        std::lock_guard<std::mutex> lock(Mutex);
        if (Stopping) return false;
        Sockets.insert(fd);
        return true;
    }
    void Remove(int fd) {
        std::lock_guard<std::mutex> lock(Mutex);
        Sockets.erase(fd);
    }
    // Every wait on an open connection ends; its thread closes it.
    void ShutDownAll() {
        std::lock_guard<std::mutex> lock(Mutex);
        Stopping = true;
        for (const int fd : Sockets) ::shutdown(fd, SHUT_RDWR);
    }
};

namespace {

// The library's server with the connections served here: each accepted
// socket is checked against the allow list before a byte of it is read,
// and then read through a ConnectionStream, whose deadlines and budgets
// bound what a client can hold (the library's own loop waits for a
// trickling client for ever and reads headers without a total limit). The
// library still parses every request and writes every answer. It listens
// with the system's largest backlog, not the library's 5, which drops a
// burst of clients for a second or more.
template <typename Base>
class Listener : public Base {
public:
    template <typename... Args>
    explicit Listener(ServerState* state, Args&&... args) : Base(std::forward<Args>(args)...), state_(state) {}
    void Deepen() {
        const socket_t socket = this->svr_sock_;
        if (socket != INVALID_SOCKET) ::listen(socket, SOMAXCONN);
    }

private:
    bool process_and_close_socket(socket_t sock) override;
    SSL_CTX* TlsContext();

    ServerState* state_;
};
using HttpListener = Listener<httplib::Server>;
using HttpsListener = Listener<httplib::SSLServer>;

}  // namespace

namespace {

// The problem document for a status the library answered itself. A
// request line it refused for a method it does not know (it knows GET,
// HEAD, POST, PUT, DELETE, CONNECT, OPTIONS, TRACE, PATCH and PRI) is
// answered as any other method a route does not take: 405 with Allow on a
// known path, 404 on another.
Response LibraryProblem(const std::vector<Route>& routes, const httplib::Request& req, int status) {
    static const std::set<std::string> kKnown = {"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                                 "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
    const bool token = !req.method.empty() && req.method.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                                            "abcdefghijklmnopqrstuvwxyz"
                                                                            "0123456789!#$%&'*+-.^_`|~") ==
                                                  std::string::npos;
    std::vector<std::string> path;
    std::vector<std::pair<std::string, std::string>> query;
    if (status == 400 && token && kKnown.count(req.method) == 0 &&
        (req.version == "HTTP/1.1" || req.version == "HTTP/1.0") && SplitTarget(req.target, &path, &query)) {
        const RouteMatch match = MatchRoute(routes, req.method, path);
        if (match.Found == RouteFound::WrongMethod) {
            Response response = Problem(405, "Method Not Allowed", "this route takes " + match.Allow);
            response.Headers.emplace_back("Allow", match.Allow);
            return response;
        }
        if (match.Found == RouteFound::NoPath) return Problem(404, "Not Found", "no such route");
    }
    const std::string detail = status == 414   ? "the request target is too long"
                               : status == 413 ? "the body is too large"
                               : status == 415 ? "the body's encoding is not supported"
                                               : "the request could not be read";
    return Problem(status, "", detail);
}

}  // namespace

struct ServerState {
    ApiContext* Context = nullptr;
    std::vector<Route> Routes;
    std::vector<AllowEntry> Allow;
    std::unique_ptr<httplib::Server> Http;
    std::function<void()> Deepen;  // the listening socket's backlog raised
    ConnectionLimits Limits;
    OpenConnections Open;
    uint16_t Port = 0;
    std::shared_ptr<std::atomic<bool>> Stopping = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> ListenDone{false};

    // Keyed by the library's request object, which lives for one request
    // on one thread: the pre-routing step writes it, the logger erases it.
    std::mutex PendingMutex;
    std::map<const httplib::Request*, Pending> PendingByRequest;

    // When each token's last use was last written.
    std::mutex TouchMutex;
    std::map<int64_t, int64_t> TouchedAt;

    int64_t Now() const {
        if (Context != nullptr && Context->NowUnix) return Context->NowUnix();
        return static_cast<int64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
    }

    void Remember(const httplib::Request& req, Pending pending) {
        std::lock_guard<std::mutex> lock(PendingMutex);
        PendingByRequest[&req] = std::move(pending);
    }
    std::optional<Pending> Take(const httplib::Request& req) {
        std::lock_guard<std::mutex> lock(PendingMutex);
        auto found = PendingByRequest.find(&req);
        if (found == PendingByRequest.end()) return std::nullopt;
        Pending pending = std::move(found->second);
        PendingByRequest.erase(found);
        return pending;
    }
    // The pattern the request was routed to, keeping the entry for the
    // body's handler.
    Pending* Find(const httplib::Request& req) {
        std::lock_guard<std::mutex> lock(PendingMutex);
        auto found = PendingByRequest.find(&req);
        return found == PendingByRequest.end() ? nullptr : &found->second;
    }

    // The token's check; nullopt when it passed (and `decoded` holds it).
    std::optional<Response> Authorize(const httplib::Request& req, Scope needs, Request* decoded);
    void Touch(int64_t tokenId, int64_t lastUsed);
    // Every step before the body; Handled when it answered.
    httplib::Server::HandlerResponse PreRoute(const httplib::Request& req, httplib::Response& res);
    void Dispatch(const Pending& pending, httplib::Response& res);
    void WithBody(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
};

namespace {

template <typename Base>
SSL_CTX* Listener<Base>::TlsContext() {
    if constexpr (std::is_same_v<Base, httplib::SSLServer>) return this->ssl_context();
    return nullptr;
}

template <typename Base>
bool Listener<Base>::process_and_close_socket(socket_t sock) {
    ServerState& s = *state_;
    if (!s.Open.Add(sock)) {
        ::close(sock);
        return false;
    }
    const int flags = ::fcntl(sock, F_GETFL);
    if (flags >= 0) ::fcntl(sock, F_SETFL, flags | O_NONBLOCK);
    std::string peer;
    int peerPort = 0;
    PeerOf(sock, &peer, &peerPort);
    const bool allowed = PeerAllowed(peer, s.Allow);
    SSL* ssl = nullptr;
    bool ok = true;
    if (SSL_CTX* tls = TlsContext()) {
        ssl = AcceptTls(sock, tls, Clock::now() + s.Limits.HeaderTime);
        ok = ssl != nullptr;
    }
    if (ok) {
        ConnectionStream stream(sock, ssl, s.Limits);
        if (!allowed) {
            // Refused before a byte of its request is read.
            if (s.Context->Counters != nullptr) {
                s.Context->Counters->CountRefusedPeer();
                s.Context->Counters->CountRequest("unmatched", 403);
            }
            const Response problem = Problem(403, "Forbidden", "this address may not use the API (see --http-allow)");
            const std::string answer = "HTTP/1.1 403 Forbidden\r\nContent-Type: " + problem.ContentType +
                                       "\r\nContent-Length: " + std::to_string(problem.Body.size()) +
                                       "\r\nConnection: close\r\n\r\n" + problem.Body;
            stream.WriteAll(answer.data(), answer.size());
            stream.Linger(kMaxBodyBytes, std::chrono::seconds(1));
        } else {
            for (int served = 0; served < kKeepAliveRequests && !s.Stopping->load(); ++served) {
                if (!stream.WaitForRequest(std::chrono::seconds(kKeepAliveSeconds))) break;
                stream.BeginRequest();
                bool closed = false;
                if (!this->process_request(stream, served + 1 == kKeepAliveRequests, closed, nullptr)) break;
                if (closed || stream.ReadFailed() || stream.CloseAnnounced()) break;
            }
            stream.Linger(2 * kMaxBodyBytes, std::chrono::seconds(1));
        }
    }
    if (ssl != nullptr) SSL_free(ssl);
    s.Open.Remove(sock);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
}

Response Unauthorized(const std::string& detail) {
    Response response = Problem(401, "Unauthorized", detail);
    response.Headers.emplace_back("WWW-Authenticate", "Bearer");
    return response;
}

}  // namespace

std::optional<Response> ServerState::Authorize(const httplib::Request& req, Scope needs, Request* decoded) {
    if (needs == Scope::None) return std::nullopt;
    const size_t given = req.get_header_value_count("Authorization");
    if (given == 0) return Unauthorized("this route needs a token: send Authorization: Bearer TOKEN");
    if (given > 1) return Unauthorized("more than one Authorization header");
    const std::string value = req.get_header_value("Authorization");
    // "Bearer" in any case, one or more spaces, the token (RFC 6750).
    constexpr std::string_view kScheme = "bearer";
    bool scheme = value.size() > kScheme.size() && (value[kScheme.size()] == ' ');
    for (size_t i = 0; scheme && i < kScheme.size(); ++i)
        scheme = std::tolower(static_cast<unsigned char>(value[i])) == kScheme[i];
    if (!scheme) return Unauthorized("the Authorization header is not Bearer TOKEN");
    size_t start = kScheme.size();
    while (start < value.size() && value[start] == ' ') ++start;
    const std::string_view token = std::string_view(value).substr(start);
    if (!IsToken68(token)) return Unauthorized("the Authorization header is not Bearer TOKEN");

    const std::string hash = TokenHash(token);
    std::string error;
    std::shared_ptr<Store> reader = Context->Reads != nullptr ? Context->Reads->Acquire(&error) : nullptr;
    if (!reader) return StorageProblem(true, error.empty() ? "no database to check the token against" : error);
    const std::optional<TokenRecord> record = reader->TokenByHash(hash, &error);
    reader.reset();
    // The index finds the row; the digests are then compared in constant
    // time, so no answer's timing depends on how much of a guess matched.
    if (!record || !SameDigest(record->Hash, hash)) {
        if (!error.empty()) return StorageProblem(true, error);
        return Unauthorized("the token is not known (revoked, or never made by token add)");
    }
    const Scope scope = record->Scope == "write" ? Scope::Write : Scope::Read;
    if (needs == Scope::Write && scope != Scope::Write)
        return Problem(403, "Forbidden", "this route changes data: it needs a write token, not a read one");
    decoded->TokenName = record->Name;
    decoded->TokenId = record->Id;
    decoded->TokenScope = scope;
    Touch(record->Id, record->LastUsedUnix);
    return std::nullopt;
}

void ServerState::Touch(int64_t tokenId, int64_t lastUsed) {
    const int64_t now = Now();
    {
        std::lock_guard<std::mutex> lock(TouchMutex);
        int64_t& last = TouchedAt[tokenId];
        if (last < lastUsed) last = lastUsed;
        if (last != 0 && now - last < kTokenTouchSeconds) return;
        last = now;
    }
    // A failed write only loses a last-use time; the request goes on.
    std::string ignored;
    if (Context->Writes != nullptr) Context->Writes->TouchToken(tokenId, now, &ignored);
}

httplib::Server::HandlerResponse ServerState::PreRoute(const httplib::Request& req, httplib::Response& res) {
    using Answer = httplib::Server::HandlerResponse;
    Pending pending;
    const bool body = HasBody(req);
    // An answer that leaves the body unread ends the connection.
    auto closing = [&](Response response) {
        if (body) response.Headers.emplace_back("Connection", "close");
        Apply(response, res, Stopping);
        Remember(req, std::move(pending));
        return Answer::Handled;
    };
    // Other answers before the body read it first (WithBody drops it),
    // unless it is longer than any body taken.
    bool drainable = ReadsBody(req.method);
    if (req.has_header("Content-Length")) {
        const std::string length = req.get_header_value("Content-Length");
        drainable = drainable && !length.empty() && length.size() <= 12 &&
                    length.find_first_not_of("0123456789") == std::string::npos &&
                    std::stoull(length) <= kMaxBodyBytes;
    }
    auto answer = [&](const Response& response) {
        if (body && drainable) {
            pending.Early = response;
            Remember(req, std::move(pending));
            return Answer::Unhandled;
        }
        return closing(response);
    };
    if (Stopping->load()) return closing(Problem(503, "Service Unavailable", "the server is stopping"));
    // 1. The peer, before anything of the request is looked at.
    if (!PeerAllowed(req.remote_addr, Allow)) {
        if (Context->Counters != nullptr) Context->Counters->CountRefusedPeer();
        return closing(Problem(403, "Forbidden", "this address may not use the API (see --http-allow)"));
    }
    // 2. The headers, the target.
    size_t headerBytes = req.method.size() + req.target.size() + req.version.size() + 4;
    for (const auto& [name, value] : req.headers) headerBytes += name.size() + value.size() + 4;
    if (headerBytes > kMaxHeaderBytes)
        return answer(Problem(431, "Request Header Fields Too Large",
                              "the request line and headers hold more than " + std::to_string(kMaxHeaderBytes) +
                                  " bytes"));
    Request& decoded = pending.Decoded;
    if (!SplitTarget(req.target, &decoded.Path, &decoded.Query))
        return answer(Problem(400, "Bad Request",
                              "the request target is not an absolute path with valid percent-encoding (RFC 3986)"));
    // 3. The route.
    RouteMatch match = MatchRoute(Routes, req.method, decoded.Path);
    if (match.Found == RouteFound::NoPath) return answer(Problem(404, "Not Found", "no such route"));
    if (match.Found == RouteFound::WrongMethod) {
        Response response = Problem(405, "Method Not Allowed", "this route takes " + match.Allow);
        response.Headers.emplace_back("Allow", match.Allow);
        return answer(response);
    }
    pending.Pattern = match.Chosen->Pattern;
    pending.Chosen = match.Chosen;
    // 4. The body's type.
    if ((body || req.has_header("Content-Type")) && !IsJsonType(req.get_header_value("Content-Type")) &&
        (body || req.method == "POST"))
        return answer(Problem(415, "Unsupported Media Type", "the body must be application/json", "Content-Type"));
    // 5. The token.
    if (std::optional<Response> refused = Authorize(req, match.Chosen->Needs, &decoded)) return answer(*refused);
    // 6. The body: its length when it is told, the handler once it is read.
    if (req.has_header("Content-Length")) {
        const std::string length = req.get_header_value("Content-Length");
        const bool digits = !length.empty() && length.find_first_not_of("0123456789") == std::string::npos;
        if (!digits) return closing(Problem(400, "Bad Request", "Content-Length is not a number", "Content-Length"));
        if (length.size() > 12 || std::stoull(length) > kMaxBodyBytes)
            return closing(Problem(413, "Content Too Large",
                                   "the body is larger than " + std::to_string(kMaxBodyBytes) + " bytes"));
    }
    decoded.Method = req.method;
    decoded.Params = std::move(match.Params);
    // The token goes no further than its check.
    const CaseInsensitiveLess less;
    for (const auto& [name, value] : req.headers)
        if (less(name, "Authorization") || less("Authorization", name)) decoded.Headers.emplace(name, value);
    decoded.RemoteAddress = req.remote_addr;
    if (body && ReadsBody(req.method)) {
        // The library reads the body next and hands it to WithBody.
        Remember(req, std::move(pending));
        return Answer::Unhandled;
    }
    Dispatch(pending, res);
    // A body the route does not take is never read: the connection ends.
    if (body) res.set_header("Connection", "close");
    Remember(req, std::move(pending));
    return Answer::Handled;
}

void ServerState::Dispatch(const Pending& pending, httplib::Response& res) {
    Response response;
    try {
        response = pending.Chosen->Handle(pending.Decoded);
    } catch (const std::exception& e) {
        response = Problem(500, "Internal Server Error", std::string("the request failed: ") + e.what());
    } catch (...) {
        response = Problem(500, "Internal Server Error", "the request failed");
    }
    Apply(response, res, Stopping);
}

void ServerState::WithBody(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    Pending* pending = Find(req);
    if (pending == nullptr || (pending->Chosen == nullptr && !pending->Early)) {
        Apply(Problem(500, "Internal Server Error", "the request was not routed"), res, Stopping);
        return;
    }
    std::string body;
    bool tooLarge = false;
    const bool read = reader([&](const char* data, size_t size) {
        if (body.size() + size > kMaxBodyBytes) {
            tooLarge = true;
            return false;
        }
        body.append(data, size);
        return true;
    });
    if (tooLarge) {
        Response response =
            Problem(413, "Content Too Large", "the body is larger than " + std::to_string(kMaxBodyBytes) + " bytes");
        response.Headers.emplace_back("Connection", "close");
        Apply(response, res, Stopping);
        return;
    }
    if (!read && pending->Early) {
        // Not read (the library takes a multipart body only part by part):
        // the early answer stands, and the connection ends.
        Response response = *pending->Early;
        response.Headers.emplace_back("Connection", "close");
        Apply(response, res, Stopping);
        return;
    }
    if (!read) {
        Response response = Problem(400, "Bad Request", "the body could not be read whole");
        response.Headers.emplace_back("Connection", "close");
        Apply(response, res, Stopping);
        return;
    }
    if (pending->Early) {
        Apply(*pending->Early, res, Stopping);
        return;
    }
    pending->Decoded.Body = std::move(body);
    Dispatch(*pending, res);
}

ApiServer::ApiServer() = default;

ApiServer::~ApiServer() { Stop(); }

bool ApiServer::Start(const ApiServerOptions& options, ApiContext& context, std::string* error) {
    return Start(options, context, AllRoutes(context), error);
}

bool ApiServer::Start(const ApiServerOptions& options, ApiContext& context, std::vector<Route> routes,
                      std::string* error) {
    Stop();
    if (!CheckServerOptions(options, error)) return false;
    auto state = std::make_unique<ServerState>();
    state->Context = &context;
    state->Routes = std::move(routes);
    if (options.Allow.empty()) state->Allow = LoopbackOnly();
    for (const std::string& entry : options.Allow) {
        AllowEntry parsed;
        ParseAllowEntry(entry, &parsed);
        state->Allow.push_back(parsed);
    }
    if (!options.TlsCert.empty()) {
        if (!Readable(options.TlsCert, "--tls-cert", error) || !Readable(options.TlsKey, "--tls-key", error))
            return false;
        auto tls = std::make_unique<HttpsListener>(state.get(), options.TlsCert.c_str(), options.TlsKey.c_str());
        if (!tls->is_valid()) {
            *error = "--tls-cert " + options.TlsCert + " and --tls-key " + options.TlsKey +
                     " are not a PEM certificate (chain) and its private key";
            return false;
        }
        if (!RequireTls12(tls->ssl_context())) {
            *error = "cannot require TLS 1.2 or later of HTTPS clients";
            return false;
        }
        state->Deepen = [listener = tls.get()] { listener->Deepen(); };
        state->Http = std::move(tls);
    } else {
        auto plain = std::make_unique<HttpListener>(state.get());
        state->Deepen = [listener = plain.get()] { listener->Deepen(); };
        state->Http = std::move(plain);
    }
    ConnectionLimits& limits = state->Limits;
    limits.ReadTimeout = limits.WriteTimeout = limits.HeaderTime = std::chrono::seconds(kIoTimeoutSeconds);
    limits.RequestTime = 3 * limits.HeaderTime;
    limits.HeaderBytes = 2 * kMaxHeaderBytes;
    // A chunked body's framing is counted too.
    limits.BodyBytes = kMaxBodyBytes + 32 * 1024;
    httplib::Server& http = *state->Http;
    ServerState* s = state.get();
    http.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    http.set_payload_max_length(kMaxBodyBytes);
    http.set_read_timeout(kIoTimeoutSeconds, 0);
    http.set_write_timeout(kIoTimeoutSeconds, 0);
    http.set_keep_alive_max_count(kKeepAliveRequests);
    http.set_keep_alive_timeout(kKeepAliveSeconds);
    // A response's headers and body go out in two writes: with Nagle's
    // algorithm the body waits for the client's delayed ACK (40 ms a request).
    http.set_tcp_nodelay(true);
    // The library's own options add SO_REUSEPORT, which would let a second
    // server bind the same port and share its connections: address reuse
    // alone, so a restart binds at once and a port in use is refused.
    http.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    http.set_pre_routing_handler(
        [s](const httplib::Request& req, httplib::Response& res) { return s->PreRoute(req, res); });
    const auto withBody = [s](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) { s->WithBody(req, res, reader); };
    // Every path, a decoded newline in it too ('.' would stop there).
    const std::string anyPath = "[\\s\\S]*";
    http.Post(anyPath, withBody);
    http.Put(anyPath, withBody);
    http.Patch(anyPath, withBody);
    http.Delete(anyPath, withBody);
    // Every status of 400 and above the library answers itself (a request
    // line it cannot read, a line too long) becomes a problem document;
    // the server's own already are one.
    http.set_error_handler(
        httplib::Server::HandlerWithResponse([s](const httplib::Request& req, httplib::Response& res) {
            if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
            // Never routed: what follows on the connection may be the rest
            // of this request, so it ends with this answer.
            if (s->Find(req) == nullptr) res.set_header("Connection", "close");
            Response problem = LibraryProblem(s->Routes, req, res.status);
            res.status = problem.Status;
            for (const auto& [name, value] : problem.Headers) res.set_header(name.c_str(), value);
            res.set_content(problem.Body, problem.ContentType.c_str());
            return httplib::Server::HandlerResponse::Handled;
        }));
    http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        const Response problem = Problem(500, "Internal Server Error", "the request failed");
        res.status = 500;
        res.set_content(problem.Body, problem.ContentType.c_str());
    });
    http.set_logger([s](const httplib::Request& req, const httplib::Response& res) {
        const std::optional<Pending> pending = s->Take(req);
        if (s->Context->Counters != nullptr)
            s->Context->Counters->CountRequest(pending ? pending->Pattern : "unmatched", res.status);
    });

    const std::string address = options.Address == "localhost" ? "127.0.0.1" : options.Address;
    const std::string shown = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    errno = 0;
    int port = 0;
    if (options.Port == 0) {
        port = http.bind_to_any_port(address);
    } else {
        port = http.bind_to_port(address, options.Port) ? options.Port : -1;
    }
    if (port <= 0) {
        const int code = errno;
        *error = "cannot serve HTTP on " + shown + ":" + std::to_string(options.Port) + ": " +
                 (code != 0 ? std::strerror(code) : "the address is not this machine's or the port is taken");
        return false;
    }
    state->Deepen();
    state->Port = static_cast<uint16_t>(port);
    state_ = std::move(state);
    thread_ = std::thread([s] {
        s->Http->listen_after_bind();
        s->ListenDone = true;
    });
    // Start answers once the server takes connections, so Stop can stop it.
    while (!s->Http->is_running() && !s->ListenDone.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (s->ListenDone.load()) {
        thread_.join();
        state_.reset();
        *error = "the HTTP server on " + shown + ":" + std::to_string(port) + " stopped at once";
        return false;
    }
    return true;
}

uint16_t ApiServer::Port() const { return state_ ? state_->Port : 0; }

void ApiServer::Stop() {
    if (!state_) return;
    state_->Stopping->store(true);
    state_->Http->stop();
    state_->Open.ShutDownAll();
    if (thread_.joinable()) thread_.join();
    state_.reset();
}

// ---- the probe routes ----

void AddProbeRoutes(ApiContext& context, std::vector<Route>* routes) {
    ApiContext* c = &context;
    routes->push_back(Route{"GET", "/livez", Scope::None,
                            [](const Request&) { return Json(200, nlohmann::json{{"status", "ok"}}); }});
    routes->push_back(Route{"GET", "/readyz", Scope::None, [c](const Request&) {
                                std::string database = "ok";
                                if (c->Writes == nullptr) {
                                    database = "no database connection to write with";
                                } else {
                                    std::string error;
                                    // Taking the write lock is the test: an
                                    // empty transaction commits nothing.
                                    if (!c->Writes->Transaction([](Store::Tx&, std::string*) { return true; },
                                                                &error))
                                        database = error.empty() ? "the database takes no writes" : error;
                                }
                                std::string link = "down";
                                std::string error;
                                if (std::shared_ptr<Store> reader = c->Reads ? c->Reads->Acquire(&error) : nullptr) {
                                    Row state;
                                    if (reader->HostState(&state, &error) && IntOf(state, "pid") != 0 &&
                                        TextOf(state, "link") == "up")
                                        link = "up";
                                }
                                return Json(database == "ok" ? 200 : 503,
                                            nlohmann::json{{"database", database}, {"link", link}});
                            }});
    routes->push_back(Route{"GET", "/v1/openapi.json", Scope::Read, [](const Request&) {
                                Response response;
                                response.Body.assign(reinterpret_cast<const char*>(pbxembed::openapi_json),
                                                     pbxembed::openapi_json_size);
                                return response;
                            }});
}

}  // namespace pbxhost::api
