// The event log on a temporary database: every record a program stores,
// through the store or with plain SQL, gets its event from a trigger in the
// same statement (its type, its moment and its data), a change that is no
// event gets none, and a record that is not stored leaves no event; prune
// removes old events without ever letting a seq repeat, and removes a
// charge only once every consumer in use has taken it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "local_time.h"
#include "store.h"
#include "texts.h"
#include "time_zone_scope.h"

namespace pbxhost {
namespace {

using nlohmann::json;

// Keeps one open store per test and hands it to the helpers, which read and write through it.
// Reopen() swaps in an empty database, so a table of cases can start each from the same state,
// with ids and seqs counting from 1 again.
class EventLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/pbxhost-events-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        Reopen();
    }
    void TearDown() override {
        // The store is closed before its files are deleted.
        store_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    // A new, empty database in place of the last one.
    void Reopen() {
        store_.reset();
        ++serial_;
        // Each database gets a name of its own (host1.db, host2.db and so on), so no row, WAL file
        // or sequence of an earlier case can reach the next.
        path_ = dir_ + "/host" + std::to_string(serial_) + ".db";
        std::string error;
        store_ = Store::Open(path_, OpenMode::CreateOrMigrate, &error);
        ASSERT_TRUE(store_) << error;
    }
    // Runs each of the statements `sql` holds, split at ';'.
    void Exec(const std::string& sql) {
        size_t from = 0;
        while (from < sql.size()) {
            // The split knows nothing of quotes, so a ';' inside a string literal would cut the
            // statement in two. Each piece runs as a Query of its own; when one fails, those
            // before it stay stored.
            size_t end = sql.find(';', from);
            if (end == std::string::npos) end = sql.size();
            const std::string statement = sql.substr(from, end - from);
            from = end + 1;
            // A ';' at the end, or a blank between two, leaves a piece with no SQL in it, which is
            // skipped.
            if (statement.find_first_not_of(" \n") == std::string::npos) continue;
            std::string error;
            ASSERT_TRUE(store_->Query(statement, {}, nullptr, &error)) << error << "\n" << statement;
        }
    }
    int64_t Count(const std::string& sql) {
        std::vector<Row> rows;
        std::string error;
        EXPECT_TRUE(store_->Query(sql, {}, &rows, &error)) << error;
        return rows.empty() || rows[0].empty() ? -1 : IntOf(rows[0], rows[0][0].Name);
    }
    // Returns the events after the given seq, that one left out, in seq order. Seqs start at 1, so
    // the default of 0 returns the whole log.
    std::vector<Row> Events(int64_t after = 0) {
        std::vector<Row> rows;
        std::string error;
        EXPECT_TRUE(store_->Query("SELECT seq, type, at, at_unix, data FROM events WHERE seq > ? ORDER BY seq", {after},
                                  &rows, &error))
            << error;
        return rows;
    }
    // Answers 0 for an empty log, where max() alone would give null, so "last + 1" is right for
    // the first event too.
    int64_t LastSeq() { return Count("SELECT coalesce(max(seq), 0) AS last FROM events"); }

    std::string dir_, path_;
    int serial_ = 0;
    std::unique_ptr<Store> store_;
};

// The numbers agree with each other: 3725 seconds are 1 h 2 min 5 s, so a call begun at 14:30:00
// ends at 15:32:05, the moment it is received, and 1798032600 + 3725 = 1798036325. The event must
// carry the moment of receipt, not the start.
const char kCharge[] =
    "INSERT INTO charges (room, number, start, start_unix, start_pbx, duration_s, amount, received_at, "
    "received_unix) VALUES ('101', '0981234567', '2026-12-23T14:30:00+01:00', 1798032600, '2026-12-23 14:30:00', "
    "3725, 12.5, '2026-12-23T15:32:05+01:00', 1798036325)";

// One change and the event it must leave. Action holds a single change, since the test accepts
// exactly one new event or none. AtUnix is compared only when At is set; the other cases put 0
// there.
struct TriggerCase {
    const char* Name;
    const char* Setup;   // SQL run before; its events are not looked at
    const char* Action;  // SQL whose events are
    const char* Type;    // nullptr: no event
    const char* Data;    // the event's data as JSON
    const char* At;      // nullptr: now (at_unix within a few seconds, at its ISO text)
    int64_t AtUnix;
};

TEST_F(EventLogTest, EachRecordWrittenWithPlainSqlGetsItsEventFromATrigger) {
    // Some rules the cases pin down: the amount is text in the event though the column holds a
    // number; a wake-up job's wakeup_at is its date and time joined, with no offset; wake-up codes
    // 22, 14 and 15 each have a type of their own and 99 has none; lost and reset both become
    // link.down. A job's finish is an event only when its state changes to a final one. The
    // finishing updates set only the text finished_at, so at_unix has to be worked out from it:
    // 10:00:05+01:00 gives 1798016405.
    const TriggerCase cases[] = {
        {"a charge", "", kCharge, "charge.created",
         R"({"charge_id":1,"room":"101","number":"0981234567","start":"2026-12-23T14:30:00+01:00",
             "duration_s":3725,"amount":"12.5"})",
         "2026-12-23T15:32:05+01:00", 1798036325},
        {"a duplicate of a charge is counted, no new event", kCharge,
         "UPDATE charges SET duplicates = duplicates + 1, last_duplicate_at = 'x' WHERE id = 1", nullptr, "", nullptr,
         0},
        {"a room status", "",
         "INSERT INTO room_status (received_at, received_unix, reported_at, room, employer, status) " "VALUES ('2026-12-23T08:00:01+01:00', 1798009201, '2026-12-23T08:00:00+01:00', '101', '0001', '3')",
         "room_status.reported",
         R"({"room":"101","employer":"0001","status":"3","reported_at":"2026-12-23T08:00:00+01:00"})",
         "2026-12-23T08:00:01+01:00", 1798009201},
        {"a wake-up's result (22)", "",
         "INSERT INTO wakeup_events (received_at, received_unix, code, kind, room, wakeup_at, status, job_id) " "VALUES ('2026-12-24T07:30:05+01:00', 1798093805, '22', 'status', '101', '2026-12-24T07:30:00+01:00', '1', 7)",
         "wakeup.reported",
         R"({"room":"101","wakeup_at":"2026-12-24T07:30:00+01:00","status":"1","code":"22","job_id":7})",
         "2026-12-24T07:30:05+01:00", 1798093805},
        {"a wake-up confirmed (14) without a job", "",
         "INSERT INTO wakeup_events (received_at, received_unix, code, kind, room, wakeup_at, status) " "VALUES ('2026-12-23T22:00:00+01:00', 1798059600, '14', 'set', 'A 1', '2026-12-24T07:30:00+01:00', '0')",
         "wakeup.confirmed",
         R"({"room":"A 1","wakeup_at":"2026-12-24T07:30:00+01:00","status":"0","code":"14","job_id":null})",
         "2026-12-23T22:00:00+01:00", 1798059600},
        {"a wake-up's cancel confirmed (15)", "",
         "INSERT INTO wakeup_events (received_at, received_unix, code, kind, room, wakeup_at, status, job_id) " "VALUES ('2026-12-23T22:00:00+01:00', 1798059600, '15', 'cancel', '101', NULL, '0', 3)",
         "wakeup.cancel_confirmed", R"({"room":"101","wakeup_at":null,"status":"0","code":"15","job_id":3})",
         "2026-12-23T22:00:00+01:00", 1798059600},
        {"another wake-up code is no event", "",
         "INSERT INTO wakeup_events (received_at, received_unix, code, kind, room, status) " "VALUES ('2026-12-23T22:00:00+01:00', 1798059600, '99', 'other', '101', '0')",
         nullptr, "", nullptr, 0},
        {"a job queued by plain SQL with no time of its own", "",
         "INSERT INTO jobs (kind, room) VALUES ('checkin', '101')", "job.queued",
         R"({"job_id":1,"kind":"checkin","room":"101","wakeup_at":null,"pms_ref":null})", nullptr, 0},
        {"a wake-up job with the PMS's reference", "",
         "INSERT INTO jobs (kind, room, wakeup_date, wakeup_time, created_at, created_unix, pms_ref) " "VALUES ('wakeup', '101', '2026-12-24', '07:30', '2026-12-23T21:00:00+01:00', 1798056000, 'R-42')",
         "job.queued", R"({"job_id":1,"kind":"wakeup","room":"101","wakeup_at":"2026-12-24T07:30","pms_ref":"R-42"})",
         "2026-12-23T21:00:00+01:00", 1798056000},
        {"a job confirmed", "INSERT INTO jobs (kind, room, pms_ref) VALUES ('checkout', '205', 'R-1')",
         "UPDATE jobs SET state = 'confirmed', attempts = 1, finished_at = '2026-12-23T10:00:05+01:00' WHERE id = 1",
         "job.finished",
         R"({"job_id":1,"kind":"checkout","room":"205","state":"confirmed","attempts":1,"error_code":null,
             "detail":null,"pms_ref":"R-1"})",
         "2026-12-23T10:00:05+01:00", 1798016405},
        {"a job refused, finished by plain SQL with no time", "INSERT INTO jobs (kind, room) VALUES ('enable', '205')",
         "UPDATE jobs SET state = 'refused', attempts = 2, error_code = 'E3', detail = 'no such room' WHERE id = 1",
         "job.finished",
         R"({"job_id":1,"kind":"enable","room":"205","state":"refused","attempts":2,"error_code":"E3",
             "detail":"no such room","pms_ref":null})",
         nullptr, 0},
        {"a job cancelled", "INSERT INTO jobs (kind, room) VALUES ('disable', '205')",
         "UPDATE jobs SET state = 'cancelled', finished_at = '2026-12-23T10:00:05+01:00' WHERE id = 1", "job.finished",
         R"({"job_id":1,"kind":"disable","room":"205","state":"cancelled","attempts":0,"error_code":null,
             "detail":null,"pms_ref":null})",
         "2026-12-23T10:00:05+01:00", 1798016405},
        {"an attempt that leaves the job pending is no event",
         "INSERT INTO jobs (kind, room) VALUES ('checkin', '101')",
         "UPDATE jobs SET state = 'pending', attempts = attempts + 1 WHERE id = 1", nullptr, "", nullptr, 0},
        {"a retry making a refused job pending is no event",
         "INSERT INTO jobs (kind, room, state) VALUES ('checkin', '101', 'refused')",
         "UPDATE jobs SET state = 'pending' WHERE id = 1", nullptr, "", nullptr, 0},
        {"a final state written again is no second event",
         "INSERT INTO jobs (kind, room) VALUES ('checkin', '101'); UPDATE jobs SET state = 'confirmed'",
         "UPDATE jobs SET state = 'confirmed', detail = 'again' WHERE id = 1", nullptr, "", nullptr, 0},
        {"the link up", "",
         "INSERT INTO link_events (at, at_unix, event, cause, detail) " "VALUES ('2026-12-23T06:00:00+01:00', 1798002000, 'connected', 'link', '127.0.0.1:5001')",
         "link.up", R"({"detail":"127.0.0.1:5001"})", "2026-12-23T06:00:00+01:00", 1798002000},
        {"the link lost", "",
         "INSERT INTO link_events (at, at_unix, event, cause, detail) " "VALUES ('2026-12-23T06:10:00+01:00', 1798002600, 'lost', 'link', 'the peer closed the link')",
         "link.down", R"({"cause":"link","detail":"the peer closed the link"})", "2026-12-23T06:10:00+01:00",
         1798002600},
        {"the link reset", "",
         "INSERT INTO link_events (at, at_unix, event, cause, detail) " "VALUES ('2026-12-23T06:10:00+01:00', 1798002600, 'reset', 'keepalive', 'no answer')",
         "link.down", R"({"cause":"keepalive","detail":"no answer"})", "2026-12-23T06:10:00+01:00", 1798002600},
        {"an alarm raised", "",
         "INSERT INTO link_events (at, at_unix, event, cause) " "VALUES ('2026-12-23T06:10:00+01:00', 1798002600, 'alarm_raised', 'link')",
         "alarm.raised", R"({"cause":"link"})", "2026-12-23T06:10:00+01:00", 1798002600},
        {"an alarm cleared", "",
         "INSERT INTO link_events (at, at_unix, event, cause) " "VALUES ('2026-12-23T06:10:00+01:00', 1798002600, 'alarm_cleared', 'link')",
         "alarm.cleared", R"({"cause":"link"})", "2026-12-23T06:10:00+01:00", 1798002600},
        {"a time-out is no event", "",
         "INSERT INTO link_events (at, at_unix, event, cause) " "VALUES ('2026-12-23T06:10:00+01:00', 1798002600, 'timeout', 'link')",
         nullptr, "", nullptr, 0},
        {"a staff message is no event", "",
         "INSERT INTO messages (at, at_unix, text) VALUES ('2026-12-23T06:10:00+01:00', 1798002600, 'Alarm')", nullptr,
         "", nullptr, 0},
    };
    // Cases without a time of their own are checked against IsoLocal, whose text depends on the
    // zone, so the zone is fixed for the whole run.
    test::TimeZoneScope zone("Europe/Zagreb");
    for (const TriggerCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Reopen();
        if (*c.Setup) Exec(c.Setup);
        // Taken after Setup, so the events that Setup itself caused are left out of the
        // comparison.
        const int64_t last = LastSeq();
        // The clock is read on both sides of the action. An event stamped with the present moment
        // must lie between the two readings, however slowly the test runs.
        const int64_t before = NowInstant();
        Exec(c.Action);
        const int64_t after = NowInstant();
        const std::vector<Row> events = Events(last);
        if (c.Type == nullptr) {
            // The message reads events[0], which exists only when the check fails; gtest evaluates
            // it only then, so an empty list is not indexed.
            EXPECT_TRUE(events.empty()) << TextOf(events[0], "type");
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        // The next seq with none skipped.
        EXPECT_EQ(IntOf(events[0], "seq"), last + 1);
        EXPECT_EQ(TextOf(events[0], "type"), c.Type);
        // Both sides are parsed, so the order of keys and the white space do not matter. Types
        // still do: a null is not a missing key, and "12.5" is not 12.5.
        EXPECT_EQ(json::parse(TextOf(events[0], "data")), json::parse(c.Data)) << TextOf(events[0], "data");
        const int64_t atUnix = IntOf(events[0], "at_unix");
        if (c.At != nullptr) {
            EXPECT_EQ(TextOf(events[0], "at"), c.At);
            EXPECT_EQ(atUnix, c.AtUnix);
        } else {
            EXPECT_GE(atUnix, before);
            EXPECT_LE(atUnix, after);
            EXPECT_EQ(TextOf(events[0], "at"), IsoLocal(atUnix));
        }
    }
}

