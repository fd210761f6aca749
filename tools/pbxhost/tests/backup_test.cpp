// pbxhost backup: the copy taken while another connection writes in WAL
// mode is a whole pbxhost database holding every row committed before it
// began (a plain copy of the file, whose pages are still in the -wal file,
// has no tables at all); a target that is not a regular file, a symbolic
// link or the database itself is refused before anything is written, and
// nothing is left beside the target either way.
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backup.h"
#include "local_time.h"
#include "store.h"

namespace pbxhost {
namespace {

// Builds a throwaway pbxhost database for each test, backs it up with BackupDatabase or the
// executable's backup command, and inspects the result through a separate read-only SQLite
// connection. SetUp leaves a Store open with automatic checkpoints off, so the rows AddCharge
// commits stay in the -wal file while the copy is taken. Tests then judge the copy by what Read
// returns for it, and those that call BackupDatabase directly also check through Leftovers that no
// temporary file remains. The fixture shares one directory, the database path in it and that
// Store.
class BackupTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so this must be a writable array, and dir_ can take
        // the name only after the call.
        char pattern[] = "/tmp/pbxhost-backup-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        db_ = dir_ + "/host.db";
        std::string error;
        store_ = Store::Open(db_, OpenMode::CreateOrMigrate, &error);
        ASSERT_TRUE(store_) << error;
        // Nothing reaches the database file itself while this connection is
        // open: every page stays in the -wal file.
        ASSERT_TRUE(store_->Query("PRAGMA wal_autocheckpoint = 0", {}, nullptr, &error)) << error;
    }
    void TearDown() override {
        // Closing comes first because SQLite may still checkpoint and remove the -wal file when
        // the last connection closes.
        store_.reset();
        std::filesystem::remove_all(dir_);
    }

    // Derives the row from n so that rows can be told apart: n = 7 gives room 107, number
    // 0981100007, 7 seconds and amount 3.5. Rooms repeat every ten rows; numbers do not.
    int64_t AddCharge(int n) {
        ChargeRecord c;
        c.Room = "10" + std::to_string(n % 10);
        c.Number = "0981" + std::to_string(100000 + n);
        c.StartWall = WallTime{2026, 3, 5, 14, 30, 0};
        // 1772717400 is 14:30 on 5 March 2026 at UTC+1. Start moves on by n seconds while
        // StartWall stays fixed.
        c.Start = 1772717400 + n;
        c.DurationSeconds = n;
        c.Amount = 0.5 * n;
        c.ReceivedAt = c.Start + 60;
        std::string error;
        const ChargeResult r = store_->AddCharge(c, &error);
        // EXPECT rather than ASSERT, since a fatal assertion returns without a value and cannot be
        // used in a function that returns an id.
        EXPECT_TRUE(r.Stored) << error;
        return r.Id;
    }

    // The names in sqlite_master, and the charges by id, of a database file.
    static bool Read(const std::string& path, std::vector<std::string>* names, std::map<int64_t, std::string>* charges,
                     std::string* error) {
        sqlite3* db = nullptr;
        // A read-only open does not create a missing file, so an absent backup fails here instead
        // of reading as an empty database.
        bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK;
        // Both queries share ok: once the open or a prepare fails, later calls do nothing, and
        // error keeps the message of the first failed prepare.
        auto run = [&](const char* sql, const std::function<void(sqlite3_stmt*)>& each) {
            sqlite3_stmt* s = nullptr;
            if (!ok || sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
                if (ok) *error = sqlite3_errmsg(db);
                ok = false;
                return;
            }
            while (sqlite3_step(s) == SQLITE_ROW) each(s);
            sqlite3_finalize(s);
        };
        // A NULL column comes back as a null pointer, which std::string cannot be built from.
        auto text = [](sqlite3_stmt* s, int c) {
            const unsigned char* t = sqlite3_column_text(s, c);
            return t ? std::string(reinterpret_cast<const char*>(t)) : std::string("NULL");
        };
        run("SELECT name FROM sqlite_master ORDER BY name", [&](sqlite3_stmt* s) { names->push_back(text(s, 0)); });
        // Joins the columns into one string so that a whole row is compared at once. In SQL a NULL
        // operand makes the whole concatenation NULL, so such a row reads as "NULL".
        run("SELECT id, room || ',' || number || ',' || start || ',' || duration_s || ',' || amount FROM charges",
            [&](sqlite3_stmt* s) { (*charges)[sqlite3_column_int64(s, 0)] = text(s, 1); });
        sqlite3_close(db);
        return ok;
    }

