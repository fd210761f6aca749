// The database layer on a temporary file: schema creation and refusal,
// the job queue, idempotent call charges, export marks and pruning.
#include "store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace pbxhost {
namespace {

// Runs the store against a real SQLite file in a fresh temporary directory per test, so file
// modes, side files and on-disk bytes can be checked along with the rows. A typical test opens the
// store through OpenOk, drives its methods, then reads the tables back with plain SQL through
// Count. The migration tests go the other way: raw sqlite3 calls and the SQL scripts below build
// an old or foreign database, close it, and only then let Store::Open at it. Refused or failed
// opens are judged by the error text and by what is left on disk.
class StoreTest : public ::testing::Test {
protected:
    // An ASSERT that fails here keeps the test body from running, so no test works with an empty
    // path. No file exists yet at the path, which lets tests watch the store create it.
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char pattern[] = "/tmp/pbxhost-store-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/host.db";
    }
    // The stores a test holds are locals of its body and are closed before this runs. rmdir takes
    // an empty directory only, so the database and the side files SQLite may leave go first;
    // unlinking one that is not there just fails and is ignored.
    void TearDown() override {
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path_ + suffix).c_str());
        ::unlink((dir_ + "/other.db").c_str());
        ::rmdir(dir_.c_str());
    }
    // Returns a value, so it can use EXPECT but not ASSERT, which needs a void function. A failed
    // open is recorded with its error text and null comes back; a caller that goes on to
    // dereference the store should stop on null first, as the tests with ASSERT_TRUE(s) do.
    std::unique_ptr<Store> OpenOk(OpenMode mode = OpenMode::CreateOrMigrate) {
        std::string error;
        auto store = Store::Open(path_, mode, &error);
        EXPECT_TRUE(store) << error;
        return store;
    }
    int64_t Count(Store& s, const std::string& sql) {
        std::vector<Row> rows;
        std::string error;
        EXPECT_TRUE(s.Query(sql, {}, &rows, &error)) << error;
        return rows.empty() ? -1 : std::get<int64_t>(rows[0][0].Data);
    }
    bool Exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

    std::string dir_, path_;
};

TEST_F(StoreTest, CreatesTheVersionedSchemaInWalMode) {
    auto s = OpenOk();
    ASSERT_TRUE(s);
    EXPECT_EQ(Count(*s, "PRAGMA user_version"), kSchemaVersion);
    EXPECT_EQ(Count(*s, "PRAGMA application_id"), kApplicationId);
    std::vector<Row> rows;
    std::string error;
    // The journal mode comes back as text, which Count cannot read, so this one is queried by
    // hand.
    ASSERT_TRUE(s->Query("PRAGMA journal_mode", {}, &rows, &error));
    EXPECT_EQ(std::get<std::string>(rows[0][0].Data), "wal");
    // 2 is FULL: in WAL mode SQLite then syncs the log at each commit, while NORMAL (1) leaves
    // that to checkpoints and can lose the last commits in a power cut. The setting belongs to the
    // connection and not to the file, so it has to be asked through the store itself.
    EXPECT_EQ(Count(*s, "PRAGMA synchronous"), 2) << "a commit is not synced";
    for (const char* table :
         {"jobs", "job_attempts", "charges", "room_status", "wakeup_events", "link_events", "messages", "host_state",
          "quarantine", "export_batches", "events", "tokens", "idempotency", "moves", "move_steps", "settings"}) {
        SCOPED_TRACE(table);
        // A missing table gives 0 here, not an SQL error, so one failure does not hide the tables
        // after it.
        EXPECT_EQ(
            Count(*s, std::string("SELECT count(*) FROM sqlite_master WHERE type='table' AND name='") + table + "'"),
            1);
    }
}

// The service and the staff who queue jobs share the database through its
// group, so a new database, its WAL and its shared memory are group-writable
// even when made under a umask that takes the group's write away.
TEST_F(StoreTest, ANewDatabaseAndItsWalAndSharedMemoryAreGroupWritable) {
    // umask 022 clears the group's write bit from newly made files, so a store that relied on the
    // creation mode alone would end up with 0644. The mask belongs to the whole process; it is put
    // back straight after the open, before an ASSERT can leave the test early.
    const mode_t saved = ::umask(022);
    auto s = OpenOk();
    ::umask(saved);
    ASSERT_TRUE(s);
    std::string error;
    // A committed write makes sure the WAL and shared memory files exist before stat looks for
    // them.
    ASSERT_GT(s->EnqueueJob(JobKind::CheckIn, "101", "", "", NowInstant(), &error), 0) << error;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        SCOPED_TRACE(suffix);
        struct stat info{};
        ASSERT_EQ(::stat((path_ + suffix).c_str(), &info), 0);
        // Both bits must be set: 0664 masked gives 0060 and passes, while 0644 gives 0040 and
        // fails.
        EXPECT_EQ(info.st_mode & (S_IRGRP | S_IWGRP), static_cast<mode_t>(S_IRGRP | S_IWGRP));
        EXPECT_EQ(info.st_mode & S_IWOTH, 0u) << "writable for everyone";
    }
}

TEST_F(StoreTest, ReopeningKeepsWhatIsStored) {
    {
        // The inner scope closes this store before the next open, so the row has to come from the
        // file and not from a connection still alive.
        auto s = OpenOk();
        std::string error;
        ASSERT_GT(s->EnqueueJob(JobKind::CheckIn, "101", "", "", NowInstant(), &error), 0) << error;
    }
    auto s = OpenOk();
    EXPECT_EQ(Count(*s, "SELECT count(*) FROM jobs"), 1);
    // The first store is still open here, so this also shows a second connection reading the same
    // database beside it.
    auto existing = OpenOk(OpenMode::ExistingOnly);
    EXPECT_EQ(Count(*existing, "SELECT count(*) FROM jobs"), 1);
}

TEST_F(StoreTest, MigratesAnEmptyVersionZeroDatabaseOnly) {
    // A database an older pbxhost left at version 0 with our id: migrated.
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
        // Setting the id writes the database header, so the file is no longer empty, yet
        // user_version stays at 0 and there are no tables. The number has to equal kApplicationId,
        // or the open would be refused as in the cases further down.
        ASSERT_EQ(sqlite3_exec(db, "PRAGMA application_id = 1346525256", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    auto s = OpenOk();
    EXPECT_EQ(Count(*s, "PRAGMA user_version"), kSchemaVersion);
}

// One database the store must turn away. Says is a piece of the expected error message, not the
// whole of it.
struct RefusedCase {
    const char* Name;
    const char* Setup;  // SQL run on a fresh SQLite file, or nullptr for a text file
    const char* Says;
};

// Each case is refused with its own message and leaves the file the same byte for byte. The open
// uses CreateOrMigrate, the mode that is allowed to write, so it is the stricter one to test.
TEST_F(StoreTest, RefusesDatabasesThatAreNotOursAndLeavesThemAlone) {
    // The version case carries the right application id, so it gets past the ownership check and
    // is refused for its version 99 alone. The table and id cases fail on ownership.
    const RefusedCase cases[] = {
        {"another program's tables", "CREATE TABLE guests (name TEXT)", "is not a pbxhost database"},
        {"another application id", "PRAGMA application_id = 7", "is not a pbxhost database"},
        {"a newer schema", "PRAGMA application_id = 1346525256; PRAGMA user_version = 99", "newer than this"},
        {"not SQLite at all", nullptr, "not SQLite"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The side files go as well: a WAL left from the case before would belong to a different
        // database than the one made next.
        for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path_ + suffix).c_str());
        if (c.Setup) {
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(db, c.Setup, nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(db);
        } else {
            // The text comes to 627 bytes, longer than SQLite's 100-byte header, so the file is
            // refused for what it holds and not for being too short. The temporary stream is
            // closed at the end of the statement, which puts the bytes on disk before they are
            // read back.
            std::ofstream(path_) << "room,number\n101,0981234567\n" << std::string(600, 'x');
        }
        std::ifstream before(path_, std::ios::binary);
        const std::string original((std::istreambuf_iterator<char>(before)), {});
        std::string error;
        EXPECT_FALSE(Store::Open(path_, OpenMode::CreateOrMigrate, &error));
        EXPECT_NE(error.find(c.Says), std::string::npos) << error;
        std::ifstream after(path_, std::ios::binary);
        // Even switching the file to WAL mode changes bytes in its header, so this catches a store
        // that sets up its connection before it has decided whether the database is its own.
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), {}), original);
    }
}

