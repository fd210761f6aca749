// session.h: the whole state of one driver, and the entry that runs it.
//
// A Session holds each subsystem's part of the state, kept from one call of
// RunSession to the next: the receive framing (link/), the sequence numbers
// (protocol/), what the trace writer keeps (trace/) and the activity clock
// (driver/), together with the platform table every part reaches the
// system through. Only driver/ holds a whole Session; every call below it
// receives just the parts it works on.
//
// Run, the library's one export, runs the one Session that lives as long as
// the library is loaded (on the system's platform table), so its state is
// shared by every Run and survives from one Run to the next. Tests, fuzz
// targets and benchmarks build a Session of their own on a fake platform
// table and enter through RunSession with every callback of the context:
//
//   pbxlink::Session session(fakePlatform);
//   pbxlink::RunSession(session, &context);
#ifndef PBXLINK_DRIVER_SESSION_H
#define PBXLINK_DRIVER_SESSION_H

#include <cstdint>

#include "driver/activity_clock.h"
#include "link/receive_state.h"
#include "pbxlink/driver_context.h"
#include "platform/platform.h"
#include "protocol/sequence_state.h"
#include "trace/trace_writer.h"

namespace pbxlink {

struct Session {
    // A session of a link on which nothing happened yet, on this table.
    explicit Session(const pbxlink::Platform& platform) : Platform(platform) {}

    // Copied in when the session is made; never changed after.
    pbxlink::Platform Platform;
    TraceState Trace;
    ReceiveState Receive;
    SequenceState Sequences;
    ActivityClock Activity;
};

// The supervision loop on this session, until the host asks to stop;
// always returns 0, and no exception leaves it. A null context returns 0 at
// once.
int32_t RunSession(Session& session, const DriverContext* ctx);

// Forgets what was received (ClearReceiveState) and starts the sequence
// numbers again (ResetSequences): what the driver does when the link is
// found re-established or declared timed out.
void ResetProtocolState(Session& session);

}  // namespace pbxlink

#endif
