// The supervision loop through Run: start, link loss, link re-established
// and the stop request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/session.h"
#include "support/test_host.h"

namespace {

using pbxtest::TestHost;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(SupervisionLoop, StopAtTheStartWritesOnlyTheStartLine) {
    TestHost host;
    host.StopAfterPass(0);
    EXPECT_EQ(host.Run(), 0);
    EXPECT_EQ(host.Passes, 0);
    EXPECT_TRUE(host.Calls.empty());
    EXPECT_EQ(host.TraceText(), "14:30:00 Pokretanje komunikacije\r\n");
}

TEST(SupervisionLoop, LinkDownIsReportedOncePerLoss) {
    TestHost host;
    host.Sequences().TxSequence = 5;
    host.LinkStates({-1, -1, -1});
    host.StopAfterPass(3);
    EXPECT_EQ(host.Run(), 0);

    EXPECT_EQ(host.ResetCount, 1);
    EXPECT_THAT(host.Alarms, ElementsAre(1));
    EXPECT_THAT(host.MessageTexts(), ElementsAre("Prekinuta je veza sa telefonskom centralom"));
    EXPECT_EQ(pbxtest::Occurrences(host.TraceText(), " Detektiran je prekid komunikacije\r\n"), 1);
    EXPECT_EQ(host.Sequences().TxSequence, 0);
    // The order of the report: restart asked, traced, shown, alarm raised.
    EXPECT_THAT(host.Calls,
                ElementsAre("GetLinkState", "ResetLink", "ShowMessage Prekinuta je veza sa telefonskom centralom",
                            "SetAlarm 1", "GetLinkState", "GetLinkState"));
}

TEST(SupervisionLoop, LinkUpReArmsTheLossReportButOtherStatesDoNot) {
    struct Case {
        std::vector<int32_t> States;
        int Reports;
    };
    for (const Case& c : {Case{{-1, 0, -1}, 2}, Case{{-1, 7, -1}, 1}, Case{{-1, 7, 0, -1}, 2}}) {
        SCOPED_TRACE("link states " + ::testing::PrintToString(c.States));
        TestHost host;
        host.LinkStates(c.States);
        host.StopAfterPass(static_cast<int>(c.States.size()));
        host.Run();
        EXPECT_EQ(host.ResetCount, c.Reports);
        EXPECT_EQ(pbxtest::CountOf(host.MessageTexts(), "Prekinuta je veza sa telefonskom centralom"), c.Reports);
    }
}

TEST(SupervisionLoop, LinkEstablishedWithUnansweredKeepAliveRaisesTheAlarm) {
    TestHost host;
    host.Sequences().LastRxSequence = 9;
    host.Receive().RxBuffer = "<Msg Command=";
    // Lost (reported), re-established without an answer, lost again: the
    // second loss is not reported, since only an answered keep-alive re-arms.
    host.LinkStates({-1, 1, -1});
    host.StopAfterPass(3);
    host.Run();

    EXPECT_THAT(host.TraceText(), HasSubstr(" Komunikacija je ponovo uspostavljena\r\n"));
    EXPECT_THAT(host.MessageTexts(), Not(Contains("Ponovo je uspostavljena veza sa telefonskom centralom")));
    EXPECT_THAT(host.Alarms, ElementsAre(1, 1));
    EXPECT_EQ(host.ResetCount, 1);
    EXPECT_EQ(host.Sequences().LastRxSequence, -1);
    EXPECT_TRUE(host.Receive().RxBuffer.empty());
}

// The keep-alive of a quiet link, answered in every way, is
// DriverScenario.KeepAliveOfAQuietLink.

}  // namespace
