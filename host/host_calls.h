// host_calls.h: the driver's calls into the host, one small function per
// callback of the DriverContext. This unit is the only code that calls
// through the context.
//
// Every callback gets the context's Host value first. A callback slot the
// host left empty is answered as "nothing": no job, no byte now, not
// written, no stop, link up; messages and posted records go nowhere.
#ifndef PBXLINK_HOST_HOST_CALLS_H
#define PBXLINK_HOST_HOST_CALLS_H

#include <cstdint>
#include <string>
#include <string_view>

#include "pbxlink/driver_context.h"

namespace pbxlink {

// ReadByte and WriteData answer this for the host's system error on the link.
constexpr int32_t kHostSystemError = -99;

int32_t HostGetJob(const DriverContext* ctx, JobRecord* job);
void HostReleaseJob(const DriverContext* ctx, JobRecord* job);
void HostSetJobError(const DriverContext* ctx, const char* code, JobRecord* job);
int32_t HostReadByte(const DriverContext* ctx, unsigned char* byte);
int32_t HostWriteData(const DriverContext* ctx, std::string_view bytes);
bool HostStopRequested(const DriverContext* ctx);
int32_t HostLinkState(const DriverContext* ctx);
void HostResetLink(const DriverContext* ctx);
void HostSetAlarm(const DriverContext* ctx, bool raised);
// The text is passed NUL-terminated; a NUL inside it ends what the host sees.
void HostShowMessage(const DriverContext* ctx, const DateTime& when, const std::string& text);
void HostShowMessage(const DriverContext* ctx, const DateTime& when, const char* text);
// ShowMessage stamped with the current date-time. The form for a fixed text
// allocates nothing.
void HostShowMessageNow(const DriverContext* ctx, const std::string& text);
void HostShowMessageNow(const DriverContext* ctx, const char* text);

// The three records the driver posts: a call charge, a room status, a
// wake-up event. Texts are passed NUL-terminated.
void HostPostCallCharge(const DriverContext* ctx, int32_t code, const DateTime& start, const DateTime& startAgain,
                        const DateTimeSpan& duration, const std::string& room, int32_t zero, double charge,
                        const std::string& calledNumber);
void HostPostRoomStatus(const DriverContext* ctx, const char* code, const DateTime& now, const DateTime& reported,
                        const std::string& room, const std::string& employer, const std::string& status);
void HostPostWakeUpEvent(const DriverContext* ctx, const char* code, const DateTime& now, const DateTime& wakeUp,
                         const std::string& room, const DateTime& wakeUpAgain, const std::string& status);

}  // namespace pbxlink

#endif