TEST_F(StoreTest, ReadingCommandsNeverCreateADatabase) {
    std::string error;
    EXPECT_FALSE(Store::Open(path_, OpenMode::ExistingOnly, &error));
    EXPECT_NE(error.find("no database"), std::string::npos);
    // SQLite creates a missing file by default when it opens one, so the refusal must come without
    // leaving an empty database behind.
    EXPECT_FALSE(Exists(path_));
    // An empty file is not a database of ours either, and stays empty.
    std::ofstream(path_).close();
    EXPECT_FALSE(Store::Open(path_, OpenMode::ExistingOnly, &error));
    // The temporary store lives until the end of this full statement, long enough for the query
    // inside Count.
    EXPECT_EQ(Count(*OpenOk(), "PRAGMA user_version"), kSchemaVersion);  // while run or job makes it ours
}

// The parent directory does not exist. Creation has to fail with a message, and the store must not
// make the directory to get its file in.
TEST_F(StoreTest, AFailedCreationLeavesNoFileBehind) {
    const std::string other = dir_ + "/missing-dir/host.db";
    std::string error;
    EXPECT_FALSE(Store::Open(other, OpenMode::CreateOrMigrate, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(Exists(other));
}

TEST_F(StoreTest, TheOldestPendingJobIsHandedOutUntilItsAttemptIsRecorded) {
    auto s = OpenOk();
    std::string error;
    const int64_t first = s->EnqueueJob(JobKind::CheckIn, "101", "", "", NowInstant(), &error);
    const int64_t second = s->EnqueueJob(JobKind::WakeUp, "102", "2026-12-24", "07:30", NowInstant(), &error);
    // A later job gets a larger id, which is what makes "oldest" the smallest id among the pending
    // ones.
    ASSERT_GT(second, first);
    // Handed out again and again while pending: a job fetched as the driver
    // stops comes back at the next start.
    EXPECT_EQ(s->NextPendingJob(&error)->Id, first);
    EXPECT_EQ(s->NextPendingJob(&error)->Id, first);

    // AttemptId is left alone here: the attempt was not announced with BeginAttempt, and
    // RecordAttempt then adds the finished attempt in one step.
    AttemptRecord a;
    a.JobId = first;
    a.StartedAt = a.FinishedAt = NowInstant();
    a.DurationMs = 40;
    a.Result = Outcome::Confirmed;
    // The returned text is the job's state after the attempt. A confirmed outcome ends the job at
    // once, even with both of its 2 retries unused, and so the next call hands out the second job.
    EXPECT_EQ(s->RecordAttempt(a, 2, &error), "confirmed") << error;
    const auto next = s->NextPendingJob(&error);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->Id, second);
    // KindText is the kind as stored in the table, so this also pins the word that stands for
    // JobKind::WakeUp in the database.
    EXPECT_EQ(next->KindText, "wakeup");
    EXPECT_EQ(next->WakeUpDate, "2026-12-24");
    EXPECT_EQ(next->WakeUpTime, "07:30");
}

// With 1 retry allowed, the attempt cut off by a shutdown is free, the first real failure leaves
// the job pending, and the second, past the one retry, ends it as unconfirmed.
TEST_F(StoreTest, UnconfirmedJobsAreRetriedThenGivenUpAndShutdownsDoNotCount) {
    auto s = OpenOk();
    std::string error;
    const int64_t id = s->EnqueueJob(JobKind::Disable, "101", "", "", NowInstant(), &error);
    AttemptRecord a;
    a.JobId = id;
    a.StartedAt = a.FinishedAt = NowInstant();
    a.Result = Outcome::Unconfirmed;
    a.DuringShutdown = true;
    EXPECT_EQ(s->RecordAttempt(a, 1, &error), "pending");
    a.DuringShutdown = false;
    EXPECT_EQ(s->RecordAttempt(a, 1, &error), "pending");
    EXPECT_EQ(s->RecordAttempt(a, 1, &error), "unconfirmed");
    EXPECT_FALSE(s->NextPendingJob(&error));
    // The column counts all three attempts, the free one too. It is therefore not the number to
    // hold against the retry limit; the during_shutdown mark on the attempts is what tells them
    // apart.
    EXPECT_EQ(Count(*s, "SELECT attempts FROM jobs"), 3);
    EXPECT_EQ(Count(*s, "SELECT count(*) FROM job_attempts WHERE during_shutdown = 1"), 1);
    // Giving up finishes a job just as a confirmation does, so finished_at is set. That matters to
    // anything that picks finished jobs by that column.
    EXPECT_EQ(Count(*s, "SELECT count(*) FROM jobs WHERE finished_at IS NOT NULL"), 1);
}

// Gives the same call each time as far as its identity goes: room, number, wall start, duration
// and amount are constants, and only the receiving time moves. Two results are therefore
// duplicates to the store, and a test that needs separate calls must change one of those five. The
// amount 12.5 is exact in binary, so SQL can compare it with =.
ChargeRecord SampleCharge() {
    ChargeRecord c;
    c.Room = "101";
    c.Number = "0981234567";
    c.StartWall = WallTime{2026, 12, 23, 14, 30, 0};
    c.Start = InstantOfWall(c.StartWall, NowInstant());
    c.DurationSeconds = 3725;
    c.Amount = 12.5;
    c.ReceivedAt = NowInstant();
    return c;
}

TEST_F(StoreTest, AnAttemptInFlightIsCompletedByItsOutcomeAndCountedOnce) {
    auto s = OpenOk();
    std::string error;
    const int64_t id = s->EnqueueJob(JobKind::CheckIn, "101", "", "", NowInstant(), &error);
    AttemptRecord a;
    a.JobId = id;
    // BeginAttempt writes the attempt down before its outcome is known and returns its row id, or
    // 0 when it refuses. Carrying that id in AttemptId makes RecordAttempt complete this row and
    // not add another.
    a.AttemptId = s->BeginAttempt(id, NowInstant(), &error);
    ASSERT_GT(a.AttemptId, 0) << error;
    // The attempt is counted when it begins, so one that never gets its outcome is still on
    // record.
    EXPECT_EQ(Count(*s, "SELECT attempts FROM jobs"), 1);
    EXPECT_EQ(s->NextPendingJob(&error)->Id, id);  // pending until its outcome
    a.StartedAt = a.FinishedAt = NowInstant();
    a.Result = Outcome::Unconfirmed;
    // With 0 retries the first unconfirmed outcome already ends the job.
    EXPECT_EQ(s->RecordAttempt(a, 0, &error), "unconfirmed") << error;
    EXPECT_EQ(Count(*s, "SELECT count(*) FROM job_attempts"), 1);
    // Still 1: completing the attempt must not raise the count a second time.
    EXPECT_EQ(Count(*s, "SELECT attempts FROM jobs"), 1);
    // Completed once: the same outcome again finds nothing in flight, and
    // that is a refusal no waiting mends.
    Fault fault = Fault::None;
    // The empty text stands for failure, since a success returns a state name. Content tells the
    // caller that trying again is useless, where Passing would invite a retry.
    EXPECT_EQ(s->RecordAttempt(a, 0, &error, &fault), "");
    EXPECT_EQ(fault, Fault::Content);
    // A job no longer pending gets no new attempt.
    EXPECT_EQ(s->BeginAttempt(id, NowInstant(), &error, &fault), 0);
    EXPECT_EQ(fault, Fault::Content);
}

// With 1 retry, the shutdown attempt is free, the first interrupted one leaves the job pending and
// the second uses the job up. Without this rule, a job that brings the host down each time it runs
// would be handed out at each start for ever.
TEST_F(StoreTest, InterruptedAttemptsCountAgainstTheRetriesAndShutdownsDoNot) {
    auto s = OpenOk();
    std::string error;
    const int64_t id = s->EnqueueJob(JobKind::Disable, "101", "", "", NowInstant(), &error);
    // One attempt cut short by the host's own stop, then two left in
    // flight by runs that were killed.
    AttemptRecord a;
    a.JobId = id;
    a.AttemptId = s->BeginAttempt(id, NowInstant(), &error);
    // An attempt ended by the host's own stop still gets an outcome, so its row becomes done and
    // not interrupted.
    a.Result = Outcome::Unconfirmed;
    a.DuringShutdown = true;
    ASSERT_EQ(s->RecordAttempt(a, 1, &error), "pending") << error;
    std::vector<InterruptedAttempt> found;
    for (const char* expected : {"pending", "unconfirmed"}) {
        SCOPED_TRACE(expected);
        ASSERT_GT(s->BeginAttempt(id, NowInstant(), &error), 0) << error;
        // Closes each attempt still in flight, applies the retry limit to its job and reports the
        // job's resulting state. The list is replaced and not added to, which is why the second
        // round finds 1 entry and not 2.
        ASSERT_TRUE(s->InterruptInFlight(NowInstant(), 1, &found, &error)) << error;
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].JobId, id);
        EXPECT_EQ(found[0].JobState, expected);
        EXPECT_EQ(Count(*s, std::string("SELECT count(*) FROM jobs WHERE state = '") + expected + "'"), 1);
    }
    // One shutdown attempt and two interrupted ones: all three are counted here, though only the
    // last two weigh against the limit.
    EXPECT_EQ(Count(*s, "SELECT attempts FROM jobs"), 3);
    EXPECT_EQ(Count(*s, "SELECT count(*) FROM job_attempts WHERE state = 'interrupted' AND finished_at IS NOT NULL"),
              2);
    // Nothing left in flight: a second look finds nothing.
    ASSERT_TRUE(s->InterruptInFlight(NowInstant(), 1, &found, &error));
    // The vector still held the entry from the last round, so being empty shows the call clears it
    // even when it finds nothing.
    EXPECT_TRUE(found.empty());
}

