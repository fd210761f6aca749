// metrics.cpp: the counters and the text format's families.
#include "metrics.h"

#include <array>
#include <set>
#include <vector>

namespace pbxhost::api {

namespace {

// Render writes a sample for each pairing of these kinds with the states below, even at zero. A
// kind missing here appears only once a stored job has it.
constexpr std::array<const char*, 6> kJobKinds = {"checkin", "checkout", "enable", "disable", "wakeup",
                                                  "cancel-wakeup"};
constexpr std::array<const char*, 5> kJobStates = {"pending", "confirmed", "refused", "unconfirmed", "cancelled"};
constexpr std::array<const char*, 3> kRecordTypes = {"charge", "room_status", "wakeup_event"};
// The upper bounds of the job duration's buckets, in seconds; +Inf follows.
constexpr std::array<const char*, 8> kDurationBuckets = {"0.5", "1", "2", "5", "10", "30", "60", "300"};
// The same bounds times ten, so SQL can compare integers: "0.5" is 5 here. Render takes the
// columns from this array and the `le` labels from the one above by index, so both must keep the
// same length and ascending order.
constexpr std::array<int64_t, 8> kDurationBucketsTenths = {5, 10, 20, 50, 100, 300, 600, 3000};

// Must be called before the family's samples. `help` is written unescaped, so it must hold no line
// break or backslash.
void Family(std::string* out, const char* name, const char* type, const char* help) {
    *out += "# HELP ";
    *out += name;
    *out += ' ';
    *out += help;
    *out += "\n# TYPE ";
    *out += name;
    *out += ' ';
    *out += type;
    *out += '\n';
}

// `labels` is the finished text between the braces, its values already escaped by Label; empty
// leaves the braces out.
void Sample(std::string* out, const std::string& name, const std::string& labels, int64_t value) {
    *out += name;
    if (!labels.empty()) {
        *out += '{';
        *out += labels;
        *out += '}';
    }
    *out += ' ';
    *out += std::to_string(value);
    *out += '\n';
}

// Only the value is escaped; the name must already be a valid label name. Callers join several
// labels with a comma.
std::string Label(const char* name, std::string_view value) {
    std::string text = name;
    text += "=\"";
    text += EscapeLabelValue(value);
    text += '"';
    return text;
}

// The record type an event reports, empty when it reports none.
std::string RecordTypeOf(const std::string& eventType) {
    if (eventType == "charge.created") {
        return "charge";
    }
    if (eventType == "room_status.reported") {
        return "room_status";
    }
    // Three event types share one counter. A text returned by this function must also be in
    // kRecordTypes, since Render looks up only those and would leave any other count out.
    if (eventType == "wakeup.reported" || eventType == "wakeup.confirmed" || eventType == "wakeup.cancel_confirmed") {
        return "wakeup_event";
    }
    return "";
}

// Leaves a comment in place of the samples when a query fails, so one unreadable table costs its
// own family and the rest of the page still parses.
void Unreadable(std::string* out, const char* what, const std::string& error) {
    *out += "# ";
    *out += what;
    *out += " not read: ";
    // A comment ends at the line's end: the error's own line breaks go.
    for (char c : error) {
        *out += (c == '\n' || c == '\r') ? ' ' : c;
    }
    *out += '\n';
}

}  // namespace

// Escapes the three characters that would end or garble a quoted label value: a"b becomes a\"b.
// Other bytes pass unchanged, UTF-8 sequences included.
std::string EscapeLabelValue(std::string_view value) {
    std::string escaped;
    escaped.reserve(value.size());
    for (char c : value) {
        switch (c) {
            case '\\':
                escaped += "\\\\";
                break;
            case '"':
                escaped += "\\\"";
                break;
            case '\n':
                escaped += "\\n";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

// A new pair starts from 0 and becomes a series of its own in Render, so the output grows with the
// number of distinct `route` texts passed in.
void Metrics::CountRequest(const std::string& route, int status) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++requests_[{route, status}];
}

void Metrics::CountRefusedPeer() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++refusedPeers_;
}

// Counts without any limit. TryOpenStream has already counted the stream when it returns true, so
// a caller uses one or the other, then StreamClosed once.
void Metrics::StreamOpened() { streams_.fetch_add(1); }

void Metrics::StreamClosed() { streams_.fetch_sub(1); }

int Metrics::StreamClients() const { return streams_.load(); }

bool Metrics::TryOpenStream(int limit) {
    int open = streams_.load();
    while (open < limit) {
        // Test and increment must be one step: with a limit of 4 and 3 open, two threads could
        // otherwise both see 3 and both enter. A failed exchange reloads `open`, so the loop tests
        // the limit again with the current count.
        if (streams_.compare_exchange_weak(open, open + 1)) {
            return true;
        }
    }
    return false;
}

void Metrics::OnEvent(const nlohmann::json& event) {
    // The order matters: `event` is const, and operator[] on a const object needs the key to
    // exist, so contains() comes first. Anything malformed is ignored.
    if (!event.is_object() || !event.contains("type") || !event["type"].is_string()) {
        return;
    }
    const std::string type = event["type"].get<std::string>();
    std::lock_guard<std::mutex> lock(mutex_);
    if (const std::string record = RecordTypeOf(type); !record.empty()) {
        ++records_[record];
    } else if (type == "link.down") {
        // Only a link.up that follows a link.down counts, so the first connection is no reconnect.
        // The sequence up, down, down, up, up adds one.
        sawLinkDown_ = true;
    } else if (type == "link.up" && sawLinkDown_) {
        ++reconnects_;
        sawLinkDown_ = false;
    }
}

// Builds the whole page in one pass, database families and in-process counters together. It opens
// no transaction itself, and a failed query affects only the families that depend on it.
std::string Metrics::Render(Store& reader) {
    std::string out;
    std::string error;
    std::vector<Row> rows;

    // The link and the alarm, as the run last wrote them; no run: down.
    // Each family's samples follow its own HELP and TYPE lines, as parsers
    // group them.
    const bool hostRead = reader.Query("SELECT pid, link, alarm FROM host_state WHERE id = 1", {}, &rows, &error);
    // A row whose pid is 0 reports 0 for both gauges, even if its link column still says "up".
    const bool running = hostRead && !rows.empty() && IntOf(rows.front(), "pid") != 0;
    Family(&out, "pbxhost_link_up", "gauge", "1 while the link to the PBX is up, else 0.");
    if (hostRead) {
        Sample(&out, "pbxhost_link_up", "", running && TextOf(rows.front(), "link") == "up" ? 1 : 0);
    } else {
        Unreadable(&out, "pbxhost_link_up", error);
    }
    Family(&out, "pbxhost_alarm", "gauge", "1 while the driver's alarm is raised, else 0.");
    if (hostRead) {
        Sample(&out, "pbxhost_alarm", "", running && IntOf(rows.front(), "alarm") != 0 ? 1 : 0);
    } else {
        Unreadable(&out, "pbxhost_alarm", error);
    }

    // Jobs by kind and state: every known pair, and whatever else is stored.
    Family(&out, "pbxhost_jobs_total", "gauge", "Jobs stored, by kind and state.");
    rows.clear();
    if (reader.Query("SELECT kind, state, count(*) AS n FROM jobs GROUP BY kind, state", {}, &rows, &error)) {
        std::map<std::pair<std::string, std::string>, int64_t> counts;
        // Zeros first, then the stored counts over them: 6 kinds by 5 states give 30 samples even
        // with no jobs. An unknown kind or state adds a key, and the map keeps the output sorted.
        for (const char* kind : kJobKinds) {
            for (const char* state : kJobStates) {
                counts[{kind, state}] = 0;
            }
        }
        for (const Row& row : rows) {
            counts[{TextOf(row, "kind"), TextOf(row, "state")}] = IntOf(row, "n");
        }
        for (const auto& [key, n] : counts) {
            Sample(&out, "pbxhost_jobs_total", Label("kind", key.first) + "," + Label("state", key.second), n);
        }
    } else {
        Unreadable(&out, "pbxhost_jobs_total", error);
    }

    // From queue to outcome, in whole seconds as the database keeps them:
    // a finished job's creation to its last attempt's end.
    Family(&out, "pbxhost_job_duration_seconds", "histogram",
           "Time from a job's queueing to its outcome, of the finished jobs stored.");
    rows.clear();
    std::string buckets;
    // Makes one column per bound, b0 to b7, each counting the jobs at or below it, so buckets are
    // cumulative as a histogram requires: a 7 s job counts in b4 (10 s) to b7 but not in b3 (5 s).
    // The coalesce turns the NULL that sum gives over no rows into 0.
    for (size_t i = 0; i < kDurationBucketsTenths.size(); ++i) {
        buckets += ", coalesce(sum(s * 10 <= " + std::to_string(kDurationBucketsTenths[i]) + "), 0) AS b" +
                   std::to_string(i);
    }
    // One row per job: created at 1000 with attempts ended at 1004 and 1007 gives 7 s. The outer
    // max keeps a clock set back from giving a negative duration. Cancelled jobs and jobs without
    // a done attempt are left out.
    if (reader.Query("WITH d AS (SELECT max(0, max(a.finished_unix) - j.created_unix) AS s FROM jobs j "
                     "JOIN job_attempts a ON a.job_id = j.id AND a.state = 'done' "
                     "WHERE j.state IN ('confirmed', 'refused', 'unconfirmed') GROUP BY j.id) "
                     "SELECT count(*) AS n, coalesce(sum(s), 0) AS total" +
                         buckets + " FROM d",
                     {}, &rows, &error) &&
        !rows.empty()) {
        const Row& row = rows.front();
        for (size_t i = 0; i < kDurationBuckets.size(); ++i) {
            Sample(&out, "pbxhost_job_duration_seconds_bucket", Label("le", kDurationBuckets[i]),
                   IntOf(row, "b" + std::to_string(i)));
        }
        // Equal to the count by definition, and the only bucket that holds a job longer than 300
        // s.
        Sample(&out, "pbxhost_job_duration_seconds_bucket", Label("le", "+Inf"), IntOf(row, "n"));
        Sample(&out, "pbxhost_job_duration_seconds_sum", "", IntOf(row, "total"));
        Sample(&out, "pbxhost_job_duration_seconds_count", "", IntOf(row, "n"));
    } else {
        Unreadable(&out, "pbxhost_job_duration_seconds", error);
    }

    std::map<std::pair<std::string, int>, int64_t> requests;
    std::map<std::string, int64_t> records;
    int64_t refused = 0;
    int64_t reconnects = 0;
    {
        // Copied under the lock and formatted after it, so CountRequest and OnEvent wait neither
        // for the text nor for the queries above.
        std::lock_guard<std::mutex> lock(mutex_);
        requests = requests_;
        records = records_;
        refused = refusedPeers_;
        reconnects = reconnects_;
    }

    Family(&out, "pbxhost_records_total", "counter", "Records stored since this process started, by type.");
    // Goes through the known types, not the map, so a type with no record yet still shows 0.
    for (const char* type : kRecordTypes) {
        const auto found = records.find(type);
        Sample(&out, "pbxhost_records_total", Label("type", type), found == records.end() ? 0 : found->second);
    }
    Family(&out, "pbxhost_link_reconnects_total", "counter",
           "Times the link came up again after going down, since this process started.");
    Sample(&out, "pbxhost_link_reconnects_total", "", reconnects);
    Family(&out, "pbxhost_http_requests_total", "counter", "HTTP requests answered, by route and status code.");
    // Unlike the job counts, a route and code pair has no sample until it is first counted.
    for (const auto& [key, n] : requests) {
        Sample(&out, "pbxhost_http_requests_total", Label("route", key.first) + "," +
                                                         Label("code", std::to_string(key.second)),
               n);
    }
    Family(&out, "pbxhost_http_refused_peers_total", "counter", "HTTP connections refused for their peer's address.");
    Sample(&out, "pbxhost_http_refused_peers_total", "", refused);
    Family(&out, "pbxhost_event_stream_clients", "gauge", "Event streams open now.");
    Sample(&out, "pbxhost_event_stream_clients", "", StreamClients());

    Family(&out, "pbxhost_last_charge_timestamp_seconds", "gauge",
           "When the newest charge stored was received, in Unix seconds; absent while there is none.");
    rows.clear();
    // Newest means the highest id, not the latest received_unix. An empty table gives no sample,
    // because a 0 would read as a charge received in 1970.
    if (reader.Query("SELECT received_unix FROM charges ORDER BY id DESC LIMIT 1", {}, &rows, &error)) {
        if (!rows.empty()) {
            Sample(&out, "pbxhost_last_charge_timestamp_seconds", "", IntOf(rows.front(), "received_unix"));
        }
    } else {
        Unreadable(&out, "pbxhost_last_charge_timestamp_seconds", error);
    }
    return out;
}

}  // namespace pbxhost::api