// A record the database refuses is not stored, and neither is its event:
// the trigger's row goes with the failed statement.
TEST_F(EventLogTest, ARecordThatIsNotStoredLeavesNoEvent) {
    // This charge must be stored first, so that the same insert in the list below is a repeat.
    Exec(kCharge);
    const int64_t last = LastSeq();
    std::string error;
    const char* const refused[] = {
        kCharge,  // the same call again: the unique key refuses it
        "INSERT INTO room_status (received_at, received_unix, reported_at, room, employer) " "VALUES ('r', 1, 'r', '101', '0001')",  // no status
        "INSERT INTO jobs (kind, room, state) VALUES ('checkin', '101', 'lost')",
        "INSERT INTO link_events (at, at_unix, event) VALUES ('a', 1, 'connected')",  // no cause
    };
    for (const char* sql : refused) {
        SCOPED_TRACE(sql);
        EXPECT_FALSE(store_->Query(sql, {}, nullptr, &error));
    }
    // A transaction that fails after its record was written takes the event along.
    EXPECT_FALSE(store_->Transaction(
        [](Store::Tx& tx, std::string* e) {
            // The first insert succeeds and its trigger has written an event by the time the
            // second names a table that does not exist. Both rows have to go when the body answers
            // false.
            return tx.Query("INSERT INTO jobs (kind, room) VALUES ('checkin', '102')", {}, nullptr, e) &&
                   tx.Query("INSERT INTO nowhere VALUES (1)", {}, nullptr, e);
        },
        &error));
    // One check for all of the above: nothing in the log after the first charge's event, from the
    // single statements or from the transaction.
    EXPECT_TRUE(Events(last).empty());
    EXPECT_EQ(Count("SELECT count(*) FROM jobs"), 0);
}

