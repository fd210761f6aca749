// group_commit.h: the API's write transactions, committed together when
// they come together.
//
// What it guarantees: Transaction has Store::Transaction's contract for the
// one body it is given: the body's changes are committed whole when it
// answers true and not at all otherwise, and the call returns only once
// that is decided, so an answer given after it stands on disk (the commit
// is as durable as any other: nothing about synchronous is changed). Bodies
// that arrive while a commit is under way wait for it and then run one
// after another in a single BEGIN IMMEDIATE transaction, each in a SAVEPOINT
// of its own, with one COMMIT (and one sync of the log) for all: many
// clients posting at once cost the disk one sync per group, not one each.
// A body that finds no commit under way runs at once, alone; only when the
// last group held several does the first of the next wait, at most
// kGather, for as many to come (clients that went together send again
// together), so a lone client never waits.
// A body that answers false, throws, or meets a database failure in a group
// never leaves a trace there: its savepoint is rolled back and it is run
// again alone, in a transaction of its own, where its answer, its error and
// its fault are exactly Store::Transaction's (an exception goes to its own
// caller). When a group's commit fails, every body of it is run again alone;
// when its transaction cannot even begin (the database locked past the busy
// time-out), every body of it gets that failure at once, none waits again.
// A body may therefore run more than once; each run starts afresh, so it
// must keep no effect outside the transaction from a run that did not
// commit. Groups take at most kMaxGroup bodies, in the order they came.
// The writer's other users (Store's own methods) take turns with groups.
#ifndef PBXHOST_API_GROUP_COMMIT_H
#define PBXHOST_API_GROUP_COMMIT_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "store.h"

namespace pbxhost::api {

class GroupCommit {
public:
    using Body = std::function<bool(Store::Tx&, std::string* error)>;
    static constexpr size_t kMaxGroup = 64;
    // How long a leader waits at most for as many bodies as its last group
    // took, when fewer are there.
    static constexpr std::chrono::microseconds kGather{300};

    explicit GroupCommit(Store* writer) : writer_(writer) {}
    GroupCommit(const GroupCommit&) = delete;
    GroupCommit& operator=(const GroupCommit&) = delete;

    bool Transaction(const Body& body, std::string* error, Fault* fault = nullptr);

    // Groups committed with more than one body, the bodies they committed,
    // and the bodies waiting now for their turn (for tests).
    size_t Groups() const;
    size_t GroupedBodies() const;
    size_t Queued() const;

private:
    struct Waiting {
        const Body* Run = nullptr;
        bool Done = false;
        bool Committed = false;  // committed in a group
        bool Refused = false;    // the group's transaction could not begin
        std::string Error;
        Fault Why = Fault::None;
    };
    // Runs `group` in one transaction; marks those it committed.
    void RunGroup(const std::vector<Waiting*>& group);

    Store* writer_;
    mutable std::mutex mutex_;
    std::condition_variable done_;
    std::deque<Waiting*> queue_;
    bool leading_ = false;  // a thread is running a group
    std::condition_variable arrived_;
    bool gathering_ = false;  // the leader waits for the rest of its group
    size_t lastGroup_ = 1;    // how many the last group took
    size_t groups_ = 0, groupedBodies_ = 0;
};

}  // namespace pbxhost::api

#endif
