// process_packet.h: the handling of one packet the PBX sent.
//
// ProcessPacket parses the packet, warns about a gap in the sequence
// numbers, shows which command arrived, hands the data to the command's
// handler and answers the PBX with an Acknowledgment: for a record
// (PostCharge, RoomStatus, WakeUpStatus) only after its handler has
// returned, so that the host has taken the record before the PBX hears
// that it arrived; for the PBX's KeepAlive before its handler.
#ifndef PBXLINK_PROTOCOL_PROCESS_PACKET_H
#define PBXLINK_PROTOCOL_PROCESS_PACKET_H

#include <cstdint>
#include <string>

#include "host/host_calls.h"
#include "protocol/dispatch_room.h"
#include "protocol/send_path.h"
#include "protocol/sequence_state.h"
#include "xml/xml_document.h"

namespace pbxlink {

// Ok for every supported command; for an unsupported one the result of the
// error acknowledgment (Ok, NotWritten or SystemError). Never NoAnswer.
// The packet's number becomes sequences.LastRxSequence.
SendResult ProcessPacket(const Host& host, TraceState& trace, SequenceState& sequences, std::string packet);
// The same, parsed and answered in a room kept from packet to packet (the
// supervision loop's): the host sees exactly what the form above shows it.
SendResult ProcessPacket(const Host& host, TraceState& trace, SequenceState& sequences, DispatchRoom& room,
                         const std::string& packet);

// The same for a packet already loaded into doc, positioned on its Msg
// element, with its Command text and Sequence number read: the wait for an
// acknowledgment has parsed every packet it passes on.
SendResult ProcessParsedPacket(const Host& host, TraceState& trace, SequenceState& sequences, XmlDocument& doc,
                               const std::string& command, int32_t sequence);

}  // namespace pbxlink

#endif
