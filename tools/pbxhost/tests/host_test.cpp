// The run's callbacks over a real database on a temporary file, with the
// clock, the sleep, the stop and the terminal replaced: a record is on disk
// before its posting callback returns whatever the database does meanwhile,
// one refused for its content is quarantined, a stop while a record waits
// closes the link unacknowledged, and a job's attempt is committed before
// the job goes out and its outcome before the next one does. No test here
// waits for real time: the only waits are the fake clock's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host.h"
#include "store.h"

namespace pbxhost {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const char kAck[] = "Primljen je ACK";
const char kJobTimeout[] = "Istek vremena za odgovor: Telefonska Centrala se ne odaziva";

// Another program's connection to the same file, holding the write lock.
class OutsideWriter {
public:
    explicit OutsideWriter(const std::string& path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
        sqlite3_busy_timeout(db_, 5000);
    }
    ~OutsideWriter() { sqlite3_close(db_); }
    void Lock() { ASSERT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK); }
    void Unlock() { ASSERT_EQ(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK); }
    void Exec(const char* sql) { ASSERT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; }

private:
    sqlite3* db_ = nullptr;
};

class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/pbxhost-host-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/host.db";
        store_ = OpenStore();
        ASSERT_TRUE(store_);
        LinkOptions options;
        options.Kind = LinkOptions::Mode::Connect;
        options.Host = "127.0.0.1";
        options.Port = 1;
        link_ = std::make_unique<Link>(options, [this](const std::string& e, const std::string& d) { Forward(e, d); });
        session_ = NewSession();
        session_->Started(1, NowInstant());
    }
    void TearDown() override {
        session_.reset();
        link_.reset();
        store_.reset();
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path_ + suffix).c_str());
        ::rmdir(dir_.c_str());
    }

    std::unique_ptr<Store> OpenStore() {
        std::string error;
        auto s = Store::Open(path_, OpenMode::CreateOrMigrate, &error);
        EXPECT_TRUE(s) << error;
        // A lock held elsewhere fails at once: the back-off is the host's.
        if (s) s->SetBusyTimeout(0);
        return s;
    }

    std::unique_ptr<HostSession> NewSession(int retries = 2) {
        HostSeams seams;
        seams.Now = [this] { return now_; };
        seams.Sleep = [this](milliseconds d) {
            sleeps_.push_back(d);
            now_ += d;
            if (onSleep_) onSleep_();
        };
        seams.StopRequested = [this] { return stop_; };
        seams.Say = [this](int64_t, const std::string& line) { Heard(line); };
        return std::make_unique<HostSession>(store_.get(), link_.get(), retries, seams);
    }

    // The link's helper thread reports events and says lines too.
    void Heard(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
    }
    void Forward(const std::string& event, const std::string& detail) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(event);
        }
        if (session_) session_->OnLink(event, detail);
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

    DriverContext& C() { return session_->Context(); }
    void* H() { return session_->Context().Host; }

    void PostCharge(const std::string& number, double amount, bool usableStart = true) {
        DateTime start = DateTimeFromWall(WallTime{2026, 12, 23, 14, 30, 0});
        if (!usableStart) start.Status = 1;
        const DateTime now = DateTimeFromWall(WallTime{2026, 12, 23, 15, 0, 0});
        const DateTimeSpan duration{125.0 / 86400.0, 0};
        EXPECT_EQ(C().PostCallCharge(H(), 0, &start, &now, &duration, "101", 0, amount, number.c_str()), 0);
    }
    void PostStatus(const char* status) {
        const DateTime now = DateTimeFromWall(WallTime{2026, 12, 23, 15, 0, 0});
        EXPECT_EQ(C().PostRoomStatus(H(), "21", &now, &now, "101", "0001", status), 0);
    }
    void PostWakeUp(const char* status) {
        const DateTime now = DateTimeFromWall(WallTime{2026, 12, 23, 15, 0, 0});
        const DateTime at = DateTimeFromWall(WallTime{2026, 12, 24, 7, 30, 0});
        EXPECT_EQ(C().PostWakeUpEvent(H(), "22", &now, &at, "101", &now, status), 0);
    }

    // A job handed out: its id, 0 with none.
    int64_t TakeJob() {
        JobRecord job{};
        if (C().GetJob(H(), &job) != 0) return 0;
        return std::stoll(job.Text14);
    }
    void Confirm(int64_t id) {
        JobRecord job{};
        const std::string text = std::to_string(id);
        std::copy(text.begin(), text.end(), job.Text14);
        const DateTime now = DateTimeFromWall(WallTime{2026, 12, 23, 15, 0, 0});
        C().ShowMessage(H(), &now, kAck);
        C().ReleaseJob(H(), &job);
    }

    int64_t Count(const std::string& sql) {
        std::vector<Row> rows;
        std::string error;
        EXPECT_TRUE(store_->Query(sql, {}, &rows, &error)) << error;
        return rows.empty() ? -1 : std::get<int64_t>(rows[0][0].Data);
    }
    std::string Text(const std::string& sql) {
        std::vector<Row> rows;
        std::string error;
        EXPECT_TRUE(store_->Query(sql, {}, &rows, &error)) << error;
        if (rows.empty()) return "(no row)";
        if (auto* t = std::get_if<std::string>(&rows[0][0].Data)) return *t;
        return "(not text)";
    }
    int Lines(const std::string& part) {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const std::string& l : lines_) n += l.find(part) != std::string::npos ? 1 : 0;
        return n;
    }
    int64_t Enqueue(JobKind kind, const std::string& room) {
        std::string error;
        const int64_t id = store_->EnqueueJob(kind, room, "", "", NowInstant(), &error);
        EXPECT_GT(id, 0) << error;
        return id;
    }

    std::string dir_, path_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<Link> link_;
    std::unique_ptr<HostSession> session_;
    Clock::time_point now_ = Clock::time_point{} + std::chrono::hours(1);
    std::vector<milliseconds> sleeps_;
    std::function<void()> onSleep_;
    bool stop_ = false;
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<std::string> events_;
};

