// send_path.h: the last step of every send: writing a packet to the link,
// and the result every sender reports.
#ifndef PBXLINK_PROTOCOL_SEND_PATH_H
#define PBXLINK_PROTOCOL_SEND_PATH_H

#include <cstdint>
#include <string>

#include "host/host_calls.h"
#include "trace/trace_writer.h"

namespace pbxlink {

// The result of a send, the one contract of every sender: writing a packet
// (WritePacket, the two acknowledgments the driver sends, ProcessPacket)
// gives Ok, NotWritten or SystemError; a numbered send (the guest-room
// commands and the keep-alive) goes on to wait for its acknowledgment and
// may also give NoAnswer or ErrorAnswer. The values are those the callers
// and the host have always seen.
enum class [[nodiscard]] SendResult : int32_t {
    Ok = 0,            // written (and, for numbered sends, acknowledged)
    NoAnswer = 1,      // the PBX did not answer, or the wait was abandoned
    ErrorAnswer = 2,   // the PBX answered with an error
    NotWritten = 3,    // WriteData refused the packet, or it was never written
    SystemError = -1,  // the host's system error on the link
};

// What a sender shows when its packet does not get through.
struct WriteFailureTexts {
    // Shown with the current date-time when WriteData refuses the packet.
    const char* Refused = "Neuspjelo slanje paketa";
    // Shown with the moment of sending when WriteData reports the host's
    // system error; nullptr: nothing is shown, the supervision loop reacts
    // to the link state instead.
    const char* SystemError = nullptr;
};

// WriteData with the packet's bytes. -99: SystemError, no trace. Any other
// nonzero answer: the refusal shown, NotWritten, no trace. 0: traced as TX,
// Ok. This form has the common texts (a silent system error).
SendResult WritePacket(const Host& host, TraceState& trace, const std::string& packet);
// The same with a sender's own texts; sentAt stamps the system error's.
SendResult WritePacket(const Host& host, TraceState& trace, const std::string& packet, const DateTime& sentAt,
                       const WriteFailureTexts& texts);

}  // namespace pbxlink

#endif