// What the store itself writes gets the same events, in the order the
// records were stored.
TEST_F(EventLogTest, TheStoresOwnRecordsGetTheirEventsInOrder) {
    test::TimeZoneScope zone("Europe/Zagreb");
    std::string error;
    // Each record below is given a moment a little later than the one before, so the events' times
    // show which record each came from.
    const int64_t now = 1798056000;
    const int64_t job = store_->EnqueueJob(JobKind::WakeUp, "101", "2026-12-24", "07:30", now, &error);
    ASSERT_GT(job, 0) << error;
    ASSERT_TRUE(store_->AddLinkEvent(now + 1, "connected", "link", "peer", &error)) << error;
    AttemptRecord a;
    a.JobId = job;
    // The attempt has to be begun before it is recorded, since its id goes into the record. It
    // starts at now + 2 and finishes at now + 3, and the event must take the finish.
    a.AttemptId = store_->BeginAttempt(job, now + 2, &error);
    a.StartedAt = now + 2;
    a.FinishedAt = now + 3;
    a.Result = Outcome::Refused;
    a.ErrorCode = "E1";
    a.Detail = "busy";
    // RecordAttempt answers the state the job is left in, here a final one, so this call is what
    // causes job.finished.
    ASSERT_EQ(store_->RecordAttempt(a, 0, &error), "refused") << error;
    ChargeRecord c;
    c.Room = "101";
    c.Number = "0981234567";
    c.StartWall = WallTime{2026, 12, 23, 20, 0, 0};
    c.Start = 1798052400;
    c.DurationSeconds = 60;
    c.Amount = 0.35;
    c.ReceivedAt = now + 4;
    ASSERT_TRUE(store_->AddCharge(c, &error).Stored) << error;
    // The same record again is reported as a duplicate and counted on the stored charge. The list
    // of types below holds only one charge.created, so it added no event.
    ASSERT_TRUE(store_->AddCharge(c, &error).Duplicate);
    ASSERT_TRUE(store_->AddRoomStatus(now + 5, now + 5, "101", "0001", "3", &error));
    ASSERT_TRUE(store_->AddWakeUpEvent(now + 6, "14", "set", "101", 1798093800, "0", job, &error));

    const std::vector<Row> events = Events();
    std::vector<std::string> types;
    for (const Row& e : events) types.push_back(TextOf(e, "type"));
    EXPECT_EQ(types, (std::vector<std::string>{"job.queued", "link.up", "job.finished", "charge.created",
                                               "room_status.reported", "wakeup.confirmed"}));
    // Fatal, because the checks below index the events up to 5.
    ASSERT_EQ(events.size(), 6u);
    for (size_t i = 0; i < events.size(); ++i) {
        // The expected offsets from now are 0, 1, 3, 4, 5 and 6. From the third event on, the
        // offset is i + 1, because now + 2 is the attempt's start, which has no event.
        EXPECT_EQ(IntOf(events[i], "at_unix"), now + static_cast<int64_t>(i == 0 ? 0 : i == 1 ? 1 : i + 1));
        EXPECT_EQ(TextOf(events[i], "at"), IsoLocal(IntOf(events[i], "at_unix")));
    }
    const json finished = json::parse(TextOf(events[2], "data"));
    EXPECT_EQ(finished["state"], "refused");
    EXPECT_EQ(finished["attempts"], 1);
    EXPECT_EQ(finished["error_code"], "E1");
    EXPECT_EQ(finished["detail"], "busy");
    EXPECT_EQ(json::parse(TextOf(events[3], "data"))["amount"], "0.35");
    EXPECT_EQ(json::parse(TextOf(events[5], "data"))["job_id"], job);
}