TEST_F(HostTest, ALockedDatabaseKeepsTheCallbackTryingUntilTheChargeIsStoredOnce) {
    OutsideWriter other(path_);
    other.Lock();
    // The lock is let go after 150 s of the host's clock.
    const Clock::time_point locked = now_;
    bool unlocked = false;
    onSleep_ = [&] {
        if (!unlocked && now_ - locked >= std::chrono::seconds(150)) {
            other.Unlock();
            unlocked = true;
        }
    };
    PostCharge("0981234567", 12.5);
    EXPECT_TRUE(unlocked) << "returned while the database was still locked";
    EXPECT_EQ(Count("SELECT count(*) FROM charges"), 1);

    // The back-off: 50 ms doubling up to 2 s, never more.
    ASSERT_GE(sleeps_.size(), 7u);
    const milliseconds expected[] = {milliseconds(50),  milliseconds(100),  milliseconds(200), milliseconds(400),
                                     milliseconds(800), milliseconds(1600), milliseconds(2000)};
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(sleeps_[i], expected[i]) << i;
    for (milliseconds d : sleeps_) EXPECT_LE(d, milliseconds(2000));
    // The staff hear of it at once and then once a minute: at 0, 60 and 120 s.
    EXPECT_EQ(Lines("storing a call charge failed"), 3) << ::testing::PrintToString(lines_);
    EXPECT_EQ(Lines("the PBX keeps the record"), 3);
    EXPECT_EQ(Lines("works again"), 1);
    // A storage fault is not the link's: no link event, no alarm.
    EXPECT_EQ(Count("SELECT count(*) FROM link_events"), 0);
    EXPECT_TRUE(Events().empty());
    std::vector<Row> state;
    std::string error;
    ASSERT_TRUE(store_->Query("SELECT alarm FROM host_state", {}, &state, &error)) << error;
    ASSERT_EQ(state.size(), 1u);
    EXPECT_EQ(std::get<int64_t>(state[0][0].Data), 0);

    // The same charge again (the PBX resends what it saw unacknowledged):
    // still one, counted as a duplicate.
    PostCharge("0981234567", 12.5);
    EXPECT_EQ(Count("SELECT count(*) FROM charges"), 1);
    EXPECT_EQ(Count("SELECT duplicates FROM charges"), 1);
}

