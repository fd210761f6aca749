// The run's heartbeat: committed at the start and at each beat while the
// driver calls back, the link quiet; not at all once the driver has not
// called back for 20 s (hung), while a record or the job queue cannot be
// stored, or when its own commit fails; with the time something last came
// from the PBX, and kept when the link's state is written. The run's
// callbacks run over a real database with the clock, the sleep and the
// terminal replaced: no test here waits for real time.
#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host.h"
#include "local_time.h"
#include "store.h"

namespace pbxhost {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

class HeartbeatTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/pbxhost-heartbeat-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/host.db";
        std::string error;
        store_ = Store::Open(path_, OpenMode::CreateOrMigrate, &error);
        ASSERT_TRUE(store_) << error;
        // A lock held elsewhere fails at once.
        store_->SetBusyTimeout(0);
        LinkOptions options;
        options.Kind = LinkOptions::Mode::Connect;
        options.Host = "127.0.0.1";
        options.Port = 1;
        link_ = std::make_unique<Link>(options, [this](const std::string& e, const std::string& d) {
            if (session_) session_->OnLink(e, d);
        });
        HostSeams seams;
        seams.Now = [this] { return now_; };
        seams.Sleep = [this](milliseconds d) {
            now_ += d;
            if (onSleep_) onSleep_();
        };
        seams.StopRequested = [] { return false; };
        seams.Say = [](int64_t, const std::string&) {};
        session_ = std::make_unique<HostSession>(store_.get(), link_.get(), 2, seams);
        session_->Started(1, NowInstant());
    }
    void TearDown() override {
        session_.reset();
        link_.reset();
        store_.reset();
        std::filesystem::remove_all(dir_);
    }

    DriverContext& C() { return session_->Context(); }
    void* H() { return session_->Context().Host; }
    // The driver's loop calls back many times a second, even on a quiet link.
    void DriverPasses() { EXPECT_EQ(C().IsStopRequested(H()), 0); }

    std::optional<int64_t> Column(const char* name) {
        std::vector<Row> rows;
        std::string error;
        EXPECT_TRUE(store_->Query(std::string("SELECT ") + name + " FROM host_state", {}, &rows, &error)) << error;
        if (rows.empty()) return std::nullopt;
        if (auto* n = std::get_if<int64_t>(&rows[0][0].Data)) return *n;
        return std::nullopt;
    }
    // An old heartbeat, so that one written since shows.
    void Age() {
        std::string error;
        ASSERT_TRUE(store_->Query("UPDATE host_state SET heartbeat_unix = 1, heartbeat_at = 'old', updated_at = 'old'",
                                  {}, nullptr, &error))
            << error;
    }
    bool Advanced() { return Column("heartbeat_unix").value_or(0) >= NowInstant() - 60; }

    std::string dir_, path_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<Link> link_;
    std::unique_ptr<HostSession> session_;
    Clock::time_point now_ = Clock::time_point{} + std::chrono::hours(1);
    std::function<void()> onSleep_;
};

