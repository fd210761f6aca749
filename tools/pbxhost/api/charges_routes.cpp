// charges_routes.cpp: the charge ledger: GET /v1/charges pages through the
// call charges in id order, and the PMS marks a charge posted on a guest's
// folio (POST /v1/charges/{id}/posted) or takes a mistaken mark back
// (DELETE). A PMS that follows `state=unposted` collects exactly the charges
// it has not posted, through link drops and restarts: ids never repeat and a
// mark is one committed UPDATE.
//
// Marking is idempotent by itself: a charge already posted keeps its first
// moment and reference and the call answers 200 as the first did; undoing
// one not posted answers 200 too. Every change is one short IMMEDIATE
// transaction on the API's writer; reads go through the read-only
// connections.
#include <string>
#include <utility>
#include <vector>

#include "idempotency.h"
#include "job_request.h"
#include "json_util.h"
#include "local_time.h"
#include "routes.h"

namespace pbxhost::api {

namespace {

constexpr int64_t kMaxChargesPage = 1000;
constexpr int64_t kDefaultChargesPage = 100;

constexpr const char* kChargeColumns =
    "SELECT id, room, number, start, duration_s, amount, duplicates, received_at, exported_at, export_batch, "
    "posted_at, posted_ref FROM charges";

nlohmann::json ChargeJson(const Row& row) {
    double amount = 0;
    if (const Value* value = FieldOf(row, "amount")) {
        if (const auto* real = std::get_if<double>(value))
            amount = *real;
        else if (const auto* whole = std::get_if<int64_t>(value))
            amount = static_cast<double>(*whole);
    }
    const nlohmann::json batch = IntOrNull(row, "export_batch");
    const nlohmann::json postedAt = TextOrNull(row, "posted_at");
    return {
        {"id", IntOf(row, "id")},
        {"room", TextOf(row, "room")},
        {"number", TextOf(row, "number")},
        {"start", TextOrNull(row, "start")},
        {"duration_s", IntOf(row, "duration_s")},
        {"amount", AmountText(amount)},
        {"duplicates", IntOf(row, "duplicates")},
        {"received_at", TextOrNull(row, "received_at")},
        // Batches came with schema 3; an older export left only its moment.
        {"exported", !batch.is_null() || !TextOrNull(row, "exported_at").is_null()},
        {"export_batch", batch},
        {"posted", !postedAt.is_null()},
        {"posted_at", postedAt},
        {"pms_ref", TextOrNull(row, "posted_ref")},
    };
}

Response NoSuchCharge(int64_t id) { return Problem(404, "Not Found", "there is no charge " + std::to_string(id)); }

// The charge's row in the transaction; a 404 or TxFailed when there is none.
std::optional<Response> ChargeInTx(Store::Tx& tx, int64_t id, Row* row) {
    std::vector<Row> rows;
    std::string error;
    if (!tx.Query(std::string(kChargeColumns) + " WHERE id = ?", {id}, &rows, &error)) return TxFailed(error);
    if (rows.empty()) return NoSuchCharge(id);
    *row = std::move(rows[0]);
    return std::nullopt;
}

Response ListCharges(ApiContext& context, const Request& request) {
    int64_t limit = 0, after = 0;
    if (auto problem = ParseLimitAfter(request, kMaxChargesPage, kDefaultChargesPage, &limit, &after))
        return *problem;
    std::string sql = std::string(kChargeColumns) + " WHERE id > ?";
    if (const auto state = request.QueryValue("state")) {
        if (*state != "unposted") return Problem(400, "Bad Request", "state must be unposted", "state");
        sql += " AND posted_at IS NULL";
    }
    sql += " ORDER BY id LIMIT ?";
    std::string error;
    std::shared_ptr<Store> reader = context.Reads->Acquire(&error);
    if (!reader) return StorageProblem(true, error);
    std::vector<Row> rows;
    if (!reader->Query(sql, {after, limit}, &rows, &error)) return StorageProblem(true, error);
    nlohmann::json items = nlohmann::json::array();
    for (const Row& row : rows) items.push_back(ChargeJson(row));
    const int64_t next = rows.empty() ? after : IntOf(rows.back(), "id");
    return Json(200, {{"items", std::move(items)}, {"next", next}});
}

// POST's body: nothing, or an object with pms_ref alone.
std::optional<Response> DecodePosting(const std::string& body, std::string* pmsRef) {
    pmsRef->clear();
    if (body.empty()) return std::nullopt;
    nlohmann::json object;
    if (auto problem = ParseJsonObject(body, &object)) return problem;
    for (const auto& item : object.items())
        if (item.key() != "pms_ref")
            return Problem(400, "Bad Request", "unknown field '" + item.key() + "': a posting has pms_ref alone",
                           item.key());
    return DecodePmsRef(object, pmsRef);
}

Response MarkPosted(ApiContext& context, const Request& request) {
    int64_t id = 0;
    if (auto problem = ParseIdParam(request, "a charge", &id)) return *problem;
    std::string pmsRef;
    if (auto problem = DecodePosting(request.Body, &pmsRef)) return *problem;
    return Idempotent(context, request, [&](Store::Tx& tx) {
        Row row;
        if (auto problem = ChargeInTx(tx, id, &row)) return *problem;
        if (!TextOrNull(row, "posted_at").is_null()) return Json(200, ChargeJson(row));  // posted already
        const int64_t now = context.NowUnix();
        std::string error;
        if (!tx.Query("UPDATE charges SET posted_at = ?, posted_unix = ?, posted_ref = ? WHERE id = ?",
                      {IsoLocal(now), now, pmsRef.empty() ? Value(nullptr) : Value(pmsRef), id}, nullptr, &error))
            return TxFailed(error);
        if (auto problem = ChargeInTx(tx, id, &row)) return *problem;
        return Json(200, ChargeJson(row));
    });
}

Response UnmarkPosted(ApiContext& context, const Request& request) {
    int64_t id = 0;
    if (auto problem = ParseIdParam(request, "a charge", &id)) return *problem;
    std::optional<Response> answer;
    bool decided = false;  // the transaction rolled back with an answer (404)
    std::string error;
    Fault fault = Fault::None;
    const bool committed = context.Writes->Transaction(
        [&](Store::Tx& tx, std::string* txError) {
            Row row;
            if (auto problem = ChargeInTx(tx, id, &row)) {
                decided = problem->Status < 500;
                if (!decided) *txError = "cannot read charge " + std::to_string(id);
                answer = std::move(problem);
                return false;
            }
            if (!TextOrNull(row, "posted_at").is_null()) {
                if (!tx.Query("UPDATE charges SET posted_at = NULL, posted_unix = NULL, posted_ref = NULL "
                              "WHERE id = ?",
                              {id}, nullptr, txError))
                    return false;
                std::optional<Response> reread = ChargeInTx(tx, id, &row);
                if (reread) {
                    *txError = "cannot read charge " + std::to_string(id);
                    return false;
                }
            }
            answer = Json(200, ChargeJson(row));
            return true;
        },
        &error, &fault);
    if (committed || decided) return *answer;
    return StorageProblem(fault == Fault::Passing, error);
}

}  // namespace

void AddChargeRoutes(ApiContext& context, std::vector<Route>* routes) {
    ApiContext* c = &context;
    routes->push_back({"GET", "/v1/charges", Scope::Read, [c](const Request& r) { return ListCharges(*c, r); }});
    routes->push_back(
        {"POST", "/v1/charges/{id}/posted", Scope::Write, [c](const Request& r) { return MarkPosted(*c, r); }});
    routes->push_back(
        {"DELETE", "/v1/charges/{id}/posted", Scope::Write, [c](const Request& r) { return UnmarkPosted(*c, r); }});
}

}  // namespace pbxhost::api
