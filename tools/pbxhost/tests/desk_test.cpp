// What the front desk uses: a wake-up in the past is refused when it is
// queued, and one whose time passed while it waited in the queue is refused
// "expired" by the run instead of ringing late; `job cancel` and `job retry`
// change a job only from the states that allow it and never race the run;
// a show with --limit prints the newest rows, and --room and --state filter
// them. The store and the run's callbacks are tested on temporary files
// with the run's clock and terminal replaced; the command line and one run
// against a PBX scripted here as separate processes, every wait bounded
// only as a guard against a hung child.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "host.h"
#include "local_time.h"
#include "store.h"
#include "time_zone_scope.h"

namespace pbxhost {
namespace {

using Clock = std::chrono::steady_clock;
// The longest this test waits for the driver to connect, and again for each packet it sends. The
// waits end as soon as something arrives, so raising it doesn't slow a passing test.
constexpr auto kGuard = std::chrono::seconds(20);

// Session::Confirm passes this to ShowMessage ahead of ReleaseJob; the test that calls it then
// expects the job's state to be "confirmed".
const char kAck[] = "Primljen je ACK";

// The process's time zone for a test's life: UTC, where no clock change
// moves a wake-up computed as so many minutes ago.
class InUtc : public test::TimeZoneScope {
public:
    // MinutesFromNow converts with localtime_r in the process's zone, so an object of this class
    // has to be alive before the first call to it.
    InUtc() : TimeZoneScope("UTC") {}
};

// The local date and HH:MM `minutes` minutes from now (negative: ago), the
// seconds cut off: a wake-up set for it is from `-minutes` whole minutes to
// a minute less than one more late.
struct DayAndTime {
    // The forms the wakeup_date and wakeup_time columns are given here, such as "2026-03-05" and
    // "14:30". Both are left empty for a job that is not tied to a time, such as a check-in.
    std::string Date, Time;
};
DayAndTime MinutesFromNow(int64_t minutes) {
    // Date and time come from one instant, so they stay a pair across midnight: at 00:10:45, -30
    // gives yesterday's date and 23:40, which is 30 minutes and 45 seconds ago.
    const time_t at = static_cast<time_t>(NowInstant() + minutes * 60);
    tm local{};
    localtime_r(&at, &local);
    // A date takes ten characters and a time five, each with its terminating null, so both fit
    // with room to spare.
    char date[16], hm[8];
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    std::strftime(hm, sizeof hm, "%H:%M", &local);
    return {date, hm};
}

class TemporaryDirectory {
public:
    // mkdtemp writes the chosen name over the six X's, so the pattern has to be a writable array
    // and not a pointer to a literal. The name is new each time, which keeps tests running side by
    // side off each other's databases.
    TemporaryDirectory() {
        char pattern[] = "/tmp/pbxhost-desk-XXXXXX";
        EXPECT_NE(mkdtemp(pattern), nullptr);
        path_ = pattern;
    }
    // The overload that takes an error code reports a failed removal there instead of throwing,
    // which a destructor must not do.
    ~TemporaryDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// A failure to open is recorded but does not end the test, and the null pointer is handed back, so
// a caller that goes on to use the store checks it with ASSERT_TRUE first.
std::unique_ptr<Store> OpenStore(const std::string& path) {
    std::string error;
    auto s = Store::Open(path, OpenMode::CreateOrMigrate, &error);
    EXPECT_TRUE(s) << error;
    return s;
}

// Only the first column of the first row is read. An integer comes back in decimal, so a count of
// none is "0"; "(no row)" and "(null)" keep a missing job apart from a job whose column is empty.
std::string TextAt(Store& s, const std::string& sql, const std::vector<Value>& binds = {}) {
    std::vector<Row> rows;
    std::string error;
    EXPECT_TRUE(s.Query(sql, binds, &rows, &error)) << error;
    if (rows.empty()) return "(no row)";
    if (auto* t = std::get_if<std::string>(&rows[0][0].Data)) return *t;
    if (auto* n = std::get_if<int64_t>(&rows[0][0].Data)) return std::to_string(*n);
    return "(null)";
}

// Takes the id from the first column and keeps the order of the rows, so comparing the result with
// a list checks the sorting as well as the selection.
std::vector<int64_t> Ids(const std::vector<Row>& rows) {
    std::vector<int64_t> ids;
    for (const Row& r : rows) ids.push_back(std::get<int64_t>(r[0].Data));
    return ids;
}

// ---- the store ----

class DeskStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        store_ = OpenStore(dir_.Path() + "/desk.db");
        ASSERT_TRUE(store_);
    }

    // Each test has a new database, so the ids returned run 1, 2, 3 in the order of the calls, and
    // some tests write those numbers out.
    int64_t Enqueue(JobKind kind, const std::string& room) {
        std::string error;
        const int64_t id = store_->EnqueueJob(kind, room, "", "", NowInstant(), &error);
        EXPECT_GT(id, 0) << error;
        return id;
    }
    // One attempt of job `id`, begun and finished with `result`.
    std::string Attempt(int64_t id, Outcome result, int retries) {
        // Returns the state the store gives the job. `retries` decides what an unconfirmed attempt
        // leads to: with 2 the first one leaves the job "pending", with 0 it ends the job as
        // "unconfirmed".
        std::string error;
        AttemptRecord a;
        a.JobId = id;
        a.AttemptId = store_->BeginAttempt(id, NowInstant(), &error);
        EXPECT_GT(a.AttemptId, 0) << error;
        a.StartedAt = a.FinishedAt = NowInstant();
        a.Result = result;
        return store_->RecordAttempt(a, retries, &error);
    }
    // Gives "(no row)" for an id that is not there, which is what the no-such-job case compares
    // with.
    std::string State(int64_t id) { return TextAt(*store_, "SELECT state FROM jobs WHERE id = ?", {id}); }

