// pbxhost health answers as a monitoring plugin: each state of the run, its
// job queue, its quarantine and its file systems, built directly in a
// temporary database (with the run's flock held by the test for "a run
// holds it"), gives its exit and a line that names every condition that
// holds; a database that cannot be read is UNKNOWN, saying why, and for a
// user outside its group that is "permission denied".
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "health.h"
#include "local_time.h"
#include "store.h"

namespace pbxhost {
namespace {

// The table tests write every age as an offset from this fixed instant, which Check hands to the
// options as Now, so a limit such as 90 s against 91 s does not depend on how fast the test runs.
// The test of a real run leaves Now unset, because that run's heartbeat comes from the real clock.
constexpr int64_t kNow = 1772717400;  // 2026-03-05, the instant judged at
// Decimal on purpose for the limits below: 49 * kMB is 49,000,000 bytes and counts as low, while
// 49 times 1024 * 1024 would be 51,380,224 and would not.
constexpr uint64_t kMB = 1000 * 1000;

// Gives each test its own directory but no database: MakeWellRun creates that, so a test can first
// put something else at the path or nothing at all. The usual order is MakeWellRun, a change
// through Sql or store_, Hold if a run is to be seen, then Check.
class HealthTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/pbxhost-health-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        db_ = dir_ + "/host.db";
        traceDir_ = dir_ + "/traces";
        ASSERT_EQ(mkdir(traceDir_.c_str(), 0700), 0);
    }
    void TearDown() override {
        // The lock's descriptor and the store are closed before their files go. The chmod gives
        // the owner full access again whatever mode a test left, since removing entries needs
        // write and search permission on the directory.
        Release();
        store_.reset();
        chmod(dir_.c_str(), 0700);
        std::filesystem::remove_all(dir_);
    }