// An event's moment when its record has no time of its own is written as
// IsoLocal writes it, whatever the zone: the offset's sign, half and
// quarter hours, summer time.
TEST_F(EventLogTest, AMomentComputedInSqlReadsAsIsoLocalInEveryZone) {
    // The two instants in the repeated hour are 3600 seconds apart and both read 02:30 in Zagreb.
    // Only the offset tells them apart, +02:00 for the first and +01:00 for the second, so an
    // offset taken from the wall time alone would get one of them wrong.
    struct Case {
        const char* Zone;
        int64_t Instant;
    } const cases[] = {
        {"Europe/Zagreb", 1798056000},     // winter, +01:00
        {"Europe/Zagreb", 1782900000},     // summer, +02:00
        {"Europe/Zagreb", 1792888200},     // the first 02:30 of the repeated hour
        {"Europe/Zagreb", 1792891800},     // the second
        {"America/St_Johns", 1798056000},  // -03:30
        {"Asia/Kathmandu", 1798056000},    // +05:45
        {"UTC", 1798056000},
        {"Pacific/Kiritimati", 1798056000},  // +14:00
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Zone) + " " + std::to_string(c.Instant));
        // In force before the database is opened and the row written, and for the expected text
        // too, so SQL and IsoLocal work in the same zone.
        test::TimeZoneScope zone(c.Zone);
        Reopen();
        // Gives the instant but not its text, so the text in the event has to be computed in SQL.
        Exec("INSERT INTO jobs (kind, room, created_unix) VALUES ('checkin', '101', " + std::to_string(c.Instant) +
             ")");
        const std::vector<Row> events = Events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(TextOf(events[0], "at"), IsoLocal(c.Instant));
        EXPECT_EQ(IntOf(events[0], "at_unix"), c.Instant);
    }
}

