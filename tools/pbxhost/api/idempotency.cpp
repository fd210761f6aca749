// idempotency.cpp: the Idempotency-Key's look-up, replay and storing, in the
// transaction of what the request creates.
#include "idempotency.h"

#include <utility>
#include <vector>

#include "group_commit.h"

namespace pbxhost::api {

namespace {

// Runs what a request creates in one write transaction and, for a request with a key, keeps the
// answer in the idempotency table so that a repeat is answered from there. Idempotent checks the
// key and works out the route and canonical body before the transaction, then gives one lambda to
// the group committer or to the writer itself. That lambda leaves its outcome in locals of the
// enclosing call, the answer and whether it was decided without a commit. These, together with the
// transaction's result, choose the response at the end.
constexpr const char* kKeyHeader = "Idempotency-Key";

// The route a key was used on: the method and the decoded path, each
// segment's '%' and '/' escaped so that no two paths read alike.
std::string RouteOf(const Request& request) {
    std::string route = request.Method + " ";
    for (const std::string& segment : request.Path) {
        route += '/';
        // The segments "v1" and "a/b" read "/v1/a%2Fb", while "v1", "a", "b" read "/v1/a/b".
        // Escaping '%' too keeps a literal "%2F" apart, as "%252F".
        for (const char c : segment) {
            if (c == '%')
                route += "%25";
            else if (c == '/')
                route += "%2F";
            else
                route += c;
        }
    }
    if (request.Path.empty()) route += '/';
    return route;
}

std::optional<std::string> LocationOf(const Response& response) {
    for (const auto& [name, value] : response.Headers) {
        CaseInsensitiveLess less;
        // Two names of which neither sorts before the other are equal but for case, so "location"
        // is found as well.
        if (!less(name, "Location") && !less("Location", name)) return value;
    }
    return std::nullopt;
}

bool IsSuccess(int status) { return status >= 200 && status < 300; }

}  // namespace

// The error travels as the problem's detail, which Idempotent takes out of the body again when it
// rolls back.
Response TxFailed(const std::string& error) { return Problem(500, "Internal Server Error", error); }

bool IsValidIdempotencyKey(const std::string& key) {
    if (key.empty() || key.size() > kMaxIdempotencyKeyBytes) return false;
    // Space to '~' passes. A byte of 0x80 or more fails whether char is signed (negative) or not
    // (above 0x7E).
    for (const char c : key)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

std::string CanonicalBody(const std::string& body) {
    try {
        // {"b":1, "a":2} and {"a":2,"b":1} both become {"a":2,"b":1}, but 1 and 1.0 stay
        // different.
        return nlohmann::json::parse(body).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const nlohmann::json::exception&) {
        return body;
    }
}

Response Idempotent(ApiContext& context, const Request& request, const std::function<Response(Store::Tx&)>& create) {
    const std::optional<std::string> key = request.Header(kKeyHeader);
    if (key && !IsValidIdempotencyKey(*key))
        return Problem(400, "Bad Request",
                       std::string(kKeyHeader) + " must be 1 to 255 printable ASCII characters", kKeyHeader);
    // Read once, so that the removal of old keys and the new row's created_unix use the same time
    // however often the body runs.
    const int64_t now = context.NowUnix();
    const std::string route = key ? RouteOf(request) : std::string();
    const std::string body = key ? CanonicalBody(request.Body) : std::string();

    std::optional<Response> answer;
    bool decided = false;  // the body rolled back with an answer of its own: a replay, a conflict, a refusal
    std::string error;
    Fault fault = Fault::None;
    const GroupCommit::Body run = [&](Store::Tx& tx, std::string* txError) {
        // Each run starts afresh: a grouped run that was rolled back
        // runs again alone.
        answer.reset();
        decided = false;
        if (key) {
            // Removing before looking up means that a row found is still in force: one created
            // exactly 86400 seconds ago is kept, one a second older is gone.
            std::vector<Row> rows;
            // Keys past their day go first, this one among them.
            if (!tx.Query("DELETE FROM idempotency WHERE created_unix < ?", {now - kIdempotencyKeepSeconds},
                          nullptr, txError) ||
                !tx.Query("SELECT route, body, status, response, location FROM idempotency "
                          "WHERE token_id = ? AND key = ?",
                          {request.TokenId, *key}, &rows, txError))
                return false;
            if (!rows.empty()) {
                const Row& stored = rows[0];
                if (TextOf(stored, "route") != route || TextOf(stored, "body") != body) {
                    answer = Problem(422, "Unprocessable Content",
                                     std::string("this ") + kKeyHeader +
                                         " was used for another request; a new request needs a new key",
                                     kKeyHeader);
                } else {
                    Response replay;
                    replay.Status = static_cast<int>(IntOf(stored, "status"));
                    replay.ContentType = "application/json";
                    replay.Body = TextOf(stored, "response");
                    // The column is NULL when the first answer had no Location; the replay then
                    // has none either.
                    if (const Value* location = FieldOf(stored, "location");
                        location != nullptr && std::holds_alternative<std::string>(*location))
                        replay.Headers.emplace_back("Location", std::get<std::string>(*location));
                    replay.Headers.emplace_back(kReplayedHeader, "true");
                    answer = std::move(replay);
                }
                // Lets the answer stand even if the commit then fails, since the replay or
                // conflict needs nothing written.
                decided = true;
                return true;  // nothing changed but the day-old keys' removal
            }
        }
        Response created = create(tx);
        if (created.Status >= 500) {
            // Parsed without exceptions: a body that is no JSON gives a discarded value, which is
            // no object, and the error becomes "status 500" or the like. As decided stays false,
            // the caller gets the storage problem, not this response.
            const nlohmann::json problem = nlohmann::json::parse(created.Body, nullptr, false);
            *txError = problem.is_object() && problem.contains("detail") && problem["detail"].is_string()
                           ? problem["detail"].get<std::string>()
                           : "status " + std::to_string(created.Status);
            return false;
        }
        answer = std::move(created);
        if (!IsSuccess(answer->Status)) {
            // Returning false undoes what create did, and decided keeps its answer, a 404 say,
            // from being taken for a database failure. In a group this means a second run alone,
            // whose answer is the one sent.
            decided = true;
            return false;
        }
        if (!key) return true;
        const std::optional<std::string> location = LocationOf(*answer);
        // If this insert fails, the false return also undoes what create wrote, so nothing is
        // created without its key.
        return tx.Query("INSERT INTO idempotency (token_id, key, route, body, status, response, location, "
                        "created_unix) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                        {request.TokenId, *key, route, body, static_cast<int64_t>(answer->Status), answer->Body,
                         location ? Value(*location) : Value(nullptr), now},
                        nullptr, txError);
    };
    const bool committed = context.Commits != nullptr ? context.Commits->Transaction(run, &error, &fault)
                                                      : context.Writes->Transaction(run, &error, &fault);
    // Without a commit or a decision, answer may still hold a 201 for something that was rolled
    // back, so it must not be sent.
    if (committed || decided) return *answer;
    return StorageProblem(fault == Fault::Passing, error);
}

}  // namespace pbxhost::api
