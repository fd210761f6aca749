// jobs_routes.cpp: POST, GET and DELETE of /v1/jobs: the PMS queues jobs,
// follows them and cancels one still waiting.
//
// A job is queued in one short IMMEDIATE transaction on the API's writer
// (with its Idempotency-Key when one is given), so a 202 means it is
// committed; the run's thread hands it to the driver as it would one that
// `pbxhost job` queued. Reads go through the read-only connections; a job
// and its attempts are read in one snapshot.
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

constexpr int64_t kMaxJobsPage = 1000;
constexpr int64_t kDefaultJobsPage = 100;

// Every column a job's JSON needs; `in_flight` says whether an attempt is
// out with the driver now.
constexpr const char* kJobColumns =
    "SELECT j.id, j.kind, j.room, j.wakeup_date, j.wakeup_time, j.state, j.attempts, j.pms_ref, j.created_at, "
    "j.created_unix, j.finished_at, j.error_code, j.detail, "
    "EXISTS (SELECT 1 FROM job_attempts a WHERE a.job_id = j.id AND a.state = 'in_flight') AS in_flight "
    "FROM jobs j";

nlohmann::json JobJson(const Row& row) {
    nlohmann::json job;
    job["id"] = IntOf(row, "id");
    job["kind"] = TextOf(row, "kind");
    job["room"] = TextOf(row, "room");
    const std::string date = TextOf(row, "wakeup_date"), time = TextOf(row, "wakeup_time");
    // Both parts or none: a row another program wrote may hold one alone.
    job["wakeup_at"] = date.empty() || time.empty() ? nlohmann::json(nullptr) : nlohmann::json(date + "T" + time);
    job["state"] = TextOf(row, "state");
    job["attempts"] = IntOf(row, "attempts");
    job["in_flight"] = IntOf(row, "in_flight") != 0;
    job["pms_ref"] = TextOrNull(row, "pms_ref");
    // A row another program inserted may have no created_at; its
    // created_unix has a default.
    const nlohmann::json createdAt = TextOrNull(row, "created_at");
    job["created_at"] = createdAt.is_string() ? createdAt : nlohmann::json(IsoOfUnix(IntOf(row, "created_unix")));
    job["finished_at"] = TextOrNull(row, "finished_at");
    job["error_code"] = TextOrNull(row, "error_code");
    job["detail"] = TextOrNull(row, "detail");
    return job;
}

nlohmann::json AttemptJson(const Row& row) {
    return {
        {"attempt", IntOf(row, "attempt")},
        {"state", TextOf(row, "state")},
        {"started_at", TextOrNull(row, "started_at")},
        {"finished_at", TextOrNull(row, "finished_at")},
        {"duration_ms", IntOrNull(row, "duration_ms")},
        {"outcome", TextOrNull(row, "outcome")},
        {"error_code", TextOrNull(row, "error_code")},
        {"detail", TextOrNull(row, "detail")},
    };
}

Response NoSuchJob(int64_t id) { return Problem(404, "Not Found", "there is no job " + std::to_string(id)); }

// Ends a read transaction on a pooled connection whatever way the reading
// ends, so no snapshot is held once the connection is back in the pool.
class ReadSnapshot {
public:
    explicit ReadSnapshot(Store& reader) : reader_(reader) {}
    bool Begin(std::string* error) {
        began_ = reader_.Query("BEGIN", {}, nullptr, error);
        return began_;
    }
    ~ReadSnapshot() {
        if (!began_) return;
        std::string ignored;
        reader_.Query("COMMIT", {}, nullptr, &ignored);
    }
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;

private:
    Store& reader_;
    bool began_ = false;
};

// One job with its attempts, read in one snapshot; 404 when there is none.
Response ReadJob(ApiContext& context, int64_t id, int status, bool withHistory) {
    std::string error;
    std::shared_ptr<Store> reader = context.Reads->Acquire(&error);
    if (!reader) return StorageProblem(true, error);
    ReadSnapshot snapshot(*reader);
    std::vector<Row> rows, attempts;
    if (!snapshot.Begin(&error) ||
        !reader->Query(std::string(kJobColumns) + " WHERE j.id = ?", {id}, &rows, &error))
        return StorageProblem(true, error);
    if (rows.empty()) return NoSuchJob(id);
    nlohmann::json job = JobJson(rows[0]);
    if (withHistory) {
        if (!reader->Query("SELECT attempt, state, started_at, finished_at, duration_ms, outcome, error_code, detail "
                           "FROM job_attempts WHERE job_id = ? ORDER BY id",
                           {id}, &attempts, &error))
            return StorageProblem(true, error);
        nlohmann::json history = nlohmann::json::array();
        for (const Row& attempt : attempts) history.push_back(AttemptJson(attempt));
        job["history"] = std::move(history);
    }
    return Json(status, job);
}

