// Receive framing and the packet queue: frames, marks, pauses, read errors,
// the limits that keep memory small on a noisy line, and the whole road
// through Run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cctype>
#include <filesystem>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "driver/session.h"
#include "link/receive_packet.h"
#include "platform/text_fold.h"
#include "support/test_host.h"

namespace {

using pbxlink::FindNoCase;
using pbxlink::ReceivePacket;
using pbxtest::Cut;
using pbxtest::kEtx;
using pbxtest::kStx;
using pbxtest::TestHost;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr size_t kMiB = size_t{1} << 20;
// The framing's work per byte received (ReceiveState::RxWork: bytes appended,
// searched, copied or moved) never exceeds this, however the bytes come.
constexpr uint64_t kWorkPerByte = 24;
const std::string kReceived = "Primljen je paket: ";
const std::string kDropped = "Odba\xE8" "en je nepotpuni paket";

std::string Stx() { return std::string(1, static_cast<char>(kStx)); }
std::string Etx() { return std::string(1, static_cast<char>(kEtx)); }

// Calls ReceivePacket `calls` times and gives the packets returned.
std::vector<std::string> ReceiveAll(TestHost& host, int calls) {
    std::vector<std::string> packets;
    for (int i = 0; i < calls; ++i) {
        std::string packet;
        if (ReceivePacket(host.Host(), host.Trace(), host.Receive(), &packet) == pbxlink::ReceiveResult::Packet)
            packets.push_back(packet);
    }
    return packets;
}

TEST(ReceivePacket, OnePacketInOneFrameIsTracedShownAndReturned) {
    TestHost host;
    host.Frame("<Msg ></Msg>");
    std::string packet;
    EXPECT_EQ(ReceivePacket(host.Host(), host.Trace(), host.Receive(), &packet), pbxlink::ReceiveResult::Packet);
    EXPECT_EQ(packet, "<Msg ></Msg>");
    EXPECT_EQ(host.TraceText(), "14:30:00 RX: <Msg ></Msg> (3C 4D 73 67 20 3E 3C 2F 4D 73 67 3E )\r\n");
    ASSERT_EQ(host.Messages.size(), 1u);
    EXPECT_EQ(host.Messages[0].Text, kReceived + "<Msg ></Msg>");
    EXPECT_EQ(host.Messages[0].When.Days, host.Now().Days);
    EXPECT_TRUE(host.Receive().RxBuffer.empty());
    // The ETX ended the reading: nothing was asked after it.
    EXPECT_EQ(host.ReadCalls, static_cast<int64_t>(pbxtest::Framed("<Msg ></Msg>").size()));
}

TEST(ReceivePacket, QueuedPacketsComeBackWithoutReading) {
    TestHost host;
    const std::string first = pbxtest::Packet("PostCharge", 4, {{"Room", "101"}});
    const std::string second = pbxtest::AckPacket(9);
    host.Frame(first + second);
    std::string packet;
    EXPECT_EQ(ReceivePacket(host.Host(), host.Trace(), host.Receive(), &packet), pbxlink::ReceiveResult::Packet);
    EXPECT_EQ(packet, Cut(first));
    EXPECT_THAT(host.MessageTexts(), ElementsAre(kReceived + Cut(first), kReceived + Cut(second)));
    const int64_t reads = host.ReadCalls;
    EXPECT_EQ(ReceivePacket(host.Host(), host.Trace(), host.Receive(), &packet), pbxlink::ReceiveResult::Packet);
    EXPECT_EQ(packet, Cut(second));
    EXPECT_EQ(host.ReadCalls, reads);
    // The CR LF after the last packet holds no start mark and is let go.
    EXPECT_EQ(host.Receive().RxBuffer, "\r\n\r\n");
    EXPECT_EQ(ReceivePacket(host.Host(), host.Trace(), host.Receive(), &packet), pbxlink::ReceiveResult::NoPacket);
}

TEST(ReceivePacket, PacketSplitOverTwoFramesArrivesWhole) {
    TestHost host;
    host.Frame("\r\n<Msg Command=\"KeepAlive\" ");
    host.Frame("Sequence=\"3\"></Msg>");
    std::string packet = "untouched";
    EXPECT_EQ(ReceivePacket(host.Host(), host.Trace(), host.Receive(), &packet), pbxlink::ReceiveResult::NoPacket);
    EXPECT_EQ(packet, "untouched");
    EXPECT_EQ(host.Receive().RxBuffer, "<Msg Command=\"KeepAlive\" ");
    EXPECT_EQ(ReceivePacket(host.Host(), host.Trace(), host.Receive(), &packet), pbxlink::ReceiveResult::Packet);
    EXPECT_EQ(packet, "<Msg Command=\"KeepAlive\" Sequence=\"3\"></Msg>");
    EXPECT_EQ(pbxtest::Occurrences(host.TraceText(), " RX: "), 2);
}

TEST(ReceivePacket, MarksAreFoundWithoutRegardToCaseAndNeedTheBlank) {
    struct Case {
        std::vector<std::string> Frames;
        std::vector<std::string> Packets;
    };
    const Case cases[] = {
        {{"<MSG a=\"1\"></msg>"}, {"<MSG a=\"1\"></msg>"}},
        {{"<Msg></Msg>"}, {}},
        {{"<Msg>x</Msg><mSg y</MSG>"}, {"<mSg y</MSG>"}},
        // Only the first end mark after a start mark ends the packet, and a
        // start mark inside a packet is just text.
        {{"<Msg a <Msg b </Msg></Msg>"}, {"<Msg a <Msg b </Msg>"}},
        // Marks split over frames, in every place.
        {{"xx<M", "sg z</", "Msg>"}, {"<Msg z</Msg>"}},
        {{"<Msg", " z<", "/Msg", ">"}, {"<Msg z</Msg>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.Frames));
        TestHost host;
        for (const std::string& frame : c.Frames) host.Frame(frame);
        EXPECT_EQ(ReceiveAll(host, static_cast<int>(c.Frames.size()) + 1), c.Packets);
    }
}

TEST(ReceivePacket, BytesOutsideFramesAreIgnored) {
    TestHost host;
    host.Bytes("<Msg outside</Msg>" + Etx() + "<Msg ");
    host.Frame("<Msg in</Msg>");
    host.Bytes("</Msg>");
    EXPECT_THAT(ReceiveAll(host, 3), ElementsAre("<Msg in</Msg>"));
    EXPECT_THAT(host.TraceText(), Not(HasSubstr("outside")));
    EXPECT_TRUE(host.Receive().RxBuffer.empty());
}

TEST(ReceivePacket, StxInsideAFrameDropsTwoBytesAndKeepsTheFrame) {
    TestHost host;
    host.Bytes(Stx() + "\x02\x03" "<Msg a" + Stx() + "\x03\x02" "b</Msg>" + Etx());
    EXPECT_THAT(ReceiveAll(host, 1), ElementsAre("<Msg ab</Msg>"));
    EXPECT_THAT(host.TraceText(), HasSubstr(" RX: <Msg ab</Msg> ("));
}

TEST(ReceivePacket, ReadErrorEndsTheFrameAndCutsNothing) {
    TestHost host;
    host.Bytes(Stx() + "0");
    host.ReadErrors();
    host.Bytes("0<Msg lost</Msg>" + Etx());
    std::string packet;
    EXPECT_EQ(ReceivePacket(host.Host(), host.Trace(), host.Receive(), &packet), pbxlink::ReceiveResult::SystemError);
    EXPECT_FALSE(host.Receive().RxInFrame);
    EXPECT_EQ(host.Receive().RxSkipAfterStx, 0);
    EXPECT_EQ(ReceivePacket(host.Host(), host.Trace(), host.Receive(), &packet), pbxlink::ReceiveResult::NoPacket);
    EXPECT_TRUE(host.Receive().RxBuffer.empty());
    EXPECT_TRUE(host.Messages.empty());
    EXPECT_EQ(host.TraceText(), "");
}

TEST(ReceivePacket, BytesTakenBeforeAReadErrorAreCutByTheNextCall) {
    TestHost host;
    host.Frame("<Msg a");
    host.Bytes(Stx() + "00b</Msg><Msg c></Msg><Msg d");
    host.ReadErrors();
    host.Frame("e</Msg>");
    std::string packet;
    EXPECT_EQ(ReceivePacket(host.Host(), host.Trace(), host.Receive(), &packet), pbxlink::ReceiveResult::NoPacket);
    EXPECT_EQ(ReceivePacket(host.Host(), host.Trace(), host.Receive(), &packet), pbxlink::ReceiveResult::SystemError);
    EXPECT_TRUE(host.Messages.empty());
    EXPECT_EQ(host.Receive().RxBuffer, "<Msg ab</Msg><Msg c></Msg><Msg d");
    EXPECT_THAT(host.TraceText(), HasSubstr(" RX: b</Msg><Msg c></Msg><Msg d ("));
    EXPECT_THAT(ReceiveAll(host, 4), ElementsAre("<Msg ab</Msg>", "<Msg c></Msg>", "<Msg de</Msg>"));
}

TEST(ReceivePacket, FrameThatPausesAfterAnyByteArrivesWhole) {
    const std::string sent = pbxtest::Packet("RoomStatus", 7, {{"Room", "101"}});
    const std::string frame = pbxtest::Framed(sent);
    for (size_t pause = 1; pause < frame.size(); ++pause) {
        SCOPED_TRACE("pause after byte " + std::to_string(pause));
        TestHost host;
        host.Bytes(frame.substr(0, pause));
        host.NothingNow(3);
        host.Bytes(frame.substr(pause));
        EXPECT_THAT(ReceiveAll(host, 5), ElementsAre(Cut(sent)));
        // Every call traces what it took in; together that is the payload.
        const std::string trace = host.TraceText();
        const int lines = pbxtest::Occurrences(trace, " RX: ");
        EXPECT_EQ(lines, pause <= 3 || pause == frame.size() - 1 ? 1 : 2);
    }
}

TEST(ReceivePacket, UnfinishedPacketPastOneMebibyteIsDropped) {
    struct Case {
        std::string Name;
        std::string Head;  // the first frame
        bool Dropped;
        std::string Packet;  // cut when the end mark follows
    };
    const std::string real = "<Msg R=\"1\">";
    // The limit counts a packet from its start mark through its end mark.
    const Case cases[] = {
        {"exactly the limit is kept", "<Msg " + std::string(kMiB - 11, 'x'), false,
         "<Msg " + std::string(kMiB - 11, 'x') + "</Msg>"},
        {"one byte more is dropped", "<Msg " + std::string(kMiB - 10, 'x'), true, ""},
        {"a later start mark inside it begins a packet", "<Msg " + std::string(kMiB, 'x') + real, true,
         real + "</Msg>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TestHost host;
        // The text before the start mark makes the frame longer than one call
        // takes: the first call stops at the limit, the second ends the
        // frame, the third brings the end mark.
        host.Frame("\r\n\r\n\r\n\r\n" + c.Head);
        host.Frame("</Msg>");
        std::vector<std::string> packets = ReceiveAll(host, 2);
        EXPECT_TRUE(packets.empty());
        EXPECT_LE(host.Receive().RxBuffer.size(), kMiB);
        packets = ReceiveAll(host, 1);
        EXPECT_EQ(pbxtest::CountOf(host.MessageTexts(), kDropped), c.Dropped ? 1 : 0);
        EXPECT_EQ(pbxtest::Occurrences(host.TraceText(), ":00 " + kDropped + "\r\n"), c.Dropped ? 1 : 0);
        // Compared whole, so that a failure does not print a mebibyte.
        const std::vector<std::string> expected =
            c.Packet.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.Packet};
        EXPECT_TRUE(packets == expected) << ": " << packets.size() << " packets";
    }
}

// What one frame gave when streamed to ReceivePacket, and what it cost.
struct Delivery {
    std::vector<std::string> Packets;  // in the order returned
    int Drops = 0;                     // unfinished packets given up, as shown to the staff
    size_t PeakBuffer = 0;             // RxBuffer's largest size, seen at every ReadByte
    size_t PeakCapacity = 0;
    uint64_t Work = 0;  // the receiver's own count of bytes handled
};

constexpr size_t kWhole = SIZE_MAX;
// Give up a delivery that already went wrong rather than make a million more
// one-mebibyte moves.
constexpr int kMaxDropsWatched = 64;

// Streams one frame holding payload to ReceivePacket, perCall bytes of it per
// call at most (then "nothing now"; kWhole: as many as a call takes), and
// calls until everything is read and no packet is left. The trace goes
// nowhere (a name no file can have), so that a million one-byte calls cost no
// million file opens; each call's message about it is let go.
Delivery Deliver(const std::string& payload, size_t perCall) {
    TestHost host;
    host.SetTrace("no/trace", 1);
    const std::string frame = pbxtest::Framed(payload);
    Delivery out;
    size_t at = 0;
    size_t run = 0;
    host.ReadSource = [&](unsigned char* byte) -> int32_t {
        out.PeakBuffer = std::max(out.PeakBuffer, host.Receive().RxBuffer.size());
        out.PeakCapacity = std::max(out.PeakCapacity, host.Receive().RxBuffer.capacity());
        if (at == frame.size()) return pbxtest::kNothingNow;
        if (run == perCall) {
            run = 0;
            return pbxtest::kNothingNow;
        }
        // The STX and the two bytes after it take no share of a call.
        if (at >= 3) ++run;
        *byte = static_cast<unsigned char>(frame[at++]);
        return 0;
    };
    const uint64_t work = host.Receive().RxWork;
    for (;;) {
        std::string packet;
        const pbxlink::ReceiveResult result = ReceivePacket(host.Host(), host.Trace(), host.Receive(), &packet);
        if (result == pbxlink::ReceiveResult::Packet) out.Packets.push_back(packet);
        for (const pbxtest::Message& m : host.Messages) out.Drops += m.Text == kDropped ? 1 : 0;
        host.Messages.clear();
        host.Calls.clear();
        if (out.Drops > kMaxDropsWatched) break;
        if (result != pbxlink::ReceiveResult::Packet && at == frame.size()) break;
    }
    out.PeakBuffer = std::max(out.PeakBuffer, host.Receive().RxBuffer.size());
    out.Work = host.Receive().RxWork - work;
    return out;
}

std::string DeliveryName(size_t perCall) { return perCall == kWhole ? "whole" : std::to_string(perCall) + " per call"; }

// A packet of `length` bytes, start mark and end mark included.
std::string PacketOfLength(size_t length) { return "<Msg " + std::string(length - 11, 'x') + "</Msg>"; }

// The packets the marks alone define in a text far below the limit: from
// the first start mark after the last packet to the first end mark after it.
std::vector<std::string> PacketsTheMarksDefine(const std::string& text) {
    std::string folded = text;
    for (char& ch : folded) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::vector<std::string> packets;
    for (size_t at = 0;;) {
        const size_t start = folded.find("<msg ", at);
        if (start == std::string::npos) break;
        const size_t end = folded.find("</msg>", start);
        if (end == std::string::npos) break;
        packets.push_back(text.substr(start, end + 6 - start));
        at = end + 6;
    }
    return packets;
}

TEST(ReceivePacket, HowTheBytesAreSplitOverCallsChangesNoPacket) {
    const char* const pieces[] = {"<Msg ", "</Msg>", "<mSG ", "</msG>", "<Msg", "</Msg", "Msg ",
                                  "/Msg>", "<",      ">",     " ",      "x",    "\r\n"};
    std::mt19937 random(2024);
    for (int round = 0; round < 200; ++round) {
        std::string payload;
        const size_t count = 1 + random() % 40;
        for (size_t i = 0; i < count; ++i) payload += pieces[random() % std::size(pieces)];
        const std::vector<std::string> expected = PacketsTheMarksDefine(payload);
        for (size_t perCall : {kWhole, size_t{1}, size_t{2}, size_t{3}, size_t{7}}) {
            SCOPED_TRACE(::testing::PrintToString(payload) + ", " + DeliveryName(perCall));
            const Delivery got = Deliver(payload, perCall);
            EXPECT_EQ(got.Packets, expected);
            EXPECT_EQ(got.Drops, 0);
        }
    }
}

TEST(ReceivePacket, PacketLimitIsTheSameWhateverTheTiming) {
    struct Case {
        std::string Name;
        size_t Length;
        size_t PerCall;
    };
    std::vector<Case> cases;
    for (size_t perCall : {kWhole, size_t{1}}) {
        cases.push_back({"one byte under the limit", kMiB - 1, perCall});
        cases.push_back({"at the limit", kMiB, perCall});
        cases.push_back({"one byte over the limit", kMiB + 1, perCall});
    }
    // Two mebibytes in one frame used to pass because the second call found
    // the end mark before it looked at the length.
    cases.push_back({"two mebibytes", 2 * kMiB - 3, kWhole});
    for (const Case& c : cases) {
        const std::string packet = PacketOfLength(c.Length);
        const Delivery got = Deliver("\r\n" + packet + "\r\n", c.PerCall);
        const std::string name = c.Name + ", " + DeliveryName(c.PerCall);
        SCOPED_TRACE(name);
        const bool accepted = c.Length <= kMiB;
        EXPECT_EQ(got.Packets.size(), accepted ? 1u : 0u);
        if (accepted && got.Packets.size() == 1) {
            EXPECT_TRUE(got.Packets[0] == packet);
        }
        EXPECT_EQ(got.Drops, accepted ? 0 : 1);
        EXPECT_LE(got.PeakBuffer, pbxlink::kRxBufferLimit);
    }
}

// "<Msg " again and again: every start mark is one that a packet may begin
// at, until the limit leaves it behind.
std::string StartMarkFlood(size_t bytes) {
    std::string flood;
    flood.reserve(bytes + 5);
    while (flood.size() < bytes) flood += "<Msg ";
    return flood;
}

// The packet the marks define when an end mark follows text: the one that
// begins at the first start mark within the limit of the end mark's end.
std::string PacketEndingAfter(const std::string& text) {
    const size_t end = text.size() + 6;
    const size_t earliest = end > kMiB ? end - kMiB : 0;
    const size_t start = text.find("<Msg ", earliest);
    return text.substr(start) + "</Msg>";
}

TEST(ReceivePacket, StartMarkFloodIsDroppedOnceAndGivesOnePacketWhateverTheTiming) {
    const std::string flood = StartMarkFlood(4 * kMiB);
    const std::string packet = PacketEndingAfter(flood);
    ASSERT_GT(packet.size(), kMiB - 5);
    ASSERT_LE(packet.size(), kMiB);
    for (size_t perCall : {kWhole, size_t{1}}) {
        const std::string name = DeliveryName(perCall);
        SCOPED_TRACE(name);
        const Delivery got = Deliver(flood + "</Msg>", perCall);
        EXPECT_EQ(got.Drops, 1);
        ASSERT_EQ(got.Packets.size(), 1u);
        EXPECT_TRUE(got.Packets[0] == packet);
        // Memory and work stay bounded per byte, however the bytes come.
        EXPECT_LE(got.PeakBuffer, pbxlink::kRxBufferLimit);
        EXPECT_LE(got.PeakCapacity, pbxlink::kRxBufferLimit + 64);
        EXPECT_LE(got.Work, kWorkPerByte * flood.size());
    }
}

TEST(ReceivePacket, DropIsReportedAgainOnlyAfterAPacketOrWhenNoStartMarkIsLeft) {
    const std::string x(kMiB, 'x');
    const std::string flood = StartMarkFlood(kMiB + kMiB / 2);
    struct Case {
        std::string Name;
        std::string Payload;
        int Drops;
        std::vector<std::string> Packets;
    };
    const Case cases[] = {
        {"a flood, a packet, a flood",
         flood + "</Msg>" + flood + "</Msg>",
         2,
         {PacketEndingAfter(flood), PacketEndingAfter(flood)}},
        {"a flood, then text until no start mark is left, then an unfinished packet", flood + x + "<Msg " + x, 2, {}},
        {"three unfinished packets", "<Msg " + x + "<Msg " + x + "<Msg " + x, 3, {}},
        {"a flood ended by a real packet", flood + x + "<Msg R=\"1\"></Msg>", 1, {"<Msg R=\"1\"></Msg>"}},
    };
    for (const Case& c : cases) {
        // An odd run per call puts the call boundaries everywhere.
        for (size_t perCall : {kWhole, size_t{4093}}) {
            const std::string name = c.Name + ", " + DeliveryName(perCall);
            SCOPED_TRACE(name);
            const Delivery got = Deliver(c.Payload, perCall);
            EXPECT_EQ(got.Drops, c.Drops);
            EXPECT_TRUE(got.Packets == c.Packets);
            EXPECT_LE(got.PeakBuffer, pbxlink::kRxBufferLimit);
        }
    }
}

// The bytes of received text the receiver holds: RxBuffer, the packets
// decided but not handed on, and those queued.
size_t HeldByTheReceiver(TestHost& host) {
    const pbxlink::ReceiveState& d = host.Receive();
    size_t held = d.RxBuffer.size();
    for (const pbxlink::RxOutcome& o : d.RxOutcomes) held += o.Text.size();
    for (const std::string& packet : d.PacketQueue) held += packet.size();
    return held;
}

TEST(ReceivePacket, CallsEndingOnReadErrorsKeepRxBufferBounded) {
    // Calls that each take in 1,048,000 bytes of a frame and end on -99: one
    // unfinished packet, or whole packets. RxBuffer is watched at every
    // ReadByte, so a peak inside a call counts too, and all the receiver
    // holds at the end of every call.
    struct Case {
        std::string Name;
        bool WholePackets;
        int Calls;
    };
    const Case cases[] = {{"an unfinished packet", false, 64}, {"whole packets", true, 16}};
    constexpr size_t kPerCall = 1048000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TestHost host;
        host.SetTrace("no/trace", 1);  // see Deliver
        std::vector<std::string> sent;
        std::string call;
        size_t at = 0;
        int calls = 0;
        bool errorNext = false;
        size_t peak = 0;
        size_t peakCapacity = 0;
        size_t peakHeld = 0;
        const auto nextCall = [&]() {
            call = Stx() + "00";
            if (!c.WholePackets) call += "<Msg ";
            while (call.size() - 3 < kPerCall) {
                if (!c.WholePackets) {
                    call += 'x';
                    continue;
                }
                sent.push_back(pbxtest::Packet("PostCharge", static_cast<int32_t>(sent.size()), {{"Room", "101"}}));
                call += sent.back();
            }
            at = 0;
        };
        nextCall();
        host.ReadSource = [&](unsigned char* byte) -> int32_t {
            peak = std::max(peak, host.Receive().RxBuffer.size());
            peakCapacity = std::max(peakCapacity, host.Receive().RxBuffer.capacity());
            if (calls == c.Calls) return pbxtest::kNothingNow;
            if (errorNext) {
                // The most the receiver holds is at the end of a call.
                peakHeld = std::max(peakHeld, HeldByTheReceiver(host));
                errorNext = false;
                if (++calls < c.Calls) nextCall();
                return pbxtest::kSystemError;
            }
            *byte = static_cast<unsigned char>(call[at++]);
            errorNext = at == call.size();
            return 0;
        };
        std::vector<std::string> got;
        int errors = 0;
        int drops = 0;
        for (int guard = 0; guard < 1000000; ++guard) {
            std::string packet;
            const pbxlink::ReceiveResult result = ReceivePacket(host.Host(), host.Trace(), host.Receive(), &packet);
            if (result == pbxlink::ReceiveResult::Packet) got.push_back(packet);
            if (result == pbxlink::ReceiveResult::SystemError) ++errors;
            if (result == pbxlink::ReceiveResult::NoPacket) break;
        }
        for (const pbxtest::Message& m : host.Messages) drops += m.Text == kDropped ? 1 : 0;
        EXPECT_EQ(errors, c.Calls);
        // Each call's start mark is within reach when the one before it is
        // left behind: one drop in all.
        EXPECT_EQ(drops, c.WholePackets ? 0 : 1);
        EXPECT_LE(peak, pbxlink::kRxBufferLimit);
        EXPECT_LE(peakCapacity, pbxlink::kRxBufferLimit + 64);
        // Besides RxBuffer, what one call brought in at most.
        EXPECT_LE(peakHeld, pbxlink::kRxBufferLimit + pbxlink::kMaxReadPerCall);
        // Every whole packet comes out once, in order, shown once.
        ASSERT_EQ(got.size(), sent.size());
        for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(got[i], Cut(sent[i])) << "packet " << i;
        EXPECT_EQ(static_cast<size_t>(
                      std::count_if(host.Messages.begin(), host.Messages.end(),
                                    [](const pbxtest::Message& m) { return m.Text.rfind(kReceived, 0) == 0; })),
                  sent.size());
        // The link still works afterwards (after the unfinished packet, the
        // marks make the new one its end).
        host.Frame("<Msg ok></Msg>");
        got = ReceiveAll(host, 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(got[0].ends_with("<Msg ok></Msg>"));
        EXPECT_EQ(got[0] == "<Msg ok></Msg>", c.WholePackets);
    }
}

// A noise source: xorshift bytes, STX and ETX taken out inside a frame.
struct Noise {
    uint64_t State = 0x9E3779B97F4A7C15ull;
    unsigned char Next(bool inFrame) {
        State ^= State << 13;
        State ^= State >> 7;
        State ^= State << 17;
        unsigned char b = static_cast<unsigned char>(State >> 24);
        if (b == kStx || (inFrame && b == kEtx)) b = 'x';
        return b;
    }
};

TEST(ReceivePacket, EndlessNoiseLeavesMemorySmallAndEveryCallReturns) {
    TestHost host;
    // 32 MiB outside any frame, then one frame of 32 MiB that begins like a
    // packet and never ends, then a real packet in a frame of its own.
    const uint64_t half = 32 * kMiB;
    const std::string tail = Etx() + pbxtest::Framed("<Msg ok></Msg>");
    const std::string inside = Stx() + "00<Msg ";
    uint64_t at = 0;
    Noise noise;
    host.ReadSource = [&](unsigned char* byte) -> int32_t {
        const uint64_t i = at++;
        if (i < half) {
            *byte = noise.Next(false);
        } else if (i < half + inside.size()) {
            *byte = static_cast<unsigned char>(inside[i - half]);
        } else if (i < 2 * half) {
            *byte = noise.Next(true);
        } else if (i < 2 * half + tail.size()) {
            *byte = static_cast<unsigned char>(tail[i - 2 * half]);
        } else {
            return pbxtest::kNothingNow;
        }
        return 0;
    };
    std::string packet;
    int calls = 0;
    pbxlink::ReceiveResult result = pbxlink::ReceiveResult::NoPacket;
    while (result == pbxlink::ReceiveResult::NoPacket && at < 2 * half) {
        const int64_t reads = host.ReadCalls;
        result = ReceivePacket(host.Host(), host.Trace(), host.Receive(), &packet);
        ++calls;
        EXPECT_EQ(host.ReadCalls - reads, static_cast<int64_t>(kMiB));
        EXPECT_LE(host.Receive().RxBuffer.size(), kMiB);
        for (const std::string& name : host.TraceFiles()) std::filesystem::remove(host.TraceDirectory() + "/" + name);
    }
    EXPECT_EQ(result, pbxlink::ReceiveResult::NoPacket);
    EXPECT_EQ(calls, 64);
    // The never-ending packet was given up at least once.
    EXPECT_THAT(host.MessageTexts(), Contains(kDropped));
    EXPECT_THAT(ReceiveAll(host, 3), ElementsAre("<Msg ok></Msg>"));
    EXPECT_LE(host.Receive().RxBuffer.size(), 4u);
}

TEST(ReceivePacket, FindNoCase) {
    constexpr size_t kNone = std::string_view::npos;
    struct Case {
        std::string Pattern;
        std::string Text;
        size_t Start;
        size_t Found;
    };
    const Case cases[] = {
        {"<msg ", "ab<MsG x", 0, 2},
        {"<msg ", "ab<MsG x", 2, 2},
        {"<msg ", "ab<MsG x", 3, kNone},
        {"</Msg>", "</Msg</MSG>", 0, 5},
        {"abc", "ab", 0, kNone},
        {"a", "a", 1, kNone},
        {"", "abc", 3, 3},
        {"", "abc", 4, kNone},
        {"a", "abc", 99, kNone},
        // Windows-1250 letters fold too: S caron, C caron, Z dot.
        {"\x9A\xE8\xBF", "x\x8A\xC8\xAF", 0, 1},
        // Bytes without a case pair match only themselves.
        {"\xD7", "\xF7\xD7", 0, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FindNoCase(c.Pattern, c.Text, c.Start), c.Found)
            << ::testing::PrintToString(c.Pattern) << " in " << ::testing::PrintToString(c.Text) << " from " << c.Start;
}

// The search finds a pattern exactly where every byte of it equals the text's
// byte after folding: for every pair of bytes, as the first byte of the
// pattern and as the byte of the text, and for a two-byte pattern whose
// second byte differs only in case.
TEST(ReceivePacket, FindNoCaseMatchesWhereTheFoldedBytesAreEqual) {
    for (int p = 0; p < 256; ++p) {
        for (int t = 0; t < 256; ++t) {
            const std::string pattern(1, static_cast<char>(p));
            const std::string text = std::string("xy") + static_cast<char>(t);
            const bool equal =
                pbxlink::FoldByte(static_cast<unsigned char>(p)) == pbxlink::FoldByte(static_cast<unsigned char>(t));
            const size_t naive = p == 'x' || p == 'X'   ? 0
                                 : p == 'y' || p == 'Y' ? 1
                                 : equal                ? 2
                                                        : std::string_view::npos;
            ASSERT_EQ(FindNoCase(pattern, text, 0), naive) << "pattern byte " << p << ", text byte " << t;
            ASSERT_EQ(FindNoCase("<" + pattern, "<<" + std::string(1, static_cast<char>(t)), 0),
                      p == '<' ? 0
                      : equal  ? 1
                               : std::string_view::npos)
                << "second byte " << p << ", text byte " << t;
        }
    }
}

// Ten thousand packets in one frame come out whole and in order; cutting them
// is linear in the frame: the framing's work (bytes appended, searched,
// copied or moved) stays within a few times the bytes received, however
// many packets the frame holds.
TEST(ReceivePacket, TenThousandPacketsInOneFrameComeOutInOrder) {
    TestHost host;
    std::string payload;
    std::vector<std::string> sent;
    for (int i = 0; i < 10000; ++i) {
        sent.push_back(pbxtest::Packet("PostCharge", i, {{"Room", "101"}}));
        payload += sent.back();
    }
    host.Frame(payload);
    const uint64_t work = host.Receive().RxWork;
    std::vector<std::string> packets = ReceiveAll(host, 10000);
    const uint64_t used = host.Receive().RxWork - work;
    ASSERT_EQ(packets.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(packets[i], Cut(sent[i])) << i;
    EXPECT_EQ(host.ReadCalls, static_cast<int64_t>(pbxtest::Framed(payload).size()));
    // 3.2 per byte today; a cut that moved the rest of the frame each time
    // would cost thousands.
    EXPECT_LE(used, kWorkPerByte * payload.size());
}

TEST(ReceivePacket, PausedFrameCarriesOverPassesOfTheLoop) {
    TestHost host;
    const std::string sent = pbxtest::Packet("KeepAlive", 5);
    const std::string frame = pbxtest::Framed(sent);
    host.LinkStates({0, 0});
    host.Bytes(frame.substr(0, 20));
    host.NothingNow();
    host.Bytes(frame.substr(20));
    host.StopAfterPass(2);
    EXPECT_EQ(host.Run(), 0);
    EXPECT_THAT(host.MessageTexts(), Contains(kReceived + Cut(sent)));
    EXPECT_EQ(pbxtest::Occurrences(host.TraceText(), " RX: "), 2);
}

}  // namespace
