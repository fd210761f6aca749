// receive_packet.cpp: the receive framing and the packet queue.
//
// The PBX's bytes arrive one ReadByte at a time and carry no packet
// boundaries of their own; this unit turns them into whole packet texts.
// What it guarantees:
// - A frame may pause. Whether a frame is open, and how many of the two
//   bytes after its STX are still to be dropped, lives in the driver state
//   and carries over from call to call; only -99 from ReadByte and the
//   supervision loop's protocol reset end a frame.
// - One call takes at most kMaxReadPerCall bytes from ReadByte and traces
//   the frame bytes it took in as one RX line, so a line that never falls
//   silent cannot keep the caller from returning.
// - Memory stays small on a noisy or hostile line: while RxBuffer holds no
//   start mark it keeps only its last 4 bytes (a "<Msg " split over two
//   frames may begin there), and an unfinished packet longer than
//   kMaxUnfinishedPacket is dropped with a trace line and a message for the
//   staff. Streams that never hit that limit give exactly the packets the
//   marks alone define: from a start mark to the first end mark after it.
// - Cutting costs time linear in the bytes received: each byte is searched
//   once (plus a 5-byte overlap where a split end mark may begin), packets
//   are cut at a moving offset and the consumed prefix is erased once.
// - A call that ends on -99 cuts nothing; its bytes stay in RxBuffer and are
//   searched by the next call that does cut.
#include "link/receive_packet.h"

#include <algorithm>
#include <utility>

#include "driver/driver_state.h"
#include "driver/host_calls.h"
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
// An end mark that ends in new bytes may begin this far before them.
constexpr size_t kEndMarkOverlap = kEndMark.size() - 1;

const char kReceivedText[] = "Primljen je paket: ";
const char kDroppedText[] = "Odba\xE8" "en je nepotpuni paket";

bool TakeOldestPacket(DriverState& d, std::string* packet) {
    if (d.PacketQueue.empty()) return false;
    if (packet) *packet = std::move(d.PacketQueue.front());
    d.PacketQueue.pop_front();
    return true;
}

// Reads until an ETX, a nonzero answer of ReadByte or the per-call limit.
// Gives the answer that ended the reading; 0 for an ETX or the limit.
int32_t ReadFrameBytes(const DriverContext* ctx, DriverState& d) {
    for (size_t taken = 0; taken < kMaxReadPerCall; ++taken) {
        unsigned char byte = 0;
        int32_t answer = HostReadByte(ctx, &byte);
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
        d.RxBuffer.push_back(static_cast<char>(byte));
    }
    return 0;
}

// Cuts every whole packet out of RxBuffer into PacketQueue and keeps only
// what may still become part of a packet.
//
// RxBuffer's first RxSearched bytes were searched before and are in one of
// two shapes: at most 4 bytes holding no start mark, or an unfinished packet
// beginning at index 0 that holds no end mark. So the first end mark can
// begin no earlier than 5 bytes before the unsearched rest.
void CutPackets(const DriverContext* ctx, DriverState& d) {
    const std::string_view buffer(d.RxBuffer);
    const size_t searched = std::min(d.RxSearched, buffer.size());
    size_t next = 0;      // the first byte not yet cut
    size_t keepFrom = 0;  // what stays in RxBuffer begins here
    bool firstSearch = true;
    for (;;) {
        const int64_t start = FindNoCase(kStartMark, buffer, next);
        if (start < 0) {
            keepFrom = std::max(next, buffer.size() > kKeptWithoutStart ? buffer.size() - kKeptWithoutStart : 0);
            break;
        }
        const size_t packetStart = static_cast<size_t>(start);
        size_t endFrom = packetStart;
        if (firstSearch && searched > kEndMarkOverlap) endFrom = std::max(endFrom, searched - kEndMarkOverlap);
        firstSearch = false;
        const int64_t end = FindNoCase(kEndMark, buffer, endFrom);
        if (end < 0) {
            keepFrom = packetStart;
            if (buffer.size() - packetStart > kMaxUnfinishedPacket) {
                // A packet begun at any later start mark before this point
                // would be too long as well; a packet may still begin at a
                // start mark after it.
                const size_t window = buffer.size() - kMaxUnfinishedPacket;
                const int64_t restart = FindNoCase(kStartMark, buffer, window);
                keepFrom = restart >= 0 ? static_cast<size_t>(restart) : buffer.size() - kKeptWithoutStart;
                WriteTrace(ctx, kTraceEvent, kDroppedText);
                HostShowMessageNow(ctx, kDroppedText);
            }
            break;
        }
        const size_t packetEnd = static_cast<size_t>(end) + kEndMark.size();
        std::string packet(buffer.substr(packetStart, packetEnd - packetStart));
        HostShowMessageNow(ctx, kReceivedText + packet);
        d.PacketQueue.push_back(std::move(packet));
        next = packetEnd;
    }
    d.RxBuffer.erase(0, keepFrom);
    d.RxSearched = d.RxBuffer.size();
}

}  // namespace

int64_t FindNoCase(std::string_view pattern, std::string_view text, size_t start) {
    if (start > text.size() || pattern.size() > text.size() - start) return -1;
    if (pattern.empty()) return static_cast<int64_t>(start);
    const unsigned char first = FoldByte(static_cast<unsigned char>(pattern[0]));
    const size_t last = text.size() - pattern.size();
    for (size_t at = start; at <= last; ++at) {
        if (FoldByte(static_cast<unsigned char>(text[at])) != first) continue;
        size_t matched = 1;
        while (matched < pattern.size() && FoldByte(static_cast<unsigned char>(text[at + matched])) ==
                                               FoldByte(static_cast<unsigned char>(pattern[matched])))
            ++matched;
        if (matched == pattern.size()) return static_cast<int64_t>(at);
    }
    return -1;
}

int32_t ReceivePacket(const DriverContext* ctx, std::string* packet) {
    DriverState& d = Driver();
    if (TakeOldestPacket(d, packet)) return kReceivedPacket;

    // The frame text of this call is exactly what reading appends to RxBuffer.
    const size_t before = d.RxBuffer.size();
    const int32_t answer = ReadFrameBytes(ctx, d);
    if (d.RxBuffer.size() > before) WriteTrace(ctx, kTraceRx, std::string_view(d.RxBuffer).substr(before));
    if (answer == kHostSystemError) {
        d.RxInFrame = false;
        d.RxSkipAfterStx = 0;
        return kReceiveSystemError;
    }

    CutPackets(ctx, d);
    return TakeOldestPacket(d, packet) ? kReceivedPacket : kNoPacket;
}

}  // namespace pbxlink
