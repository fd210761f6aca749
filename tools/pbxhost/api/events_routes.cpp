// events_routes.cpp: GET /v1/events (a page of the event log), GET
// /v1/events/stream (Server-Sent Events) and GET /metrics.
//
// The stream reads a batch of events on a pooled read connection, gives
// the connection back, and only then writes the batch to the socket, so a
// stalled client never holds a connection or a lock. It follows the feed:
// it waits in EventFeed::WaitPast, bounded, and reads what the feed has
// seen, so an event reaches it within the feed's poll of its commit. A
// client that reconnects with Last-Event-ID (or ?after=) gets every event
// past it, since seqs are given in commit order and never repeat.
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "event_feed.h"
#include "json_util.h"
#include "metrics.h"
#include "routes.h"

namespace pbxhost::api {

namespace {

constexpr int64_t kMaxLimit = 1000;
constexpr int64_t kDefaultLimit = 100;
constexpr int64_t kStreamBatch = 100;
constexpr int64_t kKeepAliveSeconds = 15;
constexpr std::chrono::milliseconds kStreamWait{1000};
constexpr const char* kRetryAfterStreams = "5";

const std::set<std::string>& EventTypes() {
    static const std::set<std::string> types = {
        "charge.created", "room_status.reported", "wakeup.reported", "wakeup.confirmed", "wakeup.cancel_confirmed",
        "job.queued",     "job.finished",         "link.up",         "link.down",        "alarm.raised",
        "alarm.cleared"};
    return types;
}

// The `types` parameter: every name a known type; empty: no filter.
std::optional<Response> ParseTypes(const Request& request, std::vector<std::string>* types) {
    const std::optional<std::string> text = request.QueryValue("types");
    if (!text) {
        return std::nullopt;
    }
    size_t begin = 0;
    for (;;) {
        const size_t comma = text->find(',', begin);
        const std::string name = text->substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
        if (EventTypes().count(name) == 0) {
            std::string known;
            for (const std::string& type : EventTypes()) {
                known += known.empty() ? "" : ", ";
                known += type;
            }
            return Problem(400, "Bad Request",
                           name.empty() ? "types holds an empty name; give one or more of: " + known
                                        : "types names an unknown event type; known: " + known,
                           "types");
        }
        types->push_back(name);
        if (comma == std::string::npos) {
            break;
        }
        begin = comma + 1;
    }
    return std::nullopt;
}

// "SELECT ... WHERE seq > ? [AND seq <= ?] [AND type IN (...)]", with its binds.
std::string EventsQuery(const std::vector<std::string>& types, bool bounded, int64_t after, int64_t through,
                        int64_t limit, std::vector<Value>* binds) {
    std::string sql = "SELECT seq, type, at, at_unix, data FROM events WHERE seq > ?";
    binds->push_back(after);
    if (bounded) {
        sql += " AND seq <= ?";
        binds->push_back(through);
    }
    if (!types.empty()) {
        sql += " AND type IN (";
        for (size_t i = 0; i < types.size(); ++i) {
            sql += i == 0 ? "?" : ", ?";
            binds->push_back(types[i]);
        }
        sql += ")";
    }
    sql += " ORDER BY seq LIMIT ?";
    binds->push_back(limit);
    return sql;
}

// A read transaction on a pooled connection for as long as it lives, so a
// prune's removal and its mark are seen together or not at all.
class ReadSnapshot {
public:
    explicit ReadSnapshot(Store& reader) : reader_(reader) {}
    bool Begin(std::string* error) { return began_ = reader_.Query("BEGIN", {}, nullptr, error); }
    ~ReadSnapshot() {
        std::string ignored;
        if (began_) reader_.Query("COMMIT", {}, nullptr, &ignored);
    }
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;

private:
    Store& reader_;
    bool began_ = false;
};

// 410 when events past `after` were pruned, so the client missed some.
std::optional<Response> CheckNotPruned(Store& reader, int64_t after, const std::string& field) {
    std::vector<Row> rows;
    std::string error;
    if (!reader.Query("SELECT value FROM settings WHERE name = 'events_pruned_through'", {}, &rows, &error)) {
        return StorageProblem(true, error);
    }
    if (rows.empty()) {
        return std::nullopt;
    }
    const std::optional<int64_t> pruned = ParseWholeNumber(TextOf(rows.front(), "value"));
    if (pruned && after < *pruned) {
        return Problem(410, "Gone",
                       "events up to seq " + std::to_string(*pruned) + " were pruned; those past " +
                           std::to_string(after) + " cannot all be given: start again from the records themselves",
                       field);
    }
    return std::nullopt;
}

Response ListEvents(ApiContext& context, const Request& request) {
    int64_t limit = 0;
    int64_t after = 0;
    if (std::optional<Response> bad = ParseLimitAfter(request, kMaxLimit, kDefaultLimit, &limit, &after)) {
        return *bad;
    }
    std::vector<std::string> types;
    if (std::optional<Response> bad = ParseTypes(request, &types)) {
        return *bad;
    }
    std::string error;
    std::shared_ptr<Store> reader = context.Reads ? context.Reads->Acquire(&error) : nullptr;
    if (!reader) {
        return StorageProblem(true, error.empty() ? "no database" : error);
    }
    // The mark and the page from one snapshot: a prune between them would
    // leave a page that skips what it removed.
    ReadSnapshot snapshot(*reader);
    if (!snapshot.Begin(&error)) {
        return StorageProblem(true, error);
    }
    if (request.QueryValue("after")) {
        if (std::optional<Response> gone = CheckNotPruned(*reader, after, "after")) {
            return *gone;
        }
    }
    std::vector<Value> binds;
    const std::string sql = EventsQuery(types, false, after, 0, limit, &binds);
    std::vector<Row> rows;
    if (!reader->Query(sql, binds, &rows, &error)) {
        return StorageProblem(true, error);
    }
    nlohmann::json items = nlohmann::json::array();
    for (const Row& row : rows) {
        items.push_back(EventJson(row));
    }
    const int64_t next = rows.empty() ? after : IntOf(rows.back(), "seq");
    return Json(200, nlohmann::json{{"items", std::move(items)}, {"next", next}});
}

// One event as the stream sends it. The type's line breaks, which only a
// row written by hand could hold, would end the field: they are dropped.
std::string EventFrame(const nlohmann::json& event) {
    std::string type;
    for (char c : event.value("type", std::string())) {
        if (c != '\n' && c != '\r') {
            type += c;
        }
    }
    std::string frame = "id: " + std::to_string(event.value("seq", int64_t{0})) + "\nevent: " + type + "\ndata: ";
    frame += event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    frame += "\n\n";
    return frame;
}

// Counts a stream closed once no copy of the response's step is left, how
// ever the stream ended (the peer gone, the server stopping, never started).
struct StreamSlot {
    Metrics* Counters = nullptr;
    explicit StreamSlot(Metrics* counters) : Counters(counters) {}
    ~StreamSlot() {
        if (Counters != nullptr) {
            Counters->StreamClosed();
        }
    }
    StreamSlot(const StreamSlot&) = delete;
    StreamSlot& operator=(const StreamSlot&) = delete;
};

struct StreamState {
    ApiContext* Context = nullptr;
    std::vector<std::string> Types;
    int64_t Last = 0;  // every event through it was sent (or filtered out)
    int64_t LastWriteUnix = 0;
    bool Opened = false;
    std::shared_ptr<StreamSlot> Slot;
};

// One step of the stream: the opening comment; else the events the feed
// has seen past Last; else a keep-alive when one is due; else a bounded
// wait for the feed.
bool StreamStepOnce(StreamState& state, const StreamWrite& write) {
    ApiContext& context = *state.Context;
    const auto now = [&] { return context.NowUnix ? context.NowUnix() : 0; };
    if (!state.Opened) {
        state.Opened = true;
        state.LastWriteUnix = now();
        return write(": events after " + std::to_string(state.Last) + "\n\n");
    }
    const int64_t seen = context.Feed->LastSeq();
    if (seen > state.Last) {
        std::vector<Row> rows;
        {
            std::string error;
            std::shared_ptr<Store> reader = context.Reads->Acquire(&error);
            if (!reader) {
                return false;  // the client reconnects with its last id
            }
            // Events past Last that a prune removed were never sent: the
            // stream ends, and the client's reconnect with its last id is
            // told 410.
            ReadSnapshot snapshot(*reader);
            if (!snapshot.Begin(&error) || CheckNotPruned(*reader, state.Last, "Last-Event-ID")) {
                return false;
            }
            std::vector<Value> binds;
            const std::string sql = EventsQuery(state.Types, true, state.Last, seen, kStreamBatch, &binds);
            if (!reader->Query(sql, binds, &rows, &error)) {
                return false;
            }
        }  // the snapshot ends and the connection goes back before anything is written
        std::string chunk;
        for (const Row& row : rows) {
            chunk += EventFrame(EventJson(row));
        }
        // A short batch took everything through `seen`, the filtered-out too.
        state.Last = static_cast<int64_t>(rows.size()) < kStreamBatch ? seen : IntOf(rows.back(), "seq");
        if (!chunk.empty()) {
            state.LastWriteUnix = now();
            return write(chunk);
        }
    }
    if (now() - state.LastWriteUnix >= kKeepAliveSeconds) {
        state.LastWriteUnix = now();
        return write(": keep-alive\n\n");
    }
    if (!context.Feed->Running()) {
        return false;
    }
    context.Feed->WaitPast(state.Last, kStreamWait);
    return true;
}

// The stream's start: Last-Event-ID (a reconnecting client's), else ?after=,
// else the newest event now.
Response OpenStream(ApiContext& context, const Request& request) {
    if (context.Feed == nullptr || context.Reads == nullptr) {
        return Problem(503, "Service Unavailable", "the event feed is not running");
    }
    std::vector<std::string> types;
    if (std::optional<Response> bad = ParseTypes(request, &types)) {
        return *bad;
    }
    std::optional<int64_t> start;
    const char* startField = "after";
    if (const std::optional<std::string> last = request.Header("Last-Event-ID")) {
        startField = "Last-Event-ID";
        start = ParseWholeNumber(*last);
    } else if (const std::optional<std::string> after = request.QueryValue("after")) {
        start = ParseWholeNumber(*after);
    }
    const bool given = request.Header("Last-Event-ID") || request.QueryValue("after");
    if (given && (!start || *start < 0)) {
        return Problem(400, "Bad Request", std::string(startField) + " must be an event's seq: a whole number, 0 or more",
                       startField);
    }
    {
        std::string error;
        std::shared_ptr<Store> reader = context.Reads->Acquire(&error);
        if (!reader) {
            return StorageProblem(true, error);
        }
        if (given) {
            if (std::optional<Response> gone = CheckNotPruned(*reader, *start, startField)) {
                return *gone;
            }
        } else {
            std::vector<Row> rows;
            if (!reader->Query("SELECT coalesce(max(seq), 0) AS last FROM events", {}, &rows, &error) ||
                rows.empty()) {
                return StorageProblem(true, error);
            }
            start = IntOf(rows.front(), "last");
        }
    }
    std::shared_ptr<StreamSlot> slot;
    if (context.Counters != nullptr) {
        if (!context.Counters->TryOpenStream(kMaxEventStreams)) {
            Response busy = Problem(503, "Service Unavailable",
                                    "already " + std::to_string(kMaxEventStreams) +
                                        " event streams are open; try again later");
            busy.Headers.emplace_back("Retry-After", kRetryAfterStreams);
            return busy;
        }
        slot = std::make_shared<StreamSlot>(context.Counters);
    }
    auto state = std::make_shared<StreamState>();
    state->Context = &context;
    state->Types = std::move(types);
    state->Last = *start;
    state->Slot = std::move(slot);

    Response response;
    response.Status = 200;
    response.ContentType = "text/event-stream";
    response.Headers.emplace_back("Cache-Control", "no-store");
    response.Headers.emplace_back("X-Accel-Buffering", "no");
    response.Stream = [state](const StreamWrite& write) { return StreamStepOnce(*state, write); };
    return response;
}

Response RenderMetrics(ApiContext& context) {
    if (context.Counters == nullptr) {
        return Problem(503, "Service Unavailable", "the metrics are not kept by this server");
    }
    std::string error;
    std::shared_ptr<Store> reader = context.Reads ? context.Reads->Acquire(&error) : nullptr;
    if (!reader) {
        return StorageProblem(true, error.empty() ? "no database" : error);
    }
    Response response;
    response.Status = 200;
    response.ContentType = kMetricsContentType;
    response.Body = context.Counters->Render(*reader);
    response.Headers.emplace_back("Cache-Control", "no-store");
    return response;
}

}  // namespace

void AddEventRoutes(ApiContext& context, std::vector<Route>* routes) {
    ApiContext* shared = &context;
    // The counters of records and reconnects come from the feed's events.
    if (context.Feed != nullptr && context.Counters != nullptr) {
        Metrics* counters = context.Counters;
        context.Feed->Subscribe([counters](const nlohmann::json& event) { counters->OnEvent(event); });
    }
    routes->push_back(Route{"GET", "/v1/events", Scope::Read,
                            [shared](const Request& request) { return ListEvents(*shared, request); }});
    routes->push_back(Route{"GET", "/v1/events/stream", Scope::Read,
                            [shared](const Request& request) { return OpenStream(*shared, request); }});
    routes->push_back(
        Route{"GET", "/metrics", Scope::Read, [shared](const Request&) { return RenderMetrics(*shared); }});
}

}  // namespace pbxhost::api
