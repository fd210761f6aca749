// outcome.h: what became of a job the driver took, from what it said.
//
// For a check-in, check-out or line job the driver reports nothing beyond
// ReleaseJob; its outcome is read from the staff texts it showed between
// GetJob and ReleaseJob, compared as raw Windows-1250 bytes before any
// conversion: a text equal to "Primljen je ACK" is a confirmation, a text
// that begins "Primljen je odgovor gre\x9Ake " a refusal, anything else
// leaves the job unconfirmed. Nothing is ever searched for inside a text: the
// driver echoes the PBX's own packets ("Primljen je paket: ..."), and those
// may hold any words.
//
// A wake-up job's outcome is its SetJobError, which comes before ReleaseJob
// (a wake-up moment the driver cannot use, shown as "Nije poslano: Neispravno
// vrijeme bu\xF0" "enja za ...", or an unknown code: both refusals) or after
// it (the PBX did not confirm: unconfirmed). A confirmed wake-up gets no
// SetJobError but its "14" or "15" event, so a released wake-up stays open
// until one of those comes or the next job begins.
//
// The tracker is plain data: it calls nothing and stores nothing; the host
// stores what it returns.
#ifndef PBXHOST_OUTCOME_H
#define PBXHOST_OUTCOME_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pbxhost {

enum class JobKind { CheckIn, CheckOut, Enable, Disable, WakeUp, CancelWakeUp };

// "checkin", "checkout", "enable", "disable", "wakeup", "cancel-wakeup".
const char* KindName(JobKind kind);
std::optional<JobKind> KindFromName(std::string_view name);
// The driver's job code: "78", "79", "66", "67", "64", "65".
const char* KindCode(JobKind kind);
bool IsWakeUpKind(JobKind kind);

enum class Outcome { Confirmed, Refused, Unconfirmed };
const char* OutcomeName(Outcome outcome);  // "confirmed", "refused", "unconfirmed"

// A plain job's outcome from the texts shown while it was out; `detail`
// gets the refusal's text after the prefix (the PBX's code and message).
Outcome OutcomeFromShown(const std::vector<std::string>& shown, std::string* detail);

struct FinishedAttempt {
    int64_t JobId = 0;
    Outcome Result = Outcome::Unconfirmed;
    std::string ErrorCode;  // the last SetJobError code, empty without one
    std::string Detail;     // raw Windows-1250: the refusal's code and message
    bool Released = false;  // false when the driver never handed it back
};

class AttemptTracker {
public:
    // A job was handed out; an attempt still open (a released wake-up
    // waiting for its event) is finished first and returned.
    std::optional<FinishedAttempt> Begin(int64_t jobId, JobKind kind);
    void Shown(std::string_view text);
    std::optional<FinishedAttempt> JobError(int64_t jobId, std::string_view code);
    std::optional<FinishedAttempt> Released(int64_t jobId);
    // A "14" or "15" wake-up event, which confirms the released wake-up.
    std::optional<FinishedAttempt> WakeUpConfirmed(std::string_view code);
    // Run has returned: a released attempt is finished from what is known;
    // one never released is returned with Released false (it stays pending).
    std::optional<FinishedAttempt> End();

    // The open attempt's job, 0 with none.
    int64_t OpenJob() const { return open_ ? jobId_ : 0; }

private:
    FinishedAttempt Finish(Outcome outcome);
    Outcome WakeUpOutcomeFromError() const;

    bool open_ = false;
    bool released_ = false;
    int64_t jobId_ = 0;
    JobKind kind_ = JobKind::CheckIn;
    std::vector<std::string> shown_;
    std::string errorCode_;
};

// The job's state after an attempt: "pending" to try again, or the final
// outcome's name. An unconfirmed attempt is tried again while the attempts
// so far (this one included) do not exceed 1 + retries; one cut short by the
// host's own shutdown does not count and is always tried again.
std::string StateAfterAttempt(Outcome outcome, int attemptsCounted, int retries, bool duringShutdown);

}  // namespace pbxhost

#endif
