// acknowledgment.cpp: the driver's answers to the packets the PBX sends.
//
// What it guarantees: an answer carries the sequence number of the packet
// it answers and leaves TxSequence alone; its items come in the order
// Success, ErrorCode, ErrorMsg; it goes out through the common send path,
// so a refused write is shown once and the host's system error stays
// silent. Nothing waits for the PBX to answer an answer.
#include "protocol/acknowledgment.h"

#include <string>
#include <vector>

#include "protocol/packet_format.h"
#include "protocol/send_path.h"

namespace pbxlink {

namespace {

SendResult SendAnswer(const Host& host, TraceState& trace, int32_t sequence, std::string_view success,
                      std::string_view code, std::string_view text) {
    const std::vector<std::string> items = {FormatDataItem("Success", success), FormatDataItem("ErrorCode", code),
                                            FormatDataItem("ErrorMsg", text)};
    return WritePacket(host, trace, FormatMessage("Acknowledgment", sequence, items));
}

}  // namespace

SendResult SendAcknowledgment(const Host& host, TraceState& trace, int32_t sequence) {
    return SendAnswer(host, trace, sequence, "TRUE", "0", "OK");
}

SendResult SendErrorAcknowledgment(const Host& host, TraceState& trace, int32_t sequence, int32_t code,
                                   std::string_view text) {
    return SendAnswer(host, trace, sequence, "FALSE", std::to_string(code), text);
}

}  // namespace pbxlink