// A pure function of the result code, so the test needs no database and no fixture.
TEST(FaultOfCode, TellsFaultsThatPassFromRecordsRefusedForTheirContent) {
    // Extended codes keep the primary code in their low byte: SQLITE_IOERR_WRITE is 778, and 778 &
    // 0xff is 10, SQLITE_IOERR; SQLITE_CONSTRAINT_UNIQUE is 2067 and gives 19, SQLITE_CONSTRAINT.
    // The table mixes both forms because a mapping that compared primary codes only would miss the
    // extended ones.
    struct Case {
        int Code;
        Fault Expected;
    } const cases[] = {
        {SQLITE_OK, Fault::None},
        {SQLITE_FULL, Fault::Passing},
        {SQLITE_IOERR, Fault::Passing},
        {SQLITE_IOERR_WRITE, Fault::Passing},
        {SQLITE_IOERR_FSYNC, Fault::Passing},
        {SQLITE_BUSY, Fault::Passing},
        {SQLITE_BUSY_SNAPSHOT, Fault::Passing},
        {SQLITE_LOCKED, Fault::Passing},
        {SQLITE_CANTOPEN, Fault::Passing},
        {SQLITE_READONLY, Fault::Passing},
        {SQLITE_NOMEM, Fault::Passing},
        {SQLITE_CONSTRAINT, Fault::Content},
        {SQLITE_CONSTRAINT_NOTNULL, Fault::Content},
        {SQLITE_CONSTRAINT_UNIQUE, Fault::Content},
        {SQLITE_CONSTRAINT_TRIGGER, Fault::Content},
        {SQLITE_MISMATCH, Fault::Content},
        {SQLITE_TOOBIG, Fault::Content},
    };
    for (const Case& c : cases) EXPECT_EQ(FaultOfCode(c.Code), c.Expected) << sqlite3_errstr(c.Code);
}

TEST_F(StoreTest, AFullDatabaseIsAFaultThatPasses) {
    auto s = OpenOk();
    std::string error;
    // The file may not grow: the disk is full as far as SQLite can tell.
    std::vector<Row> rows;
    ASSERT_TRUE(s->Query("PRAGMA page_count", {}, &rows, &error)) << error;
    const int64_t pages = std::get<int64_t>(rows[0][0].Data);
    // The limit holds for this connection only and is not stored in the file, so it must be set
    // through the store under test. SQLite will not go below the current size, and the current
    // size is the tightest limit there is.
    ASSERT_TRUE(s->Query("PRAGMA max_page_count = " + std::to_string(pages), {}, nullptr, &error)) << error;
    ChargeRecord c = SampleCharge();
    Fault fault = Fault::None;
    ChargeResult r;
    // Pages already in the file still have free room, so the first inserts succeed and the loop
    // goes on until one needs a new page. The counter at the front keeps the numbers apart, since
    // a duplicate would take no new row, and the 200 extra digits fill the pages quickly. The
    // bound only stops a test that would never fill up.
    for (int i = 0; i < 10000; ++i) {
        c.Number = std::to_string(i) + std::string(200, '9');
        r = s->AddCharge(c, &error, &fault);
        if (!r.Stored) break;
    }
    ASSERT_FALSE(r.Stored) << "never full";
    EXPECT_EQ(fault, Fault::Passing) << error;
    ASSERT_TRUE(s->Query("PRAGMA max_page_count = 1000000", {}, nullptr, &error)) << error;
    // The very record that was refused goes in once there is room again. That is what Passing
    // promises: keep the record and offer it later.
    EXPECT_TRUE(s->AddCharge(c, &error, &fault).Stored) << error;
}

