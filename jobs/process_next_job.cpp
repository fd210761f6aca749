// process_next_job.cpp: one host job carried to the PBX per call.
//
// What it guarantees: the job record is created empty for every call; the
// host's stop request is tested right after GetJob, and a job fetched just
// then is neither sent, released nor reported; every job that was taken is
// released (the driver never retries, that is the host's decision); TakenAt
// holds the date-time at which it was taken; the staff see what is sent
// before it is sent; a wake-up set or cancel is reported back ("14", "15"
// when confirmed, "0001" when not) and an unknown code gets "0003"; a
// wake-up set whose moment has no parts is not sent at all and gets "0001";
// the moment shown, sent and posted is one and the same. The job texts are
// read up to their first NUL or the end of their arrays, never further. A
// failure that cuts a dispatch short (an allocation that fails) still
// releases the job, once, before it goes on up to the supervision loop.
#include "jobs/process_next_job.h"

#include <cstring>
#include <string>

#include "host/host_calls.h"
#include "platform/date_time.h"
#include "protocol/guest_commands.h"

namespace pbxlink {

namespace {

// A command's result is the job's result of the same value.
constexpr JobResult OfCommand(SendResult r) { return static_cast<JobResult>(static_cast<int32_t>(r)); }
static_assert(OfCommand(SendResult::Ok) == JobResult::Done);
static_assert(OfCommand(SendResult::NoAnswer) == JobResult::NoAnswer);
static_assert(OfCommand(SendResult::ErrorAnswer) == JobResult::ErrorAnswer);
static_assert(OfCommand(SendResult::NotWritten) == JobResult::NotWritten);
static_assert(OfCommand(SendResult::SystemError) == JobResult::StopOrSystemError);

// A job that sent nothing: Done, unless the host asks to stop now.
JobResult NothingSent(const Host& host) {
    return HostStopRequested(host) ? JobResult::StopOrSystemError : JobResult::Done;
}

using RoomCommand = SendResult (*)(const Host&, TraceState&, ReceiveState&, SequenceState&, std::string_view);
using WakeUpCommand = SendResult (*)(const Host&, TraceState&, ReceiveState&, SequenceState&, std::string_view,
                                     DateTime);

struct RoomJob {
    const char* Code;
    const char* Sent;  // followed by the extension
    RoomCommand Send;
};

constexpr RoomJob kRoomJobs[] = {
    {"78", "Poslano je: Prijava za  telefon ", &SendCheckIn},
    {"66", "Poslano je: Dopusti vanjsku liniju za  ", &SendEnable},
    {"79", "Poslano je: Odjava  za telefon ", &SendCheckOut},
    {"67", "Poslano je: Zabrani vanjsku liniju  za telefon ", &SendDisable},
};

struct WakeUpJob {
    const char* Code;
    std::string (*Sent)(const DateTime& wakeUp, const std::string& room);
    WakeUpCommand Send;
    const char* NotConfirmed;  // followed by the extension
    const char* ConfirmedCode;
    // A set needs a moment the PBX can ring at; a cancel may name the room
    // alone, so it goes out whatever its moment.
    bool NeedsMoment;
};

std::string SetWakeUpSent(const DateTime& wakeUp, const std::string& room) {
    return "Poslano je: Bu\xF0" "enje za " + room + " u " + FormatDateTime(wakeUp, "%H:%M");
}

std::string CancelWakeUpSent(const DateTime&, const std::string& room) {
    return "Poslano je: Poni\x9A" "tavanje bu\xF0" "enja za " + room;
}

constexpr WakeUpJob kWakeUpJobs[] = {
    {"64", &SetWakeUpSent, &SendSetWakeUp,
     "Nije primljena potvrda postavljanja bu\xF0" "enja za ", "14", true},
    {"65", &CancelWakeUpSent, &SendCancelWakeUp,
     "Nije primljena potvrda poni\x9A" "tavanja bu\xF0" "enja za ", "15", false},
};

const char kBadWakeUpTime[] = "Nije poslano: Neispravno vrijeme bu\xF0" "enja za ";

std::string_view JobText(const char (&field)[PBX_JOB_TEXT_SIZE]) {
    return std::string_view(field, strnlen(field, PBX_JOB_TEXT_SIZE));
}

// A job taken from the host, and whether it has been handed back yet.
struct TakenJob {
    JobRecord Record{};
    bool Released = false;
};

void Release(const Host& host, TakenJob* job) {
    job->Released = true;
    HostReleaseJob(host, &job->Record);
}

// The date of the wake-up day with the time of day of the wake-up time;
// invalid when either has no parts. A time that rounds up to 24:00:00 is
// midnight at the end of the day, so it moves the moment to the next day.
DateTime WakeUpMoment(const JobRecord& job) {
    DateTimeParts day{};
    DateTimeParts time{};
    if (!GetDateTimeParts(job.WakeUpDay, &day) || !GetDateTimeParts(job.WakeUpTime, &time))
        return DateTime{0.0, kDateTimeInvalid};
    if (!TimeRoundsToMidnight(job.WakeUpTime))
        return MakeDateTime(day.Year, day.Month, day.Day, time.Hour, time.Minute, time.Second);
    // Whole days are exact on both sides of the epoch, so the next midnight
    // is one day on; past 31 December 9999 it has no parts.
    const DateTime next = DateTimeFromDays(MakeDateTime(day.Year, day.Month, day.Day, 0, 0, 0).Days + 1.0);
    DateTimeParts nextDay{};
    if (!GetDateTimeParts(next, &nextDay)) return DateTime{0.0, kDateTimeInvalid};
    return next;
}

void PostWakeUp(const Host& host, const char* code, const DateTime& now, const DateTime& wakeUp,
                const std::string& room) {
    HostPostWakeUpEvent(host, code, now, wakeUp, room, wakeUp, std::string());
}

JobResult DispatchWakeUp(const Host& host, TraceState& trace, ReceiveState& receive, SequenceState& sequences,
                         const WakeUpJob& kind, TakenJob* job, const DateTime& now, const std::string& room) {
    const DateTime wakeUp = WakeUpMoment(job->Record);
    if (kind.NeedsMoment && wakeUp.Status != kDateTimeValid) {
        // Sent, it would go out with an empty date and time and its
        // acknowledgment would be reported as a confirmed wake-up.
        HostShowMessage(host, now, kBadWakeUpTime + room);
        HostSetJobError(host, "0001", &job->Record);
        Release(host, job);
        return NothingSent(host);
    }
    HostShowMessage(host, now, kind.Sent(wakeUp, room));
    const SendResult r = kind.Send(host, trace, receive, sequences, room, wakeUp);
    Release(host, job);
    if (r != SendResult::Ok) {
        HostShowMessage(host, now, kind.NotConfirmed + room);
        HostSetJobError(host, "0001", &job->Record);
    } else {
        PostWakeUp(host, kind.ConfirmedCode, now, wakeUp, room);
    }
    return OfCommand(r);
}

JobResult Dispatch(const Host& host, TraceState& trace, ReceiveState& receive, SequenceState& sequences, TakenJob* job,
                   const DateTime& now) {
    const std::string_view code = JobText(job->Record.Code);
    const std::string room(JobText(job->Record.Extension));
    for (const RoomJob& kind : kRoomJobs) {
        if (code != kind.Code) continue;
        HostShowMessage(host, now, kind.Sent + room);
        const SendResult r = kind.Send(host, trace, receive, sequences, room);
        Release(host, job);
        return OfCommand(r);
    }
    for (const WakeUpJob& kind : kWakeUpJobs)
        if (code == kind.Code) return DispatchWakeUp(host, trace, receive, sequences, kind, job, now, room);

    HostShowMessage(host, now, "Nije poslano: Nepoznata komanda " + std::string(code) + " za " + room);
    HostSetJobError(host, "0003", &job->Record);
    Release(host, job);
    return NothingSent(host);
}

// Hands back a job whose dispatch was cut short by a failure (an allocation
// that failed): once, and for a wake-up with "0001" first, as for a wake-up
// the PBX did not confirm. Allocates nothing.
void ReleaseCutShort(const Host& host, TakenJob* job) {
    if (job->Released) return;
    const std::string_view code = JobText(job->Record.Code);
    for (const WakeUpJob& kind : kWakeUpJobs)
        if (code == kind.Code) HostSetJobError(host, "0001", &job->Record);
    Release(host, job);
}

}  // namespace

JobResult ProcessNextJob(const Host& host, TraceState& trace, ReceiveState& receive, SequenceState& sequences) {
    // Empty for every call: texts empty, Reserved1 and Reserved15 at 0, the
    // date-times at 0.0 and valid.
    TakenJob job;
    int32_t got = HostGetJob(host, &job.Record);
    if (HostStopRequested(host)) return JobResult::StopOrSystemError;
    if (got != 0) return JobResult::Done;
    // Read only once a job came (a pass without one reads no date-time): the
    // moment it was taken, then the one its messages carry.
    job.Record.TakenAt = LocalNow(host);
    const DateTime now = LocalNow(host);
    try {
        return Dispatch(host, trace, receive, sequences, &job, now);
    } catch (...) {
        ReleaseCutShort(host, &job);
        throw;
    }
}

}  // namespace pbxlink
