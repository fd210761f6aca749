// wire.h: the bytes pbxsim exchanges with the driver.
//
// What it guarantees: a packet text is laid out exactly as the driver lays
// out its own (Msg with Command and Sequence, Data items with Field and
// Value, CR LF CR LF after the end tag); a frame is STX, two bytes, the
// payload and ETX; the cutter hands out every whole "<Msg " ... "</Msg>"
// text from a byte stream, marks found without regard to case, whatever
// the stream was cut into; and a packet is read with pugixml, never with the
// driver's own reader, so the two sides do not share a fault.
#ifndef PBXSIM_WIRE_H
#define PBXSIM_WIRE_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pbxsim {

inline constexpr char kStx = 0x02;
inline constexpr char kEtx = 0x03;

// One data item: a field name and its value.
using Item = std::pair<std::string, std::string>;
using Items = std::vector<Item>;

// A packet as read from the wire or about to be written to it.
struct Packet {
    std::string Command;
    std::string SequenceText;  // the attribute as it came
    int32_t Sequence = 0;      // its number; 0 when it is not one
    bool SequenceIsNumber = false;
    Items Data;
};

// The packet text: "<Msg Command=...>" + items + "</Msg>\r\n\r\n". Values
// are copied as they are, as the driver copies its own.
std::string FormatPacket(std::string_view command, int32_t sequence, const Items& items);

// STX, the two header bytes (the payload's length, high byte first, modulo
// 65536), the payload, ETX.
std::string Frame(std::string_view payload);

// The value of the first item named field (compared without regard to
// case), or nullopt.
std::optional<std::string> FindItem(const Items& items, std::string_view field);

// Case-insensitive equality of ASCII names.
bool SameName(std::string_view a, std::string_view b);

// Reads one packet text; nullopt when it holds no Msg element. The bytes are
// taken as Latin-1, so what comes out is always valid UTF-8.
std::optional<Packet> ParsePacket(std::string_view text);

// Cuts a byte stream into packet texts by the "<Msg " and "</Msg>" marks.
// Bytes outside a packet are passed over; an unfinished packet waits for
// the rest of its bytes.
class PacketCutter {
public:
    // Appends bytes and returns every packet they complete, oldest first.
    std::vector<std::string> Feed(std::string_view bytes);
    // Bytes held for an unfinished packet.
    size_t Pending() const { return buffer_.size(); }
    void Clear() { buffer_.clear(); }

private:
    std::string buffer_;
};

}  // namespace pbxsim

#endif
