// keep_alive.cpp: the keep-alive exchange that proves the PBX still answers.
//
// It is a numbered send like the guest-room commands (same sequence
// numbers, same Date and Time items, same acknowledgment wait), with texts
// of its own: it announces itself before writing, reports the host's system
// error to the staff (other senders stay silent on it) and names itself when
// a write is refused. Its result decides whether the supervision loop
// clears the link alarm or restarts the link.
#include "driver/keep_alive.h"

#include "driver/host_calls.h"
#include "platform/date_time.h"
#include "protocol/numbered_send.h"
#include "protocol/send_path.h"
#include "protocol/wait_acknowledgment.h"
#include "trace/trace_writer.h"

namespace pbxlink {

SendResult SendKeepAlive(const DriverContext* ctx) {
    const DateTime now = CurrentDateTime();
    NumberedPacket packet = BuildNumberedPacket("KeepAlive", {}, now);
    HostShowMessage(ctx, now, "\x8A" "aljem keepAlive");
    // The items are our own date and time, so the packet is always writable;
    // were it not, it would be refused like any write.
    int32_t written = packet.Writable ? HostWriteData(ctx, packet.Text) : 1;
    if (written == kHostSystemError) {
        HostShowMessage(ctx, now, "Neuspjelo slanje, sistemska gre\x9A" "ka");
        return SendResult::SystemError;
    }
    if (written != 0) {
        HostShowMessageNow(ctx, "Neuspjelo slanje paketa keepAlive");
        return SendResult::NotWritten;
    }
    WriteTrace(ctx, kTraceTx, packet.Text);
    return AsSendResult(WaitForAcknowledgment(ctx, packet.Sequence));
}

}  // namespace pbxlink
