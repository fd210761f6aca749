// How the API reaches the database: read-only WAL connections that see
// what others commit and never write, write transactions that commit
// whole or roll back whole (a refusal, a failure, an exception) and say
// whether a failure may pass, and the token table's functions.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "store.h"

namespace pbxhost {
namespace {

// Each test gets a directory of its own and a database path in it, but no database: a test makes
// the file through Writer(), through Raw() or not at all. Open stores are locals of the test
// bodies, so they are closed before TearDown removes the directory.
class StoreAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/pbxhost-access-XXXXXX";
        // mkdtemp writes the final name over the X's, so the pattern has to be a writable array
        // and not a pointer to a literal. If it fails, the fatal assertion in SetUp keeps the test
        // body from running.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/host.db";
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::unique_ptr<Store> Open(OpenMode mode, std::string* error) { return Store::Open(path_, mode, error); }
    // A function that returns a value cannot use ASSERT_*, so a failed open is only recorded here
    // and the caller gets a null pointer.
    std::unique_ptr<Store> Writer() {
        std::string error;
        auto s = Open(OpenMode::CreateOrMigrate, &error);
        EXPECT_TRUE(s) << error;
        return s;
    }
    // Reads the first column of the first row under whatever name SQLite gave it, so the SQL needs
    // no alias. With no row it answers -1, which no count can equal, so the caller's comparison
    // fails too.
    static int64_t Count(Store& s, const std::string& sql) {
        std::vector<Row> rows;
        std::string error;
        EXPECT_TRUE(s.Query(sql, {}, &rows, &error)) << error;
        return rows.empty() || rows[0].empty() ? -1 : IntOf(rows[0], rows[0][0].Name);
    }
    // Runs SQL on a raw connection of another "program".
    void Raw(const std::string& sql) {
        sqlite3* db = nullptr;
        // sqlite3_open creates a missing file, so Raw("") leaves an empty one behind: that is how
        // the empty-file case below is made.
        ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }

    std::string dir_, path_;
};

TEST_F(StoreAccessTest, AReaderSeesWhatAWriterCommitsAndNeverWaitsForItsLock) {
    auto writer = Writer();
    ASSERT_TRUE(writer);
    std::string error;
    auto reader = Open(OpenMode::ReadOnly, &error);
    ASSERT_TRUE(reader) << error;
    // With no busy time-out a reader that met a lock would fail at once, so a wait cannot hide
    // behind a query that succeeds late.
    reader->SetBusyTimeout(0);
    ASSERT_GT(writer->EnqueueJob(JobKind::CheckIn, "101", "", "", 1798056000, &error), 0) << error;
    EXPECT_EQ(Count(*reader, "SELECT count(*) FROM jobs"), 1);
    // While the writer holds its write transaction open the reader reads
    // the last commit, at once.
    ASSERT_TRUE(writer->Transaction(
        [&](Store::Tx& tx, std::string* e) {
            if (!tx.Query("INSERT INTO jobs (kind, room) VALUES ('checkout', '102')", {}, nullptr, e)) return false;
            // The second job is inserted but not committed here, so the other connection must
            // still count one. After the commit below it counts two, along with the event of each
            // job.
            EXPECT_EQ(Count(*reader, "SELECT count(*) FROM jobs"), 1);
            return true;
        },
        &error))
        << error;
    EXPECT_EQ(Count(*reader, "SELECT count(*) FROM jobs"), 2);
    EXPECT_EQ(Count(*reader, "SELECT count(*) FROM events WHERE type = 'job.queued'"), 2);
}

TEST_F(StoreAccessTest, AReaderNeverWrites) {
    // Creates the schema and closes the store again, so the reader opens a finished database that
    // nobody else holds.
    Writer().reset();
    std::string error;
    auto reader = Open(OpenMode::ReadOnly, &error);
    ASSERT_TRUE(reader) << error;  // with no writer open, and no WAL left beside the file
    EXPECT_EQ(Count(*reader, "PRAGMA user_version"), kSchemaVersion);
    EXPECT_FALSE(reader->Query("INSERT INTO jobs (kind, room) VALUES ('checkin', '101')", {}, nullptr, &error));
    // EnqueueJob answers the new job's id, which is above 0 when it worked; a reader must not get
    // one.
    EXPECT_FALSE(reader->EnqueueJob(JobKind::CheckIn, "101", "", "", 1798056000, &error) > 0);
    Fault fault = Fault::None;
    EXPECT_FALSE(reader->Transaction(
        [](Store::Tx& tx, std::string* e) {
            return tx.Query("INSERT INTO jobs (kind, room) VALUES ('checkin', '101')", {}, nullptr, e);
        },
        &error, &fault));
    // Only that some fault is reported matters here, not which kind. The count through a new
    // writer then shows that none of the three attempts stored a row.
    EXPECT_NE(fault, Fault::None);
    auto writer = Writer();
    EXPECT_EQ(Count(*writer, "SELECT count(*) FROM jobs"), 0);
}

// One database a reader must turn down. An empty Setup and a null one are different cases: the
// first leaves a file with nothing in it, the second leaves no file. Says is a part of the
// expected error, not the whole text.
struct RefusedReader {
    const char* Name;
    const char* Setup;  // SQL for a new file; nullptr: no file at all
    const char* Says;
};

TEST_F(StoreAccessTest, AReaderRefusesADatabaseNotOursOrNotAtThisSchemaAndCreatesNone) {
    // The two schema cases set the application_id, so they pass as pbxhost databases and are
    // refused for their version alone. The guests table comes without that id and is refused as
    // another program's.
    const RefusedReader cases[] = {
        {"no file", nullptr, "no database"},
        {"an empty file", "", "empty"},
        {"another program's", "CREATE TABLE guests (name TEXT)", "is not a pbxhost database"},
        {"an older schema",
         "PRAGMA application_id = 1346525256; CREATE TABLE jobs (id INTEGER); PRAGMA user_version = 3",
         "older schema 3"},
        {"a newer schema",
         "PRAGMA application_id = 1346525256; CREATE TABLE jobs (id INTEGER); PRAGMA user_version = 9", "newer than"},
    };
    for (const RefusedReader& c : cases) {
        SCOPED_TRACE(c.Name);
        // All cases share one path, so the last case's file has to go first. SQLite finds the -wal
        // and -shm files by the database's name, so they go with it.
        for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path_ + suffix).c_str());
        if (c.Setup != nullptr) Raw(c.Setup);
        std::string error;
        EXPECT_FALSE(Open(OpenMode::ReadOnly, &error));
        EXPECT_NE(error.find(c.Says), std::string::npos) << error;
        if (c.Setup == nullptr) {
            EXPECT_NE(::access(path_.c_str(), F_OK), 0) << "a reader created the file";
        }
        if (c.Setup != nullptr && std::string(c.Setup).find("user_version = 3") != std::string::npos) {
            // Left as it was: no reader migrates.
            sqlite3* db = nullptr;
            // Read over a raw connection, because a reader refuses this file and opening it with
            // CreateOrMigrate could change the very version being checked.
            ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
            sqlite3_stmt* st = nullptr;
            ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr), SQLITE_OK);
            ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
            EXPECT_EQ(sqlite3_column_int(st, 0), 3);
            sqlite3_finalize(st);
            sqlite3_close(db);
        }
    }
}

TEST_F(StoreAccessTest, ATransactionCommitsWhenItsBodyAnswersTrue) {
    auto s = Writer();
    std::string error;
    int64_t id = 0;
    int changed = 0;
    // Starts at a value success must not leave, so the check for None below shows that Transaction
    // wrote it.
    Fault fault = Fault::Passing;
    ASSERT_TRUE(s->Transaction(
        [&](Store::Tx& tx, std::string* e) {
            if (!tx.Query("INSERT INTO jobs (kind, room) VALUES ('checkin', '101')", {}, nullptr, e)) return false;
            // Taken right after the insert. The insert's trigger adds a row to events as well, but
            // SQLite restores the last rowid when a trigger ends, so this is the job's id.
            id = tx.LastInsertId();
            if (!tx.Query("UPDATE jobs SET pms_ref = ? WHERE id = ?", {std::string("R-1"), id}, nullptr, e))
                return false;
            changed = tx.Changes();
            std::vector<Row> rows;
            // A query in the transaction sees the transaction's own uncommitted update. If the
            // text did not match, the body would answer false and the job would be rolled back.
            return tx.Query("SELECT pms_ref FROM jobs WHERE id = ?", {id}, &rows, e) && rows.size() == 1 &&
                   TextOf(rows[0], "pms_ref") == "R-1";
        },
        &error, &fault))
        << error;
    EXPECT_EQ(fault, Fault::None);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(Count(*s, "SELECT count(*) FROM jobs WHERE pms_ref = 'R-1'"), 1);
}