    // Declared before the store so that it is destroyed after it: the database is closed before
    // its directory is removed.
    TemporaryDirectory dir_;
    std::unique_ptr<Store> store_;
};

// What state a case leaves its job in before the desk acts on it.
enum class Before { Pending, InFlight, PendingAfterUnconfirmed, Confirmed, Refused, Unconfirmed, Cancelled, NoSuchJob };

// The state column has no value for a job out with the driver: it still reads "pending", and only
// JobChange::InFlight tells the two apart. A cancel succeeds from pending alone, a retry from
// refused or unconfirmed alone.
TEST_F(DeskStoreTest, CancelAndRetryChangeAJobOnlyFromTheStatesThatAllowIt) {
    struct Case {
        const char* Name;
        Before From;
        JobChange Cancel;
        const char* AfterCancel;
        JobChange Retry;
        const char* AfterRetry;
    } const cases[] = {
        {"pending, never sent", Before::Pending, JobChange::Done, "cancelled", JobChange::WrongState, "pending"},
        {"out with the driver", Before::InFlight, JobChange::InFlight, "pending", JobChange::InFlight, "pending"},
        {"pending again after an unconfirmed attempt", Before::PendingAfterUnconfirmed, JobChange::Done, "cancelled",
         JobChange::WrongState, "pending"},
        {"confirmed", Before::Confirmed, JobChange::WrongState, "confirmed", JobChange::WrongState, "confirmed"},
        {"refused", Before::Refused, JobChange::WrongState, "refused", JobChange::Done, "pending"},
        {"unconfirmed", Before::Unconfirmed, JobChange::WrongState, "unconfirmed", JobChange::Done, "pending"},
        {"cancelled", Before::Cancelled, JobChange::WrongState, "cancelled", JobChange::WrongState, "cancelled"},
        {"no such job", Before::NoSuchJob, JobChange::NoSuchJob, "(no row)", JobChange::NoSuchJob, "(no row)"},
    };
    // A job in the case's state; one for the cancel, one for the retry.
    auto make = [this](Before from) -> int64_t {
        // The other seven cases make two jobs each, fourteen in all, so no row comes near this id.
        if (from == Before::NoSuchJob) return 999999;
        const int64_t id = Enqueue(JobKind::CheckIn, "101");
        std::string error, state;
        switch (from) {
            case Before::Pending: break;
            // The attempt is begun and no result is recorded for it, which is what leaves the job
            // out with the driver.
            case Before::InFlight: EXPECT_GT(store_->BeginAttempt(id, NowInstant(), &error), 0) << error; break;
            // With two retries allowed the first unconfirmed attempt puts the job back in the
            // queue; the Unconfirmed case below allows none and so reaches the final state in one
            // attempt.
            case Before::PendingAfterUnconfirmed: EXPECT_EQ(Attempt(id, Outcome::Unconfirmed, 2), "pending"); break;
            case Before::Confirmed: EXPECT_EQ(Attempt(id, Outcome::Confirmed, 2), "confirmed"); break;
            case Before::Refused: EXPECT_EQ(Attempt(id, Outcome::Refused, 2), "refused"); break;
            case Before::Unconfirmed: EXPECT_EQ(Attempt(id, Outcome::Unconfirmed, 0), "unconfirmed"); break;
            case Before::Cancelled:
                EXPECT_EQ(store_->CancelJob(id, NowInstant(), &state, &error), JobChange::Done) << error;
                break;
            case Before::NoSuchJob: break;
        }
        return id;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Two separate jobs, because a cancel that succeeds changes the state the retry would then
        // start from.
        const int64_t cancelled = make(c.From), retried = make(c.From);
        std::string state, error;
        EXPECT_EQ(store_->CancelJob(cancelled, NowInstant(), &state, &error), c.Cancel) << error;
        EXPECT_EQ(State(cancelled), c.AfterCancel);
        // The state is handed back for the caller's message when it rules the change out, so it is
        // compared in that case only.
        if (c.Cancel == JobChange::WrongState) {
            EXPECT_EQ(state, c.AfterCancel);
        }
        // Without this, a retry that failed to fill in the state could pass on what the cancel
        // left there: in the "cancelled" case both calls are expected to give the same word.
        state.clear();
        EXPECT_EQ(store_->RetryJob(retried, &state, &error), c.Retry) << error;
        EXPECT_EQ(State(retried), c.AfterRetry);
        if (c.Retry == JobChange::WrongState) {
            EXPECT_EQ(state, c.AfterRetry);
        }
    }
}

// A cancel that comes between the run's read of the queue and its attempt,
// or its refusal of a job it will not send, wins: neither is stored, and
// the next read passes the job by.
TEST_F(DeskStoreTest, AJobCancelledAsTheRunTakesItIsNeverBegun) {
    const int64_t first = Enqueue(JobKind::CheckIn, "101");
    const int64_t second = Enqueue(JobKind::CheckOut, "102");
    std::string error, state;
    // Reading the queue does not claim the job. It can still be cancelled until BeginAttempt, and
    // a second read gives the same job again, as the two reads of `second` below show.
    ASSERT_EQ(store_->NextPendingJob(&error)->Id, first);
    ASSERT_EQ(store_->CancelJob(first, NowInstant(), &state, &error), JobChange::Done) << error;
    // Set to None first, so that Content afterwards can only have come from the call. An attempt
    // id of 0 means that none was begun.
    Fault fault = Fault::None;
    EXPECT_EQ(store_->BeginAttempt(first, NowInstant(), &error, &fault), 0);
    EXPECT_EQ(fault, Fault::Content);
    EXPECT_EQ(TextAt(*store_, "SELECT count(*) FROM job_attempts"), "0");
    EXPECT_EQ(store_->NextPendingJob(&error)->Id, second);
    // A cancel ends the job and so stamps the time it finished; a retry clears that column again,
    // as the next test checks.
    EXPECT_NE(TextAt(*store_, "SELECT finished_at FROM jobs WHERE id = ?", {first}), "(null)");
    // Nor is it refused by the run, which refuses a job it will not send
    // without an attempt in flight.
    ASSERT_EQ(store_->NextPendingJob(&error)->Id, second);
    ASSERT_EQ(store_->CancelJob(second, NowInstant(), &state, &error), JobChange::Done) << error;
    AttemptRecord refusal;
    // AttemptId is left at its default, since BeginAttempt was never called: this is the shape of
    // a refusal the run records for a job it does not send.
    refusal.JobId = second;
    refusal.StartedAt = refusal.FinishedAt = NowInstant();
    refusal.Result = Outcome::Refused;
    refusal.Detail = "expired";
    // The failed BeginAttempt above left Content here, which would hide a call that reports
    // nothing.
    fault = Fault::None;
    // An empty state means that nothing was stored; otherwise the return value would be the job's
    // new state.
    EXPECT_EQ(store_->RecordAttempt(refusal, 2, &error, &fault), "");
    EXPECT_EQ(fault, Fault::Content);
    EXPECT_EQ(State(second), "cancelled");
    EXPECT_EQ(TextAt(*store_, "SELECT count(*) FROM job_attempts"), "0");
}

// A job whose retries are spent gets one attempt more, numbered on, and
// keeps the attempts it had.
TEST_F(DeskStoreTest, ARetriedJobGetsOneMoreAttemptAndKeepsItsEarlierOnes) {
    const int64_t id = Enqueue(JobKind::CheckIn, "101");
    // Two retries make three attempts: after the first and the second the job is pending again,
    // after the third it is unconfirmed for good.
    for (const char* expected : {"pending", "pending", "unconfirmed"})
        ASSERT_EQ(Attempt(id, Outcome::Unconfirmed, 2), expected);
    std::string state, error;
    ASSERT_EQ(store_->RetryJob(id, &state, &error), JobChange::Done) << error;
    // The retry does not reset the count. The next attempt is therefore number 4, already past the
    // two retries allowed, so one more unconfirmed result ends the job at once.
    EXPECT_EQ(TextAt(*store_, "SELECT attempts FROM jobs WHERE id = ?", {id}), "3");
    EXPECT_EQ(TextAt(*store_, "SELECT finished_at FROM jobs WHERE id = ?", {id}), "(null)");
    ASSERT_EQ(store_->NextPendingJob(&error)->Id, id);
    EXPECT_EQ(Attempt(id, Outcome::Unconfirmed, 2), "unconfirmed") << "more than the one attempt asked for";
    EXPECT_EQ(TextAt(*store_, "SELECT group_concat(attempt) FROM job_attempts WHERE job_id = ?", {id}), "1,2,3,4");

    // A refusal is final on its first attempt, whatever retries remain, so here the retry leads to
    // attempt 2, which may still be confirmed.
    const int64_t refused = Enqueue(JobKind::CheckOut, "102");
    ASSERT_EQ(Attempt(refused, Outcome::Refused, 2), "refused");
    ASSERT_EQ(store_->RetryJob(refused, &state, &error), JobChange::Done) << error;
    EXPECT_EQ(Attempt(refused, Outcome::Confirmed, 2), "confirmed");
    EXPECT_EQ(TextAt(*store_, "SELECT attempts FROM jobs WHERE id = ?", {refused}), "2");
}

// Like tail: the last N rows in the show's own order (charges by their
// start), printed oldest first.
TEST_F(DeskStoreTest, ALimitShowsTheNewestRowsInTheirOrder) {
    for (int i = 0; i < 5; ++i) Enqueue(JobKind::CheckIn, "10" + std::to_string(i));
    const int64_t t = 1772717400;
    std::string error;
    // Stored out of order on purpose: charge 1 starts at minute 30, charge 2 at 10 and charge 3 at
    // 20. Sorted by start that is 2, 3, 1, so the newest two are 3 and 1, where a limit by id
    // would give 2 and 3.
    for (const int64_t minutes : {30, 10, 20}) {
        ChargeRecord c;
        c.Room = "101";
        c.Number = "098" + std::to_string(minutes);
        c.StartWall = WallTime{2026, 3, 5, 14, static_cast<int>(minutes), 0};
        c.Start = t + minutes * 60;
        c.DurationSeconds = 60;
        c.Amount = 1.5;
        c.ReceivedAt = t + 3600;
        ASSERT_TRUE(store_->AddCharge(c, &error).Stored) << error;
    }
    struct Case {
        const char* Name;
        const char* What;
        int64_t Limit;
        std::optional<int64_t> Since;
        std::vector<int64_t> Ids;
    } const cases[] = {
        {"the newest three jobs", "jobs", 3, std::nullopt, {3, 4, 5}},
        {"more than there are", "jobs", 9, std::nullopt, {1, 2, 3, 4, 5}},
        {"no limit", "jobs", 0, std::nullopt, {1, 2, 3, 4, 5}},
        {"the two latest calls, by start", "charges", 2, std::nullopt, {3, 1}},
        {"every call, by start", "charges", 0, std::nullopt, {2, 3, 1}},
        {"the latest call since 14:15", "charges", 1, t + 15 * 60, {1}},
        {"the latest calls since 14:25", "charges", 5, t + 25 * 60, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A Limit of 0 means no limit, and a Since without a value no lower bound. Set together,
        // Since selects first: from minute 15 on there are charges 3 and 1, and a limit of 1 keeps
        // the later one, 1.
        ShowFilter filter;
        filter.Limit = c.Limit;
        filter.Since = c.Since;
        std::vector<Row> rows;
        ASSERT_TRUE(store_->Show(c.What, filter, &rows, &error)) << error;
        EXPECT_EQ(Ids(rows), c.Ids);
    }
}

TEST_F(DeskStoreTest, RoomAndStateFilterTheShowsThatHaveThem) {
    // The ids are 1 to 4 in this order. The steps below leave a confirmed, b refused and c
    // cancelled, while d is not touched and stays pending.
    const int64_t a = Enqueue(JobKind::CheckIn, "101"), b = Enqueue(JobKind::CheckIn, "102");
    const int64_t c = Enqueue(JobKind::CheckOut, "101"), d = Enqueue(JobKind::Enable, "101");
    EXPECT_EQ(Attempt(a, Outcome::Confirmed, 2), "confirmed");
    EXPECT_EQ(Attempt(b, Outcome::Refused, 2), "refused");
    std::string error, state;
    ASSERT_EQ(store_->CancelJob(c, NowInstant(), &state, &error), JobChange::Done);
    const int64_t t = NowInstant();
    int n = 0;
    // Each pass adds one row to each of three tables, so in all of them rows 1 and 3 belong to
    // room 101 and row 2 to room 102.
    for (const char* room : {"101", "102", "101"}) {
        ChargeRecord charge;
        charge.Room = room;
        charge.Number = "098123456" + std::to_string(++n);  // not the same call twice
        charge.StartWall = WallTime{2026, 3, 5, 14, 30, 0};
        charge.Start = t;
        charge.DurationSeconds = 60;
        charge.Amount = 1.5;
        charge.ReceivedAt = t;
        ASSERT_TRUE(store_->AddCharge(charge, &error).Stored) << error;
        ASSERT_TRUE(store_->AddWakeUpEvent(t, "22", "status", room, t, "1", 0, &error)) << error;
        ASSERT_TRUE(store_->AddRoomStatus(t, t, room, "0001", "2", &error)) << error;
    }
    struct Case {
        const char* Name;
        const char* What;
        std::string Room, State;
        std::vector<int64_t> Ids;
    } const cases[] = {
        {"one room's jobs", "jobs", "101", "", {a, c, d}},
        {"the pending jobs", "jobs", "", "pending", {d}},
        {"the cancelled jobs", "jobs", "", "cancelled", {c}},
        {"one room's refused jobs", "jobs", "102", "refused", {b}},
        {"a room without that state", "jobs", "101", "refused", {}},
        {"a room without jobs", "jobs", "999", "", {}},
        {"one room's calls", "charges", "101", "", {1, 3}},
        {"one room's wake-up events", "wakeups", "102", "", {2}},
        {"one room's status reports", "status", "101", "", {1, 3}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.Name);
        // An empty Room or State does not filter. With both set a row must match both: room 101
        // with "refused" gives nothing, because the refused job is room 102's.
        ShowFilter filter;
        filter.Room = k.Room;
        filter.State = k.State;
        std::vector<Row> rows;
        ASSERT_TRUE(store_->Show(k.What, filter, &rows, &error)) << error;
        EXPECT_EQ(Ids(rows), k.Ids);
    }
    // A filter the rows have no column for is refused, not ignored.
    for (const auto& [what, room, st] : {std::tuple<const char*, const char*, const char*>{"charges", "", "pending"},
                                         {"messages", "101", ""},
                                         {"link", "", "confirmed"}}) {
        SCOPED_TRACE(what);
        // Each row sets one filter and leaves the other empty, so the refusal can only be due to
        // the one that is set.
        ShowFilter filter;
        filter.Room = room;
        filter.State = st;
        std::vector<Row> rows;
        EXPECT_FALSE(store_->Show(what, filter, &rows, &error));
    }
    for (const char* s : {"pending", "confirmed", "refused", "unconfirmed", "cancelled"})
        EXPECT_TRUE(IsJobState(s)) << s;
    // The match is exact, capitals included. "in_flight" is not a state either, since a job that
    // is out is stored as "pending".
    for (const char* s : {"", "Pending", "in_flight", "done"}) EXPECT_FALSE(IsJobState(s)) << s;
    // These answers have to agree with what Show refuses above: a state for charges, a room for
    // messages.
    EXPECT_TRUE(ShowHasState("jobs"));
    EXPECT_FALSE(ShowHasState("charges"));
    for (const char* w : {"jobs", "charges", "wakeups", "status"}) EXPECT_TRUE(ShowHasRoom(w)) << w;
    for (const char* w : {"messages", "link", "quarantine"}) EXPECT_FALSE(ShowHasRoom(w)) << w;
}

// ---- the run's callbacks ----

// One run's callbacks over a database of its own, never connected: its
// steady clock stands still and what it says is kept.
struct Session {
    // The order of these members matters: the host session holds plain pointers to the store and
    // the link, so it is declared after them and destroyed before them, and the directory outlives
    // the open database.
    TemporaryDirectory Dir;
    std::unique_ptr<Store> Db;
    std::unique_ptr<Link> Line;
    std::unique_ptr<HostSession> Host;
    std::vector<std::string> Said;
    // Moves only when the run sleeps, by the length of that sleep, so waits inside the callbacks
    // take no real time.
    Clock::time_point Now = Clock::time_point{} + std::chrono::hours(1);

    Session() {
        Db = OpenStore(Dir.Path() + "/run.db");
        LinkOptions options;
        options.Kind = LinkOptions::Mode::Connect;
        options.Host = "127.0.0.1";
        options.Port = 1;
        Line = std::make_unique<Link>(options, [](const std::string&, const std::string&) {});
        HostSeams seams;
        // These functions hold `this`, so a Session has to stay where it was constructed; a copy
        // or a move would leave them pointing at the old object.
        seams.Now = [this] { return Now; };
        seams.Sleep = [this](std::chrono::milliseconds d) { Now += d; };
        seams.StopRequested = [] { return false; };
        seams.Say = [this](int64_t, const std::string& line) { Said.push_back(line); };
        Host = std::make_unique<HostSession>(Db.get(), Line.get(), 2, seams);
        Host->Started(1, NowInstant());
    }
    // Holds the callbacks and the host handle that each of them takes first, so the tests call
    // them directly, in the driver's place.
    DriverContext& C() { return Host->Context(); }
    // The job handed out: its id, 0 with none.
    int64_t TakeJob() {
        // GetJob returns nonzero when it has no job to give. Otherwise the id is in Text14 as
        // decimal text, and the job's attempt has begun: from then on a cancel is answered with
        // InFlight.
        JobRecord job{};
        if (C().GetJob(C().Host, &job) != 0) return 0;
        return std::stoll(job.Text14);
    }
    // Plays the driver's side of a job that succeeded: the message comes while the job is still
    // out, then the release. The record starts zeroed, so the copied digits stay null-terminated.
    void Confirm(int64_t id) {
        JobRecord job{};
        const std::string text = std::to_string(id);
        std::copy(text.begin(), text.end(), job.Text14);
        const DateTime now = DateTimeFromWall(WallTime{2026, 12, 23, 15, 0, 0});
        C().ShowMessage(C().Host, &now, kAck);
        C().ReleaseJob(C().Host, &job);
    }
    // Writes the row directly instead of through EnqueueJob, so no check on queuing can turn away
    // a wake-up in the past. No state is given; the column's default makes the job pending. Ids
    // grow, so the highest is the new row's.
    int64_t Insert(const std::string& kind, const std::string& room, const DayAndTime& at) {
        std::string error;
        EXPECT_TRUE(Db->Query("INSERT INTO jobs (kind, room, wakeup_date, wakeup_time) VALUES (?, ?, ?, ?)",
                              {kind, room, at.Date, at.Time}, nullptr, &error))
            << error;
        return std::stoll(TextAt(*Db, "SELECT max(id) FROM jobs"));
    }
};

// Jobs another program queued, or that waited while the link was down:
// a wake-up more than the expiry past its time is refused "expired" and
// never handed to the driver; one less late, a wake-up yet to come and a
// cancel of a wake-up go out.
TEST(DeskRunTest, AWakeUpTooLatePastItsTimeIsRefusedExpiredAndNeverSent) {
    InUtc utc;
    struct Case {
        const char* Name;
        const char* Kind;
        int64_t MinutesAgo;  // the wake-up's time; negative: to come
        int64_t ExpiryMinutes;
        bool Sent;
    } const cases[] = {
        {"five minutes to come", "wakeup", -5, 10, true},
        {"three minutes late", "wakeup", 3, 10, true},
        {"eleven minutes late", "wakeup", 11, 10, false},
        {"thirty minutes late, an hour allowed", "wakeup", 30, 60, true},
        {"two minutes late, none allowed", "wakeup", 2, 0, false},
        {"a day late", "wakeup", 24 * 60, 10, false},
        {"a cancel of one an hour past", "cancel-wakeup", 60, 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A new session, and with it a new database, for each case, so that no job left out or
        // refused by one case affects the next.
        Session s;
        // The expiry is set in seconds: 10 minutes are 600. A wake-up three minutes late is 180 to
        // 239 seconds past and goes out; one eleven minutes late is at least 660 past and is
        // refused.
        s.Host->SetWakeUpExpiry(c.ExpiryMinutes * 60);
        const int64_t id = s.Insert(c.Kind, "101", MinutesFromNow(-c.MinutesAgo));
        // Queued behind the wake-up to show what happens in its place: a single TakeJob has to
        // refuse the late job and still hand out this one, not come back empty.
        const int64_t next = s.Insert("checkin", "102", {"", ""});
        const int64_t taken = s.TakeJob();
        // The job is now out with the driver, which the state column does not show: it reads
        // "pending" until an outcome is recorded.
        if (c.Sent) {
            EXPECT_EQ(taken, id);
            EXPECT_EQ(TextAt(*s.Db, "SELECT state FROM jobs WHERE id = ?", {id}), "pending");
            continue;
        }
        // The next job goes out in its place.
        EXPECT_EQ(taken, next);
        EXPECT_EQ(TextAt(*s.Db, "SELECT state FROM jobs WHERE id = ?", {id}), "refused");
        EXPECT_EQ(TextAt(*s.Db, "SELECT detail FROM jobs WHERE id = ?", {id}), "expired");
        // The refusal leaves a row among the attempts although nothing was sent, so the job's
        // history shows why it ended. A second row would not be noticed here, as only the first is
        // read.
        EXPECT_EQ(TextAt(*s.Db, "SELECT outcome || ' ' || detail FROM job_attempts WHERE job_id = ?", {id}),
                  "refused expired");
        bool said = false;
        for (const std::string& line : s.Said) said |= line.find("expired, not sent") != std::string::npos;
        EXPECT_TRUE(said);
    }
}

// The run passes a cancelled job by; a job out with the driver cannot be
// cancelled, nor one whose outcome is in.
TEST(DeskRunTest, TheRunPassesACancelledJobByAndOneOutCannotBeCancelled) {
    Session s;
    std::string error, state;
    const int64_t first = s.Insert("checkin", "101", {"", ""});
    const int64_t second = s.Insert("checkin", "102", {"", ""});
    ASSERT_EQ(s.Db->CancelJob(first, NowInstant(), &state, &error), JobChange::Done) << error;
    ASSERT_EQ(s.TakeJob(), second);
    // Handing the job out began its attempt, so the cancel is turned away as InFlight; once
    // Confirm has released it the answer changes to WrongState, with the state that rules it out.
    EXPECT_EQ(s.Db->CancelJob(second, NowInstant(), &state, &error), JobChange::InFlight);
    s.Confirm(second);
    EXPECT_EQ(s.Db->CancelJob(second, NowInstant(), &state, &error), JobChange::WrongState);
    EXPECT_EQ(state, "confirmed");
    // Nothing is left to hand out: the first job is cancelled and the second confirmed.
    EXPECT_EQ(s.TakeJob(), 0);
    EXPECT_EQ(TextAt(*s.Db, "SELECT count(*) FROM job_attempts WHERE job_id = ?", {first}), "0");
}

// ---- the command line ----

using test::Child;
using test::Result;
using test::RunProgram;

// Each command runs as a process of its own, and the database file is all that one passes on to
// the next, so what a test checks has really been written to disk.
class DeskCommandTest : public ::testing::Test {
protected:
    Result Pbxhost(std::vector<std::string> args) {
        // Every command gets the program and this test's database put in front. TZ=UTC makes the
        // child read dates and times in the same zone in which the test computes them.
        args.insert(args.begin(), {PBXHOST_EXECUTABLE, "--db", db_});
        return RunProgram(args, "", {"TZ=UTC"});
    }
    // Exit 0 with one line of output, returned without its newline.
    std::string Ok(const std::vector<std::string>& args) {
        const Result r = Pbxhost(args);
        EXPECT_EQ(r.Status, 0) << r.Err;
        EXPECT_EQ(r.Err, "");
        // Only the final newline is taken off. A table keeps the ones between its lines, and the
        // test of the shows counts them.
        std::string line = r.Out;
        if (!line.empty() && line.back() == '\n') line.pop_back();
        return line;
    }
    nlohmann::json Json(std::vector<std::string> args) {
        args.push_back("--json");
        const Result r = Pbxhost(args);
        EXPECT_EQ(r.Status, 0) << r.Err;
        // With exceptions turned off, output that is not JSON gives a discarded value instead of
        // throwing out of the test.
        return nlohmann::json::parse(r.Out, nullptr, false);
    }
    static std::vector<int64_t> IdsOf(const nlohmann::json& rows) {
        std::vector<int64_t> ids;
        for (const auto& r : rows) ids.push_back(r["id"].get<int64_t>());
        return ids;
    }

    InUtc utc_;  // for the times this test computes; the children get TZ=UTC
    TemporaryDirectory dir_;
    // Built from dir_, so it has to be declared after it. The file does not exist until a command
    // or a test creates it, and some tests rely on that to show that a refused command wrote
    // nothing.
    std::string db_ = dir_.Path() + "/desk.db";
};

// Exactly one line on standard error and a nonzero status.
::testing::AssertionResult RefusedInOneLine(const Result& r, int status, const std::string& fragment) {
    if (r.Status != status) return ::testing::AssertionFailure() << "exit " << r.Status << ": " << r.Err;
    // The first newline must also be the last character: "a\nb\n" fails, with its first newline at
    // 1 and its last at 3. The check for empty text comes first because size() - 1 would wrap
    // around.
    if (r.Err.empty() || r.Err.find('\n') != r.Err.size() - 1)
        return ::testing::AssertionFailure() << "not one line: [" << r.Err << "]";
    if (r.Err.find(fragment) == std::string::npos)
        return ::testing::AssertionFailure() << "[" << r.Err << "] does not hold [" << fragment << "]";
    return ::testing::AssertionSuccess();
}

TEST_F(DeskCommandTest, AWakeUpInThePastIsRefusedAndNothingIsQueued) {
    // With the seconds cut off, the time a minute ago is 60 to 119 seconds back, so it is past
    // however late in the minute the test runs.
    const DayAndTime ago = MinutesFromNow(-1), now = MinutesFromNow(0), later = MinutesFromNow(60);
    struct Case {
        const char* Name;
        std::vector<std::string> Args;
    } const cases[] = {
        {"years ago", {"job", "wakeup", "101", "2020-01-01", "07:00"}},
        {"a minute ago", {"job", "wakeup", "101", ago.Date, ago.Time}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Exit status 2 is for a command line refused as it stands. The time is checked before the
        // database is opened, which is why no file may appear.
        EXPECT_TRUE(RefusedInOneLine(Pbxhost(c.Args), 2, "is in the past"));
        EXPECT_FALSE(std::filesystem::exists(db_)) << "a database was written";
    }
    // The minute the clock shows now has not passed yet.
    EXPECT_EQ(Ok({"job", "wakeup", "101", now.Date, now.Time}), "1");
    // A queued job's id is the command's whole output. That the ids are 1 and 2 also shows that
    // the refused commands left no rows behind.
    EXPECT_EQ(Ok({"job", "wakeup", "101", later.Date, later.Time}), "2");
}

TEST_F(DeskCommandTest, CancelAndRetryAnswerInOneLineAndRefuseWhatTheStateDoesNotAllow) {
    EXPECT_EQ(Ok({"job", "checkin", "101"}), "1");
    EXPECT_EQ(Ok({"job", "checkin", "102"}), "2");
    const DayAndTime past = MinutesFromNow(-30);
    {
        // No driver runs in this test, so the refusals are written by hand. The commands above
        // have created the file, hence ExistingOnly, and the block closes the store before the
        // next command opens it.
        std::string error;
        std::unique_ptr<Store> store = Store::Open(db_, OpenMode::ExistingOnly, &error);
        ASSERT_TRUE(store) << error;
        // Job 2 was refused; job 3 is a wake-up refused once its time passed.
        ASSERT_TRUE(
            store->Query("UPDATE jobs SET state = 'refused', detail = 'E1:bad room' WHERE id = 2", {}, nullptr, &error))
            << error;
        ASSERT_TRUE(store->Query(
            "INSERT INTO jobs (kind, room, wakeup_date, wakeup_time, state, detail) " "VALUES ('wakeup', '103', ?, ?, 'refused', 'expired')",
            {past.Date, past.Time}, nullptr, &error))
            << error;
    }
    EXPECT_EQ(Ok({"job", "cancel", "1"}), "job 1 cancelled");
    // Status 1, not 2: the command line is well formed and it is the job's state that stands in
    // the way.
    EXPECT_TRUE(RefusedInOneLine(Pbxhost({"job", "cancel", "1"}), 1, "job 1 is cancelled, not pending"));
    EXPECT_TRUE(RefusedInOneLine(Pbxhost({"job", "retry", "1"}), 1, "job 1 is cancelled"));
    EXPECT_TRUE(RefusedInOneLine(Pbxhost({"job", "cancel", "2"}), 1, "job 2 is refused, not pending"));
    EXPECT_EQ(Ok({"job", "retry", "2"}), "job 2 pending again");
    EXPECT_TRUE(RefusedInOneLine(Pbxhost({"job", "retry", "2"}), 1, "job 2 is pending"));
    // The state allows a retry, but the check on the wake-up's time applies here as well: it would
    // only be sent to expire again.
    EXPECT_TRUE(RefusedInOneLine(Pbxhost({"job", "retry", "3"}), 1, "is in the past"));
    // Both verbs read the id alike. 99 is a valid id without a job, which gives status 1; "x" and
    // "0" are no ids at all, which gives status 2.
    for (const char* verb : {"cancel", "retry"}) {
        SCOPED_TRACE(verb);
        EXPECT_TRUE(RefusedInOneLine(Pbxhost({"job", verb, "99"}), 1, "no job 99"));
        EXPECT_TRUE(RefusedInOneLine(Pbxhost({"job", verb, "x"}), 2, "not a whole number"));
        EXPECT_TRUE(RefusedInOneLine(Pbxhost({"job", verb, "0"}), 2, "not a whole number"));
    }
    const nlohmann::json jobs = Json({"show", "jobs"});
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(jobs[0]["state"], "cancelled");
    EXPECT_EQ(jobs[1]["state"], "pending");
    // The retry cleared the reason for the old refusal, so a job waiting in the queue does not
    // show "E1:bad room". Job 3, whose retry was turned away, keeps its state.
    EXPECT_TRUE(jobs[1]["detail"].is_null()) << jobs[1];
    EXPECT_EQ(jobs[2]["state"], "refused");
}

TEST_F(DeskCommandTest, ShowsPrintTheNewestRowsAndTakeRoomAndStateFilters) {
    // Jobs 1, 3 and 5 are room 101's, job 2 is room 102's and job 4 room 103's.
    for (const char* room : {"101", "102", "101", "103", "101"}) Ok({"job", "checkin", room});
    Ok({"job", "cancel", "4"});
    EXPECT_EQ(IdsOf(Json({"show", "jobs", "--limit", "3"})), (std::vector<int64_t>{3, 4, 5}));
    // The room is filtered before the limit is applied: room 101 has 1, 3 and 5, and the newest
    // two are 3 and 5. Limiting first would leave 4 and 5, and then only 5.
    EXPECT_EQ(IdsOf(Json({"show", "jobs", "--room", "101", "--limit", "2"})), (std::vector<int64_t>{3, 5}));
    EXPECT_EQ(IdsOf(Json({"show", "jobs", "--state", "cancelled"})), (std::vector<int64_t>{4}));
    // Room 103 has one job and it is cancelled. A filter that matches nothing is still a success:
    // exit 0 and an empty list.
    EXPECT_EQ(IdsOf(Json({"show", "jobs", "--state", "pending", "--room", "103"})), std::vector<int64_t>{});
    EXPECT_EQ(IdsOf(Json({"show", "charges", "--room", "101"})), std::vector<int64_t>{});
    EXPECT_EQ(IdsOf(Json({"show", "wakeups", "--room", "101"})), std::vector<int64_t>{});
    // The table: a header and the newest two rows.
    const std::string table = Ok({"show", "jobs", "--limit", "2"});
    // Three lines have two newlines between them, as Ok has taken off the last one.
    EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 2) << table;
    // The last line has to begin with id 5: the newest row is printed at the bottom, as in the
    // JSON list.
    EXPECT_EQ(table.find("\n5 "), table.rfind('\n')) << table;
    struct Case {
        const char* Name;
        std::vector<std::string> Args;
        std::string Fragment;
    } const refused[] = {
        {"no such state", {"show", "jobs", "--state", "done"}, "'done' is no job state"},
        {"a state in capitals", {"show", "jobs", "--state", "Pending"}, "no job state"},
        {"charges have no state", {"show", "charges", "--state", "pending"}, "--state"},
        {"messages have no room", {"show", "messages", "--room", "101"}, "--room"},
        {"an empty room", {"show", "jobs", "--room", ""}, "an empty room"},
    };
    // All of these are errors in the command line, so status 2. The empty room has to be refused
    // there, because an empty Room in the filter means no filter and the command would list every
    // room's jobs.
    for (const Case& c : refused) {
        SCOPED_TRACE(c.Name);
        EXPECT_TRUE(RefusedInOneLine(Pbxhost(c.Args), 2, c.Fragment));
    }
}

TEST_F(DeskCommandTest, RunRefusesAWakeUpExpiryThatIsNotAWholeNumberOfMinutes) {
    // 10081 is a whole number and is refused for its size, so the option has an upper bound as
    // well. The empty string must not pass for zero, which is a valid expiry that allows no
    // lateness.
    for (const char* value : {"-1", "ten", "1.5", "10081", ""}) {
        SCOPED_TRACE(value);
        EXPECT_TRUE(RefusedInOneLine(
            Pbxhost({"run", "--connect", "127.0.0.1:9", "--driver", PBXLINK_LIBRARY, "--wakeup-expiry", value}), 2,
            "--wakeup-expiry"));
        EXPECT_FALSE(std::filesystem::exists(db_)) << "a database was written";
    }
}

// A run against a PBX scripted here, with a wake-up expiry of an hour: of
// two wake-ups that waited in the queue, the one 90 minutes late is refused
// "expired" and the one 30 minutes late is the first job sent.
TEST_F(DeskCommandTest, RunSendsAWakeUpWithinItsExpiryAndRefusesOneBeyondIt) {
    // Room 101's wake-up is queued first and becomes job 1, so the run meets the expired one
    // before the one it may send. Lateness is 90 and 30 minutes, plus up to 59 seconds, against
    // the 60 allowed.
    const DayAndTime late = MinutesFromNow(-90), lesser = MinutesFromNow(-30);
    {
        // The store is closed at the end of this block, before the run opens the same file in its
        // own process.
        std::unique_ptr<Store> store = OpenStore(db_);
        ASSERT_TRUE(store);
        std::string error;
        for (const auto& [room, at] : {std::pair<const char*, DayAndTime>{"101", late}, {"102", lesser}})
            ASSERT_TRUE(
                store->Query("INSERT INTO jobs (kind, room, wakeup_date, wakeup_time) VALUES ('wakeup', ?, ?, ?)",
                             {std::string(room), at.Date, at.Time}, nullptr, &error))
                << error;
    }
    // Close-on-exec keeps the child from inheriting the listening socket.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at zero, so the system picks a free one and tests running at once do not
    // collide. getsockname below reads back which it was.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t length = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
    // Started only once the socket is listening, so its first attempt to connect finds it.
    Child run({PBXHOST_EXECUTABLE, "--db", db_, "run", "--driver", PBXLINK_LIBRARY, "--trace-name", "pbxhost-desk",
               "--wakeup-expiry", "60", "--connect", "127.0.0.1:" + std::to_string(ntohs(a.sin_port))},
              {"TZ=UTC", "PBXLINK_TRACE_DIR=" + dir_.Path()});
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kGuard).count())), 1) << "no connection";
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    // One connection is all the script serves; closing the listener means that a second attempt to
    // connect is refused instead of waiting unanswered.
    close(listener);
    ASSERT_GE(fd, 0);
    std::string received;
    // The next packet the driver sends, whole.
    auto next = [&]() -> std::string {
        // Each packet gets a guard of its own. A timeout, a read error and a closed connection all
        // return an empty string, which the callers' searches for a command then report as a
        // failure.
        const auto guard = Clock::now() + kGuard;
        for (;;) {
            // TCP does not keep packets apart: a read may bring part of one or several together.
            // Bytes therefore collect in `received` until a closing tag is there, and what follows
            // it is kept for the next call.
            const size_t begin = received.find("<Msg "), end = received.find("</Msg>");
            if (begin != std::string::npos && end != std::string::npos && end > begin) {
                // The 6 is the length of "</Msg>", so the closing tag is part of the packet. The
                // erase also drops whatever framing bytes stood in front of the opening tag.
                const std::string packet = received.substr(begin, end + 6 - begin);
                received.erase(0, end + 6);
                return packet;
            }
            pollfd q{fd, POLLIN, 0};
            if (Clock::now() > guard || poll(&q, 1, 100) < 0) return "";
            // Nothing within this 100 ms slice: go round again and look at the guard. A hang-up
            // does go on to the read, which returns 0 once the data is used up.
            if (!(q.revents & (POLLIN | POLLHUP))) continue;
            char chunk[4096];
            const ssize_t n = read(fd, chunk, sizeof chunk);
            if (n <= 0) return "";
            received.append(chunk, static_cast<size_t>(n));
        }
    };
    auto ack = [&](const std::string& packet) {
        // The 10 is the length of the text searched for, so `at` is the first character of the
        // number: from Sequence="7" the answer takes 7. It has to repeat the packet's own number
        // to acknowledge that packet.
        const size_t at = packet.find("Sequence=\"") + 10;
        // The frame is the byte 2, two '0' characters, the XML and the byte 3.
        const std::string frame = std::string("\x02\x30\x30", 3) + "<Msg Command=\"Acknowledgment\" Sequence=\"" +
                                  packet.substr(at, packet.find('"', at) - at) +
                                  "\"><Data Field=\"Success\" Value=\"TRUE\"/></Msg>\x03";
        // The lambda returns nothing because ASSERT_EQ needs a void function. A failure here
        // leaves only the lambda, not the test around it.
        ASSERT_EQ(write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    };
    // The driver speaks first, with a keep-alive; it is answered before the script looks for a
    // job.
    const std::string keepAlive = next();
    ASSERT_NE(keepAlive.find("Command=\"KeepAlive\""), std::string::npos) << keepAlive;
    ack(keepAlive);
    const std::string set = next();
    EXPECT_NE(set.find("Command=\"SetWakeUp\""), std::string::npos) << set;
    // Room 102's wake-up is job 2. Seeing it first shows that job 1 was passed over without a
    // packet.
    EXPECT_NE(set.find("Value=\"102\""), std::string::npos) << "not the wake-up within the hour: " << set;
    // The wake-up has not been acknowledged at this point, and the run must still stop cleanly,
    // with exit status 0.
    run.Signal(SIGTERM);
    run.ReadUntil(nullptr);
    EXPECT_EQ(run.Wait(), 0) << run.Err;
    close(fd);
    EXPECT_NE(run.Out.find("[job 1] the wake-up at " + late.Date + " " + late.Time), std::string::npos) << run.Out;
    const nlohmann::json job = Json({"show", "job", "1"});
    EXPECT_EQ(job["state"], "refused");
    EXPECT_EQ(job["detail"], "expired");
    // One attempt was recorded for the job that was sent, although this PBX never answered it.
    EXPECT_EQ(Json({"show", "job", "2"})["attempts"].size(), 1u);
}

}  // namespace
}  // namespace pbxhost