// The first schema as pbxhost 1 created it.
const char kVersion1Schema[] = R"sql(
PRAGMA application_id = 1346525256;
CREATE TABLE jobs (
  id           INTEGER PRIMARY KEY,
  kind         TEXT NOT NULL,
  room         TEXT NOT NULL,
  wakeup_date  TEXT,
  wakeup_time  TEXT,
  state        TEXT NOT NULL DEFAULT 'pending'
               CHECK (state IN ('pending','confirmed','refused','unconfirmed')),
  attempts     INTEGER NOT NULL DEFAULT 0,
  created_at   TEXT,
  created_unix INTEGER NOT NULL DEFAULT (CAST(strftime('%s','now') AS INTEGER)),
  finished_at  TEXT,
  duration_ms  INTEGER,
  error_code   TEXT,
  detail       TEXT
);
CREATE INDEX jobs_pending ON jobs (id) WHERE state = 'pending';
CREATE TABLE job_attempts (
  id              INTEGER PRIMARY KEY,
  job_id          INTEGER NOT NULL REFERENCES jobs (id) ON DELETE CASCADE,
  attempt         INTEGER NOT NULL,
  started_at      TEXT NOT NULL,
  finished_at     TEXT NOT NULL,
  finished_unix   INTEGER NOT NULL,
  duration_ms     INTEGER NOT NULL,
  outcome         TEXT NOT NULL CHECK (outcome IN ('confirmed','refused','unconfirmed')),
  error_code      TEXT,
  detail          TEXT,
  during_shutdown INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX job_attempts_job ON job_attempts (job_id);
CREATE TABLE charges (
  id                INTEGER PRIMARY KEY,
  room              TEXT NOT NULL,
  number            TEXT NOT NULL,
  start             TEXT NOT NULL,
  start_unix        INTEGER NOT NULL,
  start_pbx         TEXT NOT NULL,
  duration_s        INTEGER NOT NULL,
  amount            REAL NOT NULL,
  received_at       TEXT NOT NULL,
  received_unix     INTEGER NOT NULL,
  duplicates        INTEGER NOT NULL DEFAULT 0,
  last_duplicate_at TEXT,
  exported_at       TEXT,
  UNIQUE (room, number, start_pbx, duration_s, amount)
);
CREATE INDEX charges_start ON charges (start_unix);
CREATE TABLE room_status (
  id INTEGER PRIMARY KEY, received_at TEXT NOT NULL, received_unix INTEGER NOT NULL, reported_at TEXT NOT NULL,
  room TEXT NOT NULL, employer TEXT NOT NULL, status TEXT NOT NULL
);
CREATE TABLE wakeup_events (
  id INTEGER PRIMARY KEY, received_at TEXT NOT NULL, received_unix INTEGER NOT NULL, code TEXT NOT NULL,
  kind TEXT NOT NULL, room TEXT NOT NULL, wakeup_at TEXT, status TEXT NOT NULL, job_id INTEGER
);
CREATE TABLE link_events (
  id INTEGER PRIMARY KEY, at TEXT NOT NULL, at_unix INTEGER NOT NULL, event TEXT NOT NULL, cause TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT ''
);
CREATE TABLE messages (
  id INTEGER PRIMARY KEY, at TEXT NOT NULL, at_unix INTEGER NOT NULL, text TEXT NOT NULL,
  during_shutdown INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE host_state (
  id INTEGER PRIMARY KEY CHECK (id = 1), pid INTEGER NOT NULL, started_at TEXT, link TEXT NOT NULL,
  link_since TEXT, alarm INTEGER NOT NULL DEFAULT 0, peer TEXT NOT NULL DEFAULT '', updated_at TEXT NOT NULL
);
INSERT INTO jobs (id, kind, room, state, attempts, created_at, finished_at, duration_ms)
  VALUES (1, 'checkin', '101', 'confirmed', 2, '2026-12-23T10:00:00+01:00', '2026-12-23T10:00:05+01:00', 40),
         (2, 'checkout', '102', 'pending', 0, '2026-12-23T11:00:00+01:00', NULL, NULL);
INSERT INTO job_attempts (job_id, attempt, started_at, finished_at, finished_unix, duration_ms, outcome,
                          during_shutdown)
  VALUES (1, 1, '2026-12-23T10:00:01+01:00', '2026-12-23T10:00:02+01:00', 1798016402, 30, 'unconfirmed', 0),
         (1, 2, '2026-12-23T10:00:04+01:00', '2026-12-23T10:00:05+01:00', 1798016405, 40, 'confirmed', 0);
INSERT INTO charges (room, number, start, start_unix, start_pbx, duration_s, amount, received_at, received_unix)
  VALUES ('101', '0981234567', '2026-12-23T14:30:00+01:00', 1798032600, '2026-12-23 14:30:00', 3725, 12.5,
          '2026-12-23T15:32:05+01:00', 1798036325);
INSERT INTO messages (at, at_unix, text) VALUES ('2026-12-23T15:32:05+01:00', 1798036325, 'Primljen je ACK');
PRAGMA user_version = 1;
)sql";

// Builds a version 1 database with its seed rows, then runs the caller's SQL on top, and closes
// the file so the store can open it alone. A failed ASSERT in here returns from this helper only,
// not from the test that called it.
void MakeVersion1(const std::string& path, const char* extra = "") {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, kVersion1Schema, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    ASSERT_EQ(sqlite3_exec(db, extra, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// Version 1 attempts had no state and could not lack an outcome, so done is the one state that
// suits them. After checking the old rows, the test writes to the migrated tables, because a
// rebuilt table can hold the right rows and still have lost a rule.
TEST_F(StoreTest, MigratesAVersionOneDatabaseKeepingEveryRow) {
    MakeVersion1(path_);
    auto s = OpenOk();
    ASSERT_TRUE(s);
    EXPECT_EQ(Count(*s, "PRAGMA user_version"), kSchemaVersion);
    EXPECT_EQ(Count(*s, "SELECT count(*) FROM jobs"), 2);
    EXPECT_EQ(Count(*s, "SELECT count(*) FROM charges WHERE amount = 12.5 AND start_pbx = '2026-12-23 14:30:00'"), 1);
    EXPECT_EQ(Count(*s, "SELECT count(*) FROM messages"), 1);
    // The attempts keep everything they held and are done.
    EXPECT_EQ(Count(*s, "SELECT count(*) FROM job_attempts WHERE state = 'done'"), 2);
    EXPECT_EQ(Count(*s, "SELECT duration_ms FROM job_attempts WHERE attempt = 2 AND outcome = 'confirmed'"), 40);
    // Both attempts belong to one job and differ in number and outcome. Reading a different column
    // from each shows that values stayed with their own row through the copy.
    EXPECT_EQ(Count(*s, "SELECT finished_unix FROM job_attempts WHERE attempt = 1 AND outcome = 'unconfirmed'"),
              1798016402);
    EXPECT_EQ(Count(*s, "SELECT count(*) FROM quarantine"), 0);
    // The migrated tables take what this version writes.
    std::string error;
    // Job 2 is the pending one in the seed, so it can take an attempt. The row this adds is in
    // flight with no outcome, and the UPDATE further down needs it: without such a row it would
    // touch nothing and succeed.
    EXPECT_GT(s->BeginAttempt(2, NowInstant(), &error), 0) << error;
    EXPECT_TRUE(s->AddQuarantine("charge", NowInstant(), "{}", "refused", &error)) << error;
    // And the rules hold: a finished attempt needs its outcome.
    EXPECT_FALSE(s->Query("UPDATE job_attempts SET state = 'done' WHERE outcome IS NULL", {}, nullptr, &error));
    // The deleted job's attempts still go with it.
    ASSERT_TRUE(s->Query("DELETE FROM jobs WHERE id = 1", {}, nullptr, &error)) << error;
    // By default SQLite ignores ON DELETE CASCADE unless the connection turns foreign keys on.
    // Zero rows here means the store did so and the attempts table still refers to jobs after the
    // migration.
    EXPECT_EQ(Count(*s, "SELECT count(*) FROM job_attempts WHERE job_id = 1"), 0);
}

TEST_F(StoreTest, AMigrationThatFailsLeavesTheVersionOneDatabaseAsItWas) {
    // Another program made a table of the name the migration needs.
    MakeVersion1(path_, "CREATE TABLE quarantine (note TEXT);");
    std::string error;
    EXPECT_FALSE(Store::Open(path_, OpenMode::CreateOrMigrate, &error));
    // The message has to name the table in the way, so whoever reads it knows what to look for.
    EXPECT_NE(error.find("quarantine"), std::string::npos) << error;
    // The file is inspected with plain sqlite3 because Store::Open would only try the migration
    // again and be refused again.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(
            db,
            "SELECT (SELECT user_version FROM pragma_user_version), " "(SELECT count(*) FROM job_attempts), (SELECT count(*) FROM pragma_table_info('job_attempts') " "WHERE name = 'state')",
            -1, &st, nullptr),
        SQLITE_OK)
        << sqlite3_errmsg(db);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    // Version 1, two attempts and no state column: table changes and user_version both roll back
    // with a SQLite transaction, so nothing half done may show.
    EXPECT_EQ(sqlite3_column_int(st, 0), 1);
    EXPECT_EQ(sqlite3_column_int(st, 1), 2);
    EXPECT_EQ(sqlite3_column_int(st, 2), 0);
    // The statement goes before the connection; sqlite3_close refuses to close while one is still
    // open.
    sqlite3_finalize(st);
    sqlite3_close(db);
}

// What schema 2 added to the first, as pbxhost 2 wrote it, with rows of
// its own: an attempt in flight and a quarantined record.
const char kVersion2Step[] = R"sql(
CREATE TABLE job_attempts_v2 (
  id              INTEGER PRIMARY KEY,
  job_id          INTEGER NOT NULL REFERENCES jobs (id) ON DELETE CASCADE,
  attempt         INTEGER NOT NULL,
  state           TEXT NOT NULL DEFAULT 'done' CHECK (state IN ('in_flight','done','interrupted')),
  started_at      TEXT NOT NULL,
  finished_at     TEXT,
  finished_unix   INTEGER,
  duration_ms     INTEGER,
  outcome         TEXT CHECK (outcome IN ('confirmed','refused','unconfirmed')),
  error_code      TEXT,
  detail          TEXT,
  during_shutdown INTEGER NOT NULL DEFAULT 0,
  CHECK ((state = 'done') = (outcome IS NOT NULL))
);
INSERT INTO job_attempts_v2 (id, job_id, attempt, state, started_at, finished_at, finished_unix, duration_ms,
                             outcome, error_code, detail, during_shutdown)
  SELECT id, job_id, attempt, 'done', started_at, finished_at, finished_unix, duration_ms,
         outcome, error_code, detail, during_shutdown FROM job_attempts;
DROP TABLE job_attempts;
ALTER TABLE job_attempts_v2 RENAME TO job_attempts;
CREATE INDEX job_attempts_job ON job_attempts (job_id);
CREATE INDEX job_attempts_in_flight ON job_attempts (id) WHERE state = 'in_flight';
CREATE TABLE quarantine (
  id            INTEGER PRIMARY KEY,
  kind          TEXT NOT NULL,
  received_at   TEXT NOT NULL,
  received_unix INTEGER NOT NULL,
  record        TEXT NOT NULL,
  error         TEXT NOT NULL
);
INSERT INTO job_attempts (job_id, attempt, state, started_at) VALUES (2, 1, 'in_flight', '2026-12-23T11:00:01+01:00');
INSERT INTO quarantine (id, kind, received_at, received_unix, record, error)
  VALUES (4, 'charge', '2026-12-23T16:00:00+01:00', 1798038000, '{"room":""}', 'no room'),
         (9, 'room_status', '2026-12-23T16:00:01+01:00', 1798038001, '{}', 'no status');
PRAGMA user_version = 2;
)sql";

// Rows in every table an old version kept, with gaps in the ids (an older
// prune) and one charge the range export already wrote out.
const char kOldRows[] = R"sql(
INSERT INTO charges (id, room, number, start, start_unix, start_pbx, duration_s, amount, received_at, received_unix,
                     exported_at)
  VALUES (5, '102', '0981111111', '2026-12-23T09:00:00+01:00', 1798012800, '2026-12-23 09:00:00', 60, 1.5,
          '2026-12-23T09:01:05+01:00', 1798012865, '2026-12-24T00:05:00+01:00'),
         (7, '103', '0982222222', '2026-12-23T09:30:00+01:00', 1798014600, '2026-12-23 09:30:00', 61, 1.75,
          '2026-12-23T09:31:05+01:00', 1798014665, NULL);
INSERT INTO room_status (id, received_at, received_unix, reported_at, room, employer, status)
  VALUES (3, '2026-12-23T08:00:00+01:00', 1798009200, '2026-12-23T08:00:00+01:00', '101', '0001', '3'),
         (8, '2026-12-23T08:05:00+01:00', 1798009500, '2026-12-23T08:05:00+01:00', '102', '0002', '1');
INSERT INTO wakeup_events (id, received_at, received_unix, code, kind, room, wakeup_at, status, job_id)
  VALUES (6, '2026-12-23T07:00:00+01:00', 1798005600, '22', 'status', '101', '2026-12-23T07:00:00+01:00', '1', 1);
INSERT INTO link_events (id, at, at_unix, event, cause, detail)
  VALUES (2, '2026-12-23T06:00:00+01:00', 1798002000, 'up', 'link', ''),
         (11, '2026-12-23T06:10:00+01:00', 1798002600, 'lost', 'link', 'peer closed');
INSERT INTO messages (id, at, at_unix, text) VALUES (12, '2026-12-23T16:10:00+01:00', 1798038600, 'Alarm');
INSERT INTO host_state (id, pid, link, updated_at) VALUES (1, 0, 'down', '2026-12-23T16:10:00+01:00');
)sql";

