// The six guest-room commands: their packets, byte for byte, and what
// happens to a packet that is not written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "driver/session.h"
#include "platform/date_time.h"
#include "protocol/guest_commands.h"
#include "support/test_host.h"

namespace {

using pbxtest::Items;
using pbxtest::Packet;
using pbxtest::TestHost;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// One table for all six senders: each packet must carry its own items first and the moment of
// sending last, and each sender must come back with Ok once the acknowledgment is read.
TEST(GuestCommands, EachSendsItsCommandWithItsItemsInOrderAndWaits) {
    const DateTime wakeUp = pbxlink::MakeDateTime(2007, 3, 6, 7, 30, 0);
    // These two items close each packet and come from the host's clock, set to 22:10:05 below, not
    // from the wake-up moment.
    const Items sent = {{"Date", "05.03.2007"}, {"Time", "22:10:05"}};
    const Items wake = {{"Room", "101"}, {"WakeUpDate", "06.03.2007"}, {"WakeUpTime", "07:30:00"}};
    // Takes the first list by value, so appending changes a copy and the shared lists can be used
    // again by the next case.
    auto with = [](Items first, const Items& rest) {
        first.insert(first.end(), rest.begin(), rest.end());
        return first;
    };
    // The senders differ in their arguments, with or without a wake-up moment, so each case wraps
    // its call and leaves only the host open.
    struct Case {
        std::string Command;
        std::function<pbxlink::SendResult(TestHost&)> Send;
        Items Expected;
    };
    // An empty room is not an error at this level: Disable goes out with an empty Room value. The
    // last case marks its moment with status 1, and both wake-up items stay in the packet, only
    // without text.
    const Case cases[] = {
        {"CheckIn", [](TestHost& h) { return h.Send(pbxlink::SendCheckIn, "101"); }, with({{"Room", "101"}}, sent)},
        {"CheckOut", [](TestHost& h) { return h.Send(pbxlink::SendCheckOut, "101"); }, with({{"Room", "101"}}, sent)},
        {"Enable", [](TestHost& h) { return h.Send(pbxlink::SendEnable, "101"); }, with({{"Room", "101"}}, sent)},
        {"Disable", [](TestHost& h) { return h.Send(pbxlink::SendDisable, ""); }, with({{"Room", ""}}, sent)},
        {"SetWakeUp", [&](TestHost& h) { return h.Send(pbxlink::SendSetWakeUp, "101", wakeUp); }, with(wake, sent)},
        {"CancelWakeUp", [&](TestHost& h) { return h.Send(pbxlink::SendCancelWakeUp, "101", wakeUp); },
         with(wake, sent)},
        // A wake-up moment without parts is sent as empty texts.
        {"SetWakeUp", [](TestHost& h) { return h.Send(pbxlink::SendSetWakeUp, "101", DateTime{0.0, 1}); },
         with({{"Room", "101"}, {"WakeUpDate", ""}, {"WakeUpTime", ""}}, sent)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Command);
        TestHost host;
        host.SetStartDateTime(2007, 3, 5, 22, 10, 5);
        host.Sequences().TxSequence = 4;
        host.AnswerAcks();
        EXPECT_EQ(c.Send(host), pbxlink::SendResult::Ok);
        ASSERT_FALSE(host.Writes.empty());
        EXPECT_EQ(host.Writes[0], Packet(c.Command, 4, c.Expected));
        // Nothing shown but the answer's own lines.
        EXPECT_EQ(host.MessageTexts().back(), "Primljen je ACK");
        // The two are the line with the received packet and the ACK line. The announcement of a
        // job comes from the dispatcher, so it must not appear when a sender is called directly.
        EXPECT_EQ(host.Messages.size(), 2u);
    }
}

// The expected packet is spelled out here, while the table above builds it with the Packet helper.
// A mistake shared by helper and driver would pass there and fail here, down to the two closing CR
// LF pairs.
TEST(GuestCommands, SetWakeUpPacketByteForByte) {
    TestHost host;
    host.SetStartDateTime(2007, 3, 5, 22, 10, 5);
    host.Sequences().TxSequence = 4;
    host.AnswerAcks();
    static_cast<void>(host.Send(pbxlink::SendSetWakeUp, "101", pbxlink::MakeDateTime(2007, 3, 6, 7, 30, 0)));
    ASSERT_FALSE(host.Writes.empty());
    EXPECT_EQ(host.Writes[0],
              "<Msg Command=\"SetWakeUp\" Sequence=\"4\"><Data Field=\"Room\" Value=\"101\"/>"
              "<Data Field=\"WakeUpDate\" Value=\"06.03.2007\"/><Data Field=\"WakeUpTime\" Value=\"07:30:00\"/>"
              "<Data Field=\"Date\" Value=\"05.03.2007\"/><Data Field=\"Time\" Value=\"22:10:05\"/></Msg>\r\n\r\n");
}

// Values that would change the packet's structure never reach the link,
// and what is not written is not awaited. (What WriteData's answers do to
// every sender is pinned in packet_format_test.cpp.)
TEST(GuestCommands, ValueThatWouldChangeThePacketsStructureIsNotWritten) {
    // Covers a double quote, a less-than sign and an ampersand. The last value is already a
    // well-formed entity and is refused all the same, so callers cannot pass text they have
    // escaped themselves.
    for (const std::string room : {"101\"/><Data Field=\"Room\" Value=\"999", "10<1", "10&amp;1"}) {
        SCOPED_TRACE(room);
        TestHost host;
        EXPECT_EQ(host.Send(pbxlink::SendCheckIn, room), pbxlink::SendResult::NotWritten);
        EXPECT_THAT(host.MessageTexts(), ElementsAre("Neuspjelo slanje paketa"));
        EXPECT_TRUE(host.CallsStartingWith("WriteData").empty());
        EXPECT_THAT(host.TraceText(), Not(HasSubstr(" TX: ")));
        // No read at all shows that the sender returned without entering the wait, not that it
        // waited and gave up.
        EXPECT_EQ(host.ReadCalls, 0);
        EXPECT_EQ(host.Sequences().TxSequence, 1) << "the number is used up all the same";
    }
}

// Neither character can end a value in double quotes or open a tag, so they need no refusal and
// are not turned into entities either.
TEST(GuestCommands, SingleQuoteAndGreaterThanAreSentAsTheyAre) {
    TestHost host;
    host.AnswerAcks();
    EXPECT_EQ(host.Send(pbxlink::SendCheckIn, "1'0>1"), pbxlink::SendResult::Ok);
    ASSERT_FALSE(host.Writes.empty());
    EXPECT_THAT(host.Writes[0], HasSubstr("<Data Field=\"Room\" Value=\"1'0>1\"/>"));
}

}  // namespace
