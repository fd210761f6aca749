// The metrics' counters and their text format (0.0.4), parsed back here by
// the format's grammar: every family has its HELP and TYPE, every sample
// belongs to a declared family, label values come back as they went in
// however they are escaped, and the database's figures (the link, jobs by
// kind and state, the duration histogram, the last charge) are what the
// rows say.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/metrics.h"
#include "store.h"

namespace pbxhost::api {
namespace {

// One parsed line. The value stays text, so the tests compare the exact spelling: "444" would not
// match "444.0".
struct Sample {
    std::string Name;
    std::map<std::string, std::string> Labels;
    std::string Value;
};

// What Parse collected. Types is also the list of declared families that FamilyOf consults, so it
// has to be filled in as the lines are read. Samples keeps the order of the text.
struct Exposition {
    std::map<std::string, std::string> Types;  // family -> type
    std::set<std::string> Helps;
    std::vector<Sample> Samples;

    // The one sample of `name` with exactly these labels; null when none.
    const Sample* Find(const std::string& name, const std::map<std::string, std::string>& labels = {}) const {
        // Labels are compared as whole maps: their order in the text does not matter, but a
        // missing or an extra label is no match. The pointer leads into Samples and lasts only as
        // long as this Exposition, so callers keep the result of Render or Parse in a local.
        for (const Sample& sample : Samples)
            if (sample.Name == name && sample.Labels == labels) return &sample;
        return nullptr;
    }
};

// A digit counts only after the first character, so a name that begins with one reads as empty and
// Parse reports it.
bool NameChar(char c, bool first) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (!first && c >= '0' && c <= '9');
}

// Declared ahead because Parse checks each sample with it while the text is still being read.
std::string FamilyOf(const Exposition& exposition, const std::string& name);

// Parses the text format strictly; a line it cannot read fails the test, and
// so does a sample that does not follow its own family's TYPE line (parsers
// group samples by the family declared last).
Exposition Parse(const std::string& text) {
    Exposition out;
    std::string current;  // the family declared last
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "the last line is not ended";
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        // Without a final newline the rest of the text is the last line; begin then passes the end
        // and the loop stops.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(begin, end - begin);
        begin = end + 1;
        if (line.empty()) continue;
        // Other lines with # are skipped as plain comments, among them the "not read" line that
        // Render writes for a table it cannot query.
        if (line[0] == '#') {
            if (line.rfind("# HELP ", 0) == 0) {
                const std::string rest = line.substr(7);
                // A HELP without text has no space; find then gives npos and substr takes the
                // whole rest as the name.
                current = rest.substr(0, rest.find(' '));  // a HELP starts its family
                out.Helps.insert(current);
            } else if (line.rfind("# TYPE ", 0) == 0) {
                const std::string rest = line.substr(7);
                const size_t space = rest.find(' ');
                EXPECT_NE(space, std::string::npos) << line;
                const std::string family = rest.substr(0, space);
                EXPECT_EQ(out.Types.count(family), 0u) << "TYPE twice: " << line;
                out.Types[family] = rest.substr(space + 1);
                // TYPE sets the family as well, so one declared without a HELP still owns the
                // samples below it. The missing HELP is left to the test that looks in Helps.
                current = family;
            }
            continue;
        }
        Sample sample;
        // The cursor through the line: name, then the optional label set, then one space and the
        // value.
        size_t i = 0;
        while (i < line.size() && NameChar(line[i], i == 0)) sample.Name += line[i++];
        EXPECT_FALSE(sample.Name.empty()) << line;
        if (i < line.size() && line[i] == '{') {
            ++i;
            while (i < line.size() && line[i] != '}') {
                std::string label;
                while (i < line.size() && NameChar(line[i], label.empty())) label += line[i++];
                // EXPECT records the failure and goes on, so the loops below keep testing i
                // against the line's length themselves.
                EXPECT_TRUE(i + 1 < line.size() && line[i] == '=' && line[i + 1] == '"') << line;
                i += 2;
                std::string value;
                // Runs to the closing quote, so a brace or a comma inside a value, as in
                // "/v1/rooms/{room}", does not end the label set.
                while (i < line.size() && line[i] != '"') {
                    // Steps onto the character after the backslash; the increment at the loop's
                    // end then passes it. An escaped quote is thus taken into the value and never
                    // seen by the loop's condition as the closing one.
                    if (line[i] == '\\') {
                        ++i;
                        EXPECT_LT(i, line.size()) << line;
                        const char c = line[i];
                        EXPECT_TRUE(c == '\\' || c == '"' || c == 'n') << "a bad escape in " << line;
                        value += c == 'n' ? '\n' : c;
                    } else {
                        value += line[i];
                    }
                    ++i;
                }
                EXPECT_LT(i, line.size()) << "an unterminated label value: " << line;
                ++i;
                // The comma is optional here, so a trailing one before the closing brace is
                // accepted.
                if (i < line.size() && line[i] == ',') ++i;
                sample.Labels[label] = value;
            }
            EXPECT_LT(i, line.size()) << line;
            ++i;
        }
        EXPECT_TRUE(i < line.size() && line[i] == ' ') << line;
        // All that follows the one space is the value; a timestamp behind it would become part of
        // the text and fail the tests' comparisons.
        sample.Value = line.substr(i + 1);
        EXPECT_FALSE(sample.Value.empty()) << line;
        // FamilyOf sees only what was declared up to this line, so a TYPE that comes after its
        // samples fails here.
        EXPECT_EQ(FamilyOf(out, sample.Name), current) << "a sample away from its family's lines: " << line;
        out.Samples.push_back(std::move(sample));
    }
    return out;
}

