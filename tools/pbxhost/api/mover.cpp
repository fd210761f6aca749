// mover.cpp: room moves, one step at a time.
#include "mover.h"

#include <chrono>

#include "event_feed.h"
#include "job_checks.h"
#include "local_time.h"

namespace pbxhost::api {

namespace {

// How often the thread looks at the running moves without being told.
constexpr std::chrono::seconds kScanEvery{3};

// Optional columns hold NULL, not empty text, when there is nothing to store, such as the wake-up
// time of a check-in step or a move without a pms_ref.
Value TextOrNullValue(const std::string& text) { return text.empty() ? Value(nullptr) : Value(text); }

// The date alone decides whether there is a wake-up: with an empty date the time is ignored and
// the result is empty, which callers read as "no wake-up". "2026-12-24" and "07:30" give
// "2026-12-24T07:30".
std::string WakeUpAt(const std::string& date, const std::string& time) {
    return date.empty() ? std::string() : date + "T" + time;
}

// A step as the staff read it: "step 3 (wakeup of 102 at 2026-12-24T07:30)".
std::string StepText(const Row& step) {
    std::string text = "step " + std::to_string(IntOf(step, "step")) + " (" + TextOf(step, "action") + " of " +
                       TextOf(step, "room");
    // A step without a wake-up date gets no time part, so a check-in reads "step 1 (checkin of
    // 102)".
    const std::string at = WakeUpAt(TextOf(step, "wakeup_date"), TextOf(step, "wakeup_time"));
    if (!at.empty()) text += " at " + at;
    return text + ")";
}

// An empty list gives an empty text, so AdvanceMove tests for that itself where it wants "none"
// written.
std::string Joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : ", ") + part;
    return text;
}

// A step that needs nothing more: confirmed, or skipped (cancelled
// without ever having a job).
bool StepDone(const Row& step) {
    const std::string state = TextOf(step, "state");
    // A cancelled step that does have a job is not done: its job was cancelled, and that must stop
    // the move. Only a NULL job_id marks a step the move itself skipped. Were the job_id column
    // missing from the row, a cancelled step would count as not done.
    return state == "confirmed" || (state == "cancelled" && FieldOf(step, "job_id") != nullptr &&
                                    std::holds_alternative<std::nullptr_t>(*FieldOf(step, "job_id")));
}

// The same rule as StepDone, for SQL. The two must change together: StepAll picks a move's current
// step with this text and AdvanceMove with StepDone, so a difference would make them look at
// different steps.
constexpr const char* kDoneStep =
    "(state = 'confirmed' OR (state = 'cancelled' AND job_id IS NULL))";

// Stores the job and ties it to its step, in the caller's transaction, so that a job is not left
// without a step that knows of it. The step's action becomes the job's kind as it stands. The
// insert names no state, so the new job takes the table's default.
bool QueueStepJob(Store::Tx& tx, int64_t moveId, const Row& step, const std::string& pmsRef, int64_t now,
                  std::string* error) {
    const std::string date = TextOf(step, "wakeup_date");
    const std::string time = TextOf(step, "wakeup_time");
    if (!tx.Query("INSERT INTO jobs (kind, room, wakeup_date, wakeup_time, created_at, created_unix, pms_ref) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?)",
                  {TextOf(step, "action"), TextOf(step, "room"), TextOrNullValue(date), TextOrNullValue(time),
                   IsoLocal(now), now, TextOrNullValue(pmsRef)},
                  nullptr, error))
        return false;
    // Read before any other insert on this connection, since the next insert would replace the id
    // and tie the step to the wrong row.
    const int64_t jobId = tx.LastInsertId();
    return tx.Query("UPDATE move_steps SET job_id = ?, state = 'pending' WHERE move_id = ? AND step = ?",
                    {jobId, moveId, IntOf(step, "step")}, nullptr, error);
}

// Ends a move as "done" or "failed" without touching its steps. It does not check that the move
// still runs; AdvanceMove has done so earlier in the same transaction.
bool FinishMove(Store::Tx& tx, int64_t moveId, const std::string& state, const std::string& detail, int64_t now,
                std::string* error) {
    return tx.Query("UPDATE moves SET state = ?, finished_at = ?, finished_unix = ?, detail = ? WHERE id = ?",
                    {state, IsoLocal(now), now, TextOrNullValue(detail), moveId}, nullptr, error);
}

}  // namespace

