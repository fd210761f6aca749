// receive_packet.cpp: the receive framing and the packet queue.
//
// The PBX's bytes arrive one ReadByte at a time and carry no packet
// boundaries of their own; this unit turns them into whole packet texts.
// What it guarantees:
// - A frame may pause. Whether a frame is open, and how many of the two
//   bytes after its STX are still to be dropped, lives in the receive
//   state and carries over from call to call; only -99 from ReadByte and the
//   supervision loop's protocol reset end a frame.
// - One call takes at most kMaxReadPerCall bytes from ReadByte and traces
//   the frame bytes it took in as one RX line, before any message about what
//   they brought, so a line that never falls silent cannot keep the caller
//   from returning.
// - Timing changes nothing. Every frame byte is decided as it is appended to
//   RxBuffer, so the packets and the drops depend on the frame bytes alone,
//   not on how they are split over frames and calls. A packet runs from a
//   start mark to the first end mark after it and is at most
//   kMaxPacketLength bytes long, both marks included; when an end mark comes,
//   its packet begins at the first start mark after the last packet that lies
//   within that length of the end mark's end. A start mark that has fallen
//   kMaxPacketLength bytes behind the newest byte without an end mark can no
//   longer begin a packet: the packet from it is dropped, and the first later
//   start mark still within reach takes over. Streams that never reach the
//   limit give exactly the packets the marks alone define.
// - A drop is reported once, with a trace line and a message for the staff
//   (kDroppedText); no further drop is reported until a packet is cut or no
//   start mark is left within reach, however many start marks the limit
//   leaves behind meanwhile (a flood of "<Msg " is one drop).
// - Memory is bounded whatever the calls and their answers: RxBuffer never
//   holds more than kRxBufferLimit bytes, nor reserves room for more. After
//   each call that ends otherwise than on -99 it holds the packet being
//   received, from its start mark, or, with none, its last 4 bytes past the
//   cut packets (a "<Msg " split over two frames may begin there); only after
//   a drop may it also keep up to a sixteenth of kMaxPacketLength of text
//   before that start mark.
// - Time is linear in the bytes received: each byte is appended once and
//   tested against a mark once; a start mark given up costs a search that
//   begins past the last one (4 bytes of overlap at most); each packet is
//   copied out once; and RxBuffer lets go of its head only when the bytes it
//   keeps, which must move, number no more than 16 times the bytes it lets
//   go or no more than those that came since the last hand-over (plus 4), so
//   a byte is moved about 16 times at most on average. The receive state's
//   RxWork counts all of this work.
// - A call that ends on -99 hands nothing on: its bytes are decided, but the
//   packets stay in RxBuffer and are shown and queued, in order, by the next
//   call that ends otherwise. Only when RxBuffer has to make room during such
//   a call (its packets then leave it as texts) does that call hand on what
//   was decided before it returns -1, so nothing waits outside the limit.
#include "link/receive_packet.h"

#include <algorithm>
#include <utility>

#include "host/host_calls.h"
#include "platform/text_fold.h"
#include "trace/trace_writer.h"