TEST_F(HostTest, EveryKindOfRecordWaitsForTheDatabase) {
    struct Case {
        const char* Name;
        std::function<void()> Post;
        const char* Table;
    };
    const Case cases[] = {
        {"a call charge", [this] { PostCharge("0981234567", 1.0); }, "charges"},
        {"a room status", [this] { PostStatus("3"); }, "room_status"},
        {"a wake-up event", [this] { PostWakeUp("1"); }, "wakeup_events"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        OutsideWriter other(path_);
        other.Lock();
        int sleeps = 0;
        onSleep_ = [&] {
            if (++sleeps == 3) other.Unlock();
        };
        c.Post();
        EXPECT_EQ(sleeps, 3);
        EXPECT_EQ(Count(std::string("SELECT count(*) FROM ") + c.Table), 1);
        EXPECT_EQ(Lines(std::string("storing ") + c.Name + " failed"), 1);
        onSleep_ = nullptr;
    }
}

TEST_F(HostTest, ARecordRefusedForItsContentIsQuarantinedWholeAndTheNextIsStored) {
    // Another program's rule refuses some room status reports and wake-up
    // reports: a constraint the host cannot overcome by waiting.
    OutsideWriter other(path_);
    other.Exec(
        "CREATE TRIGGER refuse_status BEFORE INSERT ON room_status WHEN NEW.status = 'bad' "
        "BEGIN SELECT RAISE(ABORT, 'status refused'); END;"
        "CREATE TRIGGER refuse_wakeup BEFORE INSERT ON wakeup_events WHEN NEW.status = 'bad' "
        "BEGIN SELECT RAISE(ABORT, 'wake-up refused'); END;");
    struct Case {
        const char* Name;
        std::function<void(bool bad)> Post;
        const char* Table;
        const char* Kind;
        const char* RecordHas;
        const char* ErrorHas;
    };
    const Case cases[] = {
        // A charge that is not a number: SQLite stores NaN as NULL, which
        // the amount's NOT NULL refuses.
        {"a charge", [this](bool bad) { PostCharge(bad ? "0981111111" : "0982222222", bad ? std::nan("") : 3.0); },
         "charges", "charge", R"("number":"0981111111")", "NOT NULL"},
        // One the driver should never post: no start to bill it by.
        {"a charge without a usable start", [this](bool bad) { PostCharge("0983333333", 4.0, !bad); }, "charges",
         "charge", R"("start_pbx":"")", "no usable date"},
        {"a room status", [this](bool bad) { PostStatus(bad ? "bad" : "3"); }, "room_status", "room_status",
         R"("status":"bad")", "status refused"},
        {"a wake-up report", [this](bool bad) { PostWakeUp(bad ? "bad" : "1"); }, "wakeup_events", "wakeup_event",
         R"("status":"bad")", "wake-up refused"},
    };
    int64_t quarantined = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string count = std::string("SELECT count(*) FROM ") + c.Table;
        const int64_t before = Count(count);
        c.Post(true);
        EXPECT_TRUE(sleeps_.empty()) << "waited on a record that can never be stored";
        ++quarantined;
        EXPECT_EQ(Count("SELECT count(*) FROM quarantine"), quarantined);
        EXPECT_EQ(Text("SELECT kind FROM quarantine ORDER BY id DESC LIMIT 1"), c.Kind);
        EXPECT_NE(Text("SELECT record FROM quarantine ORDER BY id DESC LIMIT 1").find(c.RecordHas), std::string::npos)
            << Text("SELECT record FROM quarantine ORDER BY id DESC LIMIT 1");
        EXPECT_NE(Text("SELECT error FROM quarantine ORDER BY id DESC LIMIT 1").find(c.ErrorHas), std::string::npos);
        EXPECT_EQ(Count(count), before);
        c.Post(false);
        EXPECT_EQ(Count(count), before + 1);
    }
    EXPECT_NE(Text("SELECT record FROM quarantine WHERE kind = 'charge'").find(R"("amount":"nan")"), std::string::npos);
    std::vector<Row> rows;
    std::string error;
    ASSERT_TRUE(IsShowName("quarantine"));
    ASSERT_TRUE(store_->Show("quarantine", std::nullopt, 0, &rows, &error)) << error;
    EXPECT_EQ(rows.size(), 4u);

    // The command line shows them too, as JSON like every other show.
    FILE* show = popen((std::string(PBXHOST_EXECUTABLE) + " --db '" + path_ + "' show quarantine --json").c_str(), "r");
    ASSERT_NE(show, nullptr);
    std::string out;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, show)) > 0;) out.append(buffer, n);
    EXPECT_EQ(pclose(show), 0) << out;
    const nlohmann::json shown = nlohmann::json::parse(out, nullptr, false);
    ASSERT_TRUE(shown.is_array()) << out;
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[0]["kind"], "charge");
    EXPECT_NE(shown[0]["record"].get<std::string>().find("0981111111"), std::string::npos);
    EXPECT_NE(shown[0]["error"].get<std::string>().find("NOT NULL"), std::string::npos);
    EXPECT_TRUE(shown[0].contains("received_at"));
}

