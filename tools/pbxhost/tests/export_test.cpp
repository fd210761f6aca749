// The billing export and prune, on a database in a temporary directory:
// `export charges --unexported` takes every charge no export has taken,
// whatever its date, as a numbered batch recorded only once its file is
// written, so a charge is never skipped and never billed twice by a
// rerun that succeeds; `--batch N` writes a batch again; the charge's id
// is the CSV's first column in every form; prune refuses a day after
// today and removes finished jobs, never a pending one, and only charges
// a batch holds. The commands run the real executable.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "store.h"

namespace pbxhost {
namespace {

using test::Result;
using test::RunProgram;

std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The local day `days` from today, YYYY-MM-DD.
std::string LocalDay(int days) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    tm.tm_mday += days;
    tm.tm_hour = 12;  // clear of any hour the clocks skip
    tm.tm_isdst = -1;
    std::mktime(&tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
    return text;
}

class ExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/pbxhost-export-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        db_ = dir_ + "/host.db";
        std::string error;
        store_ = Store::Open(db_, OpenMode::CreateOrMigrate, &error);
        ASSERT_TRUE(store_) << error;
    }
    void TearDown() override {
        store_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // Runs pbxhost on the database, its output and errors kept apart.
    Result Pbxhost(std::vector<std::string> args) {
        args.insert(args.begin(), {PBXHOST_EXECUTABLE, "--db", db_});
        return RunProgram(args, dir_);
    }

    // A call from `room` that started at the local wall time given; its id.
    int64_t Charge(const std::string& room, const WallTime& start) {
        ChargeRecord c;
        c.Room = room;
        c.Number = "0981234567";
        c.StartWall = start;
        c.Start = InstantOfWall(start, NowInstant());
        c.DurationSeconds = 60;
        c.Amount = 1.5;
        c.ReceivedAt = NowInstant();
        std::string error;
        const ChargeResult r = store_->AddCharge(c, &error);
        EXPECT_TRUE(r.Stored) << error;
        return r.Id;
    }

    int64_t Count(const std::string& sql) {
        std::vector<Row> rows;
        std::string error;
        EXPECT_TRUE(store_->Query(sql, {}, &rows, &error)) << error;
        return rows.empty() || !std::holds_alternative<int64_t>(rows[0][0].Data) ? -1
                                                                                 : std::get<int64_t>(rows[0][0].Data);
    }

    // The ids in a CSV's first column, after its header.
    static std::vector<int64_t> Ids(const std::string& csv) {
        std::vector<int64_t> ids;
        std::istringstream lines(csv);
        std::string line;
        std::getline(lines, line);
        EXPECT_EQ(line, "id,room,number,start,duration_seconds,amount\r");
        while (std::getline(lines, line)) ids.push_back(std::stoll(line.substr(0, line.find(','))));
        return ids;
    }

    Result Unexported(const std::string& file) {
        return Pbxhost({"export", "charges", "--unexported", "--output", dir_ + "/" + file});
    }

    std::string dir_, db_;
    std::unique_ptr<Store> store_;
};

// The nightly job's fault: calls that started before midnight arrive after
// the export ran, and a range exported twice repeats its rows.
TEST_F(ExportTest, EveryChargeGoesOutInExactlyOneBatchWhateverItsDate) {
    const int64_t lastYear = Charge("101", WallTime{2025, 6, 1, 10, 0, 0});
    const int64_t yesterday = Charge("102", WallTime{2026, 12, 31, 23, 50, 0});
    Result r = Unexported("first.csv");
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, "exported 2 charges as batch 1 to " + dir_ + "/first.csv\n");
    EXPECT_EQ(Ids(Contents(dir_ + "/first.csv")), (std::vector<int64_t>{lastYear, yesterday}));
    EXPECT_NE(
        Contents(dir_ + "/first.csv").find("\r\n" + std::to_string(yesterday) + ",102,0981234567,2026-12-31T23:50:00"),
        std::string::npos);

    // A second run exports nothing again.
    r = Unexported("second.csv");
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(Ids(Contents(dir_ + "/second.csv")), std::vector<int64_t>{});
    EXPECT_EQ(Count("SELECT count(*) FROM export_batches"), 1);