// The family a sample belongs to: histograms' _bucket, _sum and _count.
std::string FamilyOf(const Exposition& exposition, const std::string& name) {
    // The full name goes first: a family whose own name ends in _count or _sum is not cut down to
    // a shorter one.
    if (exposition.Types.count(name)) return name;
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
        const std::string s = suffix;
        // Strictly longer, so that cutting off the suffix leaves a name that is not empty.
        if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
            const std::string base = name.substr(0, name.size() - s.size());
            // Only histograms have these suffixes; a gauge's name with _sum behind it belongs to
            // no family.
            if (exposition.Types.count(base) && exposition.Types.at(base) == "histogram") return base;
        }
    }
    return "";
}

// Backslash, quote and newline each become two characters and everything else passes through. The
// case with all three in a row shows that the backslashes added for one are not escaped again for
// another: three characters in, six out.
TEST(MetricsLabels, ValuesAreEscaped) {
    struct Case {
        const char* In;
        const char* Out;
    };
    const Case cases[] = {
        {"/v1/jobs", "/v1/jobs"},
        {"a\\b", "a\\\\b"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"two\nlines", "two\\nlines"},
        {"\\\"\n", "\\\\\\\"\\n"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(EscapeLabelValue(c.In), c.Out) << c.In;
}

TEST(MetricsCounters, StreamSlotsStopAtTheLimit) {
    Metrics metrics;
    EXPECT_TRUE(metrics.TryOpenStream(2));
    EXPECT_TRUE(metrics.TryOpenStream(2));
    // A refused call must not take a slot: the count below is still 2, and one StreamClosed is
    // enough for the next try to succeed.
    EXPECT_FALSE(metrics.TryOpenStream(2));
    EXPECT_EQ(metrics.StreamClients(), 2);
    metrics.StreamClosed();
    EXPECT_EQ(metrics.StreamClients(), 1);
    EXPECT_TRUE(metrics.TryOpenStream(2));
    metrics.StreamOpened();  // counted without the check
    EXPECT_EQ(metrics.StreamClients(), 3);
}

// Gives every test its own directory, database and Metrics. googletest builds a new fixture object
// for each test, so the counters start at zero and no rows carry over.
class MetricsRenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the name it chose over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/pbxhost-metrics-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/host.db";
        std::string error;
        db_ = Store::Open(path_, OpenMode::CreateOrMigrate, &error);
        ASSERT_TRUE(db_) << error;
    }
    void TearDown() override {
        // The store is closed before its files are removed, and the files go before the directory
        // because rmdir takes only an empty one. Unlinking a side file that is not there fails
        // without effect.
        db_.reset();
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path_ + suffix).c_str());
        ::rmdir(dir_.c_str());
    }
    // ASSERT leaves only this helper: the test is marked failed, but its body runs on after the
    // call.
    void Sql(const std::string& sql, const std::vector<Value>& binds = {}) {
        std::string error;
        ASSERT_TRUE(db_->Query(sql, binds, nullptr, &error)) << sql << ": " << error;
    }
    // A finished job queued at `created` whose last attempt ended at `finished`.
    void FinishedJob(const std::string& kind, const std::string& state, int64_t created, int64_t finished) {
        // The text times and duration_ms are the same for every job. Only created_unix and
        // finished_unix vary, and the histogram's expected figures follow from their difference.
        Sql("INSERT INTO jobs (kind, room, state, attempts, created_at, created_unix) VALUES (?, '101', ?, 1, "
            "'2026-12-24T07:30:00+01:00', ?)",
            {kind, state, created});
        // last_insert_rowid() is the job inserted just above, so no other insert may come between
        // the two statements.
        Sql("INSERT INTO job_attempts (job_id, attempt, state, started_at, finished_at, finished_unix, duration_ms, "
            "outcome) VALUES (last_insert_rowid(), 1, 'done', '2026-12-24T07:30:00+01:00', "
            "'2026-12-24T07:30:00+01:00', ?, 100, ?)",
            {finished, state});
    }
    // Fails on any table that could not be read. The test that expects such a line calls
    // metrics_.Render itself.
    Exposition Render() {
        const std::string text = metrics_.Render(*db_);
        EXPECT_EQ(text.find("not read"), std::string::npos) << text;
        return Parse(text);
    }

    std::string dir_, path_;
    std::unique_ptr<Store> db_;
    Metrics metrics_;
};