// What schema 3 did to the second, as pbxhost 3 wrote it: every followed
// table rebuilt with AUTOINCREMENT, the export batches, cancelled jobs and
// the heartbeat's columns.
const char kVersion3Step[] = R"sql(
CREATE TABLE jobs_v3 (
  id           INTEGER PRIMARY KEY AUTOINCREMENT,
  kind         TEXT NOT NULL,
  room         TEXT NOT NULL,
  wakeup_date  TEXT,
  wakeup_time  TEXT,
  state        TEXT NOT NULL DEFAULT 'pending'
               CHECK (state IN ('pending','confirmed','refused','unconfirmed','cancelled')),
  attempts     INTEGER NOT NULL DEFAULT 0,
  created_at   TEXT,
  created_unix INTEGER NOT NULL DEFAULT (CAST(strftime('%s','now') AS INTEGER)),
  finished_at  TEXT,
  duration_ms  INTEGER,
  error_code   TEXT,
  detail       TEXT
);
INSERT INTO jobs_v3 (id, kind, room, wakeup_date, wakeup_time, state, attempts, created_at, created_unix,
                     finished_at, duration_ms, error_code, detail)
  SELECT id, kind, room, wakeup_date, wakeup_time, state, attempts, created_at, created_unix,
         finished_at, duration_ms, error_code, detail FROM jobs;
DROP TABLE jobs;
ALTER TABLE jobs_v3 RENAME TO jobs;
CREATE INDEX jobs_pending ON jobs (id) WHERE state = 'pending';

CREATE TABLE job_attempts_v3 (
  id              INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id          INTEGER NOT NULL REFERENCES jobs (id) ON DELETE CASCADE,
  attempt         INTEGER NOT NULL,
  state           TEXT NOT NULL DEFAULT 'done' CHECK (state IN ('in_flight','done','interrupted')),
  started_at      TEXT NOT NULL,
  finished_at     TEXT,
  finished_unix   INTEGER,
  duration_ms     INTEGER,
  outcome         TEXT CHECK (outcome IN ('confirmed','refused','unconfirmed')),
  error_code      TEXT,
  detail          TEXT,
  during_shutdown INTEGER NOT NULL DEFAULT 0,
  CHECK ((state = 'done') = (outcome IS NOT NULL))
);
INSERT INTO job_attempts_v3 (id, job_id, attempt, state, started_at, finished_at, finished_unix, duration_ms,
                             outcome, error_code, detail, during_shutdown)
  SELECT id, job_id, attempt, state, started_at, finished_at, finished_unix, duration_ms,
         outcome, error_code, detail, during_shutdown FROM job_attempts;
DROP TABLE job_attempts;
ALTER TABLE job_attempts_v3 RENAME TO job_attempts;
CREATE INDEX job_attempts_job ON job_attempts (job_id);
CREATE INDEX job_attempts_in_flight ON job_attempts (id) WHERE state = 'in_flight';

CREATE TABLE export_batches (
  id           INTEGER PRIMARY KEY AUTOINCREMENT,
  created_at   TEXT NOT NULL,
  created_unix INTEGER NOT NULL,
  charges      INTEGER NOT NULL,
  file         TEXT NOT NULL
);
CREATE TABLE charges_v3 (
  id                INTEGER PRIMARY KEY AUTOINCREMENT,
  room              TEXT NOT NULL,
  number            TEXT NOT NULL,
  start             TEXT NOT NULL,
  start_unix        INTEGER NOT NULL,
  start_pbx         TEXT NOT NULL,
  duration_s        INTEGER NOT NULL,
  amount            REAL NOT NULL,
  received_at       TEXT NOT NULL,
  received_unix     INTEGER NOT NULL,
  duplicates        INTEGER NOT NULL DEFAULT 0,
  last_duplicate_at TEXT,
  exported_at       TEXT,
  export_batch      INTEGER REFERENCES export_batches (id),
  UNIQUE (room, number, start_pbx, duration_s, amount)
);
INSERT INTO charges_v3 (id, room, number, start, start_unix, start_pbx, duration_s, amount, received_at,
                        received_unix, duplicates, last_duplicate_at, exported_at)
  SELECT id, room, number, start, start_unix, start_pbx, duration_s, amount, received_at,
         received_unix, duplicates, last_duplicate_at, exported_at FROM charges;
DROP TABLE charges;
ALTER TABLE charges_v3 RENAME TO charges;
CREATE INDEX charges_start ON charges (start_unix);
CREATE INDEX charges_export_batch ON charges (export_batch);
INSERT INTO export_batches (created_at, created_unix, charges, file)
  SELECT max(exported_at), coalesce(CAST(strftime('%s', max(exported_at)) AS INTEGER), (CAST(strftime('%s','now') AS INTEGER))),
         count(*), '' FROM charges WHERE exported_at IS NOT NULL HAVING count(*) > 0;
UPDATE charges SET export_batch = (SELECT max(id) FROM export_batches) WHERE exported_at IS NOT NULL;

CREATE TABLE room_status_v3 (
  id            INTEGER PRIMARY KEY AUTOINCREMENT,
  received_at   TEXT NOT NULL,
  received_unix INTEGER NOT NULL,
  reported_at   TEXT NOT NULL,
  room          TEXT NOT NULL,
  employer      TEXT NOT NULL,
  status        TEXT NOT NULL
);
INSERT INTO room_status_v3 (id, received_at, received_unix, reported_at, room, employer, status)
  SELECT id, received_at, received_unix, reported_at, room, employer, status FROM room_status;
DROP TABLE room_status;
ALTER TABLE room_status_v3 RENAME TO room_status;

CREATE TABLE wakeup_events_v3 (
  id            INTEGER PRIMARY KEY AUTOINCREMENT,
  received_at   TEXT NOT NULL,
  received_unix INTEGER NOT NULL,
  code          TEXT NOT NULL,
  kind          TEXT NOT NULL,
  room          TEXT NOT NULL,
  wakeup_at     TEXT,
  status        TEXT NOT NULL,
  job_id        INTEGER
);
INSERT INTO wakeup_events_v3 (id, received_at, received_unix, code, kind, room, wakeup_at, status, job_id)
  SELECT id, received_at, received_unix, code, kind, room, wakeup_at, status, job_id FROM wakeup_events;
DROP TABLE wakeup_events;
ALTER TABLE wakeup_events_v3 RENAME TO wakeup_events;

CREATE TABLE link_events_v3 (
  id      INTEGER PRIMARY KEY AUTOINCREMENT,
  at      TEXT NOT NULL,
  at_unix INTEGER NOT NULL,
  event   TEXT NOT NULL,
  cause   TEXT NOT NULL,
  detail  TEXT NOT NULL DEFAULT ''
);
INSERT INTO link_events_v3 (id, at, at_unix, event, cause, detail)
  SELECT id, at, at_unix, event, cause, detail FROM link_events;
DROP TABLE link_events;
ALTER TABLE link_events_v3 RENAME TO link_events;

