// wire.cpp: packet texts, frames, cutting and reading.
//
// What it guarantees: see wire.h. The cutter's work is linear in the bytes
// fed: a search never goes back over bytes already searched for the mark it
// looks for.
#include "wire.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <pugixml.hpp>

namespace pbxsim {

namespace {

// Both marks must stay in lower case, because FindNoCase lowers only the text. The trailing space
// belongs to the mark, so "<Msg>" does not start a packet.
constexpr std::string_view kStartMark = "<msg ";
constexpr std::string_view kEndMark = "</msg>";

// The cast to unsigned char matters: std::tolower is undefined for negative values other than EOF,
// which a byte such as E8 gives where char is signed.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Index of the first case-insensitive occurrence of mark (lower case) in
// text at or after from; npos when none.
size_t FindNoCase(std::string_view text, std::string_view mark, size_t from) {
    if (mark.size() > text.size()) return std::string_view::npos;
    // Written as a sum, because text.size() - mark.size() would wrap around for a text shorter
    // than the mark.
    for (size_t i = from; i + mark.size() <= text.size(); ++i) {
        size_t k = 0;
        while (k < mark.size() && Lower(text[i + k]) == mark[k]) ++k;
        if (k == mark.size()) return i;
    }
    return std::string_view::npos;
}

}  // namespace

std::string FormatPacket(std::string_view command, int32_t sequence, const Items& items) {
    std::string text = "<Msg Command=\"";
    text += command;
    text += "\" Sequence=\"";
    text += std::to_string(sequence);
    text += "\">";
    for (const Item& item : items) {
        text += "<Data Field=\"";
        text += item.first;
        text += "\" Value=\"";
        text += item.second;
        text += "\"/>";
    }
    // The two line ends lie after the end mark, so PacketCutter does not return them as part of
    // the packet.
    text += "</Msg>\r\n\r\n";
    return text;
}

std::string Frame(std::string_view payload) {
    std::string frame;
    frame.reserve(payload.size() + 4);
    // Only the header value wraps; the payload is appended whole. A payload of 300 bytes gives
    // 0x01 and 0x2C.
    const size_t length = payload.size() % 65536;
    frame += kStx;
    frame += static_cast<char>((length >> 8) & 0xFF);
    frame += static_cast<char>(length & 0xFF);
    frame += payload;
    frame += kEtx;
    return frame;
}

bool SameName(std::string_view a, std::string_view b) {
    // Sizes are compared first because std::equal reads as many characters from b as a has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

std::optional<std::string> FindItem(const Items& items, std::string_view field) {
    // The first match wins when a field is repeated, and a field present with an empty value
    // returns an empty string, not nullopt.
    for (const Item& item : items)
        if (SameName(item.first, field)) return item.second;
    return std::nullopt;
}

std::optional<Packet> ParsePacket(std::string_view text) {
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed =
        doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_latin1);
    if (!parsed) return std::nullopt;
    pugi::xml_node msg;
    // There is no break, so the last top-level Msg element is the one read. Repeated attributes
    // below behave alike: the later value replaces the earlier.
    for (pugi::xml_node node : doc.children())
        if (node.type() == pugi::node_element && SameName(node.name(), "Msg")) msg = node;
    if (!msg) return std::nullopt;
    Packet packet;
    for (pugi::xml_attribute a : msg.attributes()) {
        if (SameName(a.name(), "Command")) packet.Command = a.value();
        if (SameName(a.name(), "Sequence")) packet.SequenceText = a.value();
    }
    const std::string& s = packet.SequenceText;
    int32_t number = 0;
    // from_chars takes no leading space or "+", and reports an error for empty text or a number
    // outside int32_t. It stops at the first character that is no digit, so "12x" succeeds with 12
    // and only the check of end against the text's end rejects it.
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), number);
    packet.SequenceIsNumber = error == std::errc() && end == s.data() + s.size() && !s.empty();
    packet.Sequence = packet.SequenceIsNumber ? number : 0;
    for (pugi::xml_node child : msg.children()) {
        if (child.type() != pugi::node_element || !SameName(child.name(), "Data")) continue;
        // A Data element lacking Field or Value is still kept, with that half left empty.
        Item item;
        for (pugi::xml_attribute a : child.attributes()) {
            if (SameName(a.name(), "Field")) item.first = a.value();
            if (SameName(a.name(), "Value")) item.second = a.value();
        }
        packet.Data.push_back(std::move(item));
    }
    return packet;
}

std::vector<std::string> PacketCutter::Feed(std::string_view bytes) {
    std::vector<std::string> packets;
    // Only the tail that could still hold part of a mark needs searching
    // again; everything before it has been searched already.
    const size_t old = buffer_.size();
    buffer_.append(bytes.data(), bytes.size());
    // Up to five bytes of an end mark may already be held, so the search backs up that far. With
    // 30 bytes held it resumes at 25, which finds a "</Msg>" whose "</Ms" ended the previous feed.
    size_t searchFrom = old >= kEndMark.size() ? old - kEndMark.size() + 1 : 0;
    for (;;) {
        // Starting at 0 stays cheap: a held packet begins with the mark and matches at once, and
        // otherwise at most four bytes were held over.
        const size_t start = FindNoCase(buffer_, kStartMark, 0);
        if (start == std::string::npos) {
            // Keep only what could begin a start mark.
            const size_t keep = std::min(buffer_.size(), kStartMark.size() - 1);
            buffer_.erase(0, buffer_.size() - keep);
            break;
        }
        if (start > 0) {
            buffer_.erase(0, start);
            // Erasing the front moves every remaining byte down by start, so the resume offset
            // moves with it, stopping at 0 to avoid unsigned wraparound.
            searchFrom = searchFrom > start ? searchFrom - start : 0;
        }
        // The start mark now fills the first five bytes, so no end mark can begin before offset 5.
        const size_t end = FindNoCase(buffer_, kEndMark, std::max(searchFrom, kStartMark.size()));
        // The packet is unfinished: buffer_ keeps it from its start mark on, and the next Feed
        // continues here.
        if (end == std::string::npos) break;
        const size_t length = end + kEndMark.size();
        packets.push_back(buffer_.substr(0, length));
        buffer_.erase(0, length);
        // The old offset referred to the bytes just removed; keeping it could skip the end mark of
        // a short packet that follows in the same buffer.
        searchFrom = 0;
    }
    return packets;
}

}  // namespace pbxsim
