// send_path.cpp: the last step of every send, numbered or not: handing the
// packet to the host and telling the caller what became of it.
//
// What it guarantees: the whole packet text, its CR LF CR LF included, goes
// to WriteData in one call with nothing added; only a packet the host took
// is traced (as TX); a refusal is shown to the staff once and reported as
// NotWritten; the host's system error is reported as SystemError, without a
// message unless the sender has one of its own. Nothing is retried.
#include "protocol/send_path.h"

#include "host/host_calls.h"
#include "trace/trace_writer.h"

namespace pbxlink {

SendResult WritePacket(const Host& host, TraceState& trace, const std::string& packet) {
    return WritePacket(host, trace, packet, DateTime{}, WriteFailureTexts{});
}

SendResult WritePacket(const Host& host, TraceState& trace, const std::string& packet, const DateTime& sentAt,
                       const WriteFailureTexts& texts) {
    const int32_t answer = HostWriteData(host, packet);
    if (answer == kHostSystemError) {
        if (texts.SystemError != nullptr) HostShowMessage(host, sentAt, texts.SystemError);
        return SendResult::SystemError;
    }
    if (answer != 0) {
        HostShowMessageNow(host, texts.Refused);
        return SendResult::NotWritten;
    }
    WriteTrace(host, trace, kTraceTx, packet);
    return SendResult::Ok;
}

}  // namespace pbxlink