CREATE TABLE messages_v3 (
  id              INTEGER PRIMARY KEY AUTOINCREMENT,
  at              TEXT NOT NULL,
  at_unix         INTEGER NOT NULL,
  text            TEXT NOT NULL,
  during_shutdown INTEGER NOT NULL DEFAULT 0
);
INSERT INTO messages_v3 (id, at, at_unix, text, during_shutdown)
  SELECT id, at, at_unix, text, during_shutdown FROM messages;
DROP TABLE messages;
ALTER TABLE messages_v3 RENAME TO messages;

CREATE TABLE quarantine_v3 (
  id            INTEGER PRIMARY KEY AUTOINCREMENT,
  kind          TEXT NOT NULL,
  received_at   TEXT NOT NULL,
  received_unix INTEGER NOT NULL,
  record        TEXT NOT NULL,
  error         TEXT NOT NULL
);
INSERT INTO quarantine_v3 (id, kind, received_at, received_unix, record, error)
  SELECT id, kind, received_at, received_unix, record, error FROM quarantine;
DROP TABLE quarantine;
ALTER TABLE quarantine_v3 RENAME TO quarantine;

-- Each sequence starts at its table's largest id.
DELETE FROM sqlite_sequence;
INSERT INTO sqlite_sequence (name, seq)
  SELECT 'jobs', max(id) FROM jobs HAVING max(id) IS NOT NULL
  UNION ALL SELECT 'job_attempts', max(id) FROM job_attempts HAVING max(id) IS NOT NULL
  UNION ALL SELECT 'charges', max(id) FROM charges HAVING max(id) IS NOT NULL
  UNION ALL SELECT 'export_batches', max(id) FROM export_batches HAVING max(id) IS NOT NULL
  UNION ALL SELECT 'room_status', max(id) FROM room_status HAVING max(id) IS NOT NULL
  UNION ALL SELECT 'wakeup_events', max(id) FROM wakeup_events HAVING max(id) IS NOT NULL
  UNION ALL SELECT 'link_events', max(id) FROM link_events HAVING max(id) IS NOT NULL
  UNION ALL SELECT 'messages', max(id) FROM messages HAVING max(id) IS NOT NULL
  UNION ALL SELECT 'quarantine', max(id) FROM quarantine HAVING max(id) IS NOT NULL;

ALTER TABLE host_state ADD COLUMN heartbeat_at TEXT;
ALTER TABLE host_state ADD COLUMN heartbeat_unix INTEGER;
ALTER TABLE host_state ADD COLUMN trace_dir TEXT NOT NULL DEFAULT '';
ALTER TABLE host_state ADD COLUMN last_rx_unix INTEGER;
PRAGMA user_version = 3;
)sql";

