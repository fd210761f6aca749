// supervision_loop.cpp: the passes of the supervision loop.
//
// Every problem the loop meets becomes a message for the staff, the link
// alarm and a request to restart the link; the loop itself never fails and
// goes on until the host asks it to stop. There is no sleep between passes:
// the host's callbacks (ReadByte and GetJob above all) set the pace.
//
// Nothing thrown inside a pass leaves the loop. The driver throws nothing of
// its own, so what can arrive is the standard library's report that memory
// ran out (std::bad_alloc, or std::length_error for a size it cannot hold).
// The pass is then abandoned: what was received is freed and any open frame
// ended (the sequence numbers stay), the job dispatcher has already handed
// back a job it had taken, "Nema dovoljno memorije" is traced and shown as
// far as memory allows, and the next pass starts as usual.
#include "driver/supervision_loop.h"

#include <string>

#include "driver/keep_alive.h"
#include "host/host_calls.h"
#include "jobs/process_next_job.h"
#include "link/receive_packet.h"
#include "platform/clock.h"
#include "protocol/process_packet.h"
#include "trace/trace_writer.h"

namespace pbxlink {

namespace {

// What one run of the loop works with: the session, and the host and
// platform it reaches the outside through.
struct Loop {
    pbxlink::Session& Session;
    pbxlink::Host Host;
    // A link loss has not been reported yet; one loss is reported once.
    bool LossPending = true;
};

void Trace(Loop& loop, const char* text) { WriteTrace(loop.Host, loop.Session.Trace, kTraceEvent, text); }

SendResult KeepAlive(Loop& loop) {
    return SendKeepAlive(loop.Host, loop.Session.Trace, loop.Session.Receive, loop.Session.Sequences);
}

void HandleLinkDown(Loop& loop) {
    if (loop.LossPending) {
        HostResetLink(loop.Host);
        Trace(loop, "Detektiran je prekid komunikacije");
        HostShowMessageNow(loop.Host, "Prekinuta je veza sa telefonskom centralom");
        HostSetAlarm(loop.Host, true);
        loop.LossPending = false;
    }
    loop.Session.Sequences.TxSequence = 0;
}

void HandleLinkEstablished(Loop& loop) {
    Trace(loop, "Komunikacija je ponovo uspostavljena");
    loop.Session.Activity.LastActivityClock = ClockMs(loop.Host);
    ResetProtocolState(loop.Session);
    if (KeepAlive(loop) == SendResult::Ok) {
        HostShowMessageNow(loop.Host, "Ponovo je uspostavljena veza sa telefonskom centralom");
        HostSetAlarm(loop.Host, false);
        loop.LossPending = true;
    } else {
        HostSetAlarm(loop.Host, true);
    }
}

// The PBX did not answer a job in time (or the host asked to stop while the
// job was taken).
void TimeOut(Loop& loop) {
    HostShowMessageNow(loop.Host, "Istek vremena za odgovor: Telefonska Centrala se ne odaziva");
    HostSetAlarm(loop.Host, true);
    HostResetLink(loop.Host);
    Trace(loop, "Timeout: Komunikacija je prekinuta");
    ResetProtocolState(loop.Session);
    loop.LossPending = true;
}

void KeepAliveTest(Loop& loop) {
    ActivityClock& activity = loop.Session.Activity;
    if (WholeSecondsBetween(activity.LastActivityClock, ClockMs(loop.Host)) <= kKeepAliveIdleSeconds) return;
    if (KeepAlive(loop) == SendResult::NoAnswer) {
        HostResetLink(loop.Host);
        Trace(loop, "Timeout:Komunikacija je prekinuta");
        ResetProtocolState(loop.Session);
        HostShowMessageNow(loop.Host, "Telefonska centrala ne odgovara na poruku keepAlive");
        HostSetAlarm(loop.Host, true);
        loop.LossPending = true;
    } else {
        HostSetAlarm(loop.Host, false);
    }
    activity.LastActivityClock = ClockMs(loop.Host);
}

void LinkUpWork(Loop& loop) {
    Session& s = loop.Session;
    const JobResult j = ProcessNextJob(loop.Host, s.Trace, s.Receive, s.Sequences);
    if (j == JobResult::StopOrSystemError || j == JobResult::NoAnswer) {
        TimeOut(loop);
        return;
    }
    std::string packet;
    if (ReceivePacket(loop.Host, s.Trace, s.Receive, &packet) == ReceiveResult::Packet) {
        s.Activity.LastActivityClock = ClockMs(loop.Host);
        // The packet has been answered or refused; nothing here depends on which.
        static_cast<void>(ProcessPacket(loop.Host, s.Trace, s.Sequences, std::move(packet)));
    }
    KeepAliveTest(loop);
}

const char kOutOfMemory[] = "Nema dovoljno memorije";

void RecoverFromFailedPass(Loop& loop) noexcept {
    ClearReceiveState(loop.Session.Receive);
    try {
        Trace(loop, kOutOfMemory);
    } catch (...) {
        // Still no memory for the trace line: the staff message below
        // needs none.
    }
    HostShowMessageNow(loop.Host, kOutOfMemory);
}

void RunPass(Loop& loop) {
    int32_t state = HostLinkState(loop.Host);
    if (state == kLinkDown) {
        HandleLinkDown(loop);
        return;
    }
    if (state == kLinkEstablished) {
        HandleLinkEstablished(loop);
        return;
    }
    if (state == kLinkUp) loop.LossPending = true;
    LinkUpWork(loop);
}

}  // namespace

int32_t RunSupervisionLoop(Session& session, const DriverContext* ctx) {
    Loop loop{session, Host{ctx, &session.Platform}};
    session.Activity.LastActivityClock = ClockMs(loop.Host);
    try {
        Trace(loop, "Pokretanje komunikacije");
    } catch (...) {
        RecoverFromFailedPass(loop);
    }
    if (HostStopRequested(loop.Host)) return 0;
    for (;;) {
        try {
            RunPass(loop);
        } catch (...) {
            RecoverFromFailedPass(loop);
        }
        if (HostStopRequested(loop.Host)) return 0;
    }
}

}  // namespace pbxlink