// charge.created's amount is the text the API writes for the charge:
// the shortest that reads back as the same value.
TEST_F(EventLogTest, AChargesAmountIsTheShortestTextThatReadsBackAsTheAmount) {
    // Whole, negative, zero, very large and very small values, where number formats tend to switch
    // to exponents or drop digits. The sums need all 17 digits: 0.1 + 0.2 is stored as
    // 0.30000000000000004, and writing 0.3 would read back as another value.
    const double amounts[] = {12.5,           0.35,      100,       -3,      0,       0.1,   7.77, 1234567.25,
                              100000,         1.5e6,     0.0001,    0.001,   0.00015, 1e-05, 1e14, 123456789012345,
                              99999999999.99, 0.1 + 0.2, 1.1 + 2.2, 1.0 / 3, 2.5e-7,  450};
    int n = 0;
    for (double amount : amounts) {
        SCOPED_TRACE(amount);
        std::string error;
        // The number called differs from row to row, because everything else but the amount is the
        // same and the unique key on charges would refuse a repeat.
        ++n;
        ASSERT_TRUE(store_->Query(
            "INSERT INTO charges (room, number, start, start_unix, start_pbx, duration_s, amount, received_at, " "received_unix) VALUES ('101', ?, 's', 1, 's', 1, ?, 'r', 1)",
            {std::to_string(n), amount}, nullptr, &error))
            << error;
        // Asks for what follows the last seq but one, which is the newest event alone.
        const std::vector<Row> events = Events(LastSeq() - 1);
        ASSERT_EQ(events.size(), 1u);
        // The conversion to a string throws if the amount is a JSON number, so this also checks
        // its type.
        const std::string text = json::parse(TextOf(events[0], "data"))["amount"];
        EXPECT_EQ(text, AmountText(amount));
        double back = 0;
        // from_chars ignores the locale and rounds to the nearest double, so the exact comparison
        // below is a fair test: a single lost digit that matters makes it fail.
        std::from_chars(text.data(), text.data() + text.size(), back);
        EXPECT_EQ(back, amount) << text;
    }
}