    // A run that started ten minutes ago, its link up, its heartbeat 5 s
    // old, the PBX heard 10 s ago, nothing pending or quarantined.
    void MakeWellRun() {
        std::string error;
        store_ = Store::Open(db_, OpenMode::CreateOrMigrate, &error);
        ASSERT_TRUE(store_) << error;
        // Each value lies well within its limit, so a case that changes one column shows that
        // column's effect alone.
        ASSERT_TRUE(store_->SetHostState(4242, kNow - 600, "up", kNow - 590, 0, "192.0.2.10:5000", &error)) << error;
        ASSERT_TRUE(store_->Heartbeat(kNow - 5, kNow - 10, &error)) << error;
        // The options in Check never name the trace directory; health learns from this record
        // which second file system to look at.
        ASSERT_TRUE(store_->SetTraceDirectory(traceDir_, &error)) << error;
    }
    void Sql(const std::string& sql, const std::vector<Value>& binds = {}) {
        // An ASSERT in a helper ends only the helper: the test is marked as failed but its body
        // runs on.
        std::string error;
        ASSERT_TRUE(store_->Query(sql, binds, nullptr, &error)) << sql << ": " << error;
    }
    // The run's flock, as RunHost takes it.
    void Hold() {
        // A flock belongs to the open file description, not to the process, so this lock conflicts
        // with a separate open of the same file even inside the test's own process. There is no
        // O_CREAT, so the database must exist before Hold is called. LOCK_NB makes a lock already
        // held fail at once instead of hanging the test.
        lockFd_ = open(db_.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(lockFd_, 0);
        ASSERT_EQ(flock(lockFd_, LOCK_EX | LOCK_NB), 0);
    }
    void Release() {
        // Closing the descriptor drops the lock. The -1 lets Release be called again, or without a
        // Hold, as the case loop and TearDown both do.
        if (lockFd_ >= 0) close(lockFd_);
        lockFd_ = -1;
    }
    HealthReport Check(std::function<bool(const std::string&, uint64_t*, uint64_t*)> space = {}) {
        HealthOptions options;
        options.Database = db_;
        options.Now = kNow;
        // An empty function means 500 MB free of 1000 MB on both file systems, so the result never
        // depends on the disk of the machine that runs the test.
        options.FreeSpace = space ? space : [](const std::string&, uint64_t* free, uint64_t* size) {
            *size = 1000 * kMB;
            *free = 500 * kMB;
            return true;
        };
        return CheckHealth(options);
    }

    std::string dir_, db_, traceDir_;
    std::unique_ptr<Store> store_;
    int lockFd_ = -1;
};

TEST_F(HealthTest, EachStateGivesItsExitAndNamesEveryConditionThatHolds) {
    using Space = std::function<bool(const std::string&, uint64_t*, uint64_t*)>;
    // Only the exact path given is low; the other one keeps 500 MB, so the line must name the
    // right file system. The path is captured by copy because the returned function outlives this
    // call. For a size of 1000 MB, 5 % is also 50 MB, so 49 MB is under both limits.
    auto lowAt = [](std::string path) -> Space {
        return [path](const std::string& p, uint64_t* free, uint64_t* size) {
            *size = 1000 * kMB;
            *free = p == path ? 49 * kMB : 500 * kMB;
            return true;
        };
    };
    // Change runs after MakeWellRun and before the lock is taken. An empty FreeSpace selects
    // Check's default, and every string in Named must occur somewhere in the line.
    struct Case {
        const char* Name;
        bool Held;
        std::function<void()> Change;
        Space FreeSpace;
        HealthState State;
        std::vector<std::string> Named;
    };
    const std::string quarantine =
        "INSERT INTO quarantine (kind, received_at, received_unix, record, error) " "VALUES ('charge', '2026-03-05T14:00:00+01:00', 1772715600, '{}', 'too big')";
    // The rows for a silent PBX move started_at as well, because silence counts only within the
    // current run. With the default start 600 s ago, something last heard 601 s ago would belong
    // to the run before, so those rows start the run an hour back. A run 30 s old is therefore
    // well although the PBX was last heard 9000 s ago, and one that has heard nothing for 700 s
    // since its start reports 11 min, the minutes rounded down.
    const std::vector<Case> cases = {
        {"a well run", true, [] {}, {}, HealthState::Ok, {"OK: link up since ", " to 192.0.2.10:5000"}},
        {"no run holds the database", false, [] {}, {}, HealthState::Critical, {"no pbxhost run holds"}},
        {"a heartbeat 91 s old",
         true,
         [&] { Sql("UPDATE host_state SET heartbeat_unix = ?", {kNow - 91}); },
         {},
         HealthState::Critical,
         {"the run's heartbeat is 91 s old"}},
        {"a heartbeat 90 s old",
         true,
         [&] { Sql("UPDATE host_state SET heartbeat_unix = ?", {kNow - 90}); },
         {},
         HealthState::Ok,
         {"OK: "}},
        {"no heartbeat",
         true,
         [&] { Sql("UPDATE host_state SET heartbeat_unix = NULL"); },
         {},
         HealthState::Critical,
         {"no heartbeat"}},
        {"the link down",
         true,
         [&] { Sql("UPDATE host_state SET link = 'down'"); },
         {},
         HealthState::Critical,
         {"link down since "}},
        {"the alarm raised",
         true,
         [&] { Sql("UPDATE host_state SET alarm = 1"); },
         {},
         HealthState::Warning,
         {"WARNING: ", "the link's alarm is raised"}},
        {"a job pending 301 s",
         true,
         [&] {
             std::string error;
             // The limit lies between this row's 301 s and the next one's 299 s. The line can name
             // job 1 because every case starts with a new database.
             ASSERT_GT(store_->EnqueueJob(JobKind::CheckIn, "101", "", "", kNow - 301, &error), 0) << error;
         },
         {},
         HealthState::Warning,
         {"the oldest pending job (1) has waited 5 min"}},
        {"a job pending 299 s",
         true,
         [&] {
             std::string error;
             ASSERT_GT(store_->EnqueueJob(JobKind::CheckIn, "101", "", "", kNow - 299, &error), 0) << error;
         },
         {},
         HealthState::Ok,
         {"OK: "}},
        {"an old job that is done",
         true,
         [&] {
             std::string error;
             ASSERT_GT(store_->EnqueueJob(JobKind::CheckIn, "101", "", "", kNow - 3600, &error), 0) << error;
             // The job is an hour old, far past the limit, so an OK here shows that only the
             // pending state counts, not the age alone.
             Sql("UPDATE jobs SET state = 'confirmed'");
         },
         {},
         HealthState::Ok,
         {"OK: "}},
        {"the PBX silent for 601 s",
         true,
         [&] { Sql("UPDATE host_state SET last_rx_unix = ?, started_at = ?", {kNow - 601, IsoLocal(kNow - 3600)}); },
         {},
         HealthState::Warning,
         {"nothing came from the PBX for 10 min"}},
        {"the PBX silent for 600 s",
         true,
         [&] { Sql("UPDATE host_state SET last_rx_unix = ?, started_at = ?", {kNow - 600, IsoLocal(kNow - 3600)}); },
         {},
         HealthState::Ok,
         {"OK: "}},
        {"the PBX never heard in this run",
         true,
         [&] { Sql("UPDATE host_state SET last_rx_unix = NULL, started_at = ?", {IsoLocal(kNow - 700)}); },
         {},
         HealthState::Warning,
         {"nothing came from the PBX since the run started, 11 min ago"}},
        {"the PBX heard only by the last run",
         true,
         [&] { Sql("UPDATE host_state SET last_rx_unix = ?, started_at = ?", {kNow - 9000, IsoLocal(kNow - 30)}); },
         {},
         HealthState::Ok,
         {"OK: "}},
        {"a record in quarantine",
         true,
         [&] { Sql(quarantine); },
         {},
         HealthState::Warning,
         {"1 record in quarantine"}},
        {"the database's file system low",
         true,
         [] {},
         lowAt(dir_),
         HealthState::Warning,
         {"low space: 49 MB free on the database's file system"}},
        {"the trace directory's file system low",
         true,
         [] {},
         lowAt(traceDir_),
         HealthState::Warning,
         {"low space: 49 MB free on the trace directory's file system"}},
        {"everything at once",
         false,
         [&] {
             // A missing run is critical and the rest are warnings: the worst one sets the state,
             // yet the others must still be named after it, each behind a semicolon. The job's 900
             // s give the 15 min.
             Sql(quarantine);
             std::string error;
             ASSERT_GT(store_->EnqueueJob(JobKind::CheckOut, "102", "", "", kNow - 900, &error), 0) << error;
         },
         lowAt(traceDir_),
         HealthState::Critical,
         {"CRITICAL: no pbxhost run holds", "; the oldest pending job (1) has waited 15 min",
          "; 1 record in quarantine", "; low space"}},
        {"a stale run, its link down and its alarm raised",
         true,
         [&] { Sql("UPDATE host_state SET heartbeat_unix = ?, link = 'down', alarm = 1", {kNow - 300}); },
         {},
         HealthState::Critical,
         {"heartbeat is 5 min old", "link down", "the link's alarm is raised"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The lock and the store go first, so nothing still has the old files open when they are
        // removed. The -wal and -shm files are SQLite's companions to the database; left behind,
        // they would lie beside a new database they do not belong to.
        Release();
        store_.reset();
        std::filesystem::remove(db_);
        for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(db_ + suffix);
        MakeWellRun();
        c.Change();
        // Taken last, since Hold opens the file that MakeWellRun creates.
        if (c.Held) Hold();
        const HealthReport r = Check(c.FreeSpace);
        EXPECT_EQ(r.State, c.State) << r.Line;
        for (const std::string& n : c.Named) EXPECT_NE(r.Line.find(n), std::string::npos) << n << " in " << r.Line;
        // A monitoring plugin's answer has to stay on one line however many conditions hold. The
        // next check makes sure that no case passes through a failure to read the database.
        EXPECT_EQ(r.Line.find('\n'), std::string::npos) << r.Line;
        EXPECT_EQ(r.Line.find("UNKNOWN"), std::string::npos) << r.Line;
    }
}

TEST_F(HealthTest, ADatabaseThatCannotBeReadIsUnknownAndSaysWhy) {
    struct Case {
        const char* Name;
        std::function<void()> Make;
        std::string Named;
    };
    // Uses SQLite directly, because Store would build its own schema. sqlite3_open creates the
    // file when it is missing, which is how another program's database comes about.
    auto sqlite = [this](const char* sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
        sqlite3_close(db);
    };
    const std::vector<Case> cases = {
        {"missing", [] {}, "no database at "},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(db_.c_str(), 0600), 0); }, "is not a regular file"},
        {"a directory", [&] { ASSERT_EQ(mkdir(db_.c_str(), 0700), 0); }, "is not a regular file"},
        {"not SQLite",
         [&] {
             std::FILE* f = std::fopen(db_.c_str(), "w");
             ASSERT_NE(f, nullptr);
             std::fputs("a text file that is long enough to be read as a database header, and is none", f);
             std::fclose(f);
         },
         "is not a pbxhost database"},
        {"another program's SQLite", [&] { sqlite("CREATE TABLE t (x)"); }, "is not a pbxhost database"},
        {"a newer schema",
         [&] {
             MakeWellRun();
             store_.reset();
             sqlite(("PRAGMA user_version = " + std::to_string(kSchemaVersion + 1)).c_str());
         },
         "newer than this pbxhost's"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        store_.reset();
        std::filesystem::remove_all(db_);
        for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(db_ + suffix);
        c.Make();
        // No case here holds the lock, yet Unknown is expected and not Critical: a database that
        // cannot be read is reported before the question whether a run holds it.
        const HealthReport r = Check();
        EXPECT_EQ(r.State, HealthState::Unknown) << r.Line;
        EXPECT_EQ(r.Line.rfind("UNKNOWN: ", 0), 0u) << r.Line;
        EXPECT_NE(r.Line.find(c.Named), std::string::npos) << r.Line;
    }
}

// Outside the database's group the file cannot be opened: that is
// "permission denied", never "no database". Root passes every mode check,
// so as root the check runs in a child that has become nobody.
TEST_F(HealthTest, AUserOutsideTheGroupIsToldPermissionDenied) {
    MakeWellRun();
    // Closed before the fork, since an SQLite connection must not be carried into a child process.
    store_.reset();
    ASSERT_EQ(chmod(db_.c_str(), 0600), 0);
    // Others may pass through the directory but not read the file, so the refusal comes from the
    // database itself and not from the path to it.
    ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const bool root = geteuid() == 0;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipeFds[0]);
        // The group is changed first, because once the user is no longer root setgid would be
        // refused.
        if (root && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
        // Without root the child cannot become another user, so the owner's own access is taken
        // away instead.
        if (!root && chmod(db_.c_str(), 0) != 0) _exit(101);
        const HealthReport r = Check();
        // A check made in the child would not reach the parent's test result, so the state's
        // number and the line travel through the pipe and are judged there.
        const std::string out = std::to_string(static_cast<int>(r.State)) + " " + r.Line;
        if (write(pipeFds[1], out.data(), out.size()) < 0) _exit(102);
        // Leaving with _exit keeps the child out of TearDown, which would delete the directory
        // under the parent. The codes 100 to 102 tell which step failed.
        _exit(0);
    }
    // The read loop ends only when every write end is closed, the parent's own copy included.
    close(pipeFds[1]);
    std::string out;
    char buffer[512];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the child could not take another user's place";
    // The 3 is the number of HealthState::Unknown, the exit a monitoring system reads as UNKNOWN.
    EXPECT_EQ(out.substr(0, 2), "3 ") << out;
    EXPECT_NE(out.find("UNKNOWN: permission denied"), std::string::npos) << out;
    EXPECT_EQ(out.find("no database"), std::string::npos) << out;
}