// Works out the steps without writing anything. For a move from 101 to 102, with 101's line
// disabled and a wake-up set for 07:30, they are: checkin 102, disable 102, wakeup 102,
// cancel-wakeup 101, checkout 101. The new room's own state is not looked at here; CreateMove
// checks it first. When the read fails, the caller's steps stay as they were.
bool PlanMove(const QueryFunction& query, const std::string& from, const std::string& to, int64_t now,
              std::vector<MoveStep>* steps, std::string* error) {
    RoomBelief old;
    if (!BelieveRoom(query, from, now, &old, error)) return false;
    steps->clear();
    auto add = [steps](const std::string& action, const std::string& room, const std::string& date,
                       const std::string& time) {
        MoveStep step;
        // Numbers run from 1 without gaps, in the order of the add calls. AdvanceMove reads the
        // steps back ordered by this number, so the order here is the order of execution.
        step.Step = static_cast<int>(steps->size()) + 1;
        step.Action = action;
        step.Room = room;
        step.WakeUpDate = date;
        step.WakeUpTime = time;
        steps->push_back(step);
    };
    // This step is added whatever the old room's state, so a plan is not empty and starts with a
    // step that has no wake-up time. CreateMove relies on both.
    add("checkin", to, "", "");
    // An empty LineEnabled means that no line job was ever confirmed, which is not the same as
    // disabled: nothing is queued then, nor when the line is enabled.
    if (old.LineEnabled.has_value() && !*old.LineEnabled) add("disable", to, "", "");
    for (const BelievedWakeUp& wakeUp : old.WakeUps) {
        // A wake-up whose job is still pending is not set as far as pbxhost knows, so it gets no
        // steps on either room.
        if (!wakeUp.Set) continue;
        // Set on the new room before it is cancelled on the old one, so a failure in between
        // leaves the guest with a wake-up rather than none. The two must stay next to each other:
        // AdvanceMove looks only at the following step for the cancellation that belongs to a
        // skipped wake-up.
        add("wakeup", to, wakeUp.Date, wakeUp.Time);
        add("cancel-wakeup", from, wakeUp.Date, wakeUp.Time);
    }
    // Last, so the old room is checked out only after every step before it was confirmed or
    // skipped.
    add("checkout", from, "", "");
    return true;
}

