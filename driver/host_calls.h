// host_calls.h: the driver's calls into the host, one small function per
// callback of the DriverContext.
//
// Every callback gets the context's Host value first. A callback slot the
// host left empty is answered as "nothing": no job, no byte now, not
// written, no stop, link up; messages go nowhere.
//
// The three callbacks that post records to the host have no function here:
// their callers call through the context themselves, each testing the slot
// for empty first. PostCallCharge is called from protocol/post_charge.cpp,
// PostRoomStatus from protocol/status_reports.cpp, and PostWakeUpEvent from
// two places: protocol/status_reports.cpp (a reported wake-up status) and
// jobs/process_next_job.cpp (a wake-up set or cancel that was sent).
#ifndef PBXLINK_DRIVER_HOST_CALLS_H
#define PBXLINK_DRIVER_HOST_CALLS_H

#include <cstdint>
#include <string>
#include <string_view>

#include "driver/driver_context.h"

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

}  // namespace pbxlink

#endif
