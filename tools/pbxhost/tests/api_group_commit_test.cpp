// Group commit on a temporary database: bodies that come while a commit is
// under way go together in one transaction; one that refuses, fails or
// throws there leaves no trace and gets its own answer alone; one that
// finds nothing under way runs at once; a database locked past the busy
// time-out answers at once. Threads are lined up by waiting on the group's
// queue, never on the clock.
#include "api/group_commit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pbxhost::api {
namespace {

// Puts a GroupCommit over one writer connection on a database of its own. To form a group, a test
// lets a leader's body block inside its transaction with a Gate, starts more threads, waits until
// Queued shows them all, and then releases the gate. Without that order the threads might run one
// after another and no group would form.
class GroupCommitTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/pbxhost-group-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/host.db";
        std::string error;
        writer_ = Store::Open(path_, OpenMode::CreateOrMigrate, &error);
        ASSERT_TRUE(writer_) << error;
        group_ = std::make_unique<GroupCommit>(writer_.get());
    }
    void TearDown() override {
        // Goes before the writer, whose plain pointer it was given.
        group_.reset();
        writer_.reset();
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path_ + suffix).c_str());
        ::rmdir(dir_.c_str());
    }
    // Reads the first column of the first row, which has to be an integer or std::get throws. It
    // uses the writer connection itself, so the tests call it when no body is running.
    int64_t Count(const std::string& sql) {
        std::vector<Row> rows;
        std::string error;
        EXPECT_TRUE(writer_->Query(sql, {}, &rows, &error)) << error;
        return rows.empty() ? -1 : std::get<int64_t>(rows[0][0].Data);
    }
    static bool InsertRoom(Store::Tx& tx, const std::string& room, std::string* error) {
        return tx.Query("INSERT INTO jobs (kind, room) VALUES ('checkin', ?)", {room}, nullptr, error);
    }
    // Waits, bounded, until `n` bodies are queued behind the one running.
    bool WaitQueued(size_t n) {
        // Bounded by a number of tries and not by a time, so a queue that never fills ends in
        // false and a failed test instead of a hang.
        for (int i = 0; i < 2000000; ++i) {
            if (group_->Queued() == n) return true;
            std::this_thread::yield();
        }
        return false;
    }

    // A body that holds the writer until Release: those who come meanwhile
    // must wait and then go together.
    struct Gate {
        std::mutex M;
        std::condition_variable Cv;
        // Both are guarded by M and, once true, stay true. A thread that begins to wait after the
        // change therefore goes straight on and cannot miss the wake-up.
        bool Inside = false, Open = false;
        void Release() {
            std::lock_guard<std::mutex> lock(M);
            Open = true;
            Cv.notify_all();
        }
        void WaitInside() {
            std::unique_lock<std::mutex> lock(M);
            Cv.wait(lock, [this] { return Inside; });
        }
    };
    // The body keeps the pointer, so the gate has to outlive the transaction that runs it.
    GroupCommit::Body Holding(Gate* gate) {
        return [gate](Store::Tx& tx, std::string* error) {
            std::unique_lock<std::mutex> lock(gate->M);
            gate->Inside = true;
            gate->Cv.notify_all();
            // Waiting lets go of M, which Release needs, but the transaction stays open. That is
            // what keeps the later bodies in the queue.
            gate->Cv.wait(lock, [gate] { return gate->Open; });
            return InsertRoom(tx, "first", error);
        };
    }

    std::string dir_, path_;
    std::unique_ptr<Store> writer_;
    std::unique_ptr<GroupCommit> group_;
};

