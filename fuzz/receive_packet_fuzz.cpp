// receive_packet_fuzz.cpp: libFuzzer target for the receive framing.
//
// The input is a line script (fuzz_support.h): any byte stream with any
// sequence of ReadByte answers, bytes, "nothing now" and -99, up to
// 1.5 Mi answers from a short input. ReceivePacket is called until the
// stream is used up and nothing is left to cut, and this must hold:
// - every result is 0, 1 or -1, the packet is set only with 0, and 1 comes
//   only with an empty PacketQueue;
// - a packet begins with "<Msg " and ends with "</Msg>" (without regard to
//   case), holds no end mark before its last six bytes and is at most
//   1 MiB long; the staff saw "Primljen je paket: " and that packet (up to
//   a NUL, where the host's text ends) before it was returned;
// - one call takes at most 1 MiB from ReadByte;
// - RxBuffer never holds more than 1 MiB: it is checked at every ReadByte,
//   so the limit holds where bytes are appended, whatever ends a call;
// - drops of unfinished packets stay few: at most one per packet cut, one
//   per MiB of bytes received, and one;
// - the packets do not depend on the timing: the same stream with its
//   pauses left out gives the same packets in the same order.
// The virtual date-time stands still. The trace directory does not exist,
// so every trace write fails at once: a stream paused after every byte
// makes a call, and a trace line, per byte, and writing them would
// outweigh the framing (the driver target keeps the trace).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "pbxlink/driver_context.h"
#include "fuzz_support.h"
#include "host/host_calls.h"
#include "link/receive_packet.h"
#include "platform/date_time.h"
#include "platform/platform.h"
#include "trace/trace_writer.h"
#include "platform/text_fold.h"