TEST_F(MetricsRenderTest, EveryFamilyIsDeclaredAndEverySampleBelongsToOne) {
    metrics_.CountRequest("/v1/jobs", 202);
    const Exposition exposition = Render();
    const std::map<std::string, std::string> families = {
        {"pbxhost_link_up", "gauge"},
        {"pbxhost_alarm", "gauge"},
        {"pbxhost_jobs_total", "gauge"},
        {"pbxhost_job_duration_seconds", "histogram"},
        {"pbxhost_records_total", "counter"},
        {"pbxhost_link_reconnects_total", "counter"},
        {"pbxhost_http_requests_total", "counter"},
        {"pbxhost_http_refused_peers_total", "counter"},
        {"pbxhost_event_stream_clients", "gauge"},
        {"pbxhost_last_charge_timestamp_seconds", "gauge"},
    };
    for (const auto& [name, type] : families) {
        SCOPED_TRACE(name);
        // ASSERT, because at() below would throw for a family that is not there.
        ASSERT_EQ(exposition.Types.count(name), 1u);
        EXPECT_EQ(exposition.Types.at(name), type);
        EXPECT_EQ(exposition.Helps.count(name), 1u);
    }
    for (const Sample& sample : exposition.Samples) {
        // Before the first declaration, FamilyOf and Parse's current family are both empty and so
        // agree; this check rules out a sample in that place.
        EXPECT_NE(FamilyOf(exposition, sample.Name), "") << "a sample of no declared family: " << sample.Name;
    }
    // Every known kind and state is there, at zero, before any job.
    const Sample* none = exposition.Find("pbxhost_jobs_total", {{"kind", "cancel-wakeup"}, {"state", "cancelled"}});
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->Value, "0");
    EXPECT_EQ(exposition.Find("pbxhost_link_up")->Value, "0") << "no run: the link is down";
    EXPECT_EQ(exposition.Find("pbxhost_last_charge_timestamp_seconds"), nullptr) << "no charge yet";
}