namespace pbxlink {

namespace {

constexpr unsigned char kStx = 0x02;
constexpr unsigned char kEtx = 0x03;
constexpr int kBytesDroppedAfterStx = 2;

constexpr std::string_view kStartMark = "<Msg ";
constexpr std::string_view kEndMark = "</Msg>";
// A start mark split over two frames may begin in the last bytes of a
// buffer that holds none.
constexpr size_t kKeptWithoutStart = kStartMark.size() - 1;
// Bytes RxBuffer keeps may be moved when it lets go of its head only if they
// are at most this many times the bytes let go.
constexpr size_t kMovesPerByteLetGo = kMaxPacketLength / (kRxBufferLimit - kMaxPacketLength);

const char kReceivedText[] = "Primljen je paket: ";
const char kDroppedText[] = "Odba\xE8" "en je nepotpuni paket";

// The frame bytes of one call: where they begin in RxBuffer, and those that
// RxBuffer had to let go of before they were traced.
struct CallBytes {
    size_t From = 0;
    std::string LetGo;
    bool MadeRoom = false;
};

bool TakeOldestPacket(ReceiveState& d, std::string* packet) {
    if (d.PacketQueue.empty()) return false;
    if (packet) *packet = std::move(d.PacketQueue.front());
    d.PacketQueue.pop_front();
    return true;
}

bool EndsWithNoCase(const std::string& text, std::string_view mark) {
    if (text.size() < mark.size()) return false;
    const size_t at = text.size() - mark.size();
    for (size_t i = 0; i < mark.size(); ++i)
        if (FoldByte(static_cast<unsigned char>(text[at + i])) != FoldByte(static_cast<unsigned char>(mark[i])))
            return false;
    return true;
}

// Indices that do not fit RxBuffer, which only a state set from outside can
// hold, are brought back into it.
void Settle(ReceiveState& d) {
    const size_t size = d.RxBuffer.size();
    d.RxDecided = std::min(d.RxDecided, size);
    d.RxHandedOn = std::min(d.RxHandedOn, size);
    if (d.RxStart != kRxNoStart &&
        (d.RxStart < d.RxDecided || d.RxStart > size || size - d.RxStart >= kMaxPacketLength))
        d.RxStart = kRxNoStart;
}

// Where the bytes RxBuffer still needs begin: the packet being received, or
// without one its last 4 bytes past the decided ones.
size_t NeededFrom(const ReceiveState& d) {
    if (d.RxStart != kRxNoStart) return d.RxStart;
    const size_t size = d.RxBuffer.size();
    return std::max(d.RxDecided, size > kKeptWithoutStart ? size - kKeptWithoutStart : 0);
}

// Lets go of RxBuffer's first count bytes and moves every index into it.
// Only called while no outcome points into those bytes.
void LetGoOfHead(ReceiveState& d, size_t count, CallBytes* call) {
    std::string& buffer = d.RxBuffer;
    count = std::min(count, buffer.size());
    if (count == 0) return;
    if (call && call->From < count) {
        call->LetGo.append(buffer, call->From, count - call->From);
        d.RxWork += count - call->From;
        call->From = count;
    }
    buffer.erase(0, count);
    d.RxWork += buffer.size();
    d.RxDecided = d.RxDecided > count ? d.RxDecided - count : 0;
    d.RxHandedOn = d.RxHandedOn > count ? d.RxHandedOn - count : 0;
    if (d.RxStart != kRxNoStart) d.RxStart = d.RxStart > count ? d.RxStart - count : 0;
    if (call) call->From -= count;
}

// A decided packet's text, taken out of RxBuffer.
std::string PacketText(const ReceiveState& d, const RxOutcome& o) {
    const size_t size = d.RxBuffer.size();
    const size_t begin = std::min(o.Begin, size);
    const size_t end = std::clamp(o.End, begin, size);
    return d.RxBuffer.substr(begin, end - begin);
}

// RxBuffer is past its limit: its decided packets leave it as texts, and it
// lets go of everything before the bytes it still needs. Those are fewer
// than kMaxPacketLength, so at least a sixteenth of the limit goes.
void MakeRoom(ReceiveState& d, CallBytes& call) {
    for (RxOutcome& o : d.RxOutcomes) {
        if (o.Dropped || o.InText) continue;
        o.Text = PacketText(d, o);
        o.InText = true;
        d.RxWork += o.Text.size();
    }
    LetGoOfHead(d, NeededFrom(d), &call);
    call.MadeRoom = true;
}

// A full RxBuffer grows as a string would, but never past the room its limit
// needs, so that its memory has the same bound as its size.
void Grow(ReceiveState& d) {
    std::string& buffer = d.RxBuffer;
    const size_t room = kRxBufferLimit + 1;
    if (buffer.capacity() >= room) return;
    std::string bigger;
    bigger.reserve(std::min(std::max(2 * buffer.capacity(), size_t{64}), room));
    bigger.append(buffer);
    d.RxWork += buffer.size();
    buffer.swap(bigger);
}

// The packet being received can no longer end within kMaxPacketLength: it is
// dropped, and the first start mark that still may begin a packet takes
// over. The search begins past the start mark given up.
void DropPacketBeingReceived(ReceiveState& d) {
    if (!d.RxDropReported) {
        RxOutcome dropped;
        dropped.Dropped = true;
        d.RxOutcomes.push_back(std::move(dropped));
        d.RxDropReported = true;
    }
    const std::string& buffer = d.RxBuffer;
    const size_t from = buffer.size() - (kMaxPacketLength - 1);
    const size_t found = FindNoCase(kStartMark, buffer, from);
    if (found == std::string_view::npos) {
        d.RxWork += buffer.size() - from;
        d.RxStart = kRxNoStart;
        // No start mark is left within reach: the next drop is reported.
        d.RxDropReported = false;
        return;
    }
    d.RxStart = found;
    d.RxWork += d.RxStart + kStartMark.size() - from;
}

// Appends one frame byte to RxBuffer and decides what it means: a start mark
// completed with no packet being received begins one; an end mark completed
// while one is received ends it; a packet being received that is now
// kMaxPacketLength bytes long without its end mark is dropped.
void TakeIn(ReceiveState& d, char byte, CallBytes& call) {
    std::string& buffer = d.RxBuffer;
    if (buffer.size() == buffer.capacity()) Grow(d);
    buffer.push_back(byte);
    ++d.RxWork;
    const size_t size = buffer.size();
    if (d.RxStart == kRxNoStart) {
        if (byte == ' ' && size - d.RxDecided >= kStartMark.size() && EndsWithNoCase(buffer, kStartMark))
            d.RxStart = size - kStartMark.size();
    } else if (byte == '>' && EndsWithNoCase(buffer, kEndMark)) {
        // The start mark was less than kMaxPacketLength bytes behind the
        // byte before this one, so the packet is within the limit.
        RxOutcome packet;
        packet.Begin = d.RxStart;
        packet.End = size;
        d.RxOutcomes.push_back(std::move(packet));
        d.RxDecided = size;
        d.RxStart = kRxNoStart;
        d.RxDropReported = false;
    } else if (size - d.RxStart >= kMaxPacketLength) {
        DropPacketBeingReceived(d);
    }
    if (buffer.size() > kRxBufferLimit) MakeRoom(d, call);
}

// Reads until an ETX, a nonzero answer of ReadByte or the per-call limit.
// Gives the answer that ended the reading; 0 for an ETX or the limit.
int32_t ReadFrameBytes(const Host& host, ReceiveState& d, CallBytes& call) {
    for (size_t taken = 0; taken < kMaxReadPerCall; ++taken) {
        unsigned char byte = 0;
        int32_t answer = HostReadByte(host, &byte);
        if (answer != 0) return answer;
        if (d.RxSkipAfterStx > 0) {
            --d.RxSkipAfterStx;
            continue;
        }
        if (byte == kStx) {
            // Also inside a frame: the frame text taken so far stays.
            d.RxInFrame = true;
            d.RxSkipAfterStx = kBytesDroppedAfterStx;
            continue;
        }
        if (!d.RxInFrame) continue;
        if (byte == kEtx) {
            d.RxInFrame = false;
            return 0;
        }
        TakeIn(d, static_cast<char>(byte), call);
    }
    return 0;
}

// One RX line with every frame byte this call took in.
void TraceCallBytes(const Host& host, TraceState& trace, ReceiveState& d, CallBytes& call) {
    const std::string_view kept = std::string_view(d.RxBuffer).substr(std::min(call.From, d.RxBuffer.size()));
    if (call.LetGo.empty()) {
        if (!kept.empty()) WriteTrace(host, trace, kTraceRx, kept);
        return;
    }
    call.LetGo.append(kept.data(), kept.size());
    WriteTrace(host, trace, kTraceRx, call.LetGo);
}

// Hands on what the bytes decided, in the order they decided it: packets
// are shown and queued, drops traced and shown. Then RxBuffer lets go of
// what it no longer needs when moving the rest is paid for: by the bytes let
// go, or by those that came since the last hand-over. Otherwise the head
// waits, which only happens after a drop, while the start mark in reach
// moves on a few bytes at a time.
void HandOn(const Host& host, TraceState& trace, ReceiveState& d) {
    for (RxOutcome& o : d.RxOutcomes) {
        if (o.Dropped) {
            WriteTrace(host, trace, kTraceEvent, kDroppedText);
            HostShowMessageNow(host, kDroppedText);
            continue;
        }
        std::string packet = o.InText ? std::move(o.Text) : PacketText(d, o);
        if (!o.InText) d.RxWork += packet.size();
        HostShowMessageNow(host, kReceivedText + packet);
        d.PacketQueue.push_back(std::move(packet));
    }
    d.RxOutcomes.clear();
    const size_t size = d.RxBuffer.size();
    const size_t from = NeededFrom(d);
    const size_t kept = size - from;
    const size_t fresh = size - d.RxHandedOn;
    if (from > 0 && (kept <= fresh + kKeptWithoutStart || kept <= kMovesPerByteLetGo * from))
        LetGoOfHead(d, from, nullptr);
    d.RxHandedOn = d.RxBuffer.size();
}

}  // namespace

ReceiveResult ReceivePacket(const Host& host, TraceState& trace, ReceiveState& d, std::string* packet) {
    if (TakeOldestPacket(d, packet)) return ReceiveResult::Packet;

    Settle(d);
    CallBytes call;
    call.From = d.RxBuffer.size();
    const int32_t answer = ReadFrameBytes(host, d, call);
    TraceCallBytes(host, trace, d, call);
    if (answer == kHostSystemError) {
        d.RxInFrame = false;
        d.RxSkipAfterStx = 0;
        // Packets that had to leave RxBuffer are not kept waiting outside it.
        if (call.MadeRoom) HandOn(host, trace, d);
        return ReceiveResult::SystemError;
    }

    HandOn(host, trace, d);
    return TakeOldestPacket(d, packet) ? ReceiveResult::Packet : ReceiveResult::NoPacket;
}

}  // namespace pbxlink
