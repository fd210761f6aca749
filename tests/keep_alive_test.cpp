// The keep-alive exchange on its own: its packet, its texts and results.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/session.h"
#include "driver/keep_alive.h"
#include "support/test_host.h"

namespace {

using pbxtest::TestHost;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const char kKeepAlive3[] =
    "<Msg Command=\"KeepAlive\" Sequence=\"3\"><Data Field=\"Date\" Value=\"05.03.2007\"/>" "<Data Field=\"Time\" Value=\"14:30:09\"/></Msg>\r\n\r\n";

TEST(KeepAlive, AnnouncesItselfThenSendsItsPacketAndWaits) {
    TestHost host;
    host.SetStartDateTime(2007, 3, 5, 14, 30, 9);
    // The counter and clock are preset to what kKeepAlive3 holds. TxSequence is the number the
    // next packet takes, so 3 goes out and 4 is left behind.
    host.Sequences().TxSequence = 3;
    host.AnswerAcks();
    EXPECT_EQ(host.Send(pbxlink::SendKeepAlive), pbxlink::SendResult::Ok);

    ASSERT_GE(host.Calls.size(), 2u);
    // The literal is split after \x8A because a hex escape runs on over hex digits and would take
    // in the "a" of "aljem".
    EXPECT_EQ(host.Calls[0], "ShowMessage \x8A" "aljem keepAlive");
    EXPECT_EQ(host.Calls[1], std::string("WriteData ") + kKeepAlive3);
    EXPECT_EQ(host.MessageTexts().back(), "Primljen je ACK");
    EXPECT_THAT(host.TraceText(), HasSubstr("14:30:09 TX: " + std::string(kKeepAlive3)));
    EXPECT_EQ(host.Sequences().TxSequence, 4);
}

// A failed write, with the keep-alive's own texts: SendPath in packet_format_test.cpp.

TEST(KeepAlive, UnansweredKeepAliveIsNoAnswer) {
    TestHost host;
    EXPECT_EQ(host.Send(pbxlink::SendKeepAlive), pbxlink::SendResult::NoAnswer);
    // A write did take place, so NoAnswer here means silence after sending, not a packet that
    // never left.
    EXPECT_FALSE(host.Writes.empty());
}

}  // namespace