TEST_F(MetricsRenderTest, RequestLabelsComeBackAsTheyWentIn) {
    // Holds all three characters that need escaping, and braces that must survive inside the
    // quotes.
    const std::string odd = "/v1/rooms/{room}\"\\\n";
    metrics_.CountRequest(odd, 404);
    metrics_.CountRequest(odd, 404);
    metrics_.CountRequest("/v1/jobs", 202);
    metrics_.CountRefusedPeer();
    const Exposition exposition = Render();
    const Sample* sample = exposition.Find("pbxhost_http_requests_total", {{"route", odd}, {"code", "404"}});
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(sample->Value, "2");
    ASSERT_NE(exposition.Find("pbxhost_http_requests_total", {{"route", "/v1/jobs"}, {"code", "202"}}), nullptr);
    EXPECT_EQ(exposition.Find("pbxhost_http_refused_peers_total")->Value, "1");
}

TEST_F(MetricsRenderTest, RecordsAndReconnectsAreCountedFromEvents) {
    // Of the links, the first up counts nothing, the up after the first down is 1, the repeated up
    // adds nothing, and the up after the second down makes 2. Both kinds of wakeup event fall
    // under wakeup_event, and job.queued is no record.
    const char* events[] = {"charge.created",   "charge.created", "room_status.reported", "wakeup.reported",
                            "wakeup.confirmed", "link.up",        "link.down",            "link.up",
                            "link.up",          "job.queued",     "link.down",            "link.up"};
    // Every event has the same seq, so the expected counts hold only if events are counted as they
    // come and not told apart by seq.
    for (const char* type : events) metrics_.OnEvent({{"seq", 1}, {"type", type}, {"data", nlohmann::json::object()}});
    metrics_.OnEvent(nlohmann::json::array());  // not an event: ignored
    const Exposition exposition = Render();
    const std::pair<const char*, const char*> records[] = {{"charge", "2"}, {"room_status", "1"}, {"wakeup_event", "2"}};
    for (const auto& [type, n] : records) {
        const Sample* sample = exposition.Find("pbxhost_records_total", {{"type", type}});
        ASSERT_NE(sample, nullptr) << type;
        EXPECT_EQ(sample->Value, n) << type;
    }
    EXPECT_EQ(exposition.Find("pbxhost_link_reconnects_total")->Value, "2")
        << "a reconnect is an up after a down; the first up and a repeated one are none";
}

