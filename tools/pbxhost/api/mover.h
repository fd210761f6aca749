// mover.h: a room move, composed from the jobs the protocol has, since it
// has no move of its own.
//
// What it guarantees: a move's steps are decided when it is made, from what
// pbxhost believes of the two rooms then (its confirmed jobs): check-in of
// the new room; its outside line disabled when the old room's last
// confirmed line job disabled it (nothing when no line job was ever
// confirmed); for each wake-up still to come on the old room, a wake-up on
// the new room and then its cancellation on the old; check-out of the old
// room. Each step's job is queued only once the step before it is
// confirmed, in one transaction with the move's update; the jobs carry the
// move's pms_ref. The first step that ends other than confirmed stops the
// move: it ends failed, its detail naming the steps done and the one that
// failed, and no later step is queued. A move is advanced when the event
// feed reports a job finished and by a scan of every running move at Start
// and every few seconds after, so a restart resumes where the last run
// stopped.
#ifndef PBXHOST_API_MOVER_H
#define PBXHOST_API_MOVER_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api.h"
#include "api_context.h"
#include "store.h"

namespace pbxhost::api {

struct MoveStep {
    int Step = 0;        // 1, 2, ...
    std::string Action;  // checkin, disable, wakeup, cancel-wakeup, checkout
    std::string Room;
    std::string WakeUpDate;  // "YYYY-MM-DD", wake-up steps only
    std::string WakeUpTime;  // "HH:MM"
};

// The steps of a move from `from` to `to` as the database (read through
// `tx`) says now; false with `error` when it cannot be read.
bool PlanMove(Store::Tx& tx, const std::string& from, const std::string& to, int64_t now,
              std::vector<MoveStep>* steps, std::string* error);

// Makes the move (its row, its steps and the first step's job) inside the
// caller's transaction; `id` gets the move's id.
bool CreateMove(Store::Tx& tx, const std::string& from, const std::string& to, const std::string& pmsRef,
                int64_t now, int64_t* id, std::string* error);

// The move as GET /v1/moves/ID gives it; null when there is no such move.
nlohmann::json MoveJson(Store& reader, int64_t id, std::string* error);

// What one pass over the running moves did.
enum class MoveAdvance {
    Idle,      // nothing to do: no running move has a finished step
    Advanced,  // at least one move queued its next step, finished or failed
    Failed,    // the database failed (the next pass tries again)
};

// Advances one running move by its current step's job: the next step
// queued, the move done, or the move failed.
MoveAdvance AdvanceMove(Store& writer, int64_t moveId, int64_t now, std::string* error);

class Mover {
public:
    explicit Mover(ApiContext& context);
    ~Mover();
    Mover(const Mover&) = delete;
    Mover& operator=(const Mover&) = delete;

    // Subscribes to the event feed (when the context has one), advances
    // every running move once and starts the thread that advances them as
    // their jobs finish and every few seconds.
    void Start();
    void Stop();
    // One pass over every running move, as the thread makes it: exposed
    // for tests that drive the mover without its thread.
    MoveAdvance StepAll(std::string* error);

private:
    void Loop();

    ApiContext& context_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool poked_ = false;
    bool subscribed_ = false;
    std::thread thread_;
};

}  // namespace pbxhost::api

#endif
