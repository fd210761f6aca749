// api_room_fixture.h: the room, status and move routes over a temporary
// database, with the records a run leaves written as a run writes them:
// jobs finished with their attempt, room statuses and call charges. The
// clock is the test's, on Christmas Eve 2026 at 06:00 in Zagreb.
#ifndef PBXHOST_TESTS_API_ROOM_FIXTURE_H
#define PBXHOST_TESTS_API_ROOM_FIXTURE_H

#include <string>
#include <vector>

#include "api_test_database.h"
#include "local_time.h"
#include "time_zone_scope.h"

namespace pbxhost::api::test {

// 2026-12-24 06:00:00 +01:00.
constexpr int64_t kChristmasEve0600 = 1798088400;

// Tests fill this by position, as in {"wakeup", "confirmed", "2026-12-24", "07:30"}, so the order
// of the fields is part of its use: a new field belongs at the end, with a default.
struct JobSpec {
    const char* Kind;
    const char* State;
    const char* Date = "";  // wake-up kinds
    const char* Time = "";
    int64_t ConfirmedAt = 0;  // 0: by its place in the list
    const char* Room = "101";
};

class RoomFixture : public ApiDatabase {
protected:
    // The base class comes first, so that the time set here is the one that stands when the test
    // begins.
    void SetUp() override {
        ApiDatabase::SetUp();
        Now = kChristmasEve0600;
        AddRoomRoutes(context_, &routes_);
        AddStatusRoutes(context_, &routes_);
    }

    // A job as a run leaves it: finished jobs with their finish time, a
    // finished attempt for the ones the PBX answered.
    int64_t AddJob(const JobSpec& job, int64_t finishedAt) {
        const std::string state = job.State;
        // Any state but pending counts as finished, with one attempt and a finish time; a pending
        // job has no attempts and a NULL finished_at.
        const bool finished = state != "pending";
        std::string error;
        // Jobs other than wake-ups have no date or time, and those columns are stored as NULL, not
        // as empty text.
        const Value date = std::string(job.Date).empty() ? Value(nullptr) : Value(std::string(job.Date));
        const Value time = std::string(job.Time).empty() ? Value(nullptr) : Value(std::string(job.Time));
        EXPECT_TRUE(writer_->Query("INSERT INTO jobs (kind, room, wakeup_date, wakeup_time, state, attempts, "
                                   "created_at, created_unix, finished_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                   {std::string(job.Kind), std::string(job.Room), date, time, state,
                                    int64_t{finished ? 1 : 0}, IsoLocal(Now - 5000), Now - 5000,
                                    finished ? Value(IsoLocal(finishedAt)) : Value(nullptr)},
                                   nullptr, &error))
            << error;
        std::vector<Row> rows;
        // The row just added has the highest id, as the test is the only one adding jobs at this
        // point.
        EXPECT_TRUE(writer_->Query("SELECT max(id) AS id FROM jobs", {}, &rows, &error)) << error;
        const int64_t id = IntOf(rows.at(0), "id");
        // A cancelled job gets no attempt row, since the PBX never answered it, and neither does a
        // pending one.
        if (state == "confirmed" || state == "refused" || state == "unconfirmed") {
            EXPECT_TRUE(writer_->Query("INSERT INTO job_attempts (job_id, attempt, state, started_at, finished_at, "
                                       "finished_unix, duration_ms, outcome) VALUES (?, 1, 'done', ?, ?, ?, 10, ?)",
                                       {id, IsoLocal(finishedAt), IsoLocal(finishedAt), finishedAt, state}, nullptr,
                                       &error))
                << error;
        }
        return id;
    }
    std::vector<int64_t> AddJobs(const std::vector<JobSpec>& jobs) {
        std::vector<int64_t> ids;
        // Without a time of its own, job i finishes at Now - 1000 + 10 * i, so the third one at
        // 05:43:40 when the clock stands at 06:00. List order is thus the order of finishing,
        // which is what decides when a later job undoes an earlier one. Times stay before Now for
        // the first hundred jobs.
        for (size_t i = 0; i < jobs.size(); ++i)
            ids.push_back(AddJob(jobs[i], jobs[i].ConfirmedAt != 0 ? jobs[i].ConfirmedAt
                                                                   : Now - 1000 + 10 * static_cast<int64_t>(i)));
        return ids;
    }
    void AddStatus(const std::string& room, const std::string& status, int64_t at) {
        std::string error;
        ASSERT_TRUE(writer_->AddRoomStatus(at, at, room, "7", status, &error)) << error;
    }
    // A call of 60 seconds, received the moment it ends; start is Unix time and is what places the
    // charge.
    void AddCharge(const std::string& room, const std::string& number, int64_t start, double amount) {
        ChargeRecord charge;
        charge.Room = room;
        charge.Number = number;
        charge.StartWall = WallTime{2026, 12, 24, 0, 0, 0};
        charge.Start = start;
        charge.DurationSeconds = 60;
        charge.Amount = amount;
        charge.ReceivedAt = start + 60;
        std::string error;
        ASSERT_TRUE(writer_->AddCharge(charge, &error).Stored) << error;
    }
    nlohmann::json Room(const std::string& room) {
        const Response r = Send({"GET", "/v1/rooms/{room}", {{"room", room}}});
        EXPECT_EQ(r.Status, 200) << r.Body;
        return BodyOf(r);
    }
    nlohmann::json Status() {
        const Response r = Send({"GET", "/v1/status"});
        EXPECT_EQ(r.Status, 200) << r.Body;
        EXPECT_EQ(r.ContentType, "application/json");
        return BodyOf(r);
    }
    // Starts each case on an empty database.
    void Clear() {
        std::string error;
        // Rows that refer to others go before them, move_steps before moves and job_attempts
        // before jobs, so the order also holds where foreign keys are enforced. The id counters
        // are not reset, nor is the clock, so a test that depends on either sets it itself.
        for (const char* table :
             {"move_steps", "moves", "job_attempts", "jobs", "room_status", "charges", "host_state"})
            ASSERT_TRUE(writer_->Query(std::string("DELETE FROM ") + table, {}, nullptr, &error)) << error;
    }

private:
    ::pbxhost::test::TimeZoneScope zone_{"Europe/Zagreb"};
};

}  // namespace pbxhost::api::test

#endif
