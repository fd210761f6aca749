// idempotency.h: POSTs that a client may send again without doing twice
// what it asked once.
//
// What it guarantees: a request without an Idempotency-Key runs `create` in
// one BEGIN IMMEDIATE transaction on the API's writer (committed together
// with other requests' when the context has Commits: group_commit.h; the
// answer comes only once it is committed, and `create` may then run more
// than once, each run rolled back but the last). With a key (1 to 255
// printable ASCII characters, else 400 naming the header) the key is looked
// up for the request's token in that same transaction: a key the token used
// within the last 24 hours for the same route and an equal body (equal as
// parsed JSON: the body is stored as its canonical text) is answered with
// the first answer's status, body and Location, nothing created again;
// with another route or body, 422. Otherwise `create` runs and, when it
// answers 2xx, its answer is stored under the key in the same commit, so a
// key exists exactly when what it created does; the unique (token, key)
// index and the IMMEDIATE transaction make two requests with one key,
// whichever connection or process they come through, create once. Keys
// belong to their token: another token's same key is another key. `create`
// answering anything but 2xx rolls back all it did and stores no key; a 5xx
// from it (see TxFailed) and a database that fails are answered as the
// database's failure: 503 with Retry-After when it may pass, 500 otherwise.
// Keys older than 24 hours are removed as new ones are stored.
#ifndef PBXHOST_API_IDEMPOTENCY_H
#define PBXHOST_API_IDEMPOTENCY_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "api.h"
#include "api_context.h"
#include "store.h"

namespace pbxhost::api {

constexpr size_t kMaxIdempotencyKeyBytes = 255;
constexpr int64_t kIdempotencyKeepSeconds = 24 * 60 * 60;
// The response header a replayed answer carries.
constexpr const char* kReplayedHeader = "Idempotent-Replayed";

// What `create` answers when a statement of its transaction failed: a 500
// that Idempotent turns into the database's failure with its fault.
Response TxFailed(const std::string& error);

// Whether `key` is an Idempotency-Key this API takes.
bool IsValidIdempotencyKey(const std::string& key);

// The canonical text of a body for comparing requests: the JSON it holds,
// dumped again (keys sorted, no blanks), or the bytes themselves when it is
// no JSON.
std::string CanonicalBody(const std::string& body);

Response Idempotent(ApiContext& context, const Request& request, const std::function<Response(Store::Tx&)>& create);

}  // namespace pbxhost::api

#endif
