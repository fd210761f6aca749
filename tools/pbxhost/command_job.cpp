// command_job.cpp: `job`: queue a job, cancel one, retry one.
#include <cstdio>

#include "commands.h"
#include "job_checks.h"
#include "local_time.h"

namespace pbxhost {

int EnqueueCommand(const std::string& db, JobKind kind, const std::string& room, const std::string& date,
                   const std::string& time) {
    std::string why;
    if (CheckJob(kind, room, date, time, NowInstant(), &why) != JobCheck::Accepted) return Complain(kUsage, why);
    std::string error;
    if (!DatabaseDirectoryReady(db, &error)) return Complain(kFailed, error);
    std::unique_ptr<Store> store = Store::Open(db, OpenMode::CreateOrMigrate, &error);
    if (!store) return Complain(kFailed, error);
    const int64_t id = store->EnqueueJob(kind, room, date, time, NowInstant(), &error);
    if (id < 0) return Complain(kFailed, "cannot queue the job: " + error);
    std::printf("%lld\n", static_cast<long long>(id));
    return 0;
}

// `job cancel ID`: a pending job that is not out with the driver now.
int CancelCommand(const std::string& db, int64_t id) {
    int status = 0;
    std::unique_ptr<Store> store = OpenExisting(db, &status);
    if (!store) return status;
    std::string state, error;
    const std::string job = "job " + std::to_string(id);
    switch (store->CancelJob(id, NowInstant(), &state, &error)) {
        case JobChange::Done: break;
        case JobChange::NoSuchJob: return Complain(kFailed, "no " + job + "; nothing cancelled");
        case JobChange::InFlight:
            return Complain(kFailed, job + " is out with the PBX now; it cannot be cancelled (see show job " +
                                         std::to_string(id) + " for its outcome)");
        case JobChange::WrongState:
            return Complain(kFailed, job + " is " + state + ", not pending; only a pending job can be cancelled");
        case JobChange::Failed: return Complain(kFailed, "cannot cancel " + job + ": " + error);
    }
    // A job pending again after an unconfirmed attempt may have been done
    // by the PBX all the same: the staff are told.
    Row row;
    std::vector<Row> attempts;
    const bool tried = store->ShowJob(id, &row, &attempts, &error) && !attempts.empty();
    std::printf("%s cancelled%s\n", job.c_str(),
                tried ? "; it went out before unconfirmed, so the PBX may have done it (see show job)" : "");
    return 0;
}

// `job retry ID`: a refused or unconfirmed job, pending again.
int RetryCommand(const std::string& db, int64_t id) {
    int status = 0;
    std::unique_ptr<Store> store = OpenExisting(db, &status);
    if (!store) return status;
    std::string state, error;
    const std::string job = "job " + std::to_string(id);
    // A wake-up whose time is past is not set again, as `job wakeup`
    // refuses one.
    Row row;
    std::vector<Row> attempts;
    if (store->ShowJob(id, &row, &attempts, &error)) {
        const std::string date = TextOf(row, "wakeup_date"), time = TextOf(row, "wakeup_time");
        if (TextOf(row, "kind") == KindName(JobKind::WakeUp) && WakeUpIsPast(date, time, NowInstant()))
            return Complain(kFailed, job + ", a wake-up at " + date + " " + time +
                                         ", is in the past; queue a new wake-up instead");
    }
    switch (store->RetryJob(id, &state, &error)) {
        case JobChange::Done: break;
        case JobChange::NoSuchJob: return Complain(kFailed, "no " + job + "; nothing to retry");
        case JobChange::InFlight: return Complain(kFailed, job + " is out with the PBX now; it cannot be retried");
        case JobChange::WrongState:
            return Complain(kFailed, job + " is " + state + "; only a refused or unconfirmed job can be retried");
        case JobChange::Failed: return Complain(kFailed, "cannot retry " + job + ": " + error);
    }
    std::printf("%s pending again\n", job.c_str());
    return 0;
}

}  // namespace pbxhost
