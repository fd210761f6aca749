// send_path.cpp: the last step of every send, numbered or not: handing the
// packet to the host and telling the caller what became of it.
//
// What it guarantees: the whole packet text, its CR LF CR LF included, goes
// to WriteData in one call with nothing added; only a packet the host took
// is traced (as TX); a refusal is shown to the staff once and reported as 3;
// the host's system error is reported as -1 without a message, since the
// supervision loop reacts to the link state instead. Nothing is retried.
#include "protocol/send_path.h"

#include "driver/host_calls.h"
#include "trace/trace_writer.h"

namespace pbxlink {

SendResult WritePacket(const DriverContext* ctx, const std::string& packet) {
    const int32_t answer = HostWriteData(ctx, packet);
    if (answer == kHostSystemError) return SendResult::SystemError;
    if (answer != 0) {
        HostShowMessageNow(ctx, "Neuspjelo slanje paketa");
        return SendResult::NotWritten;
    }
    WriteTrace(ctx, kTraceTx, packet);
    return SendResult::Ok;
}

}  // namespace pbxlink
