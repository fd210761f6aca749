// packet_format.h: the text of every packet on the link, and the counter
// that numbers the driver's own packets.
//
// A packet is "<Msg Command="C" Sequence="N">", one
// "<Data Field="F" Value="V"/>" per data item in order, and "</Msg>" with
// CR LF CR LF, with no separators between the parts. Names and values are
// put in as they are.
#ifndef PBXLINK_PROTOCOL_PACKET_FORMAT_H
#define PBXLINK_PROTOCOL_PACKET_FORMAT_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/sequence_state.h"

namespace pbxlink {

// Returns the current TxSequence and advances it; after 32767 comes 0.
int32_t NextSequence(SequenceState& sequences);

std::string FormatDataItem(std::string_view field, std::string_view value);
std::string FormatMessage(std::string_view command, int32_t sequence, const std::vector<std::string>& items);

}  // namespace pbxlink

#endif