TEST_F(StoreAccessTest, ATransactionRollsBackWhateverEndsIt) {
    auto s = Writer();
    const char insert[] = "INSERT INTO jobs (kind, room) VALUES ('checkin', '101')";
    // Each body first inserts a job that succeeds, so there is something to undo when the second
    // step fails. The expected faults differ: a refusal by the body and a broken constraint are
    // Content, while the unknown table is reported as Passing.
    struct Case {
        const char* Name;
        std::function<bool(Store::Tx&, std::string*)> Body;
        Fault Expected;
        const char* Says;
    } const cases[] = {
        {"the body refuses",
         [&](Store::Tx& tx, std::string* e) {
             if (!tx.Query(insert, {}, nullptr, e)) return false;
             *e = "room 101 is checked in";
             return false;
         },
         Fault::Content, "room 101 is checked in"},
        {"a constraint",
         [&](Store::Tx& tx, std::string* e) {
             return tx.Query(insert, {}, nullptr, e) &&
                    tx.Query(
                        "INSERT INTO tokens (name, scope, hash, created_at, created_unix) " "VALUES ('a', 'admin', 'h', 'c', 1)",
                        {}, nullptr, e);
         },
         Fault::Content, "CHECK"},
        {"a statement in error",
         [&](Store::Tx& tx, std::string* e) {
             return tx.Query(insert, {}, nullptr, e) && tx.Query("SELECT x FROM nowhere", {}, nullptr, e);
         },
         Fault::Passing, "nowhere"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string error;
        Fault fault = Fault::None;
        EXPECT_FALSE(s->Transaction(c.Body, &error, &fault));
        EXPECT_EQ(fault, c.Expected);
        EXPECT_NE(error.find(c.Says), std::string::npos) << error;
        EXPECT_EQ(Count(*s, "SELECT count(*) FROM jobs"), 0);
        // The job's insert also wrote a job.queued event through its trigger, and the rollback has
        // to take that along.
        EXPECT_EQ(Count(*s, "SELECT count(*) FROM events"), 0);
    }
    // An exception goes on to the caller, with everything rolled back.
    std::string error;
    EXPECT_THROW(s->Transaction(
                     [&](Store::Tx& tx, std::string* e) -> bool {
                         if (!tx.Query(insert, {}, nullptr, e)) return false;
                         throw std::runtime_error("bad");
                     },
                     &error),
                 std::runtime_error);
    EXPECT_EQ(Count(*s, "SELECT count(*) FROM jobs"), 0);
    // And the connection takes the next transaction.
    EXPECT_TRUE(s->Transaction([&](Store::Tx& tx, std::string* e) { return tx.Query(insert, {}, nullptr, e); }, &error))
        << error;
    // SQLite refuses a BEGIN inside an open transaction, so this commit also shows that the
    // exception left none open.
    EXPECT_EQ(Count(*s, "SELECT count(*) FROM jobs"), 1);
}

// Another program holding the write lock past the busy time-out is a
// failure that passes: the caller answers 503, never hangs.
TEST_F(StoreAccessTest, ATransactionThatCannotTakeTheWriteLockFailsAsPassing) {
    auto s = Writer();
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once, without a write, and holds it until the
    // ROLLBACK below.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    s->SetBusyTimeout(0);
    std::string error;
    Fault fault = Fault::None;
    bool ran = false;
    EXPECT_FALSE(s->Transaction(
        [&](Store::Tx&, std::string*) {
            ran = true;
            return true;
        },
        &error, &fault));
    // The lock is taken before the body is called, so a body never does its work only to learn
    // that it cannot write.
    EXPECT_FALSE(ran);
    EXPECT_EQ(fault, Fault::Passing);
    EXPECT_FALSE(error.empty());
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_TRUE(s->Transaction([](Store::Tx&, std::string*) { return true; }, &error, &fault)) << error;
}

TEST_F(StoreAccessTest, ATokenIsFoundByItsHashAndItsNameIsTakenOnce) {
    auto s = Writer();
    std::string error;
    const std::string hash(64, 'a'), other(64, 'b');
    ASSERT_TRUE(s->AddToken("pms", "write", hash, 1798056000, &error)) << error;
    const auto token = s->TokenByHash(hash, &error);
    ASSERT_TRUE(token) << error;
    EXPECT_GT(token->Id, 0);
    EXPECT_EQ(token->Name, "pms");
    EXPECT_EQ(token->Scope, "write");
    EXPECT_EQ(token->CreatedUnix, 1798056000);
    EXPECT_EQ(token->LastUsedUnix, 0);
    // Unknown: nothing, and no error.
    error = "stale";
    EXPECT_FALSE(s->TokenByHash(other, &error));
    EXPECT_TRUE(error.empty()) << error;
    // The name once; a scope that is none.
    EXPECT_FALSE(s->AddToken("pms", "read", other, 1798056001, &error));
    EXPECT_NE(error.find("'pms'"), std::string::npos) << error;
    EXPECT_NE(error.find("exists"), std::string::npos) << error;
    // The name and the hash are both unused, so only the scope can be the reason for this refusal.
    EXPECT_FALSE(s->AddToken("desk", "admin", other, 1798056001, &error));
    EXPECT_EQ(Count(*s, "SELECT count(*) FROM tokens"), 1);
    // The same name, hash and time as the refused call, now with a valid scope: the refusals left
    // nothing behind that blocks them.
    ASSERT_TRUE(s->AddToken("desk", "read", other, 1798056001, &error)) << error;
    EXPECT_EQ(s->TokenByHash(other, &error)->Scope, "read");
}

TEST_F(StoreAccessTest, ATokensUseIsWrittenAtMostOnceAMinute) {
    auto s = Writer();
    std::string error;
    const std::string hash(64, 'c');
    ASSERT_TRUE(s->AddToken("pms", "read", hash, 1000, &error)) << error;
    const int64_t id = s->TokenByHash(hash, &error)->Id;
    struct Step {
        int64_t At;
        int64_t Recorded;
    } const steps[] = {{2000, 2000}, {2030, 2000}, {2059, 2000}, {2060, 2060}, {5000, 5000}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.At);
        ASSERT_TRUE(s->TouchToken(id, step.At, &error)) << error;
        EXPECT_EQ(s->TokenByHash(hash, &error)->LastUsedUnix, step.Recorded);
    }
}

