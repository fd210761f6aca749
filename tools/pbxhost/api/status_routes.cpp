// status_routes.cpp: GET /v1/status.
//
// What it guarantees: one snapshot of the database gives the run's row
// (its pid, start and heartbeat, the link's state and peer as the run
// stored them, the alarm), the jobs by state and today's charges (those
// that started in the local day, their sum to a millionth); the run's live
// state (the link's kind and endpoint, when bytes last came and went, the
// driver it loaded) comes from the context and is null when no run serves
// the API. With no run holding the database the link is down. The event
// log's kept range tells a client where the latest events begin.
#include <algorithm>
#include <memory>
#include <variant>
#include <vector>

#include "json_util.h"
#include "local_time.h"
#include "pbxlink/driver_context.h"
#include "room_belief.h"
#include "routes.h"

namespace pbxhost::api {

namespace {

#define PBXHOST_STRINGIFY_(x) #x
#define PBXHOST_STRINGIFY(x) PBXHOST_STRINGIFY_(x)
constexpr const char* kVersion = PBXHOST_STRINGIFY(PBXLINK_VERSION_MAJOR) "." PBXHOST_STRINGIFY(
    PBXLINK_VERSION_MINOR) "." PBXHOST_STRINGIFY(PBXLINK_VERSION_PATCH);

nlohmann::json TextOrNullOf(const std::string& text) {
    if (text.empty()) return nullptr;
    return text;
}

nlohmann::json InstantOrNull(int64_t instant) {
    if (instant <= 0) return nullptr;
    return IsoLocal(instant);
}

// The oldest seq a client may ask from (after = oldest_seq - 1): the
// oldest event kept, but never at or below what prune removed (an event's
// moment is its record's, so an older seq may outlive a newer one), which
// would be answered 410. Null while the log is empty.
nlohmann::json OldestAsked(const std::vector<Row>& events) {
    if (events.empty() || FieldOf(events[0], "oldest") == nullptr ||
        std::holds_alternative<std::nullptr_t>(*FieldOf(events[0], "oldest")))
        return nullptr;
    return std::max(IntOf(events[0], "oldest"), IntOf(events[0], "mark") + 1);
}

Response GetStatus(ApiContext& context) {
    std::string error;
    std::shared_ptr<Store> reader = context.Reads->Acquire(&error);
    if (!reader) return StorageProblem(true, error);
    const int64_t now = context.NowUnix ? context.NowUnix() : NowInstant();
    const auto [dayStart, dayEnd] = LocalDay(now);
    Row host;
    std::vector<Row> jobs, charges, events;
    bool ok = reader->Query("BEGIN", {}, nullptr, &error);
    ok = ok && reader->HostState(&host, &error) &&
         reader->Query("SELECT state, count(*) AS counted FROM jobs GROUP BY state", {}, &jobs, &error) &&
         reader->Query("SELECT count(*) AS counted, total(amount) AS summed FROM charges "
                       "WHERE start_unix >= ? AND start_unix < ?",
                       {dayStart, dayEnd}, &charges, &error) &&
         reader->Query("SELECT min(seq) AS oldest, max(seq) AS newest, (SELECT CAST(value AS INTEGER) FROM settings "
                       "WHERE name = 'events_pruned_through') AS mark FROM events",
                       {}, &events, &error);
    std::string ignored;
    reader->Query("COMMIT", {}, nullptr, &ignored);
    if (!ok) return StorageProblem(true, error);

    const LiveStatus live = context.Live ? context.Live() : LiveStatus{};
    const int64_t pid = IntOf(host, "pid");
    const bool up = pid != 0 && TextOf(host, "link") == "up";
    int64_t lastReceived = live.LastReceivedUnix;
    if (lastReceived == 0) lastReceived = IntOf(host, "last_rx_unix");

    nlohmann::json byState = {{"pending", 0}, {"confirmed", 0}, {"refused", 0}, {"unconfirmed", 0}, {"cancelled", 0}};
    for (const Row& row : jobs) {
        const std::string state = TextOf(row, "state");
        if (byState.contains(state)) byState[state] = IntOf(row, "counted");
    }
    const double sum = charges.empty() ? 0 : NumberOf(charges[0], "summed");

    nlohmann::json status = {
        {"version", kVersion},
        {"driver", {{"path", TextOrNullOf(live.DriverPath)}, {"soname", TextOrNullOf(live.DriverSoname)}}},
        {"database", context.DatabasePath},
        {"link",
         {{"state", up ? "up" : "down"},
          {"since", pid != 0 ? TextOrNull(host, "link_since") : nlohmann::json(nullptr)},
          {"peer", up ? TextOrNullOf(TextOf(host, "peer")) : nlohmann::json(nullptr)},
          {"kind", TextOrNullOf(live.LinkKind)},
          {"endpoint", TextOrNullOf(live.LinkEndpoint)}}},
        {"alarm", pid != 0 && IntOf(host, "alarm") != 0},
        {"run",
         {{"pid", pid},
          {"started_at", TextOrNull(host, "started_at")},
          {"heartbeat_at", TextOrNull(host, "heartbeat_at")}}},
        {"last_received_at", InstantOrNull(lastReceived)},
        {"last_sent_at", InstantOrNull(live.LastSentUnix)},
        {"jobs", byState},
        {"charges_today", {{"count", charges.empty() ? 0 : IntOf(charges[0], "counted")}, {"sum", SumText(sum)}}},
        // The event log's kept range, so a client can ask for the latest
        // events (after = last_seq - N, never below oldest_seq - 1).
        {"events",
         {{"oldest_seq", OldestAsked(events)},
          {"last_seq", events.empty() ? 0 : IntOf(events[0], "newest")}}},
    };
    return Json(200, status);
}

}  // namespace

void AddStatusRoutes(ApiContext& context, std::vector<Route>* routes) {
    ApiContext* c = &context;
    routes->push_back({"GET", "/v1/status", Scope::Read, [c](const Request&) { return GetStatus(*c); }});
}

}  // namespace pbxhost::api
