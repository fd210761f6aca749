// process_next_job.cpp: one host job carried to the PBX per call.
//
// What it guarantees: the job record is created empty for every call; the
// host's stop request is tested right after GetJob, and a job fetched just
// then is neither sent, released nor reported; every job that was taken is
// released (the driver never retries, that is the host's decision); TakenAt
// holds the date-time at which it was taken; the staff see what is sent
// before it is sent; a wake-up set or cancel is reported back ("14", "15"
// when confirmed, "0001" when not) and an unknown code gets "0003". The job
// texts are read up to their first NUL or the end of their arrays, never
// further.
#include "jobs/process_next_job.h"

#include <cstring>
#include <string>

#include "driver/host_calls.h"
#include "platform/date_time.h"
#include "protocol/guest_commands.h"

namespace pbxlink {

namespace {

using RoomCommand = int32_t (*)(const DriverContext*, std::string_view);
using WakeUpCommand = int32_t (*)(const DriverContext*, std::string_view, DateTime);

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
    std::string (*Sent)(const JobRecord& job, const std::string& room);
    WakeUpCommand Send;
    const char* NotConfirmed;  // followed by the extension
    const char* ConfirmedCode;
};

std::string SetWakeUpSent(const JobRecord& job, const std::string& room) {
    return "Poslano je: Bu\xF0" "enje za " + room + " u " + FormatDateTime(job.WakeUpTime, "%H:%M");
}

std::string CancelWakeUpSent(const JobRecord&, const std::string& room) {
    return "Poslano je: Poni\x9A" "tavanje bu\xF0" "enja za " + room;
}

constexpr WakeUpJob kWakeUpJobs[] = {
    {"64", &SetWakeUpSent, &SendSetWakeUp, "Nije primljena potvrda postavljanja bu\xF0" "enja za ", "14"},
    {"65", &CancelWakeUpSent, &SendCancelWakeUp,
     "Nije primljena potvrda poni\x9A" "tavanja bu\xF0" "enja za ", "15"},
};

std::string JobText(const char (&field)[PBX_JOB_TEXT_SIZE]) {
    return std::string(field, strnlen(field, PBX_JOB_TEXT_SIZE));
}

// The date of the wake-up day with the time of day of the wake-up time;
// invalid when either has no parts.
DateTime WakeUpMoment(const JobRecord& job) {
    DateTimeParts day{};
    DateTimeParts time{};
    if (!GetDateTimeParts(job.WakeUpDay, &day) || !GetDateTimeParts(job.WakeUpTime, &time))
        return DateTime{0.0, kDateTimeInvalid};
    return MakeDateTime(day.Year, day.Month, day.Day, time.Hour, time.Minute, time.Second);
}

void PostWakeUp(const DriverContext* ctx, const char* code, const DateTime& now, const DateTime& wakeUp,
                const std::string& room) {
    if (ctx->PostWakeUpEvent) ctx->PostWakeUpEvent(ctx->Host, code, &now, &wakeUp, room.c_str(), &wakeUp, "");
}

int32_t DispatchWakeUp(const DriverContext* ctx, const WakeUpJob& kind, JobRecord* job, const DateTime& now,
                       const std::string& room) {
    const DateTime wakeUp = WakeUpMoment(*job);
    HostShowMessage(ctx, now, kind.Sent(*job, room));
    int32_t r = kind.Send(ctx, room, wakeUp);
    HostReleaseJob(ctx, job);
    if (r != 0) {
        HostShowMessage(ctx, now, kind.NotConfirmed + room);
        HostSetJobError(ctx, "0001", job);
    } else {
        PostWakeUp(ctx, kind.ConfirmedCode, now, wakeUp, room);
    }
    return r;
}

}  // namespace

int32_t ProcessNextJob(const DriverContext* ctx) {
    // Empty for every call: texts empty, Reserved1 and Reserved15 at 0, the
    // date-times at 0.0 and valid.
    JobRecord job{};
    int32_t got = HostGetJob(ctx, &job);
    if (HostStopRequested(ctx)) return -1;
    job.TakenAt = CurrentDateTime();
    const DateTime now = CurrentDateTime();
    if (got != 0) return 0;

    const std::string code = JobText(job.Code);
    const std::string room = JobText(job.Extension);
    for (const RoomJob& kind : kRoomJobs) {
        if (code != kind.Code) continue;
        HostShowMessage(ctx, now, kind.Sent + room);
        int32_t r = kind.Send(ctx, room);
        HostReleaseJob(ctx, &job);
        return r;
    }
    for (const WakeUpJob& kind : kWakeUpJobs)
        if (code == kind.Code) return DispatchWakeUp(ctx, kind, &job, now, room);

    HostShowMessage(ctx, now, "Nije poslano: Nepoznata komanda " + code + " za " + room);
    HostSetJobError(ctx, "0003", &job);
    HostReleaseJob(ctx, &job);
    return HostStopRequested(ctx) ? -1 : 0;
}

}  // namespace pbxlink