TEST_F(StoreAccessTest, TheTokenListShowsNamesScopesAndTimesNeverAHash) {
    auto s = Writer();
    std::string error;
    ASSERT_TRUE(s->AddToken("pms", "write", std::string(64, 'a'), 1000, &error)) << error;
    ASSERT_TRUE(s->AddToken("desk", "read", std::string(64, 'b'), 1001, &error)) << error;
    // Only desk is used, so the list holds one token with a time of last use and one without.
    ASSERT_TRUE(s->TouchToken(s->TokenByHash(std::string(64, 'b'), &error)->Id, 2000, &error)) << error;
    std::vector<Row> rows;
    ASSERT_TRUE(s->ListTokens(&rows, &error)) << error;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(TextOf(rows[0], "name"), "desk");
    EXPECT_EQ(TextOf(rows[0], "scope"), "read");
    EXPECT_FALSE(TextOf(rows[0], "created_at").empty());
    EXPECT_FALSE(TextOf(rows[0], "last_used_at").empty());
    EXPECT_EQ(TextOf(rows[1], "name"), "pms");
    // A token never used has the field with a null in it; the field is neither left out nor an
    // empty text.
    ASSERT_NE(FieldOf(rows[1], "last_used_at"), nullptr);
    EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(*FieldOf(rows[1], "last_used_at")));
    for (const Row& row : rows)
        for (const Field& f : row) {
            EXPECT_NE(f.Name, "hash");
            // Besides the column's name, the values are searched too, so the hash of pms, 64 times
            // 'a', cannot come out under another name.
            if (auto* t = std::get_if<std::string>(&f.Data)) {
                EXPECT_EQ(t->find("aaaa"), std::string::npos);
            }
        }
}

TEST_F(StoreAccessTest, RevokeRemovesTheNamedTokenAndSaysWhenThereWasNone) {
    auto s = Writer();
    std::string error;
    ASSERT_TRUE(s->AddToken("pms", "write", std::string(64, 'a'), 1000, &error)) << error;
    bool found = false;
    // The return value says whether the statement ran, and found whether a token was there. The
    // second call below therefore succeeds with found false, and must overwrite the true left from
    // the first.
    ASSERT_TRUE(s->RevokeToken("pms", &found, &error)) << error;
    EXPECT_TRUE(found);
    EXPECT_FALSE(s->TokenByHash(std::string(64, 'a'), &error));
    ASSERT_TRUE(s->RevokeToken("pms", &found, &error)) << error;
    EXPECT_FALSE(found);
    // The name is free again.
    EXPECT_TRUE(s->AddToken("pms", "read", std::string(64, 'd'), 1001, &error)) << error;
}

}  // namespace
}  // namespace pbxhost