// Another program's connection, holding the write lock.
class OutsideLock {
public:
    explicit OutsideLock(const std::string& path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    ~OutsideLock() { Release(); }
    void Release() {
        if (db_ == nullptr) return;
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
        db_ = nullptr;
    }

private:
    sqlite3* db_ = nullptr;
};

TEST_F(HeartbeatTest, TheRunBeatsAtItsStartAndAtEachBeatWhileTheDriverCallsBackOnAQuietLink) {
    EXPECT_TRUE(Advanced()) << "the start writes the first heartbeat";
    for (int beat = 0; beat < 3; ++beat) {
        SCOPED_TRACE(beat);
        Age();
        now_ += seconds(10);
        DriverPasses();
        EXPECT_TRUE(session_->Beat());
        EXPECT_TRUE(Advanced());
        std::vector<Row> rows;
        std::string error;
        ASSERT_TRUE(store_->Query("SELECT heartbeat_at, updated_at FROM host_state", {}, &rows, &error)) << error;
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_NE(rows[0][0].Data, Value(std::string("old")));
        EXPECT_NE(rows[0][1].Data, Value(std::string("old")));
    }
}

TEST_F(HeartbeatTest, AHungDriverStopsTheHeartbeat) {
    DriverPasses();
    now_ += seconds(19);
    Age();
    EXPECT_TRUE(session_->Beat()) << "19 s without a callback is not yet hung";
    now_ += seconds(2);
    Age();
    EXPECT_FALSE(session_->Beat());
    EXPECT_FALSE(Advanced());
    // Back to life.
    DriverPasses();
    EXPECT_TRUE(session_->Beat());
    EXPECT_TRUE(Advanced());
}

TEST_F(HeartbeatTest, AHeartbeatThatCannotBeCommittedDoesNotAdvance) {
    Age();
    DriverPasses();
    {
        OutsideLock lock(path_);
        EXPECT_FALSE(session_->Beat());
    }
    EXPECT_FALSE(Advanced());
    EXPECT_TRUE(session_->Beat());
    EXPECT_TRUE(Advanced());
}

TEST_F(HeartbeatTest, NoHeartbeatWhileARecordWaitsForTheDatabase) {
    Age();
    std::vector<bool> beats;
    {
        OutsideLock lock(path_);
        int sleeps = 0;
        // The driver sits in the posting callback; the heartbeat's thread
        // beats meanwhile, and the lock may go after 5 tries.
        onSleep_ = [&] {
            beats.push_back(session_->Beat());
            if (++sleeps == 5) lock.Release();
        };
        const DateTime now = DateTimeFromWall(WallTime{2026, 12, 23, 15, 0, 0});
        EXPECT_EQ(C().PostRoomStatus(H(), "21", &now, &now, "101", "0001", "1"), 0);
        onSleep_ = nullptr;
    }
    ASSERT_EQ(beats.size(), 5u);
    for (bool b : beats) EXPECT_FALSE(b);
    EXPECT_FALSE(Advanced());
    // Stored at last; the heartbeat comes back once the storage has worked
    // for a beat's time.
    DriverPasses();
    EXPECT_FALSE(session_->Beat());
    now_ += seconds(10);
    DriverPasses();
    EXPECT_TRUE(session_->Beat());
    EXPECT_TRUE(Advanced());
}

TEST_F(HeartbeatTest, NoHeartbeatWhileTheJobQueueCannotBeStored) {
    std::string error;
    ASSERT_GT(store_->EnqueueJob(JobKind::CheckIn, "101", "", "", NowInstant(), &error), 0) << error;
    Age();
    JobRecord job{};
    {
        OutsideLock lock(path_);
        EXPECT_EQ(C().GetJob(H(), &job), 1) << "the attempt cannot be committed";
    }
    // The heartbeat itself could be committed now, but the run cannot do
    // its work: none until the queue is stored again.
    EXPECT_FALSE(session_->Beat());
    EXPECT_FALSE(Advanced());
    now_ += seconds(5);
    EXPECT_EQ(C().GetJob(H(), &job), 0);
    EXPECT_TRUE(session_->Beat());
    EXPECT_TRUE(Advanced());
}

TEST_F(HeartbeatTest, WhatCameFromThePbxIsRecordedWithTheNextBeat) {
    std::string error;
    ASSERT_TRUE(store_->Query("UPDATE host_state SET last_rx_unix = 5", {}, nullptr, &error)) << error;
    DriverPasses();
    EXPECT_TRUE(session_->Beat());
    EXPECT_EQ(Column("last_rx_unix"), 5) << "nothing came: the column stays";
    const DateTime now = DateTimeFromWall(WallTime{2026, 12, 23, 15, 0, 0});
    EXPECT_EQ(C().PostRoomStatus(H(), "21", &now, &now, "101", "0001", "1"), 0);
    now_ += seconds(10);
    DriverPasses();
    EXPECT_TRUE(session_->Beat());
    EXPECT_GE(Column("last_rx_unix").value_or(0), NowInstant() - 60);
}

TEST_F(HeartbeatTest, TheLinksStateIsWrittenWithoutLosingTheHeartbeatOrTheTraceDirectory) {
    session_->RecordTraceDirectory("/var/log/somewhere");
    const std::optional<int64_t> beat = Column("heartbeat_unix");
    ASSERT_TRUE(beat);
    std::string error;
    ASSERT_TRUE(store_->Query("UPDATE host_state SET last_rx_unix = 7", {}, nullptr, &error)) << error;
    session_->OnLink("connected", "");
    session_->Ended();
    EXPECT_EQ(Column("heartbeat_unix"), beat);
    EXPECT_EQ(Column("last_rx_unix"), 7);
    EXPECT_EQ(Column("pid"), 0);
    std::vector<Row> rows;
    ASSERT_TRUE(store_->Query("SELECT trace_dir FROM host_state", {}, &rows, &error)) << error;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].Data, Value(std::string("/var/log/somewhere")));
}

}  // namespace
}  // namespace pbxhost