namespace {

using pbxfuzz::LineAnswer;
using pbxfuzz::LineEvent;
using pbxfuzz::LineScript;

// The framing's limits: a packet is at most kMaxPacketLength bytes from its
// start mark through its end mark, and RxBuffer never holds more than
// kRxBufferLimit, whatever the timing.
constexpr size_t kPacketLimit = pbxlink::kMaxPacketLength;
constexpr size_t kRxBufferLimit = pbxlink::kRxBufferLimit;
// One call reads at most 1 MiB of answers (and the one that ends it).
constexpr uint64_t kReadsPerCallLimit = (uint64_t{1} << 20) + 1;
constexpr size_t kMaxAnswers = size_t{3} << 19;

const std::string kReceivedText = "Primljen je paket: ";
const std::string kDroppedText = "Odba\xE8" "en je nepotpuni paket";

struct FramingHost {
    LineScript* Script = nullptr;
    const pbxlink::ReceiveState* Receive = nullptr;
    uint64_t Bytes = 0;  // answers that brought a byte
    uint64_t ReadsThisCall = 0;
    uint64_t Drops = 0;
    uint64_t Cut = 0;            // "Primljen je paket" messages
    std::deque<uint64_t> Shown;  // hashes of those messages, oldest first
};

PBX_FUZZ_HOT int32_t ReadByte(void* host, unsigned char* byte) {
    auto* h = static_cast<FramingHost*>(host);
    PBX_CHECK(h->Receive->RxBuffer.size() <= kRxBufferLimit);
    PBX_CHECK(++h->ReadsThisCall <= kReadsPerCallLimit);
    LineAnswer answer;
    while (h->Script->Next(&answer)) {
        if (answer.Event != LineEvent::None) continue;
        if (answer.Result == 0) {
            *byte = answer.Byte;
            ++h->Bytes;
        }
        return answer.Result;
    }
    return pbxfuzz::kNothingNow;
}

int32_t ShowMessage(void* host, const DateTime* when, const char* text) {
    auto* h = static_cast<FramingHost*>(host);
    PBX_CHECK(when != nullptr && text != nullptr);
    const std::string_view shown(text);
    if (shown.substr(0, kReceivedText.size()) == kReceivedText) {
        ++h->Cut;
        h->Shown.push_back(pbxfuzz::HashText(0, shown));
    } else if (shown == kDroppedText) {
        ++h->Drops;
    }
    return 0;
}

DateTime FixedNow(void*) { return pbxlink::MakeDateTime(2007, 3, 5, 14, 30, 0); }
int64_t FixedClock(void*) { return 0; }
// A directory that does not exist: every trace line fails, as cheaply as it
// can, and the failure is shown like any other.
bool MissingDirectory(void*, std::string* directory) {
    *directory = pbxfuzz::TraceDirectory() + "/none";
    return true;
}

pbxlink::Platform FuzzPlatform() {
    pbxlink::Platform platform = pbxlink::SystemPlatform();
    platform.ClockMs = &FixedClock;
    platform.LocalNow = &FixedNow;
    platform.ExecutableDirectory = &MissingDirectory;
    // Nothing from the environment steers where the trace goes.
    platform.EnvironmentValue = [](void*, const char*, std::string*) { return false; };
    return platform;
}

void CheckPacket(FramingHost& h, const std::string& packet) {
    PBX_CHECK(pbxfuzz::StartsWithNoCase(packet, "<Msg "));
    PBX_CHECK(pbxfuzz::EndsWithNoCase(packet, "</Msg>"));
    PBX_CHECK(packet.size() >= 11 && packet.size() <= kPacketLimit);
    const size_t end = pbxlink::FindNoCase("</Msg>", packet, 0);
    PBX_CHECK(end == packet.size() - 6);
    PBX_CHECK(!h.Shown.empty());
    const std::string shown = kReceivedText + packet.substr(0, packet.find('\0'));
    PBX_CHECK(h.Shown.front() == pbxfuzz::HashText(0, shown));
    h.Shown.pop_front();
}

struct Outcome {
    uint64_t Hash = 0;
    uint64_t Packets = 0;
};

Outcome RunFraming(const pbxlink::Platform& platform, LineScript& script, bool wholeTiming) {
    // The receive state and trace state of a freshly loaded library.
    pbxlink::ReceiveState receive;
    pbxlink::TraceState trace;
    script.Rewind(wholeTiming);
    FramingHost host;
    host.Script = &script;
    host.Receive = &receive;
    DriverContext ctx{};
    ctx.Host = &host;
    ctx.ReadByte = &ReadByte;
    ctx.ShowMessage = &ShowMessage;
    ctx.TraceName = "FUZZ";
    ctx.TraceNumber = 1;
    const pbxlink::Host out{&ctx, &platform};

    Outcome outcome;
    for (;;) {
        const std::string unset = "\x01unset";
        std::string packet = unset;
        host.ReadsThisCall = 0;
        const pbxlink::ReceiveResult r = pbxlink::ReceivePacket(out, trace, receive, &packet);
        PBX_CHECK(r == pbxlink::ReceiveResult::Packet || r == pbxlink::ReceiveResult::NoPacket ||
                  r == pbxlink::ReceiveResult::SystemError);
        if (r == pbxlink::ReceiveResult::Packet) {
            CheckPacket(host, packet);
            outcome.Hash = pbxfuzz::HashText(outcome.Hash, packet);
            ++outcome.Packets;
            continue;
        }
        PBX_CHECK(packet == unset);
        if (r == pbxlink::ReceiveResult::NoPacket) {
            PBX_CHECK(receive.PacketQueue.empty());
            if (script.Done()) break;
        }
    }
    PBX_CHECK(receive.RxBuffer.size() <= kRxBufferLimit);
    PBX_CHECK(host.Shown.empty());
    PBX_CHECK(host.Drops <= host.Cut + host.Bytes / kPacketLimit + 1);
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const pbxlink::Platform platform = FuzzPlatform();
    LineScript script(data, size, kMaxAnswers);
    const Outcome asScripted = RunFraming(platform, script, false);
    if (script.HasPauses()) {
        const Outcome whole = RunFraming(platform, script, true);
        PBX_CHECK(asScripted.Packets == whole.Packets);
        PBX_CHECK(asScripted.Hash == whole.Hash);
    }
    return 0;
}
