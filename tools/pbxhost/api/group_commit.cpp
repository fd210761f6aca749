// group_commit.cpp: one leader at a time runs the waiting bodies as a group;
// the others wait for it and take the lead in turn.
#include "group_commit.h"

namespace pbxhost::api {

size_t GroupCommit::Groups() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return groups_;
}

size_t GroupCommit::GroupedBodies() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return groupedBodies_;
}

bool GroupCommit::Transaction(const Body& body, std::string* error, Fault* fault) {
    Waiting self;
    self.Run = &body;
    std::unique_lock<std::mutex> lock(mutex_);
    queue_.push_back(&self);
    if (gathering_) arrived_.notify_one();
    while (!self.Done) {
        if (leading_) {
            done_.wait(lock);
            continue;
        }
        leading_ = true;
        // Clients that went together last time send their next request at
        // about the same moment: the first to come waits a moment for the
        // others, rather than syncing the log once alone and once for them.
        if (queue_.size() < lastGroup_) {
            gathering_ = true;
            arrived_.wait_for(lock, kGather, [this] { return queue_.size() >= lastGroup_; });
            gathering_ = false;
        }
        std::vector<Waiting*> group;
        while (!queue_.empty() && group.size() < kMaxGroup) {
            group.push_back(queue_.front());
            queue_.pop_front();
        }
        lastGroup_ = group.size();
        lock.unlock();
        if (group.size() == 1) {
            // Alone (it is this thread's own body: the one waiting longest
            // is first), still leading, so that those who come meanwhile
            // wait to go together.
            struct Handover {
                GroupCommit* Owner;
                Waiting* Self;
                ~Handover() {
                    std::lock_guard<std::mutex> relock(Owner->mutex_);
                    Owner->leading_ = false;
                    Self->Done = true;
                    Owner->done_.notify_all();
                }
            } handover{this, &self};
            return writer_->Transaction(body, error, fault);
        }
        RunGroup(group);
        lock.lock();
        leading_ = false;
        for (Waiting* w : group) w->Done = true;
        done_.notify_all();
    }
    lock.unlock();
    if (self.Committed) {
        if (fault) *fault = Fault::None;
        return true;
    }
    if (self.Refused) {
        *error = self.Error;
        if (fault) *fault = self.Why;
        return false;
    }
    // Rolled back in its group: run alone, with Store::Transaction's own
    // answer, error, fault and exception.
    return writer_->Transaction(body, error, fault);
}

size_t GroupCommit::Queued() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

void GroupCommit::RunGroup(const std::vector<Waiting*>& group) {
    std::vector<bool> kept(group.size(), false);
    std::string error;
    Fault fault = Fault::None;
    bool began = false;
    const bool committed = writer_->Transaction(
        [&](Store::Tx& tx, std::string* txError) {
            began = true;
            for (size_t i = 0; i < group.size(); ++i) {
                if (!tx.Query("SAVEPOINT grouped", {}, nullptr, txError)) return false;
                bool ok = false;
                std::string ignored;
                try {
                    ok = (*group[i]->Run)(tx, &ignored);
                } catch (...) {
                    ok = false;  // thrown again, to its own caller, when it runs alone
                }
                if (ok) {
                    if (!tx.Query("RELEASE grouped", {}, nullptr, txError)) return false;
                    kept[i] = true;
                    continue;
                }
                // Whatever it did goes; if the transaction itself is gone
                // (a failure SQLite answers by rolling back), so is the group.
                if (!tx.Query("ROLLBACK TO grouped", {}, nullptr, txError) ||
                    !tx.Query("RELEASE grouped", {}, nullptr, txError))
                    return false;
            }
            return true;
        },
        &error, &fault);
    size_t bodies = 0;
    for (size_t i = 0; i < group.size(); ++i) {
        group[i]->Committed = committed && kept[i];
        if (group[i]->Committed) ++bodies;
        if (!began) {
            group[i]->Refused = true;
            group[i]->Error = error;
            group[i]->Why = fault;
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (committed) {
        ++groups_;
        groupedBodies_ += bodies;
    }
}

}  // namespace pbxhost::api