    // A call that started before the first export but arrived after it is
    // in the next batch, and only it.
    const int64_t late = Charge("103", WallTime{2026, 12, 31, 23, 59, 0});
    r = Unexported("third.csv");
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, "exported 1 charges as batch 2 to " + dir_ + "/third.csv\n");
    EXPECT_EQ(Ids(Contents(dir_ + "/third.csv")), std::vector<int64_t>{late});
    EXPECT_EQ(Count("SELECT count(*) FROM charges WHERE export_batch IS NULL"), 0);
    EXPECT_EQ(Count("SELECT charges FROM export_batches WHERE id = 2"), 1);
    EXPECT_EQ(Count("SELECT count(*) FROM export_batches WHERE id = 2 AND file = '" + dir_ + "/third.csv'"), 1);

    // Without --output the batch goes to standard output.
    Charge("104", WallTime{2027, 1, 1, 0, 5, 0});
    r = Pbxhost({"export", "charges", "--unexported"});
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(Ids(r.Out).size(), 1u);
    EXPECT_EQ(Count("SELECT count(*) FROM export_batches"), 3);
}

TEST_F(ExportTest, ABatchIsWrittenAgainWithTheSameRows) {
    Charge("101", WallTime{2026, 12, 30, 10, 0, 0});
    Charge("102", WallTime{2026, 12, 31, 10, 0, 0});
    ASSERT_EQ(Unexported("batch.csv").Status, 0);
    const std::string first = Contents(dir_ + "/batch.csv");
    Charge("103", WallTime{2026, 12, 31, 11, 0, 0});
    std::filesystem::remove(dir_ + "/batch.csv");  // the file went missing

    Result r = Pbxhost({"export", "charges", "--batch", "1", "--output", dir_ + "/again.csv"});
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(Contents(dir_ + "/again.csv"), first);
    r = Pbxhost({"export", "charges", "--batch", "1"});
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, first);
    // Writing a batch again takes nothing new into it.
    EXPECT_EQ(Count("SELECT count(*) FROM charges WHERE export_batch IS NULL"), 1);

    // A batch that does not exist, or whose charges were pruned, is refused
    // in one line.
    r = Pbxhost({"export", "charges", "--batch", "2"});
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err, "pbxhost: no export batch 2\n");
    std::string error;
    ASSERT_TRUE(store_->Query("DELETE FROM charges WHERE id = 1", {}, nullptr, &error)) << error;
    r = Pbxhost({"export", "charges", "--batch", "1"});
    EXPECT_EQ(r.Status, 1);
    EXPECT_NE(r.Err.find("batch 1 held 2 charges and 1 of them have been pruned"), std::string::npos) << r.Err;
    EXPECT_EQ(r.Out, "");
}

// Whatever fails before the batch is committed, every charge stays for the
// next export, which then takes them all.
TEST_F(ExportTest, AFailedExportLeavesEveryChargeUnexported) {
    struct Case {
        const char* Name;
        const char* Setup;   // SQL run first, or empty
        std::string Output;  // relative to the directory
        const char* Says;
    };
    const Case cases[] = {
        {"a directory that is not there", "", "missing/billing.csv", "cannot write"},
        {"the target is a directory", "", "target", "is not a regular file"},
        {"a row whose column breaks its type", "UPDATE charges SET amount = 'free' WHERE room = '102'", "billing.csv",
         "amount holds the text 'free', not a number"},
    };
    std::filesystem::create_directory(dir_ + "/target");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string error;
        ASSERT_TRUE(store_->Query("DELETE FROM charges", {}, nullptr, &error)) << error;
        Charge("101", WallTime{2026, 12, 30, 10, 0, 0});
        Charge("102", WallTime{2026, 12, 31, 10, 0, 0});
        if (*c.Setup) {
            ASSERT_TRUE(store_->Query(c.Setup, {}, nullptr, &error)) << error;
        }
        const Result r = Unexported(c.Output);
        EXPECT_EQ(r.Status, 1);
        EXPECT_NE(r.Err.find(c.Says), std::string::npos) << r.Err;
        EXPECT_EQ(r.Err.find('\n'), r.Err.size() - 1) << "not one line: " << r.Err;
        EXPECT_EQ(Count("SELECT count(*) FROM charges WHERE export_batch IS NULL AND exported_at IS NULL"), 2);
        EXPECT_EQ(Count("SELECT count(*) FROM export_batches"), 0);
        EXPECT_FALSE(std::filesystem::exists(dir_ + "/billing.csv"));
    }
    // Mended, the next export takes them all.
    std::string error;
    ASSERT_TRUE(store_->Query("UPDATE charges SET amount = 2.5", {}, nullptr, &error)) << error;
    ASSERT_EQ(Unexported("billing.csv").Status, 0);
    EXPECT_EQ(Ids(Contents(dir_ + "/billing.csv")).size(), 2u);
}