TEST_F(HostTest, AQuarantineThatCannotBeWrittenYetIsRetriedToo) {
    OutsideWriter other(path_);
    other.Exec(
        "CREATE TRIGGER refuse_status BEFORE INSERT ON room_status " "BEGIN SELECT RAISE(ABORT, 'status refused'); END;");
    // Another program takes the write lock just as the refusal is shown,
    // so the quarantine's insert finds the database locked.
    int sleeps = 0;
    bool locked = false;
    HostSeams seams;
    seams.Now = [this] { return now_; };
    seams.Sleep = [&](milliseconds d) {
        now_ += d;
        if (++sleeps == 4) other.Unlock();
    };
    seams.StopRequested = [] { return false; };
    seams.Say = [&](int64_t, const std::string& line) {
        Heard(line);
        if (!locked && line.find("was refused") != std::string::npos) {
            locked = true;
            other.Lock();
        }
    };
    session_ = std::make_unique<HostSession>(store_.get(), link_.get(), 2, seams);
    PostStatus("3");
    EXPECT_TRUE(locked);
    EXPECT_EQ(sleeps, 4);
    EXPECT_EQ(Count("SELECT count(*) FROM quarantine"), 1);
    EXPECT_EQ(Count("SELECT count(*) FROM room_status"), 0);
    EXPECT_EQ(Lines("storing a quarantined a room status failed"), 1);
}

