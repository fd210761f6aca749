// packet_format_test.cpp: the packet text, the sequence counter and the
// send path's results.
#include "protocol/packet_format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "driver/session.h"
#include "driver/keep_alive.h"
#include "platform/date_time.h"
#include "protocol/acknowledgment.h"
#include "protocol/guest_commands.h"
#include "protocol/send_path.h"
#include "support/test_host.h"

namespace pbxlink {
namespace {

using pbxtest::TestHost;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(PacketFormat, KeepAliveTextIsLaidOutWithoutSeparators) {
    const std::string text =
        FormatMessage("KeepAlive", 3, {FormatDataItem("Date", "05.03.2007"), FormatDataItem("Time", "14:30:09")});
    EXPECT_EQ(
        text,
        "<Msg Command=\"KeepAlive\" Sequence=\"3\"><Data Field=\"Date\" Value=\"05.03.2007\"/>" "<Data Field=\"Time\" Value=\"14:30:09\"/></Msg>\r\n\r\n");
}

TEST(PacketFormat, NoItemsAndNegativeSequence) {
    // The sequence is printed as a signed number, and an empty item list leaves nothing between
    // the opening and closing Msg tags. The two line ends follow all the same.
    EXPECT_EQ(FormatMessage("X", -5, {}), "<Msg Command=\"X\" Sequence=\"-5\"></Msg>\r\n\r\n");
}

TEST(PacketFormat, ValuesGoInUnescaped) {
    EXPECT_EQ(FormatDataItem("Room", "1\"0<&"), "<Data Field=\"Room\" Value=\"1\"0<&\"/>");
}

TEST(NextSequence, RunsUpTo32767ThenStartsAgainAtZero) {
    TestHost host;  // starts from the state of a freshly loaded library
    // NextSequence returns the number to use now and stores the one after it, so the first packet
    // of a fresh state is number 0, not 1.
    EXPECT_EQ(NextSequence(host.Sequences()), 0);
    EXPECT_EQ(NextSequence(host.Sequences()), 1);
    host.Sequences().TxSequence = 32766;
    EXPECT_EQ(NextSequence(host.Sequences()), 32766);
    // 32767 is still handed out. The wrap happens while storing the following number, so the next
    // call gives 0 and leaves 1 in TxSequence.
    EXPECT_EQ(NextSequence(host.Sequences()), 32767);
    EXPECT_EQ(NextSequence(host.Sequences()), 0);
    EXPECT_EQ(host.Sequences().TxSequence, 1);
}

TEST(NextSequence, ACounterAtTheTopOfItsRangeWrapsWithoutOverflow) {
    TestHost host;
    host.Sequences().TxSequence = INT32_MAX;
    // A counter preset beyond 32767 is still returned as it stands. Its successor is then 0
    // instead of INT32_MAX + 1, which would be signed overflow.
    EXPECT_EQ(NextSequence(host.Sequences()), INT32_MAX);
    EXPECT_EQ(host.Sequences().TxSequence, 0);
}

TEST(WritePacket, WrittenPacketIsTracedAsTx) {
    TestHost host;
    const std::string packet = FormatMessage("KeepAlive", 7, {});
    // WritePacket takes finished text, so the 7 comes from FormatMessage and the host's own
    // counter plays no part.
    EXPECT_EQ(WritePacket(host.Host(), host.Trace(), packet), SendResult::Ok);
    EXPECT_THAT(host.Writes, ElementsAre(packet));
    // The time in front of TX is the test host's default clock, as this test sets no start time.
    EXPECT_THAT(host.TraceText(), HasSubstr("14:30:00 TX: <Msg Command=\"KeepAlive\" Sequence=\"7\">"));
    EXPECT_TRUE(host.Messages.empty());
}

// Every sender against every answer of WriteData. A write that fails is
// never traced and never awaited; a numbered packet uses its number up all
// the same. Only the keep-alive speaks of itself in its texts.
TEST(SendPath, EverySenderGivesTheResultAndTextOfTheWriteAnswer) {
    using Send = std::function<SendResult(pbxtest::TestHost&)>;
    // The two wake-up lambdas below capture this by reference, so it has to outlive the sender
    // table.
    const DateTime wakeUp = MakeDateTime(2007, 3, 6, 7, 30, 0);
    struct Sender {
        const char* Name;
        // std::function gives lambdas with and without captures one type, so both kinds fit in the
        // same table.
        Send Call;
        bool Numbered;                    // takes a sequence number
        bool Awaits;                      // waits for the PBX's answer once written
        std::vector<std::string> Before;  // shown before the write
        std::string NotWritten;           // shown when WriteData refuses
        std::string SystemError;          // shown on the host's system error; empty: nothing
    };
    const std::string refused = "Neuspjelo slanje paketa";
    const std::vector<std::string> keepAlive = {"\x8A" "aljem keepAlive"};
    const Sender senders[] = {
        {"WritePacket",
         [](TestHost& h) { return WritePacket(h.Host(), h.Trace(), FormatMessage("KeepAlive", 7, {})); },
         false,
         false,
         {},
         refused,
         ""},
        {"SendAcknowledgment",
         [](TestHost& h) { return SendAcknowledgment(h.Host(), h.Trace(), 1); },
         false,
         false,
         {},
         refused,
         ""},
        {"SendErrorAcknowledgment",
         [](TestHost& h) { return SendErrorAcknowledgment(h.Host(), h.Trace(), 1, 255, "x"); },
         false,
         false,
         {},
         refused,
         ""},
        {"SendCheckIn", [](TestHost& h) { return h.Send(SendCheckIn, "101"); }, true, true, {}, refused, ""},
        {"SendCheckOut", [](TestHost& h) { return h.Send(SendCheckOut, "101"); }, true, true, {}, refused, ""},
        {"SendEnable", [](TestHost& h) { return h.Send(SendEnable, "101"); }, true, true, {}, refused, ""},
        {"SendDisable", [](TestHost& h) { return h.Send(SendDisable, "101"); }, true, true, {}, refused, ""},
        {"SendSetWakeUp",
         [&](TestHost& h) { return h.Send(SendSetWakeUp, "101", wakeUp); },
         true,
         true,
         {},
         refused,
         ""},
        {"SendCancelWakeUp",
         [&](TestHost& h) { return h.Send(SendCancelWakeUp, "101", wakeUp); },
         true,
         true,
         {},
         refused,
         ""},
        {"SendKeepAlive", [](TestHost& h) { return h.Send(SendKeepAlive); }, true, true, keepAlive,
         "Neuspjelo slanje paketa keepAlive",
         "Neuspjelo slanje, sistemska gre\x9A" "ka"},
    };
    // The answers stand for the three outcomes of a write: 0 is success, 5 any other refusal and
    // -99 the host's system error. With ten senders, seven of which skip the 0, this makes 23
    // cases.
    for (const Sender& s : senders) {
        // A sender that waits is pinned with an answer of 0 by its own
        // tests: here it would wait out the PBX's silence.
        for (const int32_t write : {0, 5, -99}) {
            if (write == 0 && s.Awaits) continue;
            SCOPED_TRACE(std::string(s.Name) + ", WriteData answers " + std::to_string(write));
            // Each case needs a new host: the checks below count writes and messages from nothing
            // and expect the counter to have started at 0.
            TestHost host;
            host.WriteResults({write});
            const SendResult result = s.Call(host);
            // The expected texts are built in the order they are shown: what is announced before
            // the write, then the failure text if there is one. SendKeepAlive refused with 5 gives
            // two texts, SendCheckIn just one.
            std::vector<std::string> shown = s.Before;
            if (write == 0) {
                // Only WritePacket and the two acknowledgments get here. They return as soon as
                // the packet is written, and success adds no message.
                EXPECT_EQ(result, SendResult::Ok);
                EXPECT_THAT(host.TraceText(), HasSubstr(" TX: "));
            } else {
                EXPECT_EQ(result, write == 5 ? SendResult::NotWritten : SendResult::SystemError);
                EXPECT_EQ(host.TraceText(), "");
                const std::string& text = write == 5 ? s.NotWritten : s.SystemError;
                // An empty text stands for silence, not for an empty message. With -99 only the
                // keep-alive has something to add, so the other senders report a system error
                // through their result alone.
                if (!text.empty()) shown.push_back(text);
            }
            EXPECT_EQ(host.MessageTexts(), shown);
            // Exactly one write, so a refused packet is not sent again within the same call.
            EXPECT_EQ(host.CallsStartingWith("WriteData").size(), 1u);
            EXPECT_EQ(host.ReadCalls, 0) << "nothing is awaited";
            // A numbered sender moves the counter from 0 to 1 even when its write fails. The
            // acknowledgments leave it at 0, since they carry the sequence passed to them.
            EXPECT_EQ(host.Sequences().TxSequence, s.Numbered ? 1 : 0) << "a number is used up all the same";
        }
    }
}

}  // namespace
}  // namespace pbxlink