Response PostJob(ApiContext& context, const Request& request) {
    JobRequest job;
    if (auto problem = DecodeJobRequest(request.Body, context.NowUnix(), &job)) return *problem;
    return Idempotent(context, request, [&](Store::Tx& tx) {
        const int64_t now = context.NowUnix();
        const std::string createdAt = IsoLocal(now);
        std::string error;
        const Value date = job.WakeUpDate.empty() ? Value(nullptr) : Value(job.WakeUpDate);
        const Value time = job.WakeUpTime.empty() ? Value(nullptr) : Value(job.WakeUpTime);
        const Value pmsRef = job.PmsRef.empty() ? Value(nullptr) : Value(job.PmsRef);
        if (!tx.Query("INSERT INTO jobs (kind, room, wakeup_date, wakeup_time, created_at, created_unix, pms_ref) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?)",
                      {std::string(KindName(job.Kind)), job.Room, date, time, createdAt, now, pmsRef}, nullptr,
                      &error))
            return TxFailed(error);
        const int64_t id = tx.LastInsertId();
        // The row as just stored, with the defaults of a new job: one
        // statement less in the writer's turn.
        const Row stored = {{"id", id},
                            {"kind", std::string(KindName(job.Kind))},
                            {"room", job.Room},
                            {"wakeup_date", date},
                            {"wakeup_time", time},
                            {"state", std::string("pending")},
                            {"attempts", int64_t{0}},
                            {"pms_ref", pmsRef},
                            {"created_at", createdAt},
                            {"created_unix", now},
                            {"in_flight", int64_t{0}}};
        Response response = Json(202, JobJson(stored));
        response.Headers.emplace_back("Location", "/v1/jobs/" + std::to_string(id));
        return response;
    });
}

Response ListJobs(ApiContext& context, const Request& request) {
    int64_t limit = 0, after = 0;
    if (auto problem = ParseLimitAfter(request, kMaxJobsPage, kDefaultJobsPage, &limit, &after)) return *problem;
    std::string sql = std::string(kJobColumns) + " WHERE j.id > ?";
    std::vector<Value> binds = {after};
    if (const auto state = request.QueryValue("state")) {
        if (!IsJobState(*state))
            return Problem(400, "Bad Request",
                           "state must be one of pending, confirmed, refused, unconfirmed, cancelled", "state");
        // Pending as a literal, so the partial index of pending jobs is used.
        if (*state == "pending") {
            sql += " AND j.state = 'pending'";
        } else {
            sql += " AND j.state = ?";
            binds.emplace_back(*state);
        }
    }
    if (const auto room = request.QueryValue("room")) {
        sql += " AND j.room = ?";
        binds.emplace_back(*room);
    }
    sql += " ORDER BY j.id LIMIT ?";
    binds.emplace_back(limit);

    std::string error;
    std::shared_ptr<Store> reader = context.Reads->Acquire(&error);
    if (!reader) return StorageProblem(true, error);
    std::vector<Row> rows;
    if (!reader->Query(sql, binds, &rows, &error)) return StorageProblem(true, error);
    nlohmann::json items = nlohmann::json::array();
    for (const Row& row : rows) items.push_back(JobJson(row));
    const int64_t next = rows.empty() ? after : IntOf(rows.back(), "id");
    return Json(200, {{"items", std::move(items)}, {"next", next}});
}

Response GetJob(ApiContext& context, const Request& request) {
    int64_t id = 0;
    if (auto problem = ParseIdParam(request, "a job", &id)) return *problem;
    return ReadJob(context, id, 200, true);
}

Response CancelJob(ApiContext& context, const Request& request) {
    int64_t id = 0;
    if (auto problem = ParseIdParam(request, "a job", &id)) return *problem;
    const std::string job = "job " + std::to_string(id);
    std::string state, error;
    switch (context.Writes->CancelJob(id, context.NowUnix(), &state, &error)) {
        case JobChange::Done: break;
        case JobChange::NoSuchJob: return NoSuchJob(id);
        case JobChange::InFlight:
            return Problem(409, "Conflict", job + " is out with the PBX now; it cannot be cancelled");
        case JobChange::WrongState:
            return Problem(409, "Conflict", job + " is " + state + ", not pending; only a pending job can be cancelled");
        case JobChange::Failed: return StorageProblem(true, error);
    }
    return ReadJob(context, id, 200, false);
}

}  // namespace

void AddJobRoutes(ApiContext& context, std::vector<Route>* routes) {
    ApiContext* c = &context;
    routes->push_back({"POST", "/v1/jobs", Scope::Write, [c](const Request& r) { return PostJob(*c, r); }});
    routes->push_back({"GET", "/v1/jobs", Scope::Read, [c](const Request& r) { return ListJobs(*c, r); }});
    routes->push_back({"GET", "/v1/jobs/{id}", Scope::Read, [c](const Request& r) { return GetJob(*c, r); }});
    routes->push_back({"DELETE", "/v1/jobs/{id}", Scope::Write, [c](const Request& r) { return CancelJob(*c, r); }});
}

}  // namespace pbxhost::api