// The checks come first and in a fixed order: the new room's presence, then a running move on
// either room. A refusal therefore writes no row and sets `why`. After Failed some rows may
// already have been written, so the caller must roll its transaction back; `id` counts only with
// Started.
MoveStart CreateMove(Store::Tx& tx, const std::string& from, const std::string& to, const std::string& pmsRef,
                     int64_t now, int64_t* id, std::string* why, std::string* error) {
    // Reads go through the same transaction as the writes below, so the rooms cannot change
    // between the check and the move's insert.
    const QueryFunction query = QueryOf(tx);
    RoomBelief target;
    if (!BelieveRoom(query, to, now, &target, error)) return MoveStart::Failed;
    // A room without any confirmed check-in or check-out counts as free.
    if (target.CheckedIn.value_or(false)) {
        *why = "room " + to + " is checked in" +
               (target.CheckedInSince.empty() ? std::string() : " since " + target.CheckedInSince);
        return MoveStart::TargetCheckedIn;
    }
    // The room moved from is tested first, so when both rooms are busy the answer is FromRoomBusy.
    // The query binds the room once and compares it with both ends of each running move, as a room
    // is held whether guests leave it or arrive in it.
    for (const std::string& room : {from, to}) {
        std::vector<Row> rows;
        if (!tx.Query("SELECT id, from_room, to_room FROM moves WHERE state = 'running' AND "
                      "(from_room = ?1 OR to_room = ?1) ORDER BY id LIMIT 1",
                      {room}, &rows, error))
            return MoveStart::Failed;
        if (rows.empty()) continue;
        *why = "room " + room + " is in move " + std::to_string(IntOf(rows[0], "id")) + " from " +
               TextOf(rows[0], "from_room") + " to " + TextOf(rows[0], "to_room") + ", which still runs";
        return room == from ? MoveStart::FromRoomBusy : MoveStart::ToRoomBusy;
    }
    std::vector<MoveStep> steps;
    if (!PlanMove(query, from, to, now, &steps, error)) return MoveStart::Failed;
    if (!tx.Query("INSERT INTO moves (from_room, to_room, created_at, created_unix, pms_ref) VALUES (?, ?, ?, ?, ?)",
                  {from, to, IsoLocal(now), now, TextOrNullValue(pmsRef)}, nullptr, error))
        return MoveStart::Failed;
    *id = tx.LastInsertId();
    // The whole plan is stored at once, without jobs. Later passes follow these rows and do not
    // plan again, so wake-ups added to the old room after this point are not part of the move.
    for (const MoveStep& step : steps) {
        if (!tx.Query("INSERT INTO move_steps (move_id, step, action, room, wakeup_date, wakeup_time) "
                      "VALUES (?, ?, ?, ?, ?, ?)",
                      {*id, static_cast<int64_t>(step.Step), step.Action, step.Room,
                       TextOrNullValue(step.WakeUpDate), TextOrNullValue(step.WakeUpTime)},
                      nullptr, error))
            return MoveStart::Failed;
    }
    // Built by hand in the shape QueueStepJob reads, to spare a query. The empty wake-up fields
    // are right because PlanMove starts each plan with a check-in.
    const Row first = {{"step", int64_t{1}},
                       {"action", steps.front().Action},
                       {"room", steps.front().Room},
                       {"wakeup_date", TextOrNullValue("")},
                       {"wakeup_time", TextOrNullValue("")}};
    // Queued in the same transaction as the move, so the first step has its job as soon as the
    // move can be seen. From here on AdvanceMove takes over.
    if (!QueueStepJob(tx, *id, first, pmsRef, now, error)) return MoveStart::Failed;
    return MoveStart::Started;
}

// False means that the database failed. An id without a move is a success with `move` set to null,
// so callers must look at both.
bool MoveJson(const QueryFunction& query, int64_t id, nlohmann::json* move, std::string* error) {
    std::vector<Row> moves, steps;
    if (!query("SELECT id, from_room, to_room, state, created_at, finished_at, detail, pms_ref FROM moves WHERE id = ?",
               {id}, &moves, error))
        return false;
    if (moves.empty()) {
        *move = nullptr;
        return true;
    }
    // The job's state wins over the step's own, which AdvanceMove updates only on its next pass. A
    // step stored as pending whose job has just been confirmed therefore already reads
    // "confirmed". Steps without a job, waiting or skipped, show their own state.
    if (!query("SELECT s.step, s.action, s.room, s.wakeup_date, s.wakeup_time, s.job_id, "
               "coalesce(j.state, s.state) AS state FROM move_steps s LEFT JOIN jobs j ON j.id = s.job_id "
               "WHERE s.move_id = ? ORDER BY s.step",
               {id}, &steps, error))
        return false;
    const Row& row = moves.front();
    auto textOrNull = [](const Row& r, const char* name) -> nlohmann::json {
        const Value* value = FieldOf(r, name);
        // Anything but text, NULL above all, becomes JSON null, so a running move shows a null
        // finished_at rather than an empty string.
        if (value == nullptr || !std::holds_alternative<std::string>(*value)) return nullptr;
        return std::get<std::string>(*value);
    };
    nlohmann::json stepsJson = nlohmann::json::array();
    for (const Row& step : steps) {
        const std::string at = WakeUpAt(TextOf(step, "wakeup_date"), TextOf(step, "wakeup_time"));
        const Value* jobId = FieldOf(step, "job_id");
        stepsJson.push_back({
            {"step", IntOf(step, "step")},
            {"action", TextOf(step, "action")},
            {"room", TextOf(step, "room")},
            {"wakeup_at", at.empty() ? nlohmann::json(nullptr) : nlohmann::json(at)},
            {"job_id", jobId != nullptr && std::holds_alternative<int64_t>(*jobId)
                           ? nlohmann::json(std::get<int64_t>(*jobId))
                           : nlohmann::json(nullptr)},
            {"state", TextOf(step, "state")},
        });
    }
    *move = {
        {"id", IntOf(row, "id")},
        {"from", TextOf(row, "from_room")},
        {"to", TextOf(row, "to_room")},
        {"state", TextOf(row, "state")},
        {"created_at", TextOf(row, "created_at")},
        {"finished_at", textOrNull(row, "finished_at")},
        {"detail", textOrNull(row, "detail")},
        {"pms_ref", textOrNull(row, "pms_ref")},
        {"steps", std::move(stepsJson)},
    };
    return true;
}

