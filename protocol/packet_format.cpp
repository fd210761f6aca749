// packet_format.cpp: the one way a packet text is laid out, and the counter
// that numbers the driver's own packets.
//
// What it guarantees: every packet the driver writes has exactly the form
// the PBX parses, with no separators between its parts and CR LF CR LF at
// the end; field names and values are copied as they are (a caller that
// takes values from outside checks them first). Sequence numbers run
// 0 to 32767 and then start again at 0, and the number is written in plain
// decimal whatever the process locale.
#include "protocol/packet_format.h"

namespace pbxlink {

namespace {

constexpr int64_t kLastSequence = 0x7FFF;

}  // namespace

int32_t NextSequence(SequenceState& d) {
    const int32_t current = d.TxSequence;
    // Widened so that a counter somehow left at the top of its range wraps
    // instead of overflowing.
    const int64_t next = static_cast<int64_t>(current) + 1;
    d.TxSequence = next > kLastSequence ? 0 : static_cast<int32_t>(next);
    return current;
}

std::string FormatDataItem(std::string_view field, std::string_view value) {
    std::string item;
    item.reserve(field.size() + value.size() + 28);
    item += "<Data Field=\"";
    item += field;
    item += "\" Value=\"";
    item += value;
    item += "\"/>";
    return item;
}

std::string FormatMessage(std::string_view command, int32_t sequence, const std::vector<std::string>& items) {
    std::string text;
    text += "<Msg Command=\"";
    text += command;
    text += "\" Sequence=\"";
    text += std::to_string(sequence);
    text += "\">";
    for (const std::string& item : items) text += item;
    text += "</Msg>\r\n\r\n";
    return text;
}

}  // namespace pbxlink
