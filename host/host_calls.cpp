// host_calls.cpp: thin calls through the DriverContext's callback slots.
#include "host/host_calls.h"

#include <climits>

namespace pbxlink {

// Forwards each driver request to the matching callback in the host's DriverContext, passing the
// context's Host value back as the first argument. A slot may be null: calls without a result then
// do nothing, and the others return a fixed answer, so callers need no test of their own. Context
// itself is dereferenced untested and must be set. C++ strings and references become plain
// pointers on the way out.
int32_t HostGetJob(const Host& host, JobRecord* job) {
    return host.Context->GetJob ? host.Context->GetJob(host.Context->Host, job) : 1;
}

void HostReleaseJob(const Host& host, JobRecord* job) {
    if (host.Context->ReleaseJob) host.Context->ReleaseJob(host.Context->Host, job);
}

void HostSetJobError(const Host& host, const char* code, JobRecord* job) {
    if (host.Context->SetJobError) host.Context->SetJobError(host.Context->Host, code, job);
}

// Without a callback the answer is 1 and *byte is left untouched, so callers may use the byte only
// after a result of 0.
int32_t HostReadByte(const Host& host, unsigned char* byte) {
    return host.Context->ReadByte ? host.Context->ReadByte(host.Context->Host, byte) : 1;
}

int32_t HostWriteData(const Host& host, std::string_view bytes) {
    if (!host.Context->WriteData) return 1;
    // The count is a signed 32-bit value; nothing the driver builds comes
    // near that size, but a longer text is refused rather than cut.
    if (bytes.size() > static_cast<size_t>(INT32_MAX)) return 1;
    // A string_view need not end in NUL, so the callback has to rely on the count.
    return host.Context->WriteData(host.Context->Host, bytes.data(), static_cast<int32_t>(bytes.size()));
}

bool HostStopRequested(const Host& host) {
    // Any nonzero answer counts as a stop request; a missing callback means no stop.
    return host.Context->IsStopRequested && host.Context->IsStopRequested(host.Context->Host) != 0;
}

int32_t HostLinkState(const Host& host) {
    return host.Context->GetLinkState ? host.Context->GetLinkState(host.Context->Host) : 0;
}

void HostResetLink(const Host& host) {
    if (host.Context->ResetLink) host.Context->ResetLink(host.Context->Host);
}

void HostSetAlarm(const Host& host, bool raised) {
    if (host.Context->SetAlarm) host.Context->SetAlarm(host.Context->Host, raised ? 1 : 0);
}

// Only the text up to its first NUL reaches the host, because c_str() carries no length.
void HostShowMessage(const Host& host, const DateTime& when, const std::string& text) {
    HostShowMessage(host, when, text.c_str());
}

void HostShowMessage(const Host& host, const DateTime& when, const char* text) {
    if (host.Context->ShowMessage) host.Context->ShowMessage(host.Context->Host, &when, text);
}

void HostShowMessageNow(const Host& host, const std::string& text) {
    // The clock is read even when no ShowMessage callback is set. The temporary DateTime lives
    // until the call returns, so its address stays valid for the callback.
    HostShowMessage(host, LocalNow(host), text.c_str());
}

void HostShowMessageNow(const Host& host, const char* text) { HostShowMessage(host, LocalNow(host), text); }

void HostPostCallCharge(const Host& host, int32_t code, const DateTime& start, const DateTime& startAgain,
                        const DateTimeSpan& duration, const std::string& room, int32_t zero, double charge,
                        const std::string& calledNumber) {
    // The pointers handed over refer to the caller's own objects and strings; nothing is copied
    // here, so they are good only as long as those live.
    const DriverContext* ctx = host.Context;
    if (ctx->PostCallCharge)
        ctx->PostCallCharge(ctx->Host, code, &start, &startAgain, &duration, room.c_str(), zero, charge,
                            calledNumber.c_str());
}

void HostPostRoomStatus(const Host& host, const char* code, const DateTime& now, const DateTime& reported,
                        const std::string& room, const std::string& employer, const std::string& status) {
    const DriverContext* ctx = host.Context;
    if (ctx->PostRoomStatus)
        ctx->PostRoomStatus(ctx->Host, code, &now, &reported, room.c_str(), employer.c_str(), status.c_str());
}

// The callback takes wakeUp before the room and wakeUpAgain after it; both are passed as given,
// without a check that they agree.
void HostPostWakeUpEvent(const Host& host, const char* code, const DateTime& now, const DateTime& wakeUp,
                         const std::string& room, const DateTime& wakeUpAgain, const std::string& status) {
    const DriverContext* ctx = host.Context;
    if (ctx->PostWakeUpEvent)
        ctx->PostWakeUpEvent(ctx->Host, code, &now, &wakeUp, room.c_str(), &wakeUpAgain, status.c_str());
}

}  // namespace pbxlink
