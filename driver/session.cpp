// session.cpp: the internal entry and the protocol reset of a session.
//
// RunSession never fails and never reports an error: every callback failure
// is handled where it happens, and it returns 0 once the host asks to stop.
#include "driver/session.h"

#include "driver/supervision_loop.h"

namespace pbxlink {

int32_t RunSession(Session& session, const DriverContext* ctx) {
    if (ctx == nullptr) return 0;
    // The loop catches everything thrown inside a pass; this is the last
    // guard, so that no exception ever reaches a C or Windows host.
    try {
        return RunSupervisionLoop(session, ctx);
    } catch (...) {
        return 0;
    }
}

void ResetProtocolState(Session& session) {
    ClearReceiveState(session.Receive);
    ResetSequences(session.Sequences);
}

}  // namespace pbxlink