// The batch holds the database's write lock from the moment its charges
// are taken until it is committed: a charge stored meanwhile waits and goes
// into the next batch; a writer that fails after the file is written (as a
// commit that fails would) leaves every charge to the next export.
TEST_F(ExportTest, TheBatchIsTakenUnderTheWriteLockAndRolledBackWhenItsWriteFails) {
    const int64_t first = Charge("101", WallTime{2026, 12, 31, 10, 0, 0});
    std::string error;
    auto other = Store::Open(db_, OpenMode::ExistingOnly, &error);
    ASSERT_TRUE(other) << error;
    other->SetBusyTimeout(0);
    Store::ExportBatch batch;
    bool lockedOut = false;
    ASSERT_TRUE(store_->ExportUnexported(
        NowInstant(), "billing.csv",
        [&](const Store::ExportBatch& b, std::string*) {
            EXPECT_EQ(b.Charges.size(), 1u);
            ChargeRecord c;
            c.Room = "102";
            c.Number = "1";
            c.ReceivedAt = NowInstant();
            std::string busy;
            Fault fault = Fault::None;
            lockedOut = !other->AddCharge(c, &busy, &fault).Stored && fault == Fault::Passing;
            return true;
        },
        &batch, &error))
        << error;
    EXPECT_TRUE(lockedOut) << "another writer got in while the batch was being written";
    EXPECT_EQ(batch.Id, 1);
    ASSERT_EQ(batch.Charges.size(), 1u);
    EXPECT_EQ(std::get<int64_t>(batch.Charges[0][0].Data), first);

    const int64_t second = Charge("102", WallTime{2026, 12, 31, 23, 0, 0});
    EXPECT_FALSE(store_->ExportUnexported(
        NowInstant(), "billing.csv",
        [](const Store::ExportBatch&, std::string* why) {
            *why = "the disk is full";
            return false;
        },
        &batch, &error));
    EXPECT_EQ(error, "the disk is full");
    EXPECT_EQ(Count("SELECT count(*) FROM export_batches"), 1);
    ASSERT_TRUE(store_->ExportUnexported(
        NowInstant(), "billing.csv", [](const Store::ExportBatch&, std::string*) { return true; }, &batch, &error));
    EXPECT_EQ(batch.Id, 2) << "the rolled-back batch's number was used again";
    ASSERT_EQ(batch.Charges.size(), 1u);
    EXPECT_EQ(std::get<int64_t>(batch.Charges[0][0].Data), second);
}

// The range form still works for reports, with the id first; it takes no
// charge into a batch, so billing still gets them.
TEST_F(ExportTest, TheRangeFormWritesTheIdFirstAndLeavesBillingItsCharges) {
    const int64_t id = Charge("101", WallTime{2026, 3, 5, 14, 30, 0});
    Result r = Pbxhost({"export", "charges", "--from", "2026-03-01", "--to", "2026-03-31"});
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(Ids(r.Out), std::vector<int64_t>{id});
    EXPECT_NE(r.Out.find("\r\n" + std::to_string(id) + ",101,0981234567,2026-03-05T14:30:00"), std::string::npos)
        << r.Out;
    r = Unexported("billing.csv");
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(Ids(Contents(dir_ + "/billing.csv")), std::vector<int64_t>{id});
}

TEST_F(ExportTest, ExactlyOneFormIsGiven) {
    const std::vector<std::vector<std::string>> wrong = {
        {},
        {"--unexported", "--batch", "1"},
        {"--unexported", "--from", "2026-03-01", "--to", "2026-03-31"},
        {"--batch", "1", "--from", "2026-03-01", "--to", "2026-03-31"},
        {"--from", "2026-03-01"},
        {"--batch", "one"},
    };
    for (const auto& extra : wrong) {
        std::vector<std::string> args = {"export", "charges"};
        args.insert(args.end(), extra.begin(), extra.end());
        SCOPED_TRACE(::testing::PrintToString(extra));
        const Result r = Pbxhost(args);
        EXPECT_EQ(r.Status, 2);
        EXPECT_EQ(r.Err.find('\n'), r.Err.size() - 1) << "not one line: " << r.Err;
        EXPECT_EQ(r.Out, "");
    }
    EXPECT_EQ(Count("SELECT count(*) FROM export_batches"), 0);
}