TEST_F(EventLogTest, ChargesArePostedEverOnceOneIsMarkedPosted) {
    Exec(kCharge);
    // The setting does not exist at all before the first posting; it is not there with a value of
    // 0.
    EXPECT_EQ(Count("SELECT count(*) FROM settings WHERE name = 'charges_posted_ever'"), 0);
    // A reference alone is not a posting; it is posted_at being set that counts.
    Exec("UPDATE charges SET posted_ref = 'x'");  // no posting yet
    EXPECT_EQ(Count("SELECT count(*) FROM settings WHERE name = 'charges_posted_ever'"), 0);
    Exec("UPDATE charges SET posted_at = '2026-12-24T10:00:00+01:00', posted_unix = 1798102800");
    EXPECT_EQ(Count("SELECT count(*) FROM settings WHERE name = 'charges_posted_ever' AND value = '1'"), 1);
    // Undone, the setting stays: posting was in use.
    Exec("UPDATE charges SET posted_at = NULL, posted_unix = NULL");
    EXPECT_EQ(Count("SELECT count(*) FROM settings WHERE name = 'charges_posted_ever' AND value = '1'"), 1);
    // A charge another program stores as posted counts too.
    Reopen();
    // Here the charge arrives with posted_at already set, so no update ever happens: the insert
    // must make the setting too. posted_unix is left out and is not needed for it.
    Exec(
        "INSERT INTO charges (room, number, start, start_unix, start_pbx, duration_s, amount, received_at, " "received_unix, posted_at) VALUES ('101', '1', 's', 1, 's', 1, 1, 'r', 1, 'p')");
    EXPECT_EQ(Count("SELECT count(*) FROM settings WHERE name = 'charges_posted_ever' AND value = '1'"), 1);
}

