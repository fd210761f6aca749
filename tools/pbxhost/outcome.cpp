// outcome.cpp: the job outcome rules, as byte comparisons.
#include "outcome.h"

namespace pbxhost {

namespace {

constexpr std::string_view kAck = "Primljen je ACK";
constexpr std::string_view kErrorAnswer = "Primljen je odgovor gre\x9A" "ke ";
// The literal is split because a hex escape takes every hex digit that follows: unsplit, \xF0
// would swallow the "e" of "enja".
constexpr std::string_view kBadWakeUpTime = "Nije poslano: Neispravno vrijeme bu\xF0" "enja za ";

struct KindRow {
    JobKind Kind;
    const char* Name;
    const char* Code;
};

constexpr KindRow kKinds[] = {
    {JobKind::CheckIn, "checkin", "78"}, {JobKind::CheckOut, "checkout", "79"},
    {JobKind::Enable, "enable", "66"},   {JobKind::Disable, "disable", "67"},
    {JobKind::WakeUp, "wakeup", "64"},   {JobKind::CancelWakeUp, "cancel-wakeup", "65"},
};

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

}  // namespace

const char* KindName(JobKind kind) {
    for (const KindRow& row : kKinds)
        if (row.Kind == kind) return row.Name;
    return "";
}

std::optional<JobKind> KindFromName(std::string_view name) {
    for (const KindRow& row : kKinds)
        if (name == row.Name) return row.Kind;
    return std::nullopt;
}

const char* KindCode(JobKind kind) {
    for (const KindRow& row : kKinds)
        if (row.Kind == kind) return row.Code;
    return "";
}

bool IsWakeUpKind(JobKind kind) { return kind == JobKind::WakeUp || kind == JobKind::CancelWakeUp; }

const char* OutcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::Confirmed: return "confirmed";
        case Outcome::Refused: return "refused";
        case Outcome::Unconfirmed: return "unconfirmed";
    }
    return "unconfirmed";
}

// Reads the texts in the order shown and lets the first decisive one win: an acknowledgement must
// match whole, an error answer by its prefix, and what follows the prefix becomes the detail.
// `detail` is untouched unless the result is Refused.
Outcome OutcomeFromShown(const std::vector<std::string>& shown, std::string* detail) {
    for (const std::string& text : shown) {
        if (text == kAck) return Outcome::Confirmed;
        if (StartsWith(text, kErrorAnswer)) {
            *detail = text.substr(kErrorAnswer.size());
            return Outcome::Refused;
        }
    }
    return Outcome::Unconfirmed;
}

// Ends the attempt still open, if there is one, before its state is overwritten, and returns its
// result; a caller that ignored it would lose that outcome.
std::optional<FinishedAttempt> AttemptTracker::Begin(int64_t jobId, JobKind kind) {
    std::optional<FinishedAttempt> previous = End();
    open_ = true;
    released_ = false;
    jobId_ = jobId;
    kind_ = kind;
    shown_.clear();
    errorCode_.clear();
    return previous;
}

void AttemptTracker::Shown(std::string_view text) {
    if (open_) shown_.emplace_back(text);
}

Outcome AttemptTracker::WakeUpOutcomeFromError() const {
    if (errorCode_ == "0003") return Outcome::Refused;
    for (const std::string& text : shown_)
        if (StartsWith(text, kBadWakeUpTime)) return Outcome::Refused;
    return Outcome::Unconfirmed;
}

// The result is copied out before the state is cleared. A refusal known only by its error code
// leaves Detail empty.
FinishedAttempt AttemptTracker::Finish(Outcome outcome) {
    FinishedAttempt done;
    done.JobId = jobId_;
    done.Result = outcome;
    done.ErrorCode = errorCode_;
    done.Released = released_;
    if (outcome == Outcome::Refused) {
        std::string detail;
        if (OutcomeFromShown(shown_, &detail) == Outcome::Refused) done.Detail = detail;
    }
    open_ = false;
    released_ = false;
    shown_.clear();
    errorCode_.clear();
    return done;
}

// A wake-up job's error and its release can come in either order; the second of them finishes the
// attempt. An error that comes first is only remembered.
std::optional<FinishedAttempt> AttemptTracker::JobError(int64_t jobId, std::string_view code) {
    if (!open_ || jobId != jobId_) return std::nullopt;
    errorCode_.assign(code);
    if (errorCode_ == "0003" && !IsWakeUpKind(kind_) && released_) return Finish(Outcome::Refused);
    if (IsWakeUpKind(kind_) && released_) return Finish(WakeUpOutcomeFromError());
    return std::nullopt;
}

std::optional<FinishedAttempt> AttemptTracker::Released(int64_t jobId) {
    if (!open_ || jobId != jobId_) return std::nullopt;
    released_ = true;
    // This code outranks the texts: even with an acknowledgement shown, the attempt is refused.
    if (errorCode_ == "0003") return Finish(Outcome::Refused);
    if (!IsWakeUpKind(kind_)) {
        std::string detail;
        return Finish(OutcomeFromShown(shown_, &detail));
    }
    if (!errorCode_.empty()) return Finish(WakeUpOutcomeFromError());
    return std::nullopt;  // its SetJobError or its confirmation follows
}

// Counts only after the release and only with the code for the open kind: "14" confirms a wake-up,
// so "15" is ignored while one is open and the attempt stays open.
std::optional<FinishedAttempt> AttemptTracker::WakeUpConfirmed(std::string_view code) {
    if (!open_ || !released_ || !IsWakeUpKind(kind_)) return std::nullopt;
    const std::string_view expected = kind_ == JobKind::WakeUp ? "14" : "15";
    if (code != expected) return std::nullopt;
    return Finish(Outcome::Confirmed);
}

std::optional<FinishedAttempt> AttemptTracker::End() {
    if (!open_) return std::nullopt;
    // Without a release, even an acknowledgement already shown does not confirm the job.
    if (!released_) return Finish(Outcome::Unconfirmed);
    if (!errorCode_.empty()) return Finish(WakeUpOutcomeFromError());
    std::string detail;
    return Finish(OutcomeFromShown(shown_, &detail));
}

// With retries 2, unconfirmed attempts 1 and 2 give "pending" and the third gives "unconfirmed",
// so three counted attempts are the limit. During shutdown it stays pending whatever the count.
std::string StateAfterAttempt(Outcome outcome, int attemptsCounted, int retries, bool duringShutdown) {
    if (outcome != Outcome::Unconfirmed) return OutcomeName(outcome);
    if (duringShutdown) return "pending";
    return attemptsCounted <= retries ? "pending" : "unconfirmed";
}

}  // namespace pbxhost
