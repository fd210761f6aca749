// server.h: the API's HTTP server: the peers it takes, the routing on the
// raw request target, the tokens, the limits, HTTPS.
//
// What it guarantees: every request is answered on the server's own
// threads (a pool of kServerThreads, more than kMaxEventStreams, so open
// streams never starve other clients), never on the driver's. In this
// order, and each step only once the one before passed:
//   1. the peer: an address not in the allow list gets 403 and is counted
//      as refused as soon as its connection is accepted (after the TLS
//      handshake), before a byte of its request is read;
//   2. the target: split into path and query, each segment and component
//      percent-decoded (a malformed escape: 400), the headers at most
//      kMaxHeaderBytes in all (431; a request still sending headers at
//      twice that is cut with 400 and its connection ended);
//   3. the route: no route has the path: 404; routes have it, none with the
//      method: 405 with Allow (a method the HTTP library does not know
//      too, and a request line it refuses ends the connection);
//   4. the body's type: a request with a body that is not application/json:
//      415;
//   5. the token, for every route that needs one: no "Authorization: Bearer
//      TOKEN" or an unknown token: 401 with WWW-Authenticate: Bearer; a read
//      token on a write route: 403. A token is looked up by its SHA-256 and
//      never written anywhere: not in a log, an error text or a problem;
//      its last use is stored at most once a minute;
//   6. the body: at most kMaxBodyBytes (413), then the route's handler.
// Every error is a problem document (application/problem+json), those the
// HTTP library answers itself too (a malformed request, an oversize line).
// A handler that throws gets 500; a streamed response whose step throws is
// cut there (its connection ends), the process and the server going on. Every response is counted by route
// pattern (or "unmatched") and status when the context has Counters. A
// request's headers must arrive within kIoTimeoutSeconds of its first byte
// and the whole request within three times that, however the client spaces
// its bytes, and each read or write waits at most kIoTimeoutSeconds (see
// connection.h); a connection serves at most kKeepAliveRequests requests
// and stays idle at most kKeepAliveSeconds. Stop ends every connection at
// once.
#ifndef PBXHOST_API_SERVER_H
#define PBXHOST_API_SERVER_H

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "api.h"
#include "api_context.h"

namespace pbxhost::api {

constexpr size_t kMaxBodyBytes = 64 * 1024;
constexpr size_t kMaxHeaderBytes = 8 * 1024;
constexpr int kIoTimeoutSeconds = 10;
constexpr int kKeepAliveRequests = 100;
constexpr int kKeepAliveSeconds = 5;
constexpr int kServerThreads = 48;
// A token's last use is written again only this long after the last write.
constexpr int64_t kTokenTouchSeconds = 60;

// ---- the peers ----

// One --http-allow entry: an address with a prefix length (32 or 128 when
// none was given). IPv4 peers that reach an IPv6 socket as ::ffff:a.b.c.d
// are taken as IPv4.
struct AllowEntry {
    bool V6 = false;
    std::array<unsigned char, 16> Address{};
    int Prefix = 0;
};
// "ADDR" or "ADDR/PREFIX" (numeric IPv4 or IPv6, PREFIX 0-32 or 0-128).
bool ParseAllowEntry(std::string_view text, AllowEntry* entry);
// Entries separated by commas; false with the entry at fault in `bad`.
bool ParseAllowList(std::string_view text, std::vector<AllowEntry>* entries, std::string* bad);
// 127.0.0.0/8 and ::1.
std::vector<AllowEntry> LoopbackOnly();
bool PeerAllowed(std::string_view peer, const std::vector<AllowEntry>& entries);
// Whether an address to serve on is loopback only (127.0.0.0/8, ::1,
// "localhost"); "0.0.0.0" and "::" are not.
bool IsLoopbackAddress(std::string_view address);

// ---- the routing ----

// The raw request target split into decoded path segments (after the
// leading '/') and query pairs; false when it does not start with '/' or
// holds a malformed escape.
bool SplitTarget(std::string_view target, std::vector<std::string>* path,
                 std::vector<std::pair<std::string, std::string>>* query);

enum class RouteFound { Matched, NoPath, WrongMethod };
struct RouteMatch {
    RouteFound Found = RouteFound::NoPath;
    const Route* Chosen = nullptr;            // Matched
    std::map<std::string, std::string> Params;  // Matched: the {name} segments
    std::string Allow;                        // WrongMethod: "GET, POST"
};
RouteMatch MatchRoute(const std::vector<Route>& routes, const std::string& method,
                      const std::vector<std::string>& path);

// Every group of routes.h for `context`.
std::vector<Route> AllRoutes(ApiContext& context);

// ---- the server ----

struct ApiServerOptions {
    std::string Address = "127.0.0.1";
    uint16_t Port = 0;  // 0: any free port
    std::string TlsCert, TlsKey;  // both or neither: HTTPS
    bool Insecure = false;        // plain HTTP on an address other than loopback
    std::vector<std::string> Allow;  // ADDR[/PREFIX] each; empty: loopback only
};

// Whether `options` may be served: the allow entries read, the TLS files
// both given or neither, and an address other than loopback only with TLS
// or Insecure. False with one line in `error`.
bool CheckServerOptions(const ApiServerOptions& options, std::string* error);

// TLS 1.2 at the least on `context`, whatever the system's OpenSSL
// configuration allows (the HTTP library's own floor is TLS 1.1); false
// when OpenSSL refuses it.
bool RequireTls12(SSL_CTX* context);

struct ServerState;

class ApiServer {
public:
    ApiServer();
    ~ApiServer();
    ApiServer(const ApiServer&) = delete;
    ApiServer& operator=(const ApiServer&) = delete;

    // Serves every route of routes.h; false with one line in `error` when
    // the options are refused, a TLS file cannot be read or does not hold a
    // certificate and its key, or the address cannot be bound.
    bool Start(const ApiServerOptions& options, ApiContext& context, std::string* error);
    // Serves `routes` alone (tests).
    bool Start(const ApiServerOptions& options, ApiContext& context, std::vector<Route> routes, std::string* error);
    // The port really bound (0 before Start).
    uint16_t Port() const;
    // Stops taking connections, ends the open streams and waits for the
    // requests in progress; called by the destructor too.
    void Stop();

private:
    std::unique_ptr<ServerState> state_;
    std::thread thread_;
};

}  // namespace pbxhost::api

#endif