// A real run, listening with no PBX connected: its start records its
// heartbeat and its trace directory, and health sees a run whose link is
// down, not one that is hung; once it stops, no run holds the database.
TEST_F(HealthTest, ARunRecordsItsHeartbeatAndTraceDirectoryAndHealthJudgesIt) {
    // putenv keeps the pointer it is given instead of copying, so the string has to live until
    // execl.
    const std::string trace = "PBXLINK_TRACE_DIR=" + traceDir_;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        putenv(const_cast<char*>(trace.c_str()));
        // Port 0 lets the system choose a free port, so tests running side by side do not collide.
        execl(PBXHOST_EXECUTABLE, PBXHOST_EXECUTABLE, "--db", db_.c_str(), "run", "--listen", "127.0.0.1:0", "--driver",
              PBXLINK_LIBRARY, static_cast<char*>(nullptr));
        _exit(127);
    }
    // Waits on the condition (the row written), with a guard against a run
    // that never starts.
    std::string recorded;
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (recorded.empty() && std::chrono::steady_clock::now() < guard) {
        sqlite3* db = nullptr;
        // Read-only without the create flag, so polling never makes an empty database before the
        // run makes its own. Until the table and its row exist, the open, prepare or step fails
        // and the loop tries again.
        if (sqlite3_open_v2(db_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT trace_dir FROM host_state WHERE heartbeat_unix IS NOT NULL", -1, &st,
                                   nullptr) == SQLITE_OK &&
                sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr)
                recorded = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            // The text was copied into recorded before this, as SQLite's pointer ends with the
            // statement. Finalizing a null statement does nothing, and the handle is closed even
            // when the open failed.
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        if (recorded.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(recorded, traceDir_);
    HealthOptions options;
    options.Database = db_;
    const HealthReport running = CheckHealth(options);
    // The run is stopped and waited for before its report is judged, and an exit of 0 shows that
    // SIGTERM ends it in an orderly way.
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(running.State, HealthState::Critical) << running.Line;
    EXPECT_NE(running.Line.find("link down"), std::string::npos) << running.Line;
    // The first "heartbeat" in the line must be the one in heartbeat_age=, so no condition about a
    // stale or absent heartbeat stands before it.
    EXPECT_EQ(running.Line.find("heartbeat"), running.Line.find("heartbeat_age=")) << running.Line;
    EXPECT_EQ(running.Line.find("no pbxhost run"), std::string::npos) << running.Line;
    const HealthReport stopped = CheckHealth(options);
    EXPECT_EQ(stopped.State, HealthState::Critical) << stopped.Line;
    EXPECT_NE(stopped.Line.find("no pbxhost run holds"), std::string::npos) << stopped.Line;
}

// For 100000 MB, 5 % is 5000 MB, so 50 MB is the smaller; for 100 MB it is 5 MB. Exactly the limit
// is not low, and so a file system of size 0 is not either.
TEST(HealthRules, LowSpaceIsLessThanTheSmallerOf50MBAnd5Percent) {
    struct Case {
        uint64_t Free, Size;
        bool Low;
    } const cases[] = {
        {49 * kMB, 100000 * kMB, true},                               // a big disk: 50 MB counts
        {50 * kMB, 100000 * kMB, false}, {4 * kMB, 100 * kMB, true},  // a small one: 5 % counts
        {5 * kMB, 100 * kMB, false},     {0, 0, false},
    };
    for (const Case& c : cases) EXPECT_EQ(SpaceIsLow(c.Free, c.Size), c.Low) << c.Free << " of " << c.Size;
}

TEST(HealthRules, ADurationIsSecondsOrHasAUnit) {
    struct Case {
        const char* Text;
        bool Ok;
        int64_t Seconds;
    } const cases[] = {
        {"300", true, 300},
        {"90s", true, 90},
        {"5m", true, 300},
        {"2h", true, 7200},
        {"0", true, 0},
        {"", false, 0},
        {"m", false, 0},
        {"-5m", false, 0},
        {"5 m", false, 0},
        {"5d", false, 0},
        {"1.5h", false, 0},
        {"99999999999999999999", false, 0},
        {"9223372036854775807h", false, 0},
    };
    for (const Case& c : cases) {
        // Starts at -1 so that "0" passes only if the function really writes its result.
        // 9223372036854775807 still fits in 64 bits but not once multiplied by 3600 for the hours,
        // while the row of twenty nines does not fit at all; both must be refused.
        int64_t seconds = -1;
        EXPECT_EQ(ParseDuration(c.Text, &seconds), c.Ok) << c.Text;
        if (c.Ok) {
            EXPECT_EQ(seconds, c.Seconds) << c.Text;
        }
    }
}

}  // namespace
}  // namespace pbxhost
