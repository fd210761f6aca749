// api.h: the HTTP API's plain records: a request as the router hands it to
// a handler, the response a handler returns, a route, and the problem
// documents every error is answered with.
//
// What it guarantees: a handler never sees the HTTP library; the path it is
// given is decoded segment by segment (RFC 3986 percent-decoding of the raw
// request target, so "/v1/rooms/a%2Fb" names the room "a/b"); the query is
// decoded the same way ('+' is a plus, not a space); header names are
// matched case-insensitively. A request reaches a handler only after its
// peer was allowed and its token checked against the route's scope.
#ifndef PBXHOST_API_API_H
#define PBXHOST_API_API_H

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace pbxhost::api {

// What a token may do. A route needs None (livez, readyz), Read or Write;
// a write token may do what a read token may.
enum class Scope { None, Read, Write };
const char* ScopeName(Scope scope);  // "none", "read", "write"

struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
using HeaderMap = std::multimap<std::string, std::string, CaseInsensitiveLess>;

struct Request {
    std::string Method;                                        // "GET", "POST", ...
    std::vector<std::string> Path;                             // decoded segments
    std::vector<std::pair<std::string, std::string>> Query;    // decoded, in order
    std::map<std::string, std::string> Params;                 // the route's {name} segments
    HeaderMap Headers;
    std::string Body;
    std::string RemoteAddress;
    // Filled by the server once the token is checked (empty, 0, None for
    // routes that need no token).
    std::string TokenName;
    int64_t TokenId = 0;
    Scope TokenScope = Scope::None;

    // The first value of a header or query parameter; nothing when absent.
    std::optional<std::string> Header(const std::string& name) const;
    std::optional<std::string> QueryValue(const std::string& name) const;
};

// A writer for a streamed response: false once the peer is gone.
using StreamWrite = std::function<bool(std::string_view chunk)>;
// Called again and again on the server's thread while it returns true; it
// may block (bounded: it must come back within a second or so to let the
// server notice a stop) and write any number of chunks.
using StreamStep = std::function<bool(const StreamWrite& write)>;

struct Response {
    int Status = 200;
    std::string ContentType = "application/json";
    std::string Body;
    std::vector<std::pair<std::string, std::string>> Headers;
    // When set the body is streamed (chunked) by calling Stream until it
    // answers false; Body is ignored.
    StreamStep Stream;
};

// An RFC 9457 problem document (application/problem+json): type, title,
// status, detail and, when a request's field is at fault, "field" (its
// JSON name, or the query parameter's name).
Response Problem(int status, const std::string& title, const std::string& detail, const std::string& field = "");
// A database failure: 503 with Retry-After when it may pass (busy, locked
// past the busy time-out, the disk full), 500 otherwise; `error` goes to
// the detail.
Response StorageProblem(bool mayPass, const std::string& error);
// A JSON body with `status`.
Response Json(int status, const nlohmann::json& body);

using Handler = std::function<Response(const Request& request)>;

struct Route {
    std::string Method;   // "GET", "POST", "DELETE"
    std::string Pattern;  // "/v1/jobs/{id}": literal segments and {name} captures of one whole segment
    Scope Needs = Scope::Read;
    Handler Handle;
};

// Percent-decodes one path segment or query component; false on a
// malformed escape ("%4", "%zz").
bool PercentDecode(std::string_view text, std::string* decoded);

}  // namespace pbxhost::api

#endif
