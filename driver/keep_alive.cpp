// keep_alive.cpp: the keep-alive exchange that proves the PBX still answers.
//
// It is a numbered send like the guest-room commands (same sequence
// numbers, same Date and Time items, same acknowledgment wait), with texts
// of its own: it announces itself before writing, reports the host's system
// error to the staff (other senders stay silent on it) and names itself when
// a write is refused. Its result decides whether the supervision loop
// clears the link alarm or restarts the link.
#include "driver/keep_alive.h"

#include "protocol/numbered_send.h"

namespace pbxlink {

namespace {

constexpr NumberedSendTexts kKeepAliveTexts = {
    "\x8A" "aljem keepAlive",
    {"Neuspjelo slanje paketa keepAlive",
     "Neuspjelo slanje, sistemska gre\x9A" "ka"},
};

}  // namespace

SendResult SendKeepAlive(const Host& host, TraceState& trace, ReceiveState& receive, SequenceState& sequences) {
    return SendNumbered(host, trace, receive, sequences, "KeepAlive", {}, kKeepAliveTexts);
}

}  // namespace pbxlink