    std::vector<std::string> Leftovers() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_)) {
            const std::string name = e.path().filename().string();
            // The target names used here, such as backup.db, do not contain ".backup-", so a
            // finished backup is not counted.
            if (name.find(".backup-") != std::string::npos) names.push_back(name);
        }
        return names;
    }

    std::string dir_, db_;
    std::unique_ptr<Store> store_;
};

TEST_F(BackupTest, ACopyTakenWhileAnotherConnectionWritesHoldsEveryTableAndEveryCommittedRow) {
    for (int n = 0; n < 50; ++n) AddCharge(n);
    std::vector<std::string> names;
    std::map<int64_t, std::string> before;
    std::string error;
    ASSERT_TRUE(Read(db_, &names, &before, &error)) << error;
    ASSERT_EQ(before.size(), 50u);

    // What a plain copy gets: the file without its -wal, so no tables.
    const std::string plain = dir_ + "/plain.db";
    std::filesystem::copy_file(db_, plain);
    std::vector<std::string> plainNames;
    std::map<int64_t, std::string> plainCharges;
    std::string plainError;
    EXPECT_FALSE(Read(plain, &plainNames, &plainCharges, &plainError));
    // sqlite_master can be queried even in an empty database, so the first query passes with no
    // rows and the error comes from the second.
    EXPECT_EQ(plainError, "no such table: charges");

    // Another connection, as the run's, keeps committing meanwhile.
    std::string openError;
    std::unique_ptr<Store> writer = Store::Open(db_, OpenMode::ExistingOnly, &openError);
    ASSERT_TRUE(writer) << openError;
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::thread writing([&] {
        // Ends only when stop is set and 20 rows are stored: if stop comes after 12, the loop
        // still goes on to 20. Only stored rows are counted.
        for (int n = 1000; !stop.load() || written.load() < 20; ++n) {
            ChargeRecord c;
            c.Room = "201";
            c.Number = std::to_string(n);
            c.StartWall = WallTime{2026, 3, 6, 9, 0, 0};
            c.Start = 1772784000 + n;
            c.ReceivedAt = c.Start;
            std::string e;
            if (writer->AddCharge(c, &e).Stored) ++written;
        }
    });
    while (written.load() < 10) std::this_thread::yield();
    const std::string backup = dir_ + "/backup.db";
    // Runs on this thread while the writer goes on committing; at least 10 of its rows are already
    // in by now.
    const bool copied = BackupDatabase(db_, backup, &error);
    stop = true;
    writing.join();
    // Checked only after the join: a fatal assertion returns from the test, and destroying a
    // thread that is still joinable ends the process.
    ASSERT_TRUE(copied) << error;

    std::vector<std::string> copyNames;
    std::map<int64_t, std::string> copy;
    ASSERT_TRUE(Read(backup, &copyNames, &copy, &error)) << error;
    EXPECT_EQ(copyNames, names);
    std::map<int64_t, std::string> now;
    // Read appends to the vector, so the names from the first read must go before it is reused.
    names.clear();
    ASSERT_TRUE(Read(db_, &names, &now, &error)) << error;
    // Every row committed before the copy began, and each row the copy holds
    // is the database's row of that id.
    for (const auto& [id, row] : before) EXPECT_EQ(copy.count(id), 1u) << id;
    // 50 rows from the loop above and at least 10 from the writer make 60. Rows committed during
    // the copy may or may not be in it, so there is no exact count.
    EXPECT_GE(copy.size(), before.size() + 10);
    // The database was read again after the writer had finished, so it holds any row the copy can
    // hold. An id missing there would give an empty string and fail.
    for (const auto& [id, row] : copy) EXPECT_EQ(now[id], row) << id;
    // A pbxhost database of this schema, which opens as one.
    std::unique_ptr<Store> restored = Store::Open(backup, OpenMode::ExistingOnly, &error);
    EXPECT_TRUE(restored) << error;
    EXPECT_EQ(Leftovers(), std::vector<std::string>());
}

