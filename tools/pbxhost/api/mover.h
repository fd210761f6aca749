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
// stopped. One move at a time holds a room: a move from or to a room that
// a running move names is refused, as is one to a room pbxhost believes
// checked in.
#ifndef PBXHOST_API_MOVER_H
#define PBXHOST_API_MOVER_H

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api.h"
#include "api_context.h"
#include "room_belief.h"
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
// `query`) says at `now`; false with `error` when it cannot be read.
bool PlanMove(const QueryFunction& query, const std::string& from, const std::string& to, int64_t now,
              std::vector<MoveStep>* steps, std::string* error);

enum class MoveStart {
    Started,          // the move, its steps and the first step's job are stored
    TargetCheckedIn,  // the new room is checked in as pbxhost believes it
    FromRoomBusy,     // a running move is from or to the room moved from
    ToRoomBusy,       // a running move is from or to the room moved to
    Failed,           // the database failed (`error`)
};

// Makes the move (its row, its steps and the first step's job) inside the
// caller's transaction; `id` gets the move's id. `why` says what stopped a
// move that was not started for its rooms.
MoveStart CreateMove(Store::Tx& tx, const std::string& from, const std::string& to, const std::string& pmsRef,
                     int64_t now, int64_t* id, std::string* why, std::string* error);

// The move as GET /v1/moves/ID gives it, each step with its job's state as
// it is now; `move` is null when there is no such move.
bool MoveJson(const QueryFunction& query, int64_t id, nlohmann::json* move, std::string* error);

// What advancing moves did.
enum class MoveAdvance {
    Idle,      // nothing to do: no running move has a finished step
    Advanced,  // a move queued its next step, finished or failed
    Failed,    // the database failed (the next pass tries again)
};

// Advances one running move by its current step's job, in one transaction
// on `writer`: each confirmed step is marked so and the next one's job
// queued; the move is done after its last step, failed at the first step
// whose job ended otherwise (refused, unconfirmed, cancelled or gone). A
// wake-up step whose time has passed when it is due is skipped with its
// cancellation on the old room (state cancelled, no job): that wake-up has
// rung and there is nothing left to move.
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
    // What the thread and the feed's subscriber share: the subscriber may
    // outlive the Mover (a feed keeps its subscribers), so it holds this.
    struct Signal {
        std::mutex Mutex;
        std::condition_variable Wake;
        bool Poked = false;
        bool Stopping = false;
    };
    void Loop();

    ApiContext& context_;
    std::shared_ptr<Signal> signal_;
    bool subscribed_ = false;
    std::thread thread_;
};

}  // namespace pbxhost::api

#endif