TEST_F(EventLogTest, PruneRemovesOldEventsRemembersTheLastAndSeqsNeverRepeat) {
    std::string error;
    // Gives seqs 1, 2 and 3 the moments 100, 200 and 300.
    for (int64_t at : {100, 200, 300}) ASSERT_TRUE(store_->AddLinkEvent(at, "connected", "link", "", &error)) << error;
    Store::PruneCounts counts;
    // The cut at 250 takes the events at 100 and 200. The mark becomes 2, the highest seq removed,
    // and the event at 300 stays.
    ASSERT_TRUE(store_->Prune(250, false, &counts, &error)) << error;
    EXPECT_EQ(counts.Events, 2);
    EXPECT_EQ(Count("SELECT count(*) FROM events"), 1);
    EXPECT_EQ(Count("SELECT CAST(value AS INTEGER) FROM settings WHERE name = 'events_pruned_through'"), 2);
    // Nothing older: the mark stays where it was.
    ASSERT_TRUE(store_->Prune(250, false, &counts, &error)) << error;
    // The count is for this call alone, not added to the 2 from the call before.
    EXPECT_EQ(counts.Events, 0);
    EXPECT_EQ(Count("SELECT CAST(value AS INTEGER) FROM settings WHERE name = 'events_pruned_through'"), 2);
    // Every event gone: the next still takes a larger seq.
    ASSERT_TRUE(store_->Prune(1000, false, &counts, &error)) << error;
    EXPECT_EQ(counts.Events, 1);
    EXPECT_EQ(Count("SELECT count(*) FROM events"), 0);
    EXPECT_EQ(Count("SELECT CAST(value AS INTEGER) FROM settings WHERE name = 'events_pruned_through'"), 3);
    ASSERT_TRUE(store_->AddLinkEvent(2000, "connected", "link", "", &error)) << error;
    // The table was empty before this insert, and a plain SQLite rowid would begin again at 1. A
    // repeated seq would look already seen to a reader that remembers the last one it took.
    EXPECT_EQ(LastSeq(), 4);
}

TEST_F(EventLogTest, PruneNeverLowersTheMarkWhenEventsAreOlderThanTheirSeq) {
    // An event's moment is its record's, so a later seq may hold an older
    // moment (a row written by hand, a clock set back): a prune may remove
    // a lower seq after a higher one, and the mark must stay at the higher.
    std::string error;
    ASSERT_TRUE(store_->AddLinkEvent(300, "connected", "link", "", &error)) << error;  // seq 1
    ASSERT_TRUE(store_->AddLinkEvent(100, "connected", "link", "", &error)) << error;  // seq 2
    Store::PruneCounts counts;
    // The cut at 200 removes seq 2, whose moment is 100, and leaves seq 1 with its moment of 300.
    // The mark goes to 2.
    ASSERT_TRUE(store_->Prune(200, false, &counts, &error)) << error;
    EXPECT_EQ(counts.Events, 1);
    EXPECT_EQ(Count("SELECT CAST(value AS INTEGER) FROM settings WHERE name = 'events_pruned_through'"), 2);
    // Now seq 1 goes as well. Setting the mark to the highest seq of this call would bring it back
    // to 1, though seq 2 is long gone.
    ASSERT_TRUE(store_->Prune(400, false, &counts, &error)) << error;
    EXPECT_EQ(counts.Events, 1);
    EXPECT_EQ(Count("SELECT CAST(value AS INTEGER) FROM settings WHERE name = 'events_pruned_through'"), 2);
}

TEST_F(EventLogTest, PruneKeepsTokensAndMovesAndIdempotencyKeysForADay) {
    std::string error;
    const int64_t now = 1798056000;
    // The token and the move below date from second 100, far before the cut, so they stay because
    // of what they are and not because of their age.
    ASSERT_TRUE(store_->AddToken("pms", "write", std::string(64, 'a'), 100, &error)) << error;
    Exec("INSERT INTO moves (from_room, to_room, created_at, created_unix) VALUES ('101', '102', 'c', 100)");
    Exec("INSERT INTO move_steps (move_id, step, action, room) VALUES (1, 1, 'checkin', '102')");
    // Ages of 86401, 86399 and 10 seconds: one just over a day, one just under, one new. The age
    // is also part of the key, which keeps the three keys distinct.
    for (int64_t age : {24 * 3600 + 1, 24 * 3600 - 1, 10})
        ASSERT_TRUE(store_->Query(
            "INSERT INTO idempotency (token_id, key, route, body, status, response, created_unix) " "VALUES (1, ?, 'POST /v1/jobs', '{}', 202, '{}', ?)",
            {"k" + std::to_string(age), now - age}, nullptr, &error))
            << error;
    Store::PruneCounts counts;
    // The cut is the present moment and charges are included, so all three keys are older than the
    // cut. Two must still stay, since keys are measured by a day back from the last argument and
    // not by the cut.
    ASSERT_TRUE(store_->Prune(now, true, &counts, &error, now)) << error;
    EXPECT_EQ(counts.IdempotencyKeys, 1);
    EXPECT_EQ(Count("SELECT count(*) FROM idempotency"), 2);
    EXPECT_EQ(Count("SELECT count(*) FROM tokens"), 1);
    EXPECT_EQ(Count("SELECT count(*) FROM moves"), 1);
    EXPECT_EQ(Count("SELECT count(*) FROM move_steps"), 1);
}

