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

#include "driver/driver_state.h"
#include "host/host_calls.h"
#include "driver/keep_alive.h"
#include "jobs/process_next_job.h"
#include "link/receive_packet.h"
#include "platform/clock.h"
#include "protocol/process_packet.h"
#include "trace/trace_writer.h"

namespace pbxlink {

namespace {

struct LoopState {
    // A link loss has not been reported yet; one loss is reported once.
    bool LossPending = true;
};

void HandleLinkDown(const DriverContext* ctx, LoopState* loop) {
    if (loop->LossPending) {
        HostResetLink(ctx);
        WriteTrace(ctx, kTraceEvent, "Detektiran je prekid komunikacije");
        HostShowMessageNow(ctx, "Prekinuta je veza sa telefonskom centralom");
        HostSetAlarm(ctx, true);
        loop->LossPending = false;
    }
    Driver().TxSequence = 0;
}

void HandleLinkEstablished(const DriverContext* ctx, LoopState* loop) {
    WriteTrace(ctx, kTraceEvent, "Komunikacija je ponovo uspostavljena");
    Driver().LastActivityClock = ClockMs();
    ResetProtocolState();
    if (SendKeepAlive(ctx) == SendResult::Ok) {
        HostShowMessageNow(ctx, "Ponovo je uspostavljena veza sa telefonskom centralom");
        HostSetAlarm(ctx, false);
        loop->LossPending = true;
    } else {
        HostSetAlarm(ctx, true);
    }
}

// The PBX did not answer a job in time (or the host asked to stop while the
// job was taken).
void TimeOut(const DriverContext* ctx, LoopState* loop) {
    HostShowMessageNow(ctx, "Istek vremena za odgovor: Telefonska Centrala se ne odaziva");
    HostSetAlarm(ctx, true);
    HostResetLink(ctx);
    WriteTrace(ctx, kTraceEvent, "Timeout: Komunikacija je prekinuta");
    ResetProtocolState();
    loop->LossPending = true;
}

void KeepAliveTest(const DriverContext* ctx, LoopState* loop) {
    DriverState& d = Driver();
    if (WholeSecondsBetween(d.LastActivityClock, ClockMs()) <= kKeepAliveIdleSeconds) return;
    if (SendKeepAlive(ctx) == SendResult::NoAnswer) {
        HostResetLink(ctx);
        WriteTrace(ctx, kTraceEvent, "Timeout:Komunikacija je prekinuta");
        ResetProtocolState();
        HostShowMessageNow(ctx, "Telefonska centrala ne odgovara na poruku keepAlive");
        HostSetAlarm(ctx, true);
        loop->LossPending = true;
    } else {
        HostSetAlarm(ctx, false);
    }
    d.LastActivityClock = ClockMs();
}

void LinkUpWork(const DriverContext* ctx, LoopState* loop) {
    const JobResult j = ProcessNextJob(ctx);
    if (j == JobResult::StopOrSystemError || j == JobResult::NoAnswer) {
        TimeOut(ctx, loop);
        return;
    }
    std::string packet;
    if (ReceivePacket(ctx, &packet) == ReceiveResult::Packet) {
        Driver().LastActivityClock = ClockMs();
        // The packet has been answered or refused; nothing here depends on which.
        static_cast<void>(ProcessPacket(ctx, std::move(packet)));
    }
    KeepAliveTest(ctx, loop);
}

const char kOutOfMemory[] = "Nema dovoljno memorije";

void RecoverFromFailedPass(const DriverContext* ctx) noexcept {
    ClearReceiveState();
    try {
        WriteTrace(ctx, kTraceEvent, kOutOfMemory);
    } catch (...) {
        // Still no memory for the trace line: the staff message below
        // needs none.
    }
    HostShowMessageNow(ctx, kOutOfMemory);
}

void RunPass(const DriverContext* ctx, LoopState* loop) {
    int32_t state = HostLinkState(ctx);
    if (state == kLinkDown) {
        HandleLinkDown(ctx, loop);
        return;
    }
    if (state == kLinkEstablished) {
        HandleLinkEstablished(ctx, loop);
        return;
    }
    if (state == kLinkUp) loop->LossPending = true;
    LinkUpWork(ctx, loop);
}

}  // namespace

int32_t RunSupervisionLoop(const DriverContext* ctx) {
    Driver().LastActivityClock = ClockMs();
    try {
        WriteTrace(ctx, kTraceEvent, "Pokretanje komunikacije");
    } catch (...) {
        RecoverFromFailedPass(ctx);
    }
    if (HostStopRequested(ctx)) return 0;
    LoopState loop;
    for (;;) {
        try {
            RunPass(ctx, &loop);
        } catch (...) {
            RecoverFromFailedPass(ctx);
        }
        if (HostStopRequested(ctx)) return 0;
    }
}

}  // namespace pbxlink
