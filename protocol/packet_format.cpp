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

#include <charconv>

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

void FormatMessageInto(std::string& text, std::string_view command, int32_t sequence,
                       std::span<const DataItemText> items) {
    constexpr std::string_view kHead = "<Msg Command=\"";
    constexpr std::string_view kSequence = "\" Sequence=\"";
    constexpr std::string_view kHeadEnd = "\">";
    constexpr std::string_view kItem = "<Data Field=\"";
    constexpr std::string_view kValue = "\" Value=\"";
    constexpr std::string_view kItemEnd = "\"/>";
    constexpr std::string_view kEnd = "</Msg>\r\n\r\n";
    char number[16];
    const std::to_chars_result n = std::to_chars(number, number + sizeof number, sequence);
    const std::string_view sequenceText(number, static_cast<size_t>(n.ptr - number));
    size_t size =
        kHead.size() + command.size() + kSequence.size() + sequenceText.size() + kHeadEnd.size() + kEnd.size();
    for (const DataItemText& item : items)
        size += kItem.size() + item.Field.size() + kValue.size() + item.Value.size() + kItemEnd.size();
    text.clear();
    text.reserve(size);
    text += kHead;
    text += command;
    text += kSequence;
    text += sequenceText;
    text += kHeadEnd;
    for (const DataItemText& item : items) {
        text += kItem;
        text += item.Field;
        text += kValue;
        text += item.Value;
        text += kItemEnd;
    }
    text += kEnd;
}

}  // namespace pbxlink
