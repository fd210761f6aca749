// process_packet_test.cpp: the dispatcher of packets from the PBX, the
// driver's acknowledgments, the walk over data items and the PBX's
// date-time texts.
#include "protocol/process_packet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/session.h"
#include "platform/date_time.h"
#include "protocol/acknowledgment.h"
#include "protocol/data_items.h"
#include "protocol/pbx_date_time.h"
#include "support/test_host.h"

namespace pbxlink {
namespace {

using pbxtest::Packet;
using pbxtest::Process;
using pbxtest::TestHost;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Hands packets to the dispatcher on a TestHost and compares the host's writes, messages, charges
// and sequence counters afterwards. LastRxSequence is the state that links one packet to the next:
// tests preset it to choose a gap case and read it back to see which number was stored. Write
// results must also be set before the packet. Further tests call SendAcknowledgment, ReadDataItems
// and ParsePbxDateTime directly, and one runs the same packets with and without a reused room,
// expecting equal results.
const char kPositiveAck17[] =
    "<Msg Command=\"Acknowledgment\" Sequence=\"17\"><Data Field=\"Success\" Value=\"TRUE\"/>" "<Data Field=\"ErrorCode\" Value=\"0\"/><Data Field=\"ErrorMsg\" Value=\"OK\"/></Msg>\r\n\r\n";

const char kUnsupportedAck12[] =
    "<Msg Command=\"Acknowledgment\" Sequence=\"12\"><Data Field=\"Success\" Value=\"FALSE\"/>"
    "<Data Field=\"ErrorCode\" Value=\"255\"/><Data Field=\"ErrorMsg\" Value=\"Unsupported command\"/>"
    "</Msg>\r\n\r\n";

TEST(SendAcknowledgment, ExactTextForSequence17AndTxSequenceUntouched) {
    TestHost host;
    // The acknowledgment carries the number of the packet it answers, not one of the driver's own:
    // with 4 here and 17 passed in, using or advancing the counter would show.
    host.Sequences().TxSequence = 4;
    EXPECT_EQ(SendAcknowledgment(host.Host(), host.Trace(), 17), SendResult::Ok);
    EXPECT_THAT(host.Writes, ElementsAre(kPositiveAck17));
    EXPECT_THAT(host.TraceText(), HasSubstr(" TX: <Msg Command=\"Acknowledgment\" Sequence=\"17\">"));
    EXPECT_EQ(host.Sequences().TxSequence, 4);
}

// A failed write of either acknowledgment: SendPath in packet_format_test.cpp.

TEST(ProcessPacket, UnsupportedCommandGetsErrorAcknowledgmentWithItsSequence) {
    TestHost host;
    EXPECT_EQ(Process(host, Packet("Foo", 12)), SendResult::Ok);
    EXPECT_THAT(host.Writes, ElementsAre(kUnsupportedAck12));
    EXPECT_THAT(host.MessageTexts(), ElementsAre("Primljena je poruka s 'Foo'"));
    EXPECT_EQ(host.Sequences().LastRxSequence, 12);
}

TEST(ProcessPacket, UnsupportedCommandReturnsTheErrorAcknowledgmentsResult) {
    // An answer of 5 comes back as NotWritten and -99 as SystemError. Here the acknowledgment's
    // result is the dispatcher's own; a PostCharge whose acknowledgment fails with -99 returns Ok
    // instead.
    for (int32_t answer : {5, -99}) {
        SCOPED_TRACE("WriteData answers " + std::to_string(answer));
        TestHost host;
        host.WriteResults({answer});
        EXPECT_EQ(Process(host, Packet("Foo", 12)), answer == 5 ? SendResult::NotWritten : SendResult::SystemError);
    }
}

// The warning names the numbers strictly between the two, Last + 1 to Sequence - 1: 5 then 9 gives
// 6 to 8. Only -1 means that nothing was received yet; -2 counts as an ordinary number and warns
// from -1. The INT32_MAX and INT32_MIN rows need a comparison that neither adds to Last first nor
// subtracts in 32 bits, as both would overflow.
TEST(ProcessPacket, GapIsReportedOnlyForAForwardJump) {
    struct Case {
        int32_t Last;
        int32_t Sequence;
        std::vector<std::string> Warnings;
    };
    const std::string warn = "Upozorenje - Nisu primljeni paketi od sekvence ";
    const Case cases[] = {
        {5, 9, {warn + "6 do 8"}},
        {5, 7, {warn + "6 do 6"}},
        {5, 6, {}},
        {5, 5, {}},
        {5, 3, {}},
        {32767, 0, {}},      // the PBX wrapped around
        {-1, 9, {}},         // the first packet since load or reset
        {INT32_MAX, 0, {}},  // no overflow at the top
        {INT32_MAX, INT32_MAX, {}},
        {-2, INT32_MAX, {warn + "-1 do 2147483646"}},
        {INT32_MIN, INT32_MAX, {warn + "-2147483647 do 2147483646"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.Last) + " then " + std::to_string(c.Sequence));
        TestHost host;
        host.Sequences().LastRxSequence = c.Last;
        static_cast<void>(Process(host, Packet("Acknowledgment", c.Sequence)));
        std::vector<std::string> warnings;
        for (const std::string& text : host.MessageTexts())
            if (text.rfind("Upozorenje", 0) == 0) warnings.push_back(text);
        EXPECT_EQ(warnings, c.Warnings);
        // The number is stored even when it goes backwards: after 5 then 3 it is 3, and the next
        // gap is counted from there.
        EXPECT_EQ(host.Sequences().LastRxSequence, c.Sequence);
    }
}

// A gap is only reported: packet 9 is shown, handled and acknowledged under its own number, and
// nothing is sent about 6 to 8.
TEST(ProcessPacket, GapWarningComesBeforeTheCommandLineAndThePacketIsHandled) {
    TestHost host;
    host.Sequences().LastRxSequence = 5;
    EXPECT_EQ(Process(host, Packet("KeepAlive", 9, {{"Date", "05.03.2007"}, {"Time", "14:30:00"}})), SendResult::Ok);
    EXPECT_THAT(host.MessageTexts(), ElementsAre("Upozorenje - Nisu primljeni paketi od sekvence 6 do 8",
                                                 "Primljena je poruka s 'KeepAlive'",
                                                 "Primljena je Keep Alive poruka (05.03.2007 14:30:00)"));
    ASSERT_EQ(host.Writes.size(), 1u);
    EXPECT_EQ(pbxtest::CommandOf(host.Writes[0]), "Acknowledgment");
    EXPECT_EQ(pbxtest::SequenceOf(host.Writes[0]), 9);
}

TEST(ProcessPacket, SequenceBeyond32BitsSaturates) {
    TestHost host;
    // 99999999999 is held at 2147483647; keeping just its low 32 bits would give 1215752191, a
    // plausible but wrong number.
    static_cast<void>(Process(host, "<Msg Command=\"Acknowledgment\" Sequence=\"99999999999\"></Msg>"));
    EXPECT_EQ(host.Sequences().LastRxSequence, INT32_MAX);
}

// Answering would mean acknowledging an acknowledgment, so nothing is written, but the number is
// still stored.
TEST(ProcessPacket, AcknowledgmentWithoutAWaitIsShownOnlyAndNotAnswered) {
    TestHost host;
    EXPECT_EQ(Process(host, Packet("Acknowledgment", 4, {{"Success", "TRUE"}})), SendResult::Ok);
    EXPECT_THAT(host.MessageTexts(), ElementsAre("Primljena je poruka s 'Acknowledgment'"));
    EXPECT_TRUE(host.Writes.empty());
    EXPECT_EQ(host.Sequences().LastRxSequence, 4);
}

TEST(ProcessPacket, KeepAliveWithoutItemsShowsEmptyTexts) {
    TestHost host;
    static_cast<void>(Process(host, Packet("keepalive", 2)));
    EXPECT_THAT(host.MessageTexts(), Contains("Primljena je Keep Alive poruka ( )"));
    EXPECT_EQ(host.Writes.size(), 1u);
}

TEST(ProcessPacket, CommandsMatchWithoutRegardToCase) {
    TestHost host;
    static_cast<void>(Process(
        host, Packet("POSTCHARGE", 3,
                     {{"Room", "101"}, {"Charge", "1"}, {"StartDate", "05.03.2007"}, {"StartTime", "14:30:00"}})));
    // The posted charge shows that the right handler was found, and TRUE below that the packet was
    // not refused. CalledNumber and Duration are absent, which does not stop the posting.
    EXPECT_EQ(host.Charges.size(), 1u);
    ASSERT_EQ(host.Writes.size(), 1u);
    EXPECT_THAT(host.Writes[0], HasSubstr("Value=\"TRUE\""));
}

// Without a Msg element neither attribute of Foo is read: the command is empty and the sequence 0,
// not 8. Storing 0 after 7 is a step back, so there is no gap warning.
TEST(ProcessPacket, PacketWithoutMsgIsRefusedWithSequenceZero) {
    TestHost host;
    host.Sequences().LastRxSequence = 7;
    EXPECT_EQ(Process(host, "<Foo Command=\"PostCharge\" Sequence=\"8\"/>"), SendResult::Ok);
    EXPECT_THAT(host.MessageTexts(), ElementsAre("Primljena je poruka s ''"));
    ASSERT_EQ(host.Writes.size(), 1u);
    EXPECT_EQ(pbxtest::SequenceOf(host.Writes[0]), 0);
    EXPECT_THAT(host.Writes[0], HasSubstr("Value=\"Unsupported command\""));
    EXPECT_EQ(host.Sequences().LastRxSequence, 0);
}

// The failed write does not reach the caller: the charge is posted and the result is Ok. It also
// leaves no TX line in the trace. The two spaces after "101:" surround the missing called number.
TEST(ProcessPacket, SystemErrorOnTheAcknowledgmentStillPostsTheRecord) {
    TestHost host;
    host.WriteResults({-99});
    EXPECT_EQ(
        Process(host,
                Packet("PostCharge", 3,
                       {{"Room", "101"}, {"Charge", "2"}, {"StartDate", "05.03.2007"}, {"StartTime", "14:30:00"}})),
        SendResult::Ok);
    EXPECT_EQ(host.Charges.size(), 1u);
    EXPECT_EQ(host.TraceText(), "");
    EXPECT_THAT(host.MessageTexts(),
                ElementsAre("Primljena je poruka s 'PostCharge'", "Razgovor 101:  05.03.2007 14:30:00       2.00\n"));
}

// A record is acknowledged only once its handler has returned, whether the
// handler posted it, only showed it or dropped it without a word; the PBX's
// own KeepAlive is acknowledged first and shown after.
TEST(ProcessPacket, RecordIsAcknowledgedAfterItsHandlerKeepAliveBefore) {
    struct Case {
        std::string Name;
        std::string Packet;
        std::vector<std::string> Calls;  // the acknowledgment's WriteData written as "ACK"
    };
    const pbxtest::Items noStart = {{"Room", "101"}, {"CalledNumber", "0981234567"}, {"Charge", "12.50"}};
    const Case cases[] = {
        {"posted charge",
         Packet("PostCharge", 3, pbxtest::CallItems()),
         {"ShowMessage Primljena je poruka s 'PostCharge'",
          "ShowMessage Razgovor 101: 0981234567 05.03.2007 14:30:00      12.50\n", "PostCallCharge 101", "ACK"}},
        {"posted room status",
         Packet("RoomStatus", 3, {{"Room", "101"}, {"Status", "3"}}),
         {"ShowMessage Primljena je poruka s 'RoomStatus'", "ShowMessage Room status 3  101", "PostRoomStatus 21 101",
          "ACK"}},
        {"posted wake-up status",
         Packet("WakeUpStatus", 3, {{"Room", "205"}, {"Status", "1"}}),
         {"ShowMessage Primljena je poruka s 'WakeUpStatus'",
          "ShowMessage Status bu\xF0" "enja 1 za 205", "PostWakeUpEvent 22 205", "ACK"}},
        {"charge without a start time, shown",
         Packet("PostCharge", 3, noStart),
         {"ShowMessage Primljena je poruka s 'PostCharge'",
          "ShowMessage Primljen je razgovor s neispravnim datumom: 101: 0981234567      12.50\n", "ACK"}},
        {"charge without an amount, shown",
         Packet("PostCharge", 3, pbxtest::CallItems({.Charge = "0"})),
         {"ShowMessage Primljena je poruka s 'PostCharge'",
          "ShowMessage Primljen je razgovor bez iznosa 101: 0981234567 05.03.2007 14:30:00       0.00\n", "ACK"}},
        {"charge without a room, dropped",
         Packet("PostCharge", 3, pbxtest::CallItems({.Room = ""})),
         {"ShowMessage Primljena je poruka s 'PostCharge'", "ACK"}},
        {"room status without a status, dropped",
         Packet("RoomStatus", 3, {{"Room", "101"}}),
         {"ShowMessage Primljena je poruka s 'RoomStatus'", "ACK"}},
        {"wake-up status without a room, dropped",
         Packet("WakeUpStatus", 3, {{"Status", "1"}}),
         {"ShowMessage Primljena je poruka s 'WakeUpStatus'", "ACK"}},
        {"the PBX's keep-alive",
         Packet("KeepAlive", 3, {{"Date", "05.03.2007"}, {"Time", "14:30:00"}}),
         {"ShowMessage Primljena je poruka s 'KeepAlive'", "ACK",
          "ShowMessage Primljena je Keep Alive poruka (05.03.2007 14:30:00)"}},
    };
    const std::string ack = "WriteData " + pbxtest::AckPacket(3, "TRUE", "0", "OK");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TestHost host;
        EXPECT_EQ(Process(host, c.Packet), SendResult::Ok);
        // The host logs showing, posting and writing in one list, so comparing that list checks
        // the order between them and that nothing extra was called.
        std::vector<std::string> calls = host.Calls;
        for (std::string& call : calls)
            if (call == ack) call = "ACK";
        EXPECT_EQ(calls, c.Calls);
    }
}

// ReadDataItems over a loaded packet, with the slots it fills.
std::vector<std::string> Read(const std::string& packet, std::vector<const char*> names,
                              std::vector<std::string> slots) {
    XmlDocument doc;
    Load(doc, packet.c_str());
    Find(doc, "Msg");
    std::vector<DataItemSlot> items;
    // Each item points into the local vector slots, which must not grow while items refers to it.
    // The walk writes through these pointers, and untouched entries return with the caller's
    // default. names must not be longer than slots.
    for (size_t i = 0; i < names.size(); ++i) items.push_back({names[i], &slots[i]});
    ReadDataItems(doc, items);
    return slots;
}

// The supervision loop parses every packet into the one document its room
// keeps; whatever the packets before it left there (more elements, a
// damaged text, a larger text), a packet is handled exactly as with a
// document of its own.
TEST(ProcessPacket, KeptRoomHandlesEveryPacketAsAFreshDocumentDoes) {
    // Ten bytes over the kept size, so the packet holding it makes the room grow past what it may
    // retain.
    const std::string large(pbxlink::kDispatchKeptRoom + 10, 'x');
    const std::vector<std::string> packets = {
        Packet("PostCharge", 1, pbxtest::CallItems()),
        "<Msg Command=\"RoomStatus\" Sequence=\"2\"><Data Field=\"Room\" Value=\"102\"/>",
        Packet("KeepAlive", 3, {{"Date", "05.03.2007"}, {"Time", "14:30:00"}}),
        "<Msg Command=\"PostCharge\" Sequence=\"4\">",
        Packet("RoomStatus", 5, {{"Room", "103"}, {"Status", "1"}, {"Employer", large}}),
        Packet("Foo", 9),
        "no packet at all",
        Packet("PostCharge", 10, pbxtest::CallItems({.Room = "104"})),
        Packet("WakeUpStatus", 11, {{"Room", "105"}, {"Status", "OK"}}),
    };
    TestHost fresh;
    TestHost kept;
    pbxlink::DispatchRoom room;
    for (const std::string& packet : packets) {
        SCOPED_TRACE(packet.substr(0, 60));
        // The left side goes through the test helper, the right side through the one reused room.
        // The call logs are cumulative, so checking after each packet points at the first one that
        // differs.
        EXPECT_EQ(Process(fresh, packet),
                  pbxlink::ProcessPacket(kept.Host(), kept.Trace(), kept.Sequences(), room, packet));
        EXPECT_EQ(kept.Calls, fresh.Calls);
    }
    EXPECT_EQ(kept.TraceText(), fresh.TraceText());
    // Only packets 1 and 10 post. Number 4 is a PostCharge cut off after its start tag; a third
    // charge would mean that items of packet 1 were still in the room.
    EXPECT_EQ(kept.Charges.size(), 2u);
    // The room ends within its limit although packet 5 was larger, so one big packet does not hold
    // its memory for good.
    EXPECT_LE(room.Message.capacity(), pbxlink::kDispatchKeptRoom);
}

// ROOM and room both go to the first slot, so 102 replaces 101. The fourth slot asks for the same
// name and keeps "never", as an item fills only its first match. No item names Employer, so it
// keeps "dflt".
TEST(ReadDataItems, FirstMatchingNameWithoutCaseLaterItemWinsOthersKeepTheirDefault) {
    const std::string packet = Packet("X", 1,
                                      {{"ROOM", "101"},
                                       {"Other", "x"},
                                       {"room", "102"},
                                       {"", "y"},
                                       {"Status",
                                        "\x8A" "ok"}});
    EXPECT_EQ(Read(packet, {"Room", "Status", "Employer", "room"}, {"", "", "dflt", "never"}),
              (std::vector<std::string>{"102",
                                        "\x8A" "ok", "dflt", "never"}));
}

// Byte 8A in the packet matches 9A in the wanted name, as the two are one letter in upper and
// lower case in Windows-1250. Room lies inside Box, one level too deep, so its slot stays empty.
TEST(ReadDataItems, WindowsCodePageLettersFoldAndOnlyDirectChildrenAreRead) {
    const std::string packet =
        "<Msg Command=\"X\" Sequence=\"1\"><Data Field=\"\x8A" "ifra\" Value=\"1\"/>"
        "<Box><Data Field=\"Room\" Value=\"deep\"/></Box></Msg>";
    EXPECT_EQ(Read(packet, {"\x9A" "ifra", "Room"}, {"", ""}), (std::vector<std::string>{"1", ""}));
}

// Day and month come from characters 1-2 and 4-5 and the year from the last four; hour and minute
// come from the same places and the second from the last two. So "14" serves as both hour and
// second with no minute, giving 14:00:14, and "5.3.2007" yields ".2" as its month.
TEST(ParsePbxDateTime, PartsTakenByPosition) {
    struct Case {
        const char* Date;
        const char* Time;
        const char* Expected;  // empty for the invalid status
    };
    const Case cases[] = {
        {"05.03.2007", "14:30:09", "05.03.2007 14:30:09"},
        {"05/03/2007", "14-30-09", "05.03.2007 14:30:09"},  // separators are not read
        {"5.3.2007", "14:30:09", ""},                       // the month comes from ".2"
        {"31.02.2007", "14:30:09", ""},
        {"29.02.2008", "23:59:59", "29.02.2008 23:59:59"},
        {"05.13.2007", "14:30:09", ""},
        {"05.03.2007", "24:00:00", ""},
        {"05.03.2007", "25:00:00", ""},
        {"05.03", "14:30:09", ""},                    // the year is read from "5.03"
        {"05.03.2007", "14", "05.03.2007 14:00:14"},  // a short text gives what there is
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Date) + " " + c.Time);
        const DateTime value = ParsePbxDateTime(c.Date, c.Time);
        if (*c.Expected == '\0') {
            EXPECT_NE(value.Status, 0);
        } else {
            EXPECT_EQ(value.Status, 0);
            EXPECT_EQ(FormatDateTime(value, "%d.%m.%Y %H:%M:%S"), c.Expected);
        }
    }
}

}  // namespace
}  // namespace pbxlink