TEST_F(HostTest, AStopWhileARecordWaitsClosesTheLinkBeforeTheCallbackReturns) {
    // A real link: the PBX's side is a socket here.
    session_.reset();
    link_.reset();
    LinkOptions options;
    options.Kind = LinkOptions::Mode::Listen;
    options.Host = "127.0.0.1";
    options.Port = 0;
    link_ = std::make_unique<Link>(options, [this](const std::string& e, const std::string& d) { Forward(e, d); });
    std::string error;
    ASSERT_TRUE(link_->Start(&error)) << error;
    session_ = NewSession();
    link_->Begin();
    const int pbx = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(link_->ListenPort());
    ASSERT_EQ(connect(pbx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The driver's thread (this one) adopts the connection.
    const auto guard = Clock::now() + std::chrono::seconds(20);
    while (C().GetLinkState(H()) != 1) ASSERT_LT(Clock::now(), guard) << "the link never came up";

    OutsideWriter other(path_);
    other.Lock();
    int sleeps = 0;
    onSleep_ = [&] {
        if (++sleeps == 2) stop_ = true;
    };
    PostCharge("0981234567", 12.5);
    EXPECT_EQ(sleeps, 2);
    // The acknowledgment the driver writes next cannot reach the PBX.
    EXPECT_NE(C().WriteData(H(), "x", 1), 0);
    pollfd p{pbx, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1);
    char byte = 0;
    EXPECT_EQ(read(pbx, &byte, 1), 0) << "the PBX's side is still open";
    close(pbx);
    other.Unlock();
    EXPECT_EQ(Count("SELECT count(*) FROM charges"), 0);
    EXPECT_EQ(Lines("not stored: the link is closed"), 1);
    link_->Stop();
    // Reported as the host's stop, never as a link failure.
    EXPECT_EQ(Lines("[link] reset (shutdown)"), 1);
    EXPECT_EQ(Lines("[link] reset:"), 0);
}

TEST_F(HostTest, TheDriversTimeOutAndAlarmRightAfterAStorageWaitAreNotTheLinks) {
    OutsideWriter other(path_);
    other.Lock();
    int sleeps = 0;
    onSleep_ = [&] {
        if (++sleeps == 3) other.Unlock();
    };
    PostCharge("0981234567", 12.5);
    const DateTime now = DateTimeFromWall(WallTime{2026, 12, 23, 15, 0, 0});
    struct Step {
        const char* Name;
        std::chrono::seconds After;  // since the last step
        const char* Cause;
        int64_t Alarm;
    };
    // The driver waited for an answer while the host held it: its time-out
    // and alarm are the storage's. Long after, they are the link's again.
    const Step steps[] = {{"right after the wait", std::chrono::seconds(5), "storage", 0},
                          {"long after", std::chrono::seconds(40), "link", 1}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.Name);
        now_ += step.After;
        C().ShowMessage(H(), &now, kJobTimeout);
        C().SetAlarm(H(), 1);
        EXPECT_EQ(Text("SELECT cause FROM link_events WHERE event = 'timeout' ORDER BY id DESC LIMIT 1"), step.Cause);
        EXPECT_EQ(Text("SELECT cause FROM link_events WHERE event = 'alarm_raised' ORDER BY id DESC LIMIT 1"),
                  step.Cause);
        EXPECT_EQ(Count("SELECT alarm FROM host_state"), step.Alarm);
        C().SetAlarm(H(), 0);
    }
}

TEST_F(HostTest, AJobsAttemptIsCommittedInFlightBeforeTheJobIsHandedOut) {
    const int64_t id = Enqueue(JobKind::CheckIn, "101");
    // What another process sees the moment GetJob returns.
    ASSERT_EQ(TakeJob(), id);
    auto outside = OpenStore();
    std::vector<Row> rows;
    std::string error;
    ASSERT_TRUE(outside->Query("SELECT state, attempt, outcome FROM job_attempts", {}, &rows, &error)) << error;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(std::get<std::string>(rows[0][0].Data), "in_flight");
    EXPECT_EQ(std::get<int64_t>(rows[0][1].Data), 1);
    EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(rows[0][2].Data));
    EXPECT_EQ(Count("SELECT attempts FROM jobs"), 1);
    EXPECT_EQ(Text("SELECT state FROM jobs"), "pending");

    // Its outcome completes that same row.
    Confirm(id);
    EXPECT_EQ(Count("SELECT count(*) FROM job_attempts"), 1);
    EXPECT_EQ(Text("SELECT state FROM job_attempts"), "done");
    EXPECT_EQ(Text("SELECT outcome FROM job_attempts"), "confirmed");
    EXPECT_EQ(Text("SELECT state FROM jobs"), "confirmed");
    EXPECT_EQ(Count("SELECT attempts FROM jobs"), 1);
}

