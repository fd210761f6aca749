// The wait for the PBX's acknowledgment of a numbered packet: its outcomes,
// the packets it passes on, the packets that end it, and its time limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/session.h"
#include "platform/date_time.h"
#include "protocol/wait_acknowledgment.h"
#include "support/test_host.h"

namespace {

using pbxtest::AckPacket;
using pbxtest::Packet;
using pbxtest::TestHost;
using ::testing::ElementsAre;

// What the wait itself showed: everything but the receiver's packet lines.
std::vector<std::string> WaitMessages(const TestHost& host) {
    std::vector<std::string> texts;
    // rfind from position 0 can match only at the start of the text, so a message that has these
    // words further in is kept.
    for (const std::string& text : host.MessageTexts())
        if (text.rfind("Primljen je paket: ", 0) != 0) texts.push_back(text);
    return texts;
}

TEST(WaitForAcknowledgment, AnswerDecidesTheOutcome) {
    struct Case {
        std::string Answer;
        pbxlink::AckWaitResult Result;
        std::string Shown;
    };
    // \x9A is a single byte, as the shown texts are not UTF-8. The code and text of the answer
    // follow as "code:text", so AckPacket(17, "FALSE", "7", "busy") ends in "7:busy" and an answer
    // with neither ends in a bare ":".
    const std::string error = "Primljen je odgovor gre\x9A" "ke ";
    // The Success value counts in any letter case but only as a whole word: "true" confirms,
    // "TRUEX" is an error answer.
    const Case cases[] = {
        {AckPacket(17, "TRUE"), pbxlink::AckWaitResult::Acknowledged, "Primljen je ACK"},
        {AckPacket(17, "true"), pbxlink::AckWaitResult::Acknowledged, "Primljen je ACK"},
        {AckPacket(17, "FALSE", "7", "busy"), pbxlink::AckWaitResult::ErrorAnswer, error + "7:busy"},
        {AckPacket(17, "FALSE"), pbxlink::AckWaitResult::ErrorAnswer, error + ":"},
        {AckPacket(17, "TRUEX"), pbxlink::AckWaitResult::ErrorAnswer, error + ":"},
        // Without a Success item the command was not confirmed.
        {AckPacket(17, "", "0", "OK"), pbxlink::AckWaitResult::ErrorAnswer, error + "0:OK"},
        // Items the wait does not read are passed over.
        {Packet("Acknowledgment", 17, {{"Date", "05.03.2007"}, {"success", "True"}}),
         pbxlink::AckWaitResult::Acknowledged, "Primljen je ACK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Answer);
        // Each case gets its own host, so no message or write of an earlier case can be counted.
        TestHost host;
        host.Frame(c.Answer);
        EXPECT_EQ(host.Send(pbxlink::WaitForAcknowledgment, 17), c.Result);
        EXPECT_THAT(WaitMessages(host), ElementsAre(c.Shown));
        EXPECT_TRUE(host.Writes.empty()) << "an awaited answer is not acknowledged";
    }
}

TEST(WaitForAcknowledgment, MessageCarriesTheDateTimeTheWaitBegan) {
    TestHost host;
    const DateTime started = host.Now();
    // Thirty empty reads of 100 ms move the clock on by 3 s before the answer arrives, so a stamp
    // taken at the end of the wait would differ from started.
    host.NothingNow(30);
    host.Frame(AckPacket(17));
    EXPECT_EQ(host.Send(pbxlink::WaitForAcknowledgment, 17), pbxlink::AckWaitResult::Acknowledged);
    // One is the receiver's packet line, the other the outcome, which comes last.
    ASSERT_EQ(host.Messages.size(), 2u);
    EXPECT_EQ(host.Messages.back().When.Days, started.Days);
    EXPECT_GE(host.ClockMs(), 3000);
}

TEST(WaitForAcknowledgment, OtherPacketsAreHandledWhileWaiting) {
    TestHost host;
    // 18 and 42 are marks: they are compared again after the wait, so a wait that touched either
    // field would show.
    host.Sequences().TxSequence = 18;
    host.Session().Activity.LastActivityClock = 42;
    // The charge stands in front of the awaited answer, so the wait has to deal with number 4
    // before it can see 17.
    host.Frame(
        Packet("PostCharge", 4, pbxtest::CallItems({.Duration = "60", .Charge = "2.50", .StartTime = "14:00:00"})));
    host.Frame(AckPacket(17));
    EXPECT_EQ(host.Send(pbxlink::WaitForAcknowledgment, 17), pbxlink::AckWaitResult::Acknowledged);

    // The single write answers packet 4 and repeats its number; the acknowledgment with 17 gets no
    // reply of its own.
    ASSERT_EQ(host.Writes.size(), 1u);
    EXPECT_EQ(pbxtest::CommandOf(host.Writes[0]), "Acknowledgment");
    EXPECT_EQ(pbxtest::SequenceOf(host.Writes[0]), 4);
    EXPECT_EQ(host.Charges.size(), 1u);
    EXPECT_EQ(WaitMessages(host).back(), "Primljen je ACK");
    // Only ProcessPacket changed the session: the last number received.
    EXPECT_EQ(host.Sequences().LastRxSequence, 4);
    EXPECT_EQ(host.Sequences().TxSequence, 18);
    EXPECT_EQ(host.Session().Activity.LastActivityClock, 42);
}

TEST(WaitForAcknowledgment, StrayAcknowledgmentOrPacketWithoutMsgEndsItUnanswered) {
    // The first packet has the wrong number. The second has the awaited number, but its element is
    // MSG and not Msg, so the number does not help it.
    for (const std::string& packet :
         {AckPacket(16), std::string("<MSG Command=\"Acknowledgment\" Sequence=\"17\"></MSG>")}) {
        SCOPED_TRACE(packet);
        TestHost host;
        // Both packets arrive in one frame, so the right answer is already in the queue when the
        // first packet ends the wait.
        host.Frame(packet + AckPacket(17));
        EXPECT_EQ(host.Send(pbxlink::WaitForAcknowledgment, 17), pbxlink::AckWaitResult::NoAnswer);
        EXPECT_TRUE(WaitMessages(host).empty());
        EXPECT_TRUE(host.Writes.empty());
        EXPECT_EQ(host.Sequences().LastRxSequence, -1);
        EXPECT_EQ(host.Receive().PacketQueue.size(), 1u) << "the awaited answer was cut but not taken";
    }
}

TEST(WaitForAcknowledgment, GivesUpAtTheFirstEmptyReadSixteenSecondsAfterTheStart) {
    struct Case {
        int64_t AdvanceMs;
        int64_t GivesUpAtMs;
    };
    // The limit is looked at only when a read comes back empty, and reaching it exactly is enough.
    // With 15999 ms per read the first one ends 1 ms short, so the wait lasts until the second, at
    // 31998; with 3000 ms the fifth ends at 15000 and the sixth gives up at 18000.
    for (const Case c : {Case{1000, 16000}, Case{15999, 31998}, Case{16000, 16000}, Case{3000, 18000}}) {
        SCOPED_TRACE("every empty read takes " + std::to_string(c.AdvanceMs) + " ms");
        TestHost host;
        // Starting at 500 instead of zero shows that the 16 s run from the start of the wait and
        // not from the clock's origin.
        host.AdvanceClock(500);
        host.EmptyReadAdvanceMs = c.AdvanceMs;
        EXPECT_EQ(host.Send(pbxlink::WaitForAcknowledgment, 17), pbxlink::AckWaitResult::NoAnswer);
        EXPECT_EQ(host.ClockMs() - 500, c.GivesUpAtMs);
    }
}

TEST(WaitForAcknowledgment, ResultOfTheLastReadDecidesBetweenNoAnswerAndLinkFailure) {
    struct Case {
        int ErrorsFirst;
        int32_t Idle;
        pbxlink::AckWaitResult Result;
    };
    // 160 empty reads of 100 ms make the 16 s.
    for (const Case c :
         {Case{0, -99, pbxlink::AckWaitResult::SystemError}, Case{0, 1, pbxlink::AckWaitResult::NoAnswer},
          Case{159, 1, pbxlink::AckWaitResult::NoAnswer}, Case{160, 1, pbxlink::AckWaitResult::SystemError}}) {
        // Only the last of the 160 reads counts: 159 errors and then one empty read give NoAnswer,
        // while 160 errors leave no room for the idle result and give SystemError.
        SCOPED_TRACE(::testing::Message() << c.ErrorsFirst << " read errors, then " << c.Idle);
        TestHost host;
        host.ReadErrors(c.ErrorsFirst);
        host.WhenIdle(c.Idle);
        EXPECT_EQ(host.Send(pbxlink::WaitForAcknowledgment, 17), c.Result);
        // Failed reads use up time like empty ones and do not end the wait early, so the number of
        // reads is the same in all four cases.
        EXPECT_EQ(host.ReadCalls, 160);
        EXPECT_TRUE(host.Messages.empty());
    }
}

// Since the limit is checked only at an empty read, a line that delivers a byte on every read is
// never timed out.
TEST(WaitForAcknowledgment, BusyLinkKeepsTheWaitAlivePastTheLimit) {
    TestHost host;
    // A PBX that sends keep-alives for 30 s, one byte every 10 ms, without a
    // pause, and then the answer.
    std::string stream;
    while (stream.size() < 3000) stream += pbxtest::Framed(Packet("KeepAlive", 1, {{"Date", "x"}}));
    stream += pbxtest::Framed(AckPacket(17));
    size_t at = 0;
    // Hands out one byte per call and moves the clock 10 ms for each, so at least 3000 bytes ahead
    // of the answer take 30 s or more, well past the 16 s limit.
    host.ReadSource = [&](unsigned char* byte) {
        if (at == stream.size()) return pbxtest::kNothingNow;
        host.AdvanceClock(10);
        *byte = static_cast<unsigned char>(stream[at++]);
        return 0;
    };
    EXPECT_EQ(host.Send(pbxlink::WaitForAcknowledgment, 17), pbxlink::AckWaitResult::Acknowledged);
    EXPECT_GT(host.ClockMs(), 30000);
}

TEST(WaitForAcknowledgment, StopRequestEndsItAfterTheCurrentRead) {
    struct Case {
        int64_t StopAtRead;
        int64_t Reads;
    };
    for (const Case c : {Case{0, 0}, Case{3, 3}}) {
        SCOPED_TRACE("stop asked from read " + std::to_string(c.StopAtRead));
        TestHost host;
        // With 0 the request stands before the first read, so nothing is read at all; with 3 it
        // appears during the third read, and no fourth follows.
        host.StopWhen = [&] { return host.ReadCalls >= c.StopAtRead; };
        // Five empty reads precede the answer, so in both cases the wait stops before any of it
        // has been read.
        host.NothingNow(5);
        host.Frame(AckPacket(17));
        EXPECT_EQ(host.Send(pbxlink::WaitForAcknowledgment, 17), pbxlink::AckWaitResult::NoAnswer);
        EXPECT_EQ(host.ReadCalls, c.Reads);
    }
}

}  // namespace