// Schema 4 is added in one transaction too: when a step of it fails, the
// version 3 database is as it was.
TEST_F(StoreTest, AMigrationThatFailsLeavesTheVersionThreeDatabaseAsItWas) {
    // This test walks the file up to version 3 with the scripts, one on top of the other, and then
    // plants a table named settings that the next step collides with.
    MakeVersion1(path_, "");
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
        // The order counts: each script alters tables the one before it left. The last entry is
        // the obstacle and goes in after version 3 is complete.
        for (const char* step : {kVersion2Step, kVersion3Step, "CREATE TABLE settings (note TEXT);"})
            ASSERT_EQ(sqlite3_exec(db, step, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    std::string error;
    EXPECT_FALSE(Store::Open(path_, OpenMode::CreateOrMigrate, &error));
    EXPECT_NE(error.find("settings"), std::string::npos) << error;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    // The second value looks for the pms_ref column on jobs. The third counts two of the new
    // tables and any trigger at all, since the version 3 scripts create none.
    ASSERT_EQ(
        sqlite3_prepare_v2(
            db,
            "SELECT (SELECT user_version FROM pragma_user_version), " "(SELECT count(*) FROM pragma_table_info('jobs') WHERE name = 'pms_ref'), " "(SELECT count(*) FROM sqlite_master WHERE name IN ('events', 'tokens') OR type = 'trigger')",
            -1, &st, nullptr),
        SQLITE_OK)
        << sqlite3_errmsg(db);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    // Expected are 3, 0 and 0: the version is unchanged, and steps that may have run before the
    // collision have left no trace.
    EXPECT_EQ(sqlite3_column_int(st, 0), 3);
    EXPECT_EQ(sqlite3_column_int(st, 1), 0);
    EXPECT_EQ(sqlite3_column_int(st, 2), 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
}

// Every row of a table, each column as its type and value, by column name.
using TableDump = std::vector<std::vector<std::pair<std::string, std::string>>>;
// Reads through a connection of its own, so it works the same before the migration and while the
// store is open. Sorting by id lets two dumps be compared row by row, so the table must have an id
// column. The name is pasted into the SQL and has to come from the constants here. The type code
// keeps a NULL ("5:") apart from an empty text ("3:").
TableDump DumpTable(const std::string& path, const std::string& table) {
    TableDump dump;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, ("SELECT * FROM " + table + " ORDER BY id").c_str(), -1, &st, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    // When the prepare failed, st is null and the dump stays empty; the failure is already
    // recorded, and finalizing a null statement does nothing.
    while (st && sqlite3_step(st) == SQLITE_ROW) {
        std::vector<std::pair<std::string, std::string>> row;
        for (int c = 0; c < sqlite3_column_count(st); ++c) {
            // SQLite gives a null pointer for a NULL value, and building a string from that would
            // be undefined, hence the check two lines down.
            const unsigned char* text = sqlite3_column_text(st, c);
            row.emplace_back(sqlite3_column_name(st, c), std::to_string(sqlite3_column_type(st, c)) + ":" +
                                                             (text ? reinterpret_cast<const char*>(text) : ""));
        }
        dump.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return dump;
}

// Tables whose new rows a reader finds by a growing id. host_state is not among them because it
// holds a single row with id 1.
const char* const kFollowedTables[] = {"jobs",          "job_attempts", "charges",  "room_status",
                                       "wakeup_events", "link_events",  "messages", "quarantine"};

// An old database as a recipe: Version is what the scripts in Steps end at.
struct OldVersionCase {
    int Version;
    std::vector<std::string> Steps;  // SQL run on a new file, in order
};

// Each old version is built, dumped, migrated and dumped again, and the two dumps are compared.
// Afterwards the test uses the new columns, the event log and the cascade on the migrated data.
TEST_F(StoreTest, MigratesEveryEarlierVersionKeepingEveryRowAndId) {
    // In the version 3 case the old rows go in before the version 3 script. That script puts
    // charges with an exported_at into a batch, so rows added after it would be exported charges
    // without a batch, a state it does not leave behind.
    const OldVersionCase cases[] = {
        {1, {kVersion1Schema, kOldRows}},
        {2, {kVersion1Schema, kVersion2Step, kOldRows}},
        {3, {kVersion1Schema, kVersion2Step, kOldRows, kVersion3Step}},
    };
    for (const OldVersionCase& c : cases) {
        SCOPED_TRACE("from version " + std::to_string(c.Version));
        for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path_ + suffix).c_str());
        {
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
            for (const std::string& step : c.Steps)
                ASSERT_EQ(sqlite3_exec(db, step.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
            sqlite3_close(db);
        }
        // The dumps have to be taken before OpenOk, which rewrites these tables.
        std::vector<std::pair<std::string, TableDump>> before;
        for (const char* table : kFollowedTables) {
            // The quarantine table arrived with version 2, so a version 1 file has nothing to dump
            // for it.
            if (c.Version >= 2 || std::string(table) != "quarantine")
                before.emplace_back(table, DumpTable(path_, table));
        }
        before.emplace_back("host_state", DumpTable(path_, "host_state"));

        auto s = OpenOk();
        ASSERT_TRUE(s);
        EXPECT_EQ(Count(*s, "PRAGMA user_version"), kSchemaVersion);
        // Lists rows that point at a missing parent. It is worth asking because jobs itself may be
        // rebuilt, and dropping and renaming a table that others refer to can strand or delete
        // their rows.
        EXPECT_EQ(Count(*s, "SELECT count(*) FROM pragma_foreign_key_check"), 0) << "a row lost its job";
        // Every row keeps every column it had, its id among them.
        for (const auto& [table, rows] : before) {
            SCOPED_TRACE(table);
            const TableDump after = DumpTable(path_, table);
            // The sizes must match before the loop below uses one dump's index on the other.
            ASSERT_EQ(after.size(), rows.size());
            for (size_t r = 0; r < rows.size(); ++r)
                for (const auto& column : rows[r]) {
                    // Columns are matched by name, not by position, since a migrated table may
                    // have gained columns. Extra ones are accepted; a missing or altered one
                    // fails.
                    auto found = std::find_if(after[r].begin(), after[r].end(),
                                              [&](const auto& a) { return a.first == column.first; });
                    ASSERT_NE(found, after[r].end()) << column.first;
                    EXPECT_EQ(found->second, column.second) << "row " << r << " column " << column.first;
                }
            // Every table a reader follows counts its ids on from its largest.
            if (table != "host_state") {
                // Looks at the stored CREATE TABLE text. With AUTOINCREMENT SQLite remembers the
                // largest id ever used; without it, an id freed at the top of the table would be
                // given out again.
                EXPECT_EQ(Count(*s, "SELECT count(*) FROM sqlite_master WHERE name = '" + table +
                                        "' AND sql LIKE '%AUTOINCREMENT%'"),
                          1);
            }
        }
        // The charge the range export wrote out is in a batch, so the
        // billing export does not bill it again; the other is not.
        EXPECT_EQ(Count(*s, "SELECT count(*) FROM export_batches WHERE charges = 1"), 1);
        EXPECT_EQ(Count(*s, "SELECT count(*) FROM charges WHERE id = 5 AND export_batch IS NOT NULL"), 1);
        EXPECT_EQ(Count(*s, "SELECT count(*) FROM charges WHERE id = 7 AND export_batch IS NULL"), 1);
        // The batch carries the time of the export and not of the migration: the charge's
        // exported_at, 2026-12-24T00:05:00+01:00, is 23:05 UTC on the 23rd, or 1798067100.
        EXPECT_EQ(Count(*s, "SELECT created_unix FROM export_batches"), 1798067100);
        // Records stored before the event log began have no events.
        EXPECT_EQ(Count(*s, "SELECT count(*) FROM events"), 0);
        // The new columns and state are there.
        std::string error;
        // This must come before the job is cancelled below, because the event is expected to carry
        // the reference the job has at that moment.
        EXPECT_TRUE(s->Query("UPDATE jobs SET pms_ref = 'R-1' WHERE id = 2", {}, nullptr, &error)) << error;
        EXPECT_TRUE(s->Query("UPDATE charges SET posted_at = 'p', posted_unix = 1, posted_ref = 'F-1' WHERE id = 5", {},
                             nullptr, &error))
            << error;
        EXPECT_TRUE(s->Query(
            "UPDATE host_state SET heartbeat_at = 'x', heartbeat_unix = 1, trace_dir = '/t', " "last_rx_unix = 2", {},
            nullptr, &error))
            << error;
        // Version 1 and 2 had a CHECK on jobs that did not know this state, so the update succeeds
        // only where the rule has been widened.
        EXPECT_TRUE(s->Query("UPDATE jobs SET state = 'cancelled' WHERE id = 2", {}, nullptr, &error)) << error;
        // What happens from now on is in the log.
        EXPECT_EQ(
            Count(
                *s,
                "SELECT count(*) FROM events WHERE type = 'job.finished' AND " "json_extract(data, '$.job_id') = 2 AND json_extract(data, '$.pms_ref') = 'R-1'"),
            1);
        EXPECT_EQ(Count(*s, "SELECT count(*) FROM settings WHERE name = 'charges_posted_ever'"), 1);
        // The deleted job's attempts still go with it.
        ASSERT_TRUE(s->Query("DELETE FROM jobs WHERE id = 1", {}, nullptr, &error)) << error;
        EXPECT_EQ(Count(*s, "SELECT count(*) FROM job_attempts WHERE job_id = 1"), 0);
    }
}

// A reader collects new rows with `id > last`: after the newest rows are
// deleted (a prune, or by hand), the next row still takes a larger id, in
// a new database and in one migrated from an old version alike.
TEST_F(StoreTest, IdsNeverRepeatAfterTheNewestRowsAreDeleted) {
    // One table and a statement that adds a valid row to it, run several times over.
    struct Insert {
        const char* Table;
        const char* Sql;
    };
    // The order matters. Attempts refer to the newest job, so jobs comes first, and idempotency
    // rows name token 1, which is still there after the deletions in tokens. Random values stand
    // in where equal rows could clash, as with the UNIQUE rule on charges.
    const Insert inserts[] = {
        {"jobs", "INSERT INTO jobs (kind, room) VALUES ('checkin', '101')"},
        {"job_attempts",
         "INSERT INTO job_attempts (job_id, attempt, state, started_at) " "VALUES ((SELECT max(id) FROM jobs), 1, 'in_flight', 'x')"},
        {"charges",
         "INSERT INTO charges (room, number, start, start_unix, start_pbx, duration_s, amount, received_at, " "received_unix) VALUES ('101', hex(randomblob(8)), 's', 1, 's', 1, 1, 'r', 1)"},
        {"room_status",
         "INSERT INTO room_status (received_at, received_unix, reported_at, room, employer, status) " "VALUES ('r', 1, 'r', '101', '0001', '3')"},
        {"wakeup_events",
         "INSERT INTO wakeup_events (received_at, received_unix, code, kind, room, status) " "VALUES ('r', 1, '22', 'status', '101', '1')"},
        {"link_events", "INSERT INTO link_events (at, at_unix, event, cause) VALUES ('a', 1, 'up', 'link')"},
        {"messages", "INSERT INTO messages (at, at_unix, text) VALUES ('a', 1, 't')"},
        {"quarantine",
         "INSERT INTO quarantine (kind, received_at, received_unix, record, error) VALUES ('charge', 'r', 1, '{}', 'e')"},
        {"export_batches",
         "INSERT INTO export_batches (created_at, created_unix, charges, file) VALUES ('c', 1, 0, '')"},
        {"events", "INSERT INTO events (type, at, at_unix, data) VALUES ('link.up', 'a', 1, '{}')"},
        {"tokens",
         "INSERT INTO tokens (name, scope, hash, created_at, created_unix) " "VALUES (hex(randomblob(8)), 'read', hex(randomblob(32)), 'c', 1)"},
        {"idempotency",
         "INSERT INTO idempotency (token_id, key, route, body, status, response, created_unix) " "VALUES (1, hex(randomblob(8)), 'r', '{}', 202, '{}', 1)"},
        {"moves", "INSERT INTO moves (from_room, to_room, created_at, created_unix) VALUES ('101', '102', 'c', 1)"},
    };
    // The new database starts its ids from nothing, while the migrated one has to carry on from
    // rows with gaps, so both ways of setting the sequence are covered.
    for (bool migrated : {false, true}) {
        SCOPED_TRACE(migrated ? "migrated from version 1" : "a new database");
        for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path_ + suffix).c_str());
        if (migrated) MakeVersion1(path_, kOldRows);
        auto s = OpenOk();
        ASSERT_TRUE(s);
        std::string error;
        for (const Insert& i : inserts) {
            SCOPED_TRACE(i.Table);
            const std::string table = i.Table;
            for (int n = 0; n < 3; ++n) ASSERT_TRUE(s->Query(i.Sql, {}, nullptr, &error)) << error;
            // The event log calls its growing key seq.
            const std::string id = table == "events" ? "seq" : "id";
            const int64_t newest = Count(*s, "SELECT max(" + id + ") FROM " + table);
            // Removes the two newest rows. In an empty table the ids were 1, 2 and 3, and 2 and 3
            // go; a plain INTEGER PRIMARY KEY would hand out 2 next, and a reader already at 3
            // would never see that row.
            ASSERT_TRUE(s->Query("DELETE FROM " + table + " WHERE " + id + " >= ?", {newest - 1}, nullptr, &error))
                << error;
            ASSERT_TRUE(s->Query(i.Sql, {}, nullptr, &error)) << error;
            // One past the largest id ever given, not past the largest one left: 4 in that
            // example. In the migrated charges the old ids 1, 5 and 7 lead to 8, 9 and 10, and the
            // next is 11.
            EXPECT_EQ(Count(*s, "SELECT max(" + id + ") FROM " + table), newest + 1);
        }
    }
}

// A program may insert a job with just its kind and room. The table's defaults must make it
// pending and give it a creation time, or the queue would not hand it out and its age would be
// unknown.
TEST_F(StoreTest, JobsWrittenByAnotherProgramGetTheirDefaults) {
    auto s = OpenOk();
    std::string error;
    ASSERT_TRUE(s->Query("INSERT INTO jobs (kind, room) VALUES ('checkout', '205')", {}, nullptr, &error)) << error;
    const auto job = s->NextPendingJob(&error);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->Room, "205");
    // The default casts the text strftime gives to an integer. The lower bound shows a real clock
    // reading in seconds and not 0 or a bare year.
    EXPECT_GT(Count(*s, "SELECT created_unix FROM jobs"), 1700000000);
}

TEST_F(StoreTest, AnIdenticalChargeIsCountedNeverBilledTwice) {
    auto s = OpenOk();
    std::string error;
    const ChargeResult first = s->AddCharge(SampleCharge(), &error);
    ASSERT_TRUE(first.Stored) << error;
    EXPECT_FALSE(first.Duplicate);
    for (int i = 0; i < 2; ++i) {
        // A repeat counts as stored and brings back the first row's id, so the caller can
        // acknowledge it to the sender like any other record; Duplicate is what tells the two
        // apart.
        const ChargeResult again = s->AddCharge(SampleCharge(), &error);
        EXPECT_TRUE(again.Stored);
        EXPECT_TRUE(again.Duplicate);
        EXPECT_EQ(again.Id, first.Id);
    }
    EXPECT_EQ(Count(*s, "SELECT count(*) FROM charges"), 1);
    // Counts the repeats only, so three arrivals give 2.
    EXPECT_EQ(Count(*s, "SELECT duplicates FROM charges"), 2);

    // Any one field apart makes another call.
    ChargeRecord other = SampleCharge();
    other.DurationSeconds = 3726;
    EXPECT_FALSE(s->AddCharge(other, &error).Duplicate);
    other = SampleCharge();
    other.Amount = 12.51;
    EXPECT_FALSE(s->AddCharge(other, &error).Duplicate);
    other = SampleCharge();
    // Only the wall time changes here while the instant in Start stays the same, which shows that
    // the wall time is the part that identifies the call.
    other.StartWall.Second = 1;
    EXPECT_FALSE(s->AddCharge(other, &error).Duplicate);
    other = SampleCharge();
    other.Number = "0981234568";
    EXPECT_FALSE(s->AddCharge(other, &error).Duplicate);
    other = SampleCharge();
    other.Room = "102";
    EXPECT_FALSE(s->AddCharge(other, &error).Duplicate);
    // The first call and the five variants, one for each field of the identity.
    EXPECT_EQ(Count(*s, "SELECT count(*) FROM charges"), 6);
}

TEST_F(StoreTest, AResendAfterTheClocksWentBackIsStillTheSameCall) {
    // The record names its start as the PBX's wall time; the resend comes
    // after 02:00 repeats, so its wall time resolves to the later instant.
    auto s = OpenOk();
    std::string error;
    ChargeRecord first = SampleCharge();
    first.StartWall = WallTime{2026, 10, 25, 2, 30, 0};
    first.Start = 1792888200;  // the first 02:30, +02:00 in Zagreb
    ChargeRecord resend = first;
    resend.Start = 1792891800;  // the second 02:30, +01:00
    // The two instants are 3600 seconds apart but share the wall time 02:30. Were the instant part
    // of the identity, this resend would be billed as a second call.
    ASSERT_FALSE(s->AddCharge(first, &error).Duplicate);
    EXPECT_TRUE(s->AddCharge(resend, &error).Duplicate);
    // The first record's instant stays; the repeat does not overwrite it.
    EXPECT_EQ(Count(*s, "SELECT start_unix FROM charges"), 1792888200);
}

TEST_F(StoreTest, PruneKeepsChargesUnlessExportedAndAsked) {
    auto s = OpenOk();
    std::string error;
    const int64_t old = InstantOfWall(WallTime{2026, 1, 10, 12, 0, 0}, INT64_MAX);
    const int64_t recent = InstantOfWall(WallTime{2026, 6, 10, 12, 0, 0}, INT64_MAX);
    const int64_t cut = InstantOfWall(WallTime{2026, 3, 1, 0, 0, 0}, INT64_MAX);
    // Each prunable table gets one row older than the cut, and messages also a newer one, to show
    // the cut is respected.
    ASSERT_TRUE(s->AddMessage(old, "old", false, &error));
    ASSERT_TRUE(s->AddMessage(recent, "recent", false, &error));
    ASSERT_TRUE(s->AddLinkEvent(old, "lost", "link", "", &error));
    ASSERT_TRUE(s->AddRoomStatus(old, old, "101", "0001", "3", &error));
    ASSERT_TRUE(s->AddWakeUpEvent(old, "22", "status", "101", old, "1", 0, &error));
    ChargeRecord exported = SampleCharge(), kept = SampleCharge();
    exported.Start = old;
    kept.Start = old;
    // Another number makes this a call of its own; otherwise it would only be counted as a repeat
    // of the first.
    kept.Number = "099";
    ASSERT_TRUE(s->AddCharge(exported, &error).Stored);
    Store::ExportBatch batch;
    // This has to run before the second charge is added, as the export takes what is not yet in a
    // batch. The callback is where a file would be written; it writes nothing and reports success,
    // so the batch stands.
    ASSERT_TRUE(s->ExportUnexported(
        recent, "billing.csv", [](const Store::ExportBatch&, std::string*) { return true; }, &batch, &error))
        << error;
    ASSERT_EQ(batch.Charges.size(), 1u);
    // The range export wrote this one out, but billing has not taken it.
    const int64_t keptId = s->AddCharge(kept, &error).Id;
    // Sets the export time without giving the charge a batch. Prune must go by the batch, or a
    // charge that was never billed would be lost.
    ASSERT_TRUE(s->MarkExported({keptId}, recent, &error));

    Store::PruneCounts counts;
    // With false the charges stay whatever their age, even the one already in a batch, while the
    // other tables lose their old rows.
    ASSERT_TRUE(s->Prune(cut, false, &counts, &error)) << error;
    EXPECT_EQ(counts.Messages, 1);
    EXPECT_EQ(counts.LinkEvents, 1);
    EXPECT_EQ(counts.RoomStatus, 1);
    EXPECT_EQ(counts.WakeUpEvents, 1);
    EXPECT_EQ(counts.Charges, 0);
    EXPECT_EQ(Count(*s, "SELECT count(*) FROM charges"), 2);

    // With true the old charge in a batch goes and the equally old one without a batch stays, so
    // age and billing must both hold.
    ASSERT_TRUE(s->Prune(cut, true, &counts, &error));
    EXPECT_EQ(counts.Charges, 1);  // never the one not exported
    EXPECT_EQ(Count(*s, "SELECT count(*) FROM charges WHERE export_batch IS NULL"), 1);
    EXPECT_EQ(Count(*s, "SELECT id FROM charges"), keptId);
    EXPECT_EQ(Count(*s, "SELECT count(*) FROM messages"), 1);
}

// The range includes its start and leaves out its end, so back-to-back ranges neither miss a
// charge nor take one twice.
TEST_F(StoreTest, ChargesBetweenTakesTheHalfOpenRangeInStartOrder) {
    auto s = OpenOk();
    std::string error;
    ChargeRecord a = SampleCharge(), b = SampleCharge(), c = SampleCharge();
    // Start alone places a charge in the range. The three share one wall time, so their numbers
    // have to differ or the store would take them for the same call.
    a.Start = 1000;
    a.Number = "1";
    b.Start = 500;
    b.Number = "2";
    c.Start = 2000;
    c.Number = "3";
    for (const ChargeRecord& r : {a, b, c}) ASSERT_TRUE(s->AddCharge(r, &error).Stored);
    std::vector<Row> rows;
    // 500 lies on the lower edge and is taken, 2000 on the upper edge and is not. The rows were
    // added as 1000, 500, 2000 and come back as 500, 1000, so the order is by start and not by id.
    ASSERT_TRUE(s->ChargesBetween(500, 2000, &rows, &error));
    ASSERT_EQ(rows.size(), 2u);
    // Column 2 of the result is the number.
    EXPECT_EQ(std::get<std::string>(rows[0][2].Data), "2");
    EXPECT_EQ(std::get<std::string>(rows[1][2].Data), "1");
}

TEST_F(StoreTest, ShowNamesTheTablesItKnows) {
    auto s = OpenOk();
    std::vector<Row> rows;
    std::string error;
    // These are the words a user types, which need not be table names: status and wakeups have no
    // table of that name. An empty table is no error, so each of them succeeds on a new database.
    for (const char* what : {"charges", "status", "wakeups", "jobs", "messages", "link", "quarantine"}) {
        SCOPED_TRACE(what);
        EXPECT_TRUE(IsShowName(what));
        EXPECT_TRUE(s->Show(what, std::nullopt, 10, &rows, &error)) << error;
    }
    EXPECT_FALSE(IsShowName("guests"));
    // Show has to refuse an unknown name by itself and not count on the caller having asked
    // IsShowName first.
    EXPECT_FALSE(s->Show("guests", std::nullopt, 10, &rows, &error));
}

}  // namespace
}  // namespace pbxhost
