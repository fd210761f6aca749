// packet_format_test.cpp: the packet text, the sequence counter and the
// send path's results.
#include "protocol/packet_format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/driver_state.h"
#include "protocol/send_path.h"
#include "support/test_host.h"

namespace pbxlink {
namespace {

using pbxtest::TestHost;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(PacketFormat, KeepAliveTextIsLaidOutWithoutSeparators) {
    const std::string text = FormatMessage(
        "KeepAlive", 3, {FormatDataItem("Date", "05.03.2007"), FormatDataItem("Time", "14:30:09")});
    EXPECT_EQ(text,
              "<Msg Command=\"KeepAlive\" Sequence=\"3\"><Data Field=\"Date\" Value=\"05.03.2007\"/>"
              "<Data Field=\"Time\" Value=\"14:30:09\"/></Msg>\r\n\r\n");
}

TEST(PacketFormat, NoItemsAndNegativeSequence) {
    EXPECT_EQ(FormatMessage("X", -5, {}), "<Msg Command=\"X\" Sequence=\"-5\"></Msg>\r\n\r\n");
}

TEST(PacketFormat, ValuesGoInUnescaped) {
    EXPECT_EQ(FormatDataItem("Room", "1\"0<&"), "<Data Field=\"Room\" Value=\"1\"0<&\"/>");
}

TEST(NextSequence, RunsUpTo32767ThenStartsAgainAtZero) {
    TestHost host;  // starts from the state of a freshly loaded library
    EXPECT_EQ(NextSequence(), 0);
    EXPECT_EQ(NextSequence(), 1);
    Driver().TxSequence = 32766;
    EXPECT_EQ(NextSequence(), 32766);
    EXPECT_EQ(NextSequence(), 32767);
    EXPECT_EQ(NextSequence(), 0);
    EXPECT_EQ(Driver().TxSequence, 1);
}

TEST(NextSequence, ACounterAtTheTopOfItsRangeWrapsWithoutOverflow) {
    TestHost host;
    Driver().TxSequence = INT32_MAX;
    EXPECT_EQ(NextSequence(), INT32_MAX);
    EXPECT_EQ(Driver().TxSequence, 0);
}

TEST(WritePacket, WrittenPacketIsTracedAsTx) {
    TestHost host;
    const std::string packet = FormatMessage("KeepAlive", 7, {});
    EXPECT_EQ(WritePacket(&host.Context(), packet), SendResult::Ok);
    EXPECT_THAT(host.Writes, ElementsAre(packet));
    EXPECT_THAT(host.TraceText(), HasSubstr("14:30:00 TX: <Msg Command=\"KeepAlive\" Sequence=\"7\">"));
    EXPECT_TRUE(host.Messages.empty());
}

TEST(WritePacket, RefusedWriteIsShownOnceAndNotTraced) {
    TestHost host;
    host.WriteResults({5});
    EXPECT_EQ(WritePacket(&host.Context(), FormatMessage("KeepAlive", 7, {})), SendResult::NotWritten);
    EXPECT_THAT(host.MessageTexts(), ElementsAre("Neuspjelo slanje paketa"));
    EXPECT_EQ(host.TraceText(), "");
}

TEST(WritePacket, SystemErrorIsSilent) {
    TestHost host;
    host.WriteResults({-99});
    EXPECT_EQ(WritePacket(&host.Context(), FormatMessage("KeepAlive", 7, {})), SendResult::SystemError);
    EXPECT_TRUE(host.Messages.empty());
    EXPECT_EQ(host.TraceText(), "");
    EXPECT_EQ(host.CallsStartingWith("WriteData").size(), 1u);
}

}  // namespace
}  // namespace pbxlink
