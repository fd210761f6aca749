// host_calls.h: the driver's calls into the host, one small function per
// callback of the DriverContext. This unit is the only code that calls
// through the context.
//
// A Host names the outside a call may reach: the host's context and the
// platform table (the posting of "now" stamps messages by its local time).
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
#include "platform/platform.h"

namespace pbxlink {

// ReadByte and WriteData answer this for the host's system error on the link.
constexpr int32_t kHostSystemError = -99;

struct Host {
    const DriverContext* Context = nullptr;
    const pbxlink::Platform* Platform = nullptr;
};

inline int64_t ClockMs(const Host& host) { return ClockMs(*host.Platform); }
inline DateTime LocalNow(const Host& host) { return LocalNow(*host.Platform); }

int32_t HostGetJob(const Host& host, JobRecord* job);
void HostReleaseJob(const Host& host, JobRecord* job);
void HostSetJobError(const Host& host, const char* code, JobRecord* job);
int32_t HostReadByte(const Host& host, unsigned char* byte);
int32_t HostWriteData(const Host& host, std::string_view bytes);
bool HostStopRequested(const Host& host);
int32_t HostLinkState(const Host& host);
void HostResetLink(const Host& host);
void HostSetAlarm(const Host& host, bool raised);
// The text is passed NUL-terminated; a NUL inside it ends what the host sees.
void HostShowMessage(const Host& host, const DateTime& when, const std::string& text);
void HostShowMessage(const Host& host, const DateTime& when, const char* text);
// ShowMessage stamped with the current date-time. The form for a fixed text
// allocates nothing.
void HostShowMessageNow(const Host& host, const std::string& text);
void HostShowMessageNow(const Host& host, const char* text);

// The three records the driver posts: a call charge, a room status, a
// wake-up event. Texts are passed NUL-terminated.
void HostPostCallCharge(const Host& host, int32_t code, const DateTime& start, const DateTime& startAgain,
                        const DateTimeSpan& duration, const std::string& room, int32_t zero, double charge,
                        const std::string& calledNumber);
void HostPostRoomStatus(const Host& host, const char* code, const DateTime& now, const DateTime& reported,
                        const std::string& room, const std::string& employer, const std::string& status);
void HostPostWakeUpEvent(const Host& host, const char* code, const DateTime& now, const DateTime& wakeUp,
                         const std::string& room, const DateTime& wakeUpAgain, const std::string& status);

}  // namespace pbxlink

#endif
