// numbered_send.h: the one way the driver sends a packet of its own that
// the PBX must acknowledge.
//
// Every guest-room command and the keep-alive is built the same way: the
// moment of sending is taken once, the packet takes the next sequence
// number, its items are laid out in the command's order followed by Date
// and Time of that moment. Values go onto the wire as they are; a value
// holding a double quote, "<" or "&" would end its attribute early or be
// read as markup by the PBX, so such a packet is never written.
#ifndef PBXLINK_PROTOCOL_NUMBERED_SEND_H
#define PBXLINK_PROTOCOL_NUMBERED_SEND_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_calls.h"
#include "link/receive_state.h"
#include "protocol/send_path.h"
#include "protocol/sequence_state.h"
#include "trace/trace_writer.h"

namespace pbxlink {

// One data item before it is formatted.
struct PacketItem {
    std::string_view Field;
    std::string Value;
};

struct NumberedPacket {
    int32_t Sequence = 0;
    std::string Text;
    // False when a value holds a double quote, "<" or "&": the packet must
    // not be written.
    bool Writable = true;
};

// True when the value can stand between the double quotes of an attribute
// without changing the packet's structure.
bool IsSafeValue(std::string_view value);

// Takes the next sequence number and builds the packet: the given items in
// order, then Date and Time of `sentAt` in the wire formats
// (pbx_date_time.h).
NumberedPacket BuildNumberedPacket(SequenceState& sequences, std::string_view command,
                                   const std::vector<PacketItem>& items, const DateTime& sentAt);

// What a numbered send shows besides the acknowledgment wait's messages.
struct NumberedSendTexts {
    // Shown with the moment of sending once the packet is built, before it
    // is written; nullptr: nothing.
    const char* Announce = nullptr;
    WriteFailureTexts Failure;
};

// A whole numbered send: builds the packet at the current date-time, writes
// it through the send path and waits for its acknowledgment. A packet that
// is not writable is handled like a refused write: the refusal shown,
// nothing traced, NotWritten. Any SendResult (send_path.h) can come back:
// the write's when it failed, else the wait's. This form has the common
// texts: no announcement, a silent system error.
SendResult SendNumbered(const Host& host, TraceState& trace, ReceiveState& receive, SequenceState& sequences,
                        std::string_view command, const std::vector<PacketItem>& items);
// The same with a sender's own texts.
SendResult SendNumbered(const Host& host, TraceState& trace, ReceiveState& receive, SequenceState& sequences,
                        std::string_view command, const std::vector<PacketItem>& items, const NumberedSendTexts& texts);

}  // namespace pbxlink

#endif