// Walks the steps from the first on each call and keeps no position between calls; the stored rows
// alone say where the move stands. The walk ends at a job it queues, a job still pending, a step
// that failed, or past the last step. With step 1's job confirmed and step 2 without a job, one
// call marks step 1, queues step 2's job and returns Advanced.
MoveAdvance AdvanceMove(Store& writer, int64_t moveId, int64_t now, std::string* error) {
    bool changed = false;
    const bool ok = writer.Transaction(
        [&](Store::Tx& tx, std::string* txError) {
            std::vector<Row> moves, steps;
            if (!tx.Query("SELECT state, pms_ref FROM moves WHERE id = ?", {moveId}, &moves, txError)) return false;
            // Looked up again inside the transaction, since the move may have ended after the
            // caller listed it. Nothing is written then and the result is Idle.
            if (moves.empty() || TextOf(moves.front(), "state") != "running") return true;
            const std::string pmsRef = TextOf(moves.front(), "pms_ref");
            // The job's state is read under its own name beside the step's. The left join keeps
            // steps whose job does not exist, with NULL in the job's columns.
            if (!tx.Query("SELECT s.step, s.action, s.room, s.wakeup_date, s.wakeup_time, s.job_id, s.state, "
                          "j.state AS job_state, j.error_code, j.detail FROM move_steps s "
                          "LEFT JOIN jobs j ON j.id = s.job_id WHERE s.move_id = ? ORDER BY s.step",
                          {moveId}, &steps, txError))
                return false;
            // Filled on each call from all the steps, those of earlier passes too, so the final
            // detail covers the whole move.
            std::vector<std::string> done, skipped;
            for (size_t i = 0; i < steps.size(); ++i) {
                Row& step = steps[i];
                const int64_t number = IntOf(step, "step");
                if (StepDone(step)) {
                    (TextOf(step, "state") == "confirmed" ? done : skipped).push_back(StepText(step));
                    continue;
                }
                const Value* jobId = FieldOf(step, "job_id");
                if (jobId == nullptr || !std::holds_alternative<int64_t>(*jobId)) {
                    // Due now. A wake-up whose time has passed rang where it
                    // was set: it and its cancellation are skipped.
                    const std::string date = TextOf(step, "wakeup_date");
                    const std::string time = TextOf(step, "wakeup_time");
                    if (TextOf(step, "action") == "wakeup" && WakeUpIsPast(date, time, now)) {
                        // Looks at this step and the one after it at most. The second is skipped
                        // only if it is the cancellation of the same date and time, so a check-out
                        // that follows is left alone.
                        for (size_t k = i; k < steps.size() && k <= i + 1; ++k) {
                            const bool pair = k == i || (TextOf(steps[k], "action") == "cancel-wakeup" &&
                                                         TextOf(steps[k], "wakeup_date") == date &&
                                                         TextOf(steps[k], "wakeup_time") == time);
                            if (!pair) continue;
                            if (!tx.Query("UPDATE move_steps SET state = 'cancelled' WHERE move_id = ? AND step = ?",
                                          {moveId, IntOf(steps[k], "step")}, nullptr, txError))
                                return false;
                            // The copy in memory must change along with the table. On the next
                            // turn of the loop StepDone then sees the cancellation as skipped;
                            // with the old state it would be taken as due and its job queued.
                            for (Field& field : steps[k])
                                if (field.Name == "state") field.Data = std::string("cancelled");
                        }
                        changed = true;
                        skipped.push_back(StepText(step));
                        // Goes on in the same pass, so a run of passed wake-ups does not delay the
                        // next step that needs a job.
                        continue;
                    }
                    // At most one job is queued per call, and the walk ends there: the steps after
                    // it wait until this job is confirmed.
                    if (!QueueStepJob(tx, moveId, step, pmsRef, now, txError)) return false;
                    changed = true;
                    return true;
                }
                const Value* jobState = FieldOf(step, "job_state");
                const std::string state = jobState != nullptr && std::holds_alternative<std::string>(*jobState)
                                              ? std::get<std::string>(*jobState)
                                              : std::string();
                // The PBX has not settled this job yet. The move waits here and later steps are
                // not looked at.
                if (state == "pending") return true;
                if (state == "confirmed") {
                    // Marked in the same transaction that queues the next step or ends the move,
                    // so a restart finds either both or neither.
                    if (!tx.Query("UPDATE move_steps SET state = 'confirmed' WHERE move_id = ? AND step = ?",
                                  {moveId, number}, nullptr, txError))
                        return false;
                    changed = true;
                    done.push_back(StepText(step));
                    continue;
                }
                // The first step not confirmed stops the move.
                std::string why;
                // An empty state means that the join found no job with the step's job_id. There is
                // no outcome to copy, so the step's row keeps its state and only the move's detail
                // tells what happened.
                if (state.empty()) {
                    why = StepText(step) + " failed: its job " + std::to_string(std::get<int64_t>(*jobId)) +
                          " is gone";
                } else {
                    if (!tx.Query("UPDATE move_steps SET state = ? WHERE move_id = ? AND step = ?",
                                  {state, moveId, number}, nullptr, txError))
                        return false;
                    // Reads, for example, "step 3 (wakeup of 102 at 2026-12-24T07:30) refused (job
                    // 41, error 7: no answer)". The code and the detail are each left out when
                    // empty.
                    why = StepText(step) + " " + state + " (job " + std::to_string(std::get<int64_t>(*jobId));
                    const std::string code = TextOf(step, "error_code");
                    const std::string detail = TextOf(step, "detail");
                    if (!code.empty()) why += ", error " + code;
                    if (!detail.empty()) why += ": " + detail;
                    why += ")";
                }
                std::vector<std::string> left;
                // Starts after the failed step, which the text has already named, and lists what
                // staff must still settle by hand.
                for (size_t k = i + 1; k < steps.size(); ++k)
                    if (!StepDone(steps[k])) left.push_back(StepText(steps[k]));
                why += "; done: " + (done.empty() ? std::string("none") : Joined(done));
                if (!skipped.empty()) why += "; skipped as their time had passed: " + Joined(skipped);
                why += "; not done: " + (left.empty() ? std::string("none") : Joined(left));
                changed = true;
                return FinishMove(tx, moveId, "failed", why, now, txError);
            }
            changed = true;
            // Reached only when the loop ran through every step without returning, so each one is
            // confirmed or skipped. The detail stays NULL unless wake-ups were skipped.
            return FinishMove(tx, moveId, "done",
                              skipped.empty() ? std::string()
                                              : "skipped as their time had passed: " + Joined(skipped),
                              now, txError);
        },
        error);
    // Tested before `changed`, which may have been set by a statement that ran before the one that
    // failed.
    if (!ok) return MoveAdvance::Failed;
    return changed ? MoveAdvance::Advanced : MoveAdvance::Idle;
}