// A charge is removed once every consumer in use has taken it: the
// billing export once any batch exists, the PMS's posting once any charge
// was marked posted; with no consumer in use nothing took it.
TEST_F(EventLogTest, PruneRemovesAChargeOnlyOnceEveryConsumerInUseHasTakenIt) {
    struct Case {
        const char* Name;
        bool ExportUsed, PostingUsed;  // some other charge was exported / posted
        bool Exported, Posted;         // this charge was
        bool Removed;
    } const cases[] = {
        {"no consumer in use", false, false, false, false, false},
        {"exported, only export in use", true, false, true, false, true},
        {"not exported, only export in use", true, false, false, false, false},
        {"posted, only posting in use", false, true, false, true, true},
        {"not posted, only posting in use", false, true, false, false, false},
        {"exported and posted, both in use", true, true, true, true, true},
        {"exported not posted, both in use", true, true, true, false, false},
        {"posted not exported, both in use", true, true, false, true, false},
    };
    // Both are start times. The charges at 1000 lie before the cut and may go; the one at 2010
    // lies after it.
    const int64_t old = 1000, cut = 2000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Reopen();
        std::string error;
        // ASSERT_* inside a lambda leaves only the lambda, so a failed insert is recorded and the
        // case goes on.
        auto add = [&](const std::string& number, int64_t start) {
            ASSERT_TRUE(store_->Query(
                "INSERT INTO charges (room, number, start, start_unix, start_pbx, duration_s, amount, received_at, " "received_unix) VALUES ('101', ?, 's', ?, 's', 1, 1, 'r', 1)",
                {number, start}, nullptr, &error))
                << error;
        };
        add("this", old);
        add("other", old);
        add("recent", cut + 10);
        // It is the batch's row that puts the export in use. In an empty database its id is 1,
        // which the updates below write into export_batch.
        if (c.ExportUsed || c.Exported)
            Exec("INSERT INTO export_batches (created_at, created_unix, charges, file) VALUES ('c', 1, 1, 'f')");
        if (c.Exported) Exec("UPDATE charges SET export_batch = 1 WHERE number = 'this'");
        if (c.ExportUsed) Exec("UPDATE charges SET export_batch = 1 WHERE number = 'other'");
        // Setting posted_at also makes the trigger store charges_posted_ever, the lasting sign
        // that posting is in use.
        if (c.Posted) Exec("UPDATE charges SET posted_at = 'p', posted_unix = 1 WHERE number = 'this'");
        if (c.PostingUsed) Exec("UPDATE charges SET posted_at = 'p', posted_unix = 1 WHERE number = 'other'");
        Store::PruneCounts counts;
        ASSERT_TRUE(store_->Prune(cut, false, &counts, &error)) << error;
        // Charges go only when asked for: without the flag even one that every consumer has taken
        // stays.
        EXPECT_EQ(counts.Charges, 0) << "removed without --charges";
        ASSERT_TRUE(store_->Prune(cut, true, &counts, &error)) << error;
        // Looks for the row itself, since the count alone would not say which of the charges went.
        EXPECT_EQ(Count("SELECT count(*) FROM charges WHERE number = 'this'"), c.Removed ? 0 : 1);
        // The other one was taken by every consumer in use, when any is.
        const bool exportInUse = c.ExportUsed || c.Exported, postingInUse = c.PostingUsed || c.Posted;
        // Every consumer in use must have taken it, and at least one must be in use; without the
        // first condition, no consumer at all would count as taken. For "exported not posted, both
        // in use" the other charge was both exported and posted, so it goes while this one stays.
        const bool otherTaken =
            (exportInUse || postingInUse) && (!exportInUse || c.ExportUsed) && (!postingInUse || c.PostingUsed);
        EXPECT_EQ(Count("SELECT count(*) FROM charges WHERE number = 'other'"), otherTaken ? 0 : 1);
        EXPECT_EQ(Count("SELECT count(*) FROM charges WHERE number = 'recent'"), 1) << "a charge after the day";
    }
}

}  // namespace
}  // namespace pbxhost