TEST_F(GroupCommitTest, ABodyWithNothingUnderWayRunsAloneAtOnce) {
    std::string error;
    // Starts as a value the call must not leave there, so the check for None shows that it was
    // really written.
    Fault fault = Fault::Passing;
    EXPECT_TRUE(group_->Transaction([](Store::Tx& tx, std::string* e) { return InsertRoom(tx, "1", e); }, &error,
                                    &fault));
    EXPECT_EQ(fault, Fault::None);
    EXPECT_FALSE(group_->Transaction(
        [](Store::Tx& tx, std::string* e) {
            // Inserts before it refuses, so the count below can tell a rollback from a body that
            // did nothing.
            InsertRoom(tx, "2", e);
            *e = "refused";
            return false;
        },
        &error, &fault));
    EXPECT_EQ(error, "refused");
    EXPECT_EQ(fault, Fault::Content);
    EXPECT_THROW(group_->Transaction([](Store::Tx&, std::string*) -> bool { throw std::runtime_error("thrown"); },
                                     &error),
                 std::runtime_error);
    // Of the three calls the first alone was kept; the row for room 2 is gone with its refusal.
    EXPECT_EQ(Count("SELECT count(*) FROM jobs"), 1);
    // A body that runs by itself is not counted as a group.
    EXPECT_EQ(group_->Groups(), 0u);
    // Nothing is left waiting or leading: the next one runs at once too.
    EXPECT_TRUE(group_->Transaction([](Store::Tx& tx, std::string* e) { return InsertRoom(tx, "3", e); }, &error));
    EXPECT_EQ(Count("SELECT count(*) FROM jobs"), 2);
}

TEST_F(GroupCommitTest, BodiesThatComeDuringACommitGoTogetherInOne) {
    Gate gate;
    const GroupCommit::Body first = Holding(&gate);
    std::thread leader([&] {
        std::string error;
        EXPECT_TRUE(group_->Transaction(first, &error)) << error;
    });
    // The leader has to be inside its transaction before the others start, or one of them might
    // lead and the numbers below would change.
    gate.WaitInside();
    constexpr int kWaiting = 7;
    std::vector<std::thread> threads;
    std::atomic<int> committed{0};
    for (int i = 0; i < kWaiting; ++i) {
        // Takes i by value because the loop goes on changing it while the thread runs.
        threads.emplace_back([&, i] {
            std::string error;
            Fault fault = Fault::Passing;
            if (group_->Transaction(
                    [i](Store::Tx& tx, std::string* e) { return InsertRoom(tx, "r" + std::to_string(i), e); }, &error,
                    &fault) &&
                fault == Fault::None)
                committed.fetch_add(1);
        });
    }
    ASSERT_TRUE(WaitQueued(kWaiting));
    gate.Release();
    leader.join();
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(committed.load(), kWaiting);
    EXPECT_EQ(Count("SELECT count(*) FROM jobs"), kWaiting + 1);
    // An event for each job shows that grouping does not merge or drop what is logged: seven
    // waiting and the leader make eight.
    EXPECT_EQ(Count("SELECT count(*) FROM events WHERE type = 'job.queued'"), kWaiting + 1);
    EXPECT_EQ(group_->Groups(), 1u) << "the seven waiting went in one commit";
    // The leader's body ran alone before the group, so seven are counted and not eight.
    EXPECT_EQ(group_->GroupedBodies(), static_cast<size_t>(kWaiting));
}