// Makes no thread and no subscription; both wait for Start. The context is kept by reference and
// must outlive the Mover.
Mover::Mover(ApiContext& context) : context_(context), signal_(std::make_shared<Signal>()) {}

// The thread uses this object, and destroying a std::thread that is still joinable ends the
// process, so it is joined first.
Mover::~Mover() { Stop(); }

void Mover::Start() {
    // A second Start while the thread runs does nothing. After Stop the thread is no longer
    // joinable, so the Mover can be started again.
    if (thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(signal_->Mutex);
        // Left over as true from an earlier Stop, this would make the new thread leave its loop at
        // once.
        signal_->Stopping = false;
        signal_->Poked = true;  // the first pass at once: a restart resumes
    }
    // Stop does not end the subscription, so without this flag each restart would add another.
    if (!subscribed_ && context_.Feed != nullptr) {
        std::weak_ptr<Signal> weak = signal_;
        context_.Feed->Subscribe([weak](const nlohmann::json& event) {
            // Tested first because value() throws on JSON that is not an object. Other events are
            // ignored, as only a finished job can let a move go on.
            if (!event.is_object() || event.value("type", "") != "job.finished") return;
            // The callback holds neither the Mover nor a strong reference. An event that comes
            // after the Mover is gone finds nothing here and is dropped.
            const std::shared_ptr<Signal> signal = weak.lock();
            if (!signal) return;
            {
                std::lock_guard<std::mutex> lock(signal->Mutex);
                signal->Poked = true;
            }
            signal->Wake.notify_one();
        });
        subscribed_ = true;
    }
    // Started last, when the flags are set and the subscription is in place. An event that arrives
    // before the thread waits is kept in Poked.
    thread_ = std::thread([this] { Loop(); });
}