TEST_F(BackupTest, AnExistingRegularFileIsReplacedWhole) {
    AddCharge(1);
    const std::string backup = dir_ + "/backup.db";
    {
        std::FILE* f = std::fopen(backup.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // Text that is not a database: if any of it survived at the start of the file, Read below
        // would fail.
        std::fputs("yesterday's backup", f);
        std::fclose(f);
    }
    std::string error;
    ASSERT_TRUE(BackupDatabase(db_, backup, &error)) << error;
    std::vector<std::string> names;
    std::map<int64_t, std::string> charges;
    ASSERT_TRUE(Read(backup, &names, &charges, &error)) << error;
    EXPECT_EQ(charges.size(), 1u);
    struct stat copy{}, database{};
    ASSERT_EQ(stat(backup.c_str(), &copy), 0);
    ASSERT_EQ(stat(db_.c_str(), &database), 0);
    // Compares only the nine permission bits; the copy must carry the database's own.
    EXPECT_EQ(copy.st_mode & 0777, database.st_mode & 0777);
    EXPECT_EQ(Leftovers(), std::vector<std::string>());
}

TEST_F(BackupTest, ATargetThatIsNoRegularFileOrIsTheDatabaseIsRefusedBeforeAnythingIsWritten) {
    AddCharge(1);
    const std::string target = dir_ + "/target";
    // Never created by the test, so the symbolic link dangles. If this file appears, the backup
    // was written through the link.
    const std::string elsewhere = dir_ + "/elsewhere.db";
    struct Case {
        const char* Name;
        // A lambda returning void may use ASSERT, but a failure there leaves only the lambda, not
        // the test.
        std::function<void()> Make;
        std::string Target;
        std::string Fragment;
    } const cases[] = {
        {"a symbolic link", [&] { ASSERT_EQ(symlink(elsewhere.c_str(), target.c_str()), 0); }, target,
         "is a symbolic link"},
        {"a directory", [&] { ASSERT_EQ(mkdir(target.c_str(), 0700), 0); }, target, "is not a regular file"},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(target.c_str(), 0600), 0); }, target, "is not a regular file"},
        {"the database", [] {}, db_, "is the database itself"},
        {"a missing directory", [] {}, dir_ + "/missing/backup.db", "cannot create a file beside"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Clears the previous case's target so that the next symlink, mkdir or mkfifo does not
        // find the name taken. A link is removed itself, not what it points to.
        std::filesystem::remove_all(target);
        c.Make();
        std::string error;
        EXPECT_FALSE(BackupDatabase(db_, c.Target, &error));
        EXPECT_NE(error.find(c.Fragment), std::string::npos) << error;
        EXPECT_NE(error.find("no backup written"), std::string::npos) << error;
        EXPECT_FALSE(std::filesystem::exists(elsewhere));
        EXPECT_EQ(Leftovers(), std::vector<std::string>());
    }
    std::filesystem::remove_all(target);
    // The database is untouched and still opens.
    std::vector<std::string> names;
    std::map<int64_t, std::string> charges;
    std::string error;
    ASSERT_TRUE(Read(db_, &names, &charges, &error)) << error;
    EXPECT_EQ(charges.size(), 1u);
}

TEST_F(BackupTest, ADatabaseThatIsNotOursIsNotBackedUp) {
    const std::string other = dir_ + "/other.db";
    {
        std::FILE* f = std::fopen(other.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("not SQLite at all, and long enough to be read as a header", f);
        std::fclose(f);
    }
    std::string error;
    EXPECT_FALSE(BackupDatabase(other, dir_ + "/backup.db", &error));
    EXPECT_NE(error.find("is not a pbxhost database"), std::string::npos) << error;
    // The refusal must come without leaving even an empty target behind.
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/backup.db"));
    EXPECT_EQ(Leftovers(), std::vector<std::string>());
}

// The command itself, as a cron job runs it.
TEST_F(BackupTest, TheCommandWritesTheBackupAndExitsZero) {
    AddCharge(1);
    const std::string backup = dir_ + "/nightly.db";
    const std::string command = std::string(PBXHOST_EXECUTABLE) + " --db " + db_ + " backup " + backup;
    // std::system returns a wait status, not an exit code, so WIFEXITED must hold before
    // WEXITSTATUS means anything.
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::vector<std::string> names;
    std::map<int64_t, std::string> charges;
    std::string error;
    ASSERT_TRUE(Read(backup, &names, &charges, &error)) << error;
    EXPECT_EQ(charges.size(), 1u);
    // The target is the test directory itself, so the command must refuse it; its message is
    // discarded and only the exit status is checked.
    const int refused =
        std::system((std::string(PBXHOST_EXECUTABLE) + " --db " + db_ + " backup " + dir_ + " 2>/dev/null").c_str());
    ASSERT_TRUE(WIFEXITED(refused));
    EXPECT_EQ(WEXITSTATUS(refused), 1);
}

}  // namespace
}  // namespace pbxhost