TEST_F(ExportTest, PruneRefusesADayAfterToday) {
    Charge("101", WallTime{2026, 12, 30, 10, 0, 0});
    std::string error;
    ASSERT_GT(store_->EnqueueJob(JobKind::CheckIn, "101", "", "", NowInstant(), &error), 0) << error;
    ASSERT_TRUE(store_->AddMessage(NowInstant(), "today's", false, &error)) << error;
    for (int days : {1, 400}) {
        SCOPED_TRACE(days);
        const Result r = Pbxhost({"prune", "--before", LocalDay(days), "--charges"});
        EXPECT_EQ(r.Status, 2);
        EXPECT_EQ(r.Err, "pbxhost: --before " + LocalDay(days) + " is after today (" + LocalDay(0) +
                             "); give today or an earlier day\n");
    }
    EXPECT_EQ(Count("SELECT count(*) FROM messages"), 1);
    const Result r = Pbxhost({"prune", "--before", LocalDay(0)});
    EXPECT_EQ(r.Status, 0) << r.Err;
}

// Prune removes finished jobs older than the day with their attempts,
// never a pending job however old, and only charges a batch holds.
TEST_F(ExportTest, PruneRemovesFinishedJobsAndBatchedChargesOnly) {
    std::string error;
    struct JobCase {
        const char* State;
        const char* FinishedAt;  // SQL
        int64_t CreatedUnix;
        bool Pruned;
    };
    const JobCase jobs[] = {
        {"confirmed", "'2026-01-10T12:00:00+01:00'", 1768042800, true},
        {"refused", "'2026-01-10T12:00:00+01:00'", 1768042800, true},
        {"unconfirmed", "'2026-01-10T12:00:00+01:00'", 1768042800, true},
        {"cancelled", "NULL", 1768042800, true},                          // no finish time: by when it was queued
        {"confirmed", "'2026-06-10T12:00:00+02:00'", 1768042800, false},  // queued before, finished after
        {"pending", "NULL", 1768042800, false},
    };
    for (const JobCase& j : jobs) {
        ASSERT_TRUE(store_->Query(
            "INSERT INTO jobs (kind, room, state, created_unix, finished_at) VALUES " "('checkin', '101', ?, ?, " +
                std::string(j.FinishedAt) + ")",
            {std::string(j.State), j.CreatedUnix}, nullptr, &error))
            << error;
        ASSERT_TRUE(
            store_->Query(
                "INSERT INTO job_attempts (job_id, attempt, state, started_at, finished_at, " "finished_unix, duration_ms, outcome) VALUES (last_insert_rowid(), 1, 'done', " "'x', 'x', 1, 1, 'unconfirmed')",
                {}, nullptr, &error))
            << error;
    }
    const int64_t batched = Charge("101", WallTime{2026, 1, 10, 12, 0, 0});
    ASSERT_EQ(Unexported("billing.csv").Status, 0);
    Charge("102", WallTime{2026, 1, 10, 12, 0, 0});
    const Result r = Pbxhost({"prune", "--before", "2026-03-01", "--charges"});
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_NE(r.Out.find("4 finished jobs (4 attempts), 1 charges"), std::string::npos) << r.Out;
    for (size_t i = 0; i < std::size(jobs); ++i) {
        SCOPED_TRACE(std::string(jobs[i].State) + " " + jobs[i].FinishedAt);
        const std::string id = std::to_string(i + 1);
        EXPECT_EQ(Count("SELECT count(*) FROM jobs WHERE id = " + id), jobs[i].Pruned ? 0 : 1);
        EXPECT_EQ(Count("SELECT count(*) FROM job_attempts WHERE job_id = " + id), jobs[i].Pruned ? 0 : 1);
    }
    EXPECT_EQ(Count("SELECT count(*) FROM charges WHERE id = " + std::to_string(batched)), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM charges"), 1);
}

}  // namespace
}  // namespace pbxhost
