// POST /v1/rooms/ROOM/move and GET /v1/moves/ID on a temporary database,
// with the mover driven by hand: each step's job is marked finished with
// SQL, as a run would, and a fresh Mover's pass (as after a restart) takes
// the move on. The steps each kind of move is made of, one job at a time
// with the move's pms_ref; the first step not confirmed failing the move
// with the steps done and the one that failed; wake-ups that passed while
// the move ran skipped; every refused request answered with one problem and
// nothing stored; the Idempotency-Key's replay.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api_room_fixture.h"
#include "api/mover.h"

namespace pbxhost::api {
namespace {

using nlohmann::json;
using test::Call;
using test::JobSpec;
using test::kChristmasEve0600;

// A step as the test names it: "checkin 102", "wakeup 102 2026-12-24T07:30".
std::string StepName(const json& step) {
    std::string name = step.value("action", "") + " " + step.value("room", "");
    // A step without a time must still carry the key, as null: operator[] on a const json does not
    // insert a missing key and may not be used to ask for one.
    if (step["wakeup_at"].is_string()) name += " " + step["wakeup_at"].get<std::string>();
    return name;
}

// The tests work in rounds: Started or Move stores a move, PendingJobs finds the one job it waits
// on, Finish plays the run that carries the job out, and Pass lets a mover react. GetMove then
// reads the result through the API, so the answers are checked as well as the tables.
class MovesApiTest : public test::RoomFixture {
protected:
    // The room goes in as a ready capture and not as part of a path, so a test can hand the
    // handler a room no URL would match, such as the empty one. An empty key sends no
    // Idempotency-Key header at all.
    Response Move(const std::string& from, const std::string& body, const std::string& key = "") {
        Call call{"POST", "/v1/rooms/{room}/move", {{"room", from}}, {}, body};
        if (!key.empty()) call.Headers.emplace_back("Idempotency-Key", key);
        return Send(call);
    }
    // Starts a move and answers its id (0 when it was not started).
    int64_t Started(const std::string& from, const std::string& body) {
        // These checks do not end the test, so after a refused move the caller goes on with id 0;
        // a caller that cannot use that has to check the id itself.
        const Response r = Move(from, body);
        EXPECT_EQ(r.Status, 202) << r.Body;
        const int64_t id = BodyOf(r).value("id", int64_t{0});
        EXPECT_EQ(HeaderOf(r, "Location"), "/v1/moves/" + std::to_string(id));
        return id;
    }
    json GetMove(int64_t id) {
        const Response r = Send({"GET", "/v1/moves/{id}", {{"id", std::to_string(id)}}});
        EXPECT_EQ(r.Status, 200) << r.Body;
        return BodyOf(r);
    }
    // The move's jobs still pending: exactly one while it runs.
    std::vector<Row> PendingJobs(int64_t move) {
        // The join runs through move_steps.job_id, so steps that have no job yet and jobs that
        // belong to no move, such as those from AddJobs, do not show up.
        std::vector<Row> rows;
        std::string error;
        EXPECT_TRUE(writer_->Query("SELECT j.id, j.kind, j.room, j.wakeup_date, j.wakeup_time, j.pms_ref FROM "
                                   "move_steps s JOIN jobs j ON j.id = s.job_id WHERE s.move_id = ? AND "
                                   "j.state = 'pending' ORDER BY j.id",
                                   {move}, &rows, &error))
            << error;
        return rows;
    }
    // Touches only the job's own row: the move and its steps stay as they were until the next
    // Pass. An ASSERT here returns from Finish alone, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    void Finish(int64_t job, const std::string& state, const std::string& detail = "") {
        std::string error;
        // An empty detail is stored as NULL, not as empty text, as for a job that ended with
        // nothing to say.
        ASSERT_TRUE(writer_->Query("UPDATE jobs SET state = ?, finished_at = ?, detail = ? WHERE id = ?",
                                   {state, IsoLocal(Now), detail.empty() ? Value(nullptr) : Value(detail), job},
                                   nullptr, &error))
            << error;
    }
    // One pass of a Mover made for it, as a restarted run's first pass.
    MoveAdvance Pass() {
        // A new Mover for each pass has no memory of the one before, so all that carries a move
        // from step to step has to be in the database.
        Mover mover(context_);
        std::string error;
        const MoveAdvance advanced = mover.StepAll(&error);
        EXPECT_NE(advanced, MoveAdvance::Failed) << error;
        return advanced;
    }
    // The move's pending job's step, as StepName names it.
    static std::string JobName(const Row& job) {
        // Built from the job's columns in the same form StepName builds from the API's JSON, for
        // example "wakeup 102 2026-12-24T07:30", so one expected string can check both the planned
        // step and the job queued for it.
        std::string name = TextOf(job, "kind") + " " + TextOf(job, "room");
        if (!TextOf(job, "wakeup_date").empty())
            name += " " + TextOf(job, "wakeup_date") + "T" + TextOf(job, "wakeup_time");
        return name;
    }
    std::vector<std::string> Steps(const json& move) {
        std::vector<std::string> names;
        for (const json& step : move["steps"]) names.push_back(StepName(step));
        return names;
    }
};

TEST_F(MovesApiTest, EachMoveIsItsStepsOneConfirmedJobAtATime) {
    struct Case {
        const char* Name;
        std::vector<JobSpec> OldRoom;  // jobs of room 101 before the move
        std::vector<std::string> Steps;
    };
    // Jobs are listed in the order they finished, and the last confirmed disable or enable decides
    // whether the line is barred. In the last case the clock stands at 06:00 on the 24th, so 05:00
    // is past, 08:00 was cancelled by a later job and 09:00 was refused. That leaves two wake-ups,
    // which come out by time although the later one is listed first, each set in room 102 before
    // it is cancelled in room 101.
    const Case cases[] = {
        {"a room pbxhost knows nothing of", {}, {"checkin 102", "checkout 101"}},
        {"a plain move", {{"checkin", "confirmed"}, {"enable", "confirmed"}}, {"checkin 102", "checkout 101"}},
        {"the old room's line barred",
         {{"checkin", "confirmed"}, {"disable", "confirmed"}},
         {"checkin 102", "disable 102", "checkout 101"}},
        {"barred, then allowed again",
         {{"disable", "confirmed"}, {"enable", "confirmed"}},
         {"checkin 102", "checkout 101"}},
        {"a refused bar bars nothing", {{"disable", "refused"}}, {"checkin 102", "checkout 101"}},
        {"the wake-ups still to come, each set anew and then cancelled",
         {{"checkin", "confirmed"},
          {"disable", "confirmed"},
          {"wakeup", "confirmed", "2026-12-25", "07:00"},
          {"wakeup", "confirmed", "2026-12-24", "07:30"},
          {"wakeup", "confirmed", "2026-12-24", "05:00"},   // has rung
          {"wakeup", "confirmed", "2026-12-24", "08:00"},   // cancelled since
          {"cancel-wakeup", "confirmed", "2026-12-24", "08:00"},
          {"wakeup", "refused", "2026-12-24", "09:00"}},
         {"checkin 102", "disable 102", "wakeup 102 2026-12-24T07:30", "cancel-wakeup 101 2026-12-24T07:30",
          "wakeup 102 2026-12-25T07:00", "cancel-wakeup 101 2026-12-25T07:00", "checkout 101"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // All cases share one database, so the jobs and the move of the case before have to go
        // first; otherwise they would change the steps planned for room 101.
        ASSERT_NO_FATAL_FAILURE(Clear());
        AddJobs(c.OldRoom);
        const Response r = Move("101", R"({"to": "102", "pms_ref": "res-7"})");
        ASSERT_EQ(r.Status, 202) << r.Body;
        const json started = BodyOf(r);
        const int64_t id = started.value("id", int64_t{0});
        EXPECT_EQ(started["from"], "101");
        EXPECT_EQ(started["to"], "102");
        EXPECT_EQ(started["state"], "running");
        EXPECT_EQ(started["pms_ref"], "res-7");
        // The clock stands still at 06:00 and Zagreb is one hour ahead of UTC in winter, so the
        // exact text can be compared, here and for finished_at below.
        EXPECT_EQ(started["created_at"], "2026-12-24T06:00:00+01:00");
        EXPECT_TRUE(started["finished_at"].is_null());
        EXPECT_TRUE(started["detail"].is_null());
        // Has to be an ASSERT: the loops below index the answer by the expected steps, and a
        // shorter list would be read past its end.
        ASSERT_EQ(Steps(started), c.Steps);
        for (size_t i = 0; i < c.Steps.size(); ++i) {
            // The API counts steps from 1 while the loop counts from 0. Only the first step has a
            // job when the move starts; the others wait with a null job_id.
            EXPECT_EQ(started["steps"][i]["step"], i + 1);
            EXPECT_EQ(started["steps"][i]["state"], i == 0 ? "pending" : "waiting");
            EXPECT_EQ(started["steps"][i]["job_id"].is_null(), i != 0);
        }

        for (size_t i = 0; i < c.Steps.size(); ++i) {
            SCOPED_TRACE(c.Steps[i]);
            // Nothing has changed since the last step was queued, so this pass must neither queue
            // the next job nor end the move.
            EXPECT_EQ(Pass(), MoveAdvance::Idle) << "a step's job still pending holds the move";
            const std::vector<Row> pending = PendingJobs(id);
            ASSERT_EQ(pending.size(), 1u) << "one step's job at a time";
            EXPECT_EQ(JobName(pending[0]), c.Steps[i]);
            EXPECT_EQ(TextOf(pending[0], "pms_ref"), "res-7");
            // A step gets its job_id when its job is queued, so the id shown by the API must be
            // that of the job now pending.
            EXPECT_EQ(GetMove(id)["steps"][i]["job_id"], IntOf(pending[0], "id"));
            ASSERT_NO_FATAL_FAILURE(Finish(IntOf(pending[0], "id"), "confirmed"));
            // For all but the last step this pass queues the next job; after the last it queues
            // nothing and marks the move done, which also counts as Advanced.
            EXPECT_EQ(Pass(), MoveAdvance::Advanced);
        }
        const json done = GetMove(id);
        EXPECT_EQ(done["state"], "done");
        EXPECT_EQ(done["finished_at"], "2026-12-24T06:00:00+01:00");
        EXPECT_TRUE(done["detail"].is_null()) << done.dump();
        for (const json& step : done["steps"]) EXPECT_EQ(step["state"], "confirmed") << StepName(step);
        EXPECT_TRUE(PendingJobs(id).empty());
        EXPECT_EQ(Pass(), MoveAdvance::Idle) << "a finished move is left alone";
    }
}

TEST_F(MovesApiTest, TheFirstStepNotConfirmedFailsTheMoveAndSaysWhatWasDone) {
    struct Case {
        const char* Name;
        size_t FailingStep;  // 0-based
        const char* State;
        const char* Detail;
        const char* Why;  // the move's detail
    };
    // The three jobs added for room 101 take ids 1 to 3, so step n of the move is job 3 + n: the
    // details name job 4 for step 1, job 6 for step 3 and job 8 for step 5. The job's own detail
    // follows its id after a colon, and is left out with the colon when empty.
    const Case cases[] = {
        {"the check-in refused", 0, "refused", "E 12 busy",
         "step 1 (checkin of 102) refused (job 4: E 12 busy); done: none; not done: step 2 (disable of 102), step 3 "
         "(wakeup of 102 at 2026-12-24T07:30), step 4 (cancel-wakeup of 101 at 2026-12-24T07:30), step 5 (checkout "
         "of 101)"},
        {"the new wake-up unconfirmed", 2, "unconfirmed", "",
         "step 3 (wakeup of 102 at 2026-12-24T07:30) unconfirmed (job 6); done: step 1 (checkin of 102), step 2 "
         "(disable of 102); not done: step 4 (cancel-wakeup of 101 at 2026-12-24T07:30), step 5 (checkout of 101)"},
        {"the check-out cancelled by hand", 4, "cancelled", "",
         "step 5 (checkout of 101) cancelled (job 8); done: step 1 (checkin of 102), step 2 (disable of 102), step 3 "
         "(wakeup of 102 at 2026-12-24T07:30), step 4 (cancel-wakeup of 101 at 2026-12-24T07:30); not done: none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(Clear());
        // SQLite keeps its AUTOINCREMENT counters in sqlite_sequence when rows are deleted, so
        // Clear alone would let the second case's jobs start at a higher id.
        std::string error;
        // Job ids start again at 1, so the details name the same jobs.
        ASSERT_TRUE(writer_->Query("DELETE FROM sqlite_sequence", {}, nullptr, &error)) << error;
        AddJobs({{"checkin", "confirmed"}, {"disable", "confirmed"}, {"wakeup", "confirmed", "2026-12-24", "07:30"}});
        const int64_t id = Started("101", R"({"to": "102"})");
        // Confirms the steps before the failing one, then gives that step's job the case's state
        // and leaves the loop without a pass, so that the pass which fails the move can be watched
        // below.
        for (size_t i = 0;; ++i) {
            const std::vector<Row> pending = PendingJobs(id);
            ASSERT_EQ(pending.size(), 1u);
            if (i == c.FailingStep) {
                ASSERT_NO_FATAL_FAILURE(Finish(IntOf(pending[0], "id"), c.State, c.Detail));
                break;
            }
            ASSERT_NO_FATAL_FAILURE(Finish(IntOf(pending[0], "id"), "confirmed"));
            ASSERT_EQ(Pass(), MoveAdvance::Advanced);
        }
        // Counted after the failing job has ended but before the mover sees it, so that a job
        // queued by the next pass would show as a difference.
        const int64_t jobs = Count("SELECT count(*) FROM jobs");
        // Failing a move is progress too: the pass answers Advanced, and MoveAdvance::Failed is
        // kept for a pass that itself went wrong.
        EXPECT_EQ(Pass(), MoveAdvance::Advanced);
        const json failed = GetMove(id);
        EXPECT_EQ(failed["state"], "failed");
        EXPECT_EQ(failed["finished_at"], "2026-12-24T06:00:00+01:00");
        EXPECT_EQ(failed["detail"], c.Why);
        for (size_t i = 0; i < failed["steps"].size(); ++i) {
            const json& step = failed["steps"][i];
            // With FailingStep 2, steps 0 and 1 read confirmed, step 2 reads unconfirmed as its
            // job does, and steps 3 and 4 are still waiting without a job.
            const char* want = i < c.FailingStep ? "confirmed" : i == c.FailingStep ? c.State : "waiting";
            EXPECT_EQ(step["state"], want) << StepName(step);
            EXPECT_EQ(step["job_id"].is_null(), i > c.FailingStep);
        }
        EXPECT_EQ(Count("SELECT count(*) FROM jobs"), jobs) << "no later step is queued";
        // A failed move is final: a further pass neither retries the step nor goes on to the next.
        EXPECT_EQ(Pass(), MoveAdvance::Idle);
    }
}

TEST_F(MovesApiTest, AStepWhoseJobIsGoneFailsTheMove) {
    const int64_t id = Started("101", R"({"to": "102"})");
    const std::vector<Row> pending = PendingJobs(id);
    ASSERT_EQ(pending.size(), 1u);
    std::string error;
    // Takes away the row the step's job_id points to. The mover must not take the missing job for
    // one still pending, or the move would run for ever and keep both rooms from moving.
    ASSERT_TRUE(writer_->Query("DELETE FROM jobs WHERE id = ?", {IntOf(pending[0], "id")}, nullptr, &error)) << error;
    EXPECT_EQ(Pass(), MoveAdvance::Advanced);
    const json failed = GetMove(id);
    EXPECT_EQ(failed["state"], "failed");
    // Only the opening of the detail is compared, up to where the job is described; the rest of
    // the wording is free to change.
    EXPECT_NE(failed["detail"].get<std::string>().find("step 1 (checkin of 102) failed: its job "), std::string::npos)
        << failed.dump();
}

TEST_F(MovesApiTest, AWakeUpThatRangWhileTheMoveRanIsSkippedWithItsCancel) {
    AddJobs({{"checkin", "confirmed"}, {"wakeup", "confirmed", "2026-12-24", "06:30"}});
    const int64_t id = Started("101", R"({"to": "102"})");
    // At 06:00 the 06:30 wake-up is still to come, so it is planned with its cancel like any
    // other. Whether its time has passed is looked at again when its turn comes.
    EXPECT_EQ(Steps(GetMove(id)), (std::vector<std::string>{"checkin 102", "wakeup 102 2026-12-24T06:30",
                                                             "cancel-wakeup 101 2026-12-24T06:30", "checkout 101"}));
    std::vector<Row> pending = PendingJobs(id);
    ASSERT_EQ(pending.size(), 1u);
    ASSERT_NO_FATAL_FAILURE(Finish(IntOf(pending[0], "id"), "confirmed"));
    Now = kChristmasEve0600 + 31 * 60;  // 06:31: it has rung in room 101
    // One pass does several things here: it takes the check-in as confirmed, skips steps 2 and 3,
    // and queues the check-out. Had it stopped at a skipped step, no job would be pending below.
    EXPECT_EQ(Pass(), MoveAdvance::Advanced);
    pending = PendingJobs(id);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(JobName(pending[0]), "checkout 101");
    const json running = GetMove(id);
    // A skipped step reads cancelled but has no job_id, which tells it from a step whose job was
    // cancelled by hand: that one keeps its job_id and fails the move.
    EXPECT_EQ(running["steps"][1]["state"], "cancelled");
    EXPECT_EQ(running["steps"][2]["state"], "cancelled");
    EXPECT_TRUE(running["steps"][1]["job_id"].is_null());
    ASSERT_NO_FATAL_FAILURE(Finish(IntOf(pending[0], "id"), "confirmed"));
    EXPECT_EQ(Pass(), MoveAdvance::Advanced);
    const json done = GetMove(id);
    EXPECT_EQ(done["state"], "done");
    // Skipped steps do not keep the move from being done; the detail is what tells the reader that
    // they were not carried out.
    EXPECT_EQ(done["detail"],
              "skipped as their time had passed: step 2 (wakeup of 102 at 2026-12-24T06:30), step 3 (cancel-wakeup "
              "of 101 at 2026-12-24T06:30)");
}

TEST_F(MovesApiTest, ARefusedMoveIsOneProblemAndStoresNothing) {
    struct Case {
        const char* Name;
        const char* From;
        const char* Body;
        int Status;
        // Empty where the problem is with the body as a whole; then only the status and the
        // content type are checked.
        const char* Field;
    };
    // Room 103 has a confirmed check-in, and one move from 104 to 107 runs throughout. That single
    // move blocks 104 and 107 in both roles: a move out of either is refused on "room", and a move
    // into 104 on "to". A null Body stands for the pms_ref that is too long, which is built below.
    const Case cases[] = {
        {"the new room checked in", "101", R"({"to": "103"})", 409, "to"},
        {"a move from the room still runs", "104", R"({"to": "105"})", 409, "room"},
        {"a move to the room still runs, moved from", "107", R"({"to": "105"})", 409, "room"},
        {"a move to the room still runs", "106", R"({"to": "104"})", 409, "to"},
        {"the same room", "101", R"({"to": "101"})", 422, "to"},
        {"a new room that cannot be one", "101", R"({"to": "<b>"})", 422, "to"},
        {"an old room that cannot be one", "", R"({"to": "102"})", 422, "room"},
        {"an unknown field", "101", R"({"to": "102", "when": "now"})", 400, "when"},
        {"no new room", "101", R"({"pms_ref": "x"})", 400, "to"},
        {"a new room that is no string", "101", R"({"to": 102})", 400, "to"},
        {"a pms_ref that is no string", "101", R"({"to": "102", "pms_ref": 7})", 400, "pms_ref"},
        {"a pms_ref too long", "101", nullptr, 422, "pms_ref"},
        {"no JSON", "101", "to=102", 400, ""},
        {"no object", "101", R"(["102"])", 400, ""},
    };
    // The fields before Room have to be written out to reach it; the empty texts and the 0 are the
    // same as their defaults.
    AddJobs({{"checkin", "confirmed", "", "", 0, "103"}});
    const int64_t running = Started("104", R"({"to": "107"})");
    ASSERT_GT(running, 0);
    // Taken after the running move has queued its check-in, so any job above this number would
    // come from a request that was refused.
    const int64_t jobs = Count("SELECT count(*) FROM jobs");
    const std::string longRef = R"({"to": "102", "pms_ref": ")" + std::string(129, 'r') + "\"}";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const Response r = Move(c.From, c.Body != nullptr ? c.Body : longRef);
        if (c.Field[0] != '\0') {
            ExpectProblem(r, c.Status, c.Field);
        } else {
            EXPECT_EQ(r.Status, c.Status) << r.Body;
            EXPECT_EQ(r.ContentType, "application/problem+json");
        }
        // The one row is the running move from 104 to 107.
        EXPECT_EQ(Count("SELECT count(*) FROM moves"), 1);
        EXPECT_EQ(Count("SELECT count(*) FROM jobs"), jobs);
        EXPECT_EQ(Count("SELECT count(*) FROM idempotency"), 0);
    }
    // Once that move is over, its rooms may move again.
    const std::vector<Row> pending = PendingJobs(running);
    ASSERT_EQ(pending.size(), 1u);
    // A refused check-in ends the move as failed, and that frees its rooms just as a finished one
    // would: 104 can start another move at once.
    ASSERT_NO_FATAL_FAILURE(Finish(IntOf(pending[0], "id"), "refused"));
    EXPECT_EQ(Pass(), MoveAdvance::Advanced);
    EXPECT_GT(Started("104", R"({"to": "105"})"), 0);
}

TEST_F(MovesApiTest, TheSameKeyAndBodyReplayTheMoveAndAnotherBodyIs422) {
    const Response first = Move("101", R"({"to": "102"})", "move-1");
    ASSERT_EQ(first.Status, 202) << first.Body;
    // The same JSON with other white space still replays, so a key is not tied to the body's exact
    // bytes.
    const Response again = Move("101", R"({ "to" : "102" })", "move-1");
    EXPECT_EQ(again.Status, 202) << again.Body;
    EXPECT_EQ(BodyOf(again)["id"], BodyOf(first)["id"]);
    EXPECT_EQ(HeaderOf(again, "Location"), HeaderOf(first, "Location"));
    EXPECT_EQ(Count("SELECT count(*) FROM moves"), 1);
    // Only the first step of the first move has queued a job; a replay that started a second move
    // would add another.
    EXPECT_EQ(Count("SELECT count(*) FROM jobs"), 1);
    // The key was used for a move to 102, so a move to 103 under it is refused and not answered
    // with the old move, which the caller could mistake for the one asked for.
    ExpectProblem(Move("101", R"({"to": "103"})", "move-1"), 422, "Idempotency-Key");
    EXPECT_EQ(Count("SELECT count(*) FROM moves"), 1);
}

TEST_F(MovesApiTest, AMoveIsFoundByItsIdOnly) {
    const int64_t id = Started("101", R"({"to": "102"})");
    EXPECT_EQ(GetMove(id)["id"], id);
    // The database holds a single move, so the next id up names none. That is a 404 without a
    // field, while a text that is no positive whole number is a 400 on "id".
    ExpectProblem(Send({"GET", "/v1/moves/{id}", {{"id", std::to_string(id + 1)}}}), 404, "");
    for (const char* bad : {"0", "-1", "x", "1.0", ""}) {
        SCOPED_TRACE(bad);
        ExpectProblem(Send({"GET", "/v1/moves/{id}", {{"id", bad}}}), 400, "id");
    }
}

TEST_F(MovesApiTest, AStartedMoverResumesAtOnceAndStopsPromptly) {
    const int64_t id = Started("101", R"({"to": "102"})");
    const std::vector<Row> pending = PendingJobs(id);
    ASSERT_EQ(pending.size(), 1u);
    // Confirmed while no mover ran, as across a restart.
    ASSERT_NO_FATAL_FAILURE(Finish(IntOf(pending[0], "id"), "confirmed"));
    // Unlike Pass, this mover runs by itself once started, so the test can only watch the database
    // for what it does.
    Mover mover(context_);
    mover.Start();
    // The first pass comes at once, not after a scan's period: wait for its
    // result, bounded only as a guard against a hang.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<Row> next;
    // The check-in is already confirmed, so the list is empty until the mover queues the next
    // step. The id comparison makes sure that what ends the wait is a new job and not the old one.
    while ((next = PendingJobs(id)).empty() || IntOf(next[0], "id") == IntOf(pending[0], "id")) {
        ASSERT_LT(std::chrono::steady_clock::now(), guard) << "the mover did not resume";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(JobName(next[0]), "checkout 101");
    const auto stopping = std::chrono::steady_clock::now();
    mover.Stop();
    // The limit is wide enough for a slow machine and is there to show that Stop wakes the mover
    // and does not sit out its wait.
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(2)) << "Stop waited out a scan";
}

}  // namespace
}  // namespace pbxhost::api