void Mover::Stop() {
    {
        // Under the mutex, so the change cannot fall between the thread's test of the flag and its
        // going to sleep, where the notification would be lost.
        std::lock_guard<std::mutex> lock(signal_->Mutex);
        signal_->Stopping = true;
    }
    signal_->Wake.notify_all();
    // Waits for a pass under way to finish. A repeated Stop finds nothing to join, so calling it
    // before the destructor does no harm.
    if (thread_.joinable()) thread_.join();
}

// Lists the running moves with one read, then advances each in a transaction of its own. A failure
// ends the pass, but the moves advanced before it keep their progress.
MoveAdvance Mover::StepAll(std::string* error) {
    if (context_.Writes == nullptr) return MoveAdvance::Idle;
    // Read once, so every move in the pass judges passed wake-ups by the same moment.
    const int64_t now = context_.NowUnix ? context_.NowUnix() : NowInstant();
    // Only moves with something to do take the write lock: a waiting
    // step, a step whose job has finished or is gone, or no step left.
    std::vector<Row> rows;
    // The inner select finds each move's lowest step that is not done. The left joins keep a move
    // that has no such step, with NULLs, so it still reaches AdvanceMove and is finished.
    if (!context_.Writes->Query(
            std::string("SELECT m.id, s.job_id, j.state AS job_state FROM moves m "
                        "LEFT JOIN move_steps s ON s.move_id = m.id AND s.step = "
                        "(SELECT min(t.step) FROM move_steps t WHERE t.move_id = m.id AND NOT ") +
                kDoneStep +
                ") LEFT JOIN jobs j ON j.id = s.job_id WHERE m.state = 'running' ORDER BY m.id",
            {}, &rows, error))
        return MoveAdvance::Failed;
    MoveAdvance result = MoveAdvance::Idle;
    for (const Row& row : rows) {
        const Value* jobId = FieldOf(row, "job_id");
        // No job id means either that the step is due or that no step is left; both need
        // AdvanceMove. A job id whose job is gone is not waiting, but its state is not "pending"
        // either, so it is also passed on, to fail the move.
        const bool waiting = jobId == nullptr || std::holds_alternative<std::nullptr_t>(*jobId);
        if (!waiting && TextOf(row, "job_state") == "pending") continue;
        // A move may advance several steps in a row (skipped wake-ups).
        const MoveAdvance advanced = AdvanceMove(*context_.Writes, IntOf(row, "id"), now, error);
        if (advanced == MoveAdvance::Failed) return MoveAdvance::Failed;
        if (advanced == MoveAdvance::Advanced) result = MoveAdvance::Advanced;
    }
    return result;
}

// The mutex is held except during the pass itself, so the feed's callback and Stop do not wait for
// the database.
void Mover::Loop() {
    std::unique_lock<std::mutex> lock(signal_->Mutex);
    while (!signal_->Stopping) {
        // On the system clock, as the link waits: a sped-up faketime
        // intercepts it, where a steady-clock wait would overshoot.
        signal_->Wake.wait_until(lock, std::chrono::system_clock::now() + kScanEvery,
                                 [this] { return signal_->Poked || signal_->Stopping; });
        if (signal_->Stopping) break;
        // Cleared before the pass, not after: a job that finishes during the pass sets it again
        // and the next wait returns at once. Cleared afterwards, that event would be lost until
        // the next scan.
        signal_->Poked = false;
        lock.unlock();
        std::string error;
        StepAll(&error);
        lock.lock();
    }
}

}  // namespace pbxhost::api