TEST_F(HostTest, AJobWhoseAttemptCannotBeCommittedIsNotHandedOut) {
    const int64_t id = Enqueue(JobKind::CheckOut, "101");
    OutsideWriter other(path_);
    other.Lock();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(TakeJob(), 0);
        now_ += std::chrono::seconds(1);
    }
    EXPECT_EQ(Lines("recording an attempt of job"), 1) << "said more than once a minute";
    other.Unlock();
    EXPECT_EQ(Count("SELECT count(*) FROM job_attempts"), 0);
    now_ += std::chrono::seconds(3);
    EXPECT_EQ(TakeJob(), id);
    EXPECT_EQ(Count("SELECT count(*) FROM job_attempts WHERE state = 'in_flight'"), 1);
}

TEST_F(HostTest, ARunMarksTheLastRunsInFlightAttemptsInterruptedAndCountsThem) {
    const int64_t id = Enqueue(JobKind::CheckIn, "101");
    session_ = NewSession(1);
    session_->Started(1, NowInstant());
    struct Step {
        const char* Name;
        int64_t Attempts;      // after the restart
        const char* JobState;  // after the restart
    };
    // With one retry: the first interruption leaves it pending, the second
    // spends the budget.
    const Step steps[] = {{"first restart", 1, "pending"}, {"second restart", 2, "unconfirmed"}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.Name);
        ASSERT_EQ(TakeJob(), id);
        // Killed while the job is out: no outcome, no End.
        session_ = NewSession(1);
        session_->Started(1, NowInstant());
        EXPECT_EQ(Count("SELECT count(*) FROM job_attempts WHERE state = 'in_flight'"), 0);
        EXPECT_EQ(Count("SELECT count(*) FROM job_attempts WHERE state = 'interrupted'"), s.Attempts);
        EXPECT_EQ(Count("SELECT attempts FROM jobs"), s.Attempts);
        EXPECT_EQ(Text("SELECT state FROM jobs"), s.JobState);
    }
    EXPECT_EQ(TakeJob(), 0);
    EXPECT_EQ(Lines("interrupted: the last run stopped while it was out"), 2);
    EXPECT_EQ(Lines("given up: unconfirmed"), 1);
}

TEST_F(HostTest, AnOutcomeThatCannotBeStoredIsHeldAndStoredBeforeTheNextJob) {
    const int64_t first = Enqueue(JobKind::CheckIn, "101");
    const int64_t second = Enqueue(JobKind::CheckIn, "102");
    ASSERT_EQ(TakeJob(), first);
    OutsideWriter other(path_);
    other.Lock();
    Confirm(first);  // the outcome cannot be stored now: held
    EXPECT_EQ(Text("SELECT state FROM job_attempts"), "in_flight");
    // Its row is still pending: never handed out again meanwhile, nor any other.
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(TakeJob(), 0) << i;
        now_ += milliseconds(500);
    }
    EXPECT_EQ(Lines("storing the outcome of job " + std::to_string(first) + " failed"), 1);
    other.Unlock();
    now_ += std::chrono::seconds(3);
    EXPECT_EQ(TakeJob(), second);
    EXPECT_EQ(Text("SELECT state FROM jobs WHERE id = " + std::to_string(first)), "confirmed");
    EXPECT_EQ(Count("SELECT count(*) FROM job_attempts WHERE job_id = " + std::to_string(first)), 1);
    EXPECT_EQ(Count("SELECT attempts FROM jobs WHERE id = " + std::to_string(first)), 1);
}

TEST_F(HostTest, AJobTakenAsTheHostStopsIsNotCountedAsAnAttempt) {
    const int64_t id = Enqueue(JobKind::Enable, "101");
    ASSERT_EQ(TakeJob(), id);
    stop_ = true;
    // The driver sees the stop right after GetJob and neither sends nor
    // releases the job.
    session_->Ended();
    EXPECT_EQ(Text("SELECT state FROM jobs"), "pending");
    EXPECT_EQ(Count("SELECT during_shutdown FROM job_attempts"), 1);
    EXPECT_EQ(Text("SELECT state FROM job_attempts"), "done");
    // And no job goes out once a stop is asked.
    EXPECT_EQ(TakeJob(), 0);
}

}  // namespace
}  // namespace pbxhost