TEST_F(MetricsRenderTest, DatabaseFiguresAreWhatTheRowsSay) {
    std::string error;
    ASSERT_TRUE(db_->SetHostState(4242, 1000, "up", 1000, 1, "10.0.0.5:4000", &error)) << error;
    // Durations 0, 1, 3, 40 and 400 s; a pending job and a cancelled one are no outcome.
    FinishedJob("checkin", "confirmed", 1000, 1000);
    FinishedJob("checkin", "confirmed", 1000, 1001);
    FinishedJob("checkout", "refused", 1000, 1003);
    FinishedJob("wakeup", "unconfirmed", 1000, 1040);
    FinishedJob("wakeup", "confirmed", 1000, 1400);
    // Neither job gets an attempt, so both appear in the job counts but not in the histogram. This
    // row names no state and is expected as pending.
    Sql("INSERT INTO jobs (kind, room, created_unix) VALUES ('enable', '102', 1000)");
    Sql("INSERT INTO jobs (kind, room, state, created_unix) VALUES ('disable', '102', 'cancelled', 1000)");
    // The start and the time of receipt are far apart, 1 against 1798093800, so the gauge shows
    // which of them it reports: the receipt.
    Sql("INSERT INTO charges (room, number, start, start_unix, start_pbx, duration_s, amount, received_at, "
        "received_unix) VALUES ('101', '1', '2026-12-24T07:30:00+01:00', 1, 'x', 1, 1.0, "
        "'2026-12-24T07:30:00+01:00', 1798093800)");

    const Exposition exposition = Render();
    EXPECT_EQ(exposition.Find("pbxhost_link_up")->Value, "1");
    EXPECT_EQ(exposition.Find("pbxhost_alarm")->Value, "1");
    const std::tuple<const char*, const char*, const char*> jobs[] = {
        {"checkin", "confirmed", "2"}, {"checkout", "refused", "1"},   {"wakeup", "unconfirmed", "1"},
        {"wakeup", "confirmed", "1"},  {"enable", "pending", "1"},    {"disable", "cancelled", "1"},
        {"checkin", "pending", "0"},
    };
    for (const auto& [kind, state, n] : jobs) {
        const Sample* sample = exposition.Find("pbxhost_jobs_total", {{"kind", kind}, {"state", state}});
        ASSERT_NE(sample, nullptr) << kind << " " << state;
        EXPECT_EQ(sample->Value, n) << kind << " " << state;
    }
    // Buckets are cumulative and include their bound. Of 0, 1, 3, 40 and 400 s, only 0 is within
    // 0.5; 1 falls in le 1; 3 first counts at 5; 40 at 60; and 400 only in +Inf, which therefore
    // equals the count.
    const std::pair<const char*, const char*> buckets[] = {{"0.5", "1"}, {"1", "2"},  {"2", "2"},  {"5", "3"},
                                                           {"10", "3"},  {"30", "3"}, {"60", "4"}, {"300", "4"},
                                                           {"+Inf", "5"}};
    for (const auto& [le, n] : buckets) {
        const Sample* sample = exposition.Find("pbxhost_job_duration_seconds_bucket", {{"le", le}});
        ASSERT_NE(sample, nullptr) << le;
        EXPECT_EQ(sample->Value, n) << "le " << le;
    }
    EXPECT_EQ(exposition.Find("pbxhost_job_duration_seconds_count")->Value, "5");
    // 0 + 1 + 3 + 40 + 400, in seconds and written without a fraction.
    EXPECT_EQ(exposition.Find("pbxhost_job_duration_seconds_sum")->Value, "444");
    EXPECT_EQ(exposition.Find("pbxhost_last_charge_timestamp_seconds")->Value, "1798093800");

    // Still says "up" and 1 as before; only the first argument, now 0, and the address, now empty,
    // differ. Both gauges must drop to 0 all the same, and the second Render must read the row
    // again.
    ASSERT_TRUE(db_->SetHostState(0, 1000, "up", 1000, 1, "", &error)) << error;
    const Exposition stopped = Render();
    EXPECT_EQ(stopped.Find("pbxhost_link_up")->Value, "0") << "a run that ended holds no link";
    EXPECT_EQ(stopped.Find("pbxhost_alarm")->Value, "0");
}

TEST_F(MetricsRenderTest, AnUnreadableTableIsACommentNotABrokenExposition) {
    Sql("DROP TABLE job_attempts");
    const std::string text = metrics_.Render(*db_);
    EXPECT_NE(text.find("# pbxhost_job_duration_seconds not read: "), std::string::npos) << text;
    // Parsing the whole text shows that the lines around the comment still follow the grammar.
    const Exposition exposition = Parse(text);
    EXPECT_EQ(exposition.Find("pbxhost_job_duration_seconds_count"), nullptr);
    // The job counts need only the jobs table, so they are still written, with their zeros, when
    // the attempts are gone.
    EXPECT_NE(exposition.Find("pbxhost_jobs_total", {{"kind", "checkin"}, {"state", "pending"}}), nullptr);
}

}  // namespace
}  // namespace pbxhost::api
