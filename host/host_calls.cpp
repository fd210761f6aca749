// host_calls.cpp: thin calls through the DriverContext's callback slots.
#include "host/host_calls.h"

#include <climits>

#include "platform/date_time.h"

namespace pbxlink {

int32_t HostGetJob(const DriverContext* ctx, JobRecord* job) {
    return ctx->GetJob ? ctx->GetJob(ctx->Host, job) : 1;
}

void HostReleaseJob(const DriverContext* ctx, JobRecord* job) {
    if (ctx->ReleaseJob) ctx->ReleaseJob(ctx->Host, job);
}

void HostSetJobError(const DriverContext* ctx, const char* code, JobRecord* job) {
    if (ctx->SetJobError) ctx->SetJobError(ctx->Host, code, job);
}

int32_t HostReadByte(const DriverContext* ctx, unsigned char* byte) {
    return ctx->ReadByte ? ctx->ReadByte(ctx->Host, byte) : 1;
}

int32_t HostWriteData(const DriverContext* ctx, std::string_view bytes) {
    if (!ctx->WriteData) return 1;
    // The count is a signed 32-bit value; nothing the driver builds comes
    // near that size, but a longer text is refused rather than cut.
    if (bytes.size() > static_cast<size_t>(INT32_MAX)) return 1;
    return ctx->WriteData(ctx->Host, bytes.data(), static_cast<int32_t>(bytes.size()));
}

bool HostStopRequested(const DriverContext* ctx) {
    return ctx->IsStopRequested && ctx->IsStopRequested(ctx->Host) != 0;
}

int32_t HostLinkState(const DriverContext* ctx) {
    return ctx->GetLinkState ? ctx->GetLinkState(ctx->Host) : 0;
}

void HostResetLink(const DriverContext* ctx) {
    if (ctx->ResetLink) ctx->ResetLink(ctx->Host);
}

void HostSetAlarm(const DriverContext* ctx, bool raised) {
    if (ctx->SetAlarm) ctx->SetAlarm(ctx->Host, raised ? 1 : 0);
}

void HostShowMessage(const DriverContext* ctx, const DateTime& when, const std::string& text) {
    HostShowMessage(ctx, when, text.c_str());
}

void HostShowMessage(const DriverContext* ctx, const DateTime& when, const char* text) {
    if (ctx->ShowMessage) ctx->ShowMessage(ctx->Host, &when, text);
}

void HostShowMessageNow(const DriverContext* ctx, const std::string& text) {
    HostShowMessage(ctx, CurrentDateTime(), text.c_str());
}

void HostShowMessageNow(const DriverContext* ctx, const char* text) {
    HostShowMessage(ctx, CurrentDateTime(), text);
}

void HostPostCallCharge(const DriverContext* ctx, int32_t code, const DateTime& start, const DateTime& startAgain,
                        const DateTimeSpan& duration, const std::string& room, int32_t zero, double charge,
                        const std::string& calledNumber) {
    if (ctx->PostCallCharge)
        ctx->PostCallCharge(ctx->Host, code, &start, &startAgain, &duration, room.c_str(), zero, charge,
                            calledNumber.c_str());
}

void HostPostRoomStatus(const DriverContext* ctx, const char* code, const DateTime& now, const DateTime& reported,
                        const std::string& room, const std::string& employer, const std::string& status) {
    if (ctx->PostRoomStatus)
        ctx->PostRoomStatus(ctx->Host, code, &now, &reported, room.c_str(), employer.c_str(), status.c_str());
}

void HostPostWakeUpEvent(const DriverContext* ctx, const char* code, const DateTime& now, const DateTime& wakeUp,
                         const std::string& room, const DateTime& wakeUpAgain, const std::string& status) {
    if (ctx->PostWakeUpEvent)
        ctx->PostWakeUpEvent(ctx->Host, code, &now, &wakeUp, room.c_str(), &wakeUpAgain, status.c_str());
}

}  // namespace pbxlink
