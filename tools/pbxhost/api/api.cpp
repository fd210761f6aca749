// api.cpp: the API's plain records: header and query look-ups, the problem
// documents, JSON bodies and percent-decoding.
#include "api.h"

#include <cctype>

namespace pbxhost::api {

namespace {

// The reason phrase of the statuses this API answers with.
const char* ReasonOf(int status) {
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: break;
    }
    // A status without its own entry is named by its class: 504 gives "Server Error", 418 gives
    // "Client Error", and anything below 400, such as 302, gives "Unknown".
    if (status >= 500) return "Server Error";
    if (status >= 400) return "Client Error";
    return "Unknown";
}

// The -1 for a character that is not a hex digit is what PercentDecode relies on to spot a
// malformed escape.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

const char* ScopeName(Scope scope) {
    switch (scope) {
    case Scope::None: return "none";
    case Scope::Read: return "read";
    case Scope::Write: return "write";
    }
    // Reached only when `scope` holds a value outside the enumerators.
    return "none";
}

// HeaderMap treats two names as the same key when neither is less than the other, so
// "Content-Type" and "content-type" must compare false both ways. A name that is a prefix of
// another sorts first.
bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        // The cast matters: std::tolower is undefined for negative values other than EOF, which a
        // plain char above 0x7F may be.
        const int x = std::tolower(static_cast<unsigned char>(a[i]));
        const int y = std::tolower(static_cast<unsigned char>(b[i]));
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

std::optional<std::string> Request::Header(const std::string& name) const {
    const auto found = Headers.find(name);
    if (found == Headers.end()) return std::nullopt;
    return found->second;
}

// Unlike header names, query names are matched with case. A parameter present with an empty value
// gives an empty string, not nullopt.
std::optional<std::string> Request::QueryValue(const std::string& name) const {
    for (const auto& [key, value] : Query)
        if (key == name) return value;
    return std::nullopt;
}

Response Json(int status, const nlohmann::json& body) {
    Response response;
    response.Status = status;
    response.ContentType = "application/json";
    // What another program stored may not be UTF-8: replaced, never thrown.
    response.Body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return response;
}

// An empty title falls back to the status's reason phrase, and "field" is left out of the document
// when it is empty.
Response Problem(int status, const std::string& title, const std::string& detail, const std::string& field) {
    nlohmann::json body = {
        {"type", "about:blank"},
        {"title", title.empty() ? std::string(ReasonOf(status)) : title},
        {"status", status},
        {"detail", detail},
    };
    if (!field.empty()) body["field"] = field;
    Response response = Json(status, body);
    // Json has already set application/json, so the problem type has to be assigned after that
    // call.
    response.ContentType = "application/problem+json";
    return response;
}

Response StorageProblem(bool mayPass, const std::string& error) {
    if (!mayPass) return Problem(500, ReasonOf(500), "the database failed: " + error);
    Response response = Problem(503, ReasonOf(503), "the database is busy, try again: " + error);
    // The value is in seconds; only the 503 carries it, since the 500 above is for failures that a
    // retry is not expected to cure.
    response.Headers.emplace_back("Retry-After", "1");
    return response;
}

// Decodes in a single pass, so "%252F" becomes "%2F" and is not decoded again. The result is built
// in a local string, which leaves `decoded` untouched when an escape is malformed.
bool PercentDecode(std::string_view text, std::string* decoded) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '%') {
            out.push_back(c);
            continue;
        }
        // A digit that would lie past the end counts as -1, so "%4" is refused without reading
        // beyond the text.
        const int high = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
        if (high < 0 || low < 0) return false;
        // For "%2F" this is 2 * 16 + 15 = 47, the code of '/'.
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    *decoded = std::move(out);
    return true;
}

}  // namespace pbxhost::api