TEST_F(GroupCommitTest, ABodyThatRefusesFailsOrThrowsInAGroupGetsItsOwnAnswerAlone) {
    Gate gate;
    const GroupCommit::Body first = Holding(&gate);
    std::thread leader([&] {
        std::string error;
        EXPECT_TRUE(group_->Transaction(first, &error)) << error;
    });
    gate.WaitInside();

    // Atomic because the thread that runs a body need not be the one that handed it in.
    std::atomic<int> refusingRuns{0}, failingRuns{0}, throwingRuns{0};
    struct Result {
        bool Ok = false;
        bool Threw = false;
        std::string Error;
        Fault Why = Fault::None;
    };
    // Sized before the threads start, so each writes its own element and the vector never moves.
    std::vector<Result> results(5);
    const std::vector<GroupCommit::Body> bodies = {
        [](Store::Tx& tx, std::string* e) { return InsertRoom(tx, "kept-1", e); },
        [&](Store::Tx& tx, std::string* e) {
            refusingRuns.fetch_add(1);
            InsertRoom(tx, "refused", e);
            *e = "no, thanks";
            return false;
        },
        [&](Store::Tx& tx, std::string* e) {
            failingRuns.fetch_add(1);
            InsertRoom(tx, "half", e);
            // Fails in SQLite after an insert that worked, so the half-done work has to be undone,
            // as with the refusal above.
            return tx.Query("INSERT INTO no_such_table VALUES (1)", {}, nullptr, e);
        },
        [&](Store::Tx& tx, std::string* e) -> bool {
            throwingRuns.fetch_add(1);
            InsertRoom(tx, "thrown", e);
            throw std::runtime_error("thrown");
        },
        [](Store::Tx& tx, std::string* e) { return InsertRoom(tx, "kept-2", e); },
    };
    std::vector<std::thread> threads;
    for (size_t i = 0; i < bodies.size(); ++i) {
        threads.emplace_back([&, i] {
            try {
                results[i].Ok = group_->Transaction(bodies[i], &results[i].Error, &results[i].Why);
            } catch (const std::runtime_error&) {
                results[i].Threw = true;
            }
        });
        // In this order, so the group runs them in it.
        ASSERT_TRUE(WaitQueued(i + 1));
    }
    gate.Release();
    leader.join();
    for (std::thread& t : threads) t.join();

    EXPECT_TRUE(results[0].Ok);
    EXPECT_TRUE(results[4].Ok);
    EXPECT_FALSE(results[1].Ok);
    // The text the body set itself comes back, and not that of a neighbour in the same group.
    EXPECT_EQ(results[1].Error, "no, thanks");
    EXPECT_EQ(results[1].Why, Fault::Content);
    EXPECT_FALSE(results[2].Ok);
    EXPECT_NE(results[2].Error.find("no_such_table"), std::string::npos) << results[2].Error;
    EXPECT_TRUE(results[3].Threw) << "the exception reaches its own caller";
    // Each ran once in the group and once alone.
    EXPECT_EQ(refusingRuns.load(), 2);
    EXPECT_EQ(failingRuns.load(), 2);
    EXPECT_EQ(throwingRuns.load(), 2);
    EXPECT_EQ(Count("SELECT count(*) FROM jobs WHERE room IN ('refused', 'half', 'thrown')"), 0)
        << "nothing of a rolled-back body stays";
    EXPECT_EQ(Count("SELECT count(*) FROM jobs WHERE room IN ('first', 'kept-1', 'kept-2')"), 3);
    EXPECT_EQ(group_->Groups(), 1u);
    // Five were waiting, but the count takes the two that were committed together.
    EXPECT_EQ(group_->GroupedBodies(), 2u);
}

TEST_F(GroupCommitTest, ALockedDatabaseIsAFaultThatMayPassAnsweredAtOnce) {
    std::string error;
    std::unique_ptr<Store> holder = Store::Open(path_, OpenMode::ExistingOnly, &error);
    ASSERT_TRUE(holder) << error;
    // Takes SQLite's write lock at once, without writing anything, and keeps it until the ROLLBACK
    // below.
    ASSERT_TRUE(holder->Query("BEGIN IMMEDIATE", {}, nullptr, &error)) << error;
    // With no busy time-out SQLite reports the lock straight away, so the test does not wait.
    writer_->SetBusyTimeout(0);
    int runs = 0;
    Fault fault = Fault::None;
    EXPECT_FALSE(group_->Transaction(
        [&](Store::Tx& tx, std::string* e) {
            ++runs;
            return InsertRoom(tx, "1", e);
        },
        &error, &fault));
    // Passing marks a fault that may be gone on another try, where Content marked the body that
    // refused in the first test.
    EXPECT_EQ(fault, Fault::Passing);
    EXPECT_EQ(runs, 0) << "no body runs without the write lock";
    ASSERT_TRUE(holder->Query("ROLLBACK", {}, nullptr, &error)) << error;
    EXPECT_EQ(Count("SELECT count(*) FROM jobs"), 0);
}

}  // namespace
}  // namespace pbxhost::api
