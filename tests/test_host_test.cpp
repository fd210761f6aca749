// The test host itself: two hosts keep their own sessions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_host.h"

namespace {

using pbxtest::TestHost;

// Each host runs the driver on a session and a fake platform of its own:
// what one run does to its clock, its sequence numbers and its trace files
// leaves a second host, alive at the same time, as it was.
TEST(TestHost, TwoLiveHostsShareNothing) {
    TestHost first;
    TestHost second;
    first.LinkStates({0});
    first.AnswerAcks();
    first.QueueJob(pbxtest::MakeJob("78", "101"));
    first.StopAfterPass(2);
    EXPECT_EQ(first.Run(), 0);

    EXPECT_EQ(first.Sequences().TxSequence, 1);
    EXPECT_GT(first.ClockMs(), 0);
    EXPECT_FALSE(first.TraceFiles().empty());

    EXPECT_NE(first.TraceDirectory(), second.TraceDirectory());
    EXPECT_EQ(second.Sequences().TxSequence, 0);
    EXPECT_EQ(second.Sequences().LastRxSequence, -1);
    EXPECT_EQ(second.ClockMs(), 0);
    EXPECT_TRUE(second.TraceFiles().empty());
    EXPECT_TRUE(second.Calls.empty());
    EXPECT_FALSE(second.Trace().LookedFor) << "the second session has not looked for its directory";
}

// A host that has ended leaves nothing behind for the next one.
TEST(TestHost, HostBuiltAfterTheFirstEndedStartsFresh) {
    {
        TestHost first;
        first.Sequences().TxSequence = 9;
    }
    TestHost second;
    EXPECT_FALSE(second.TraceDirectory().empty());
    EXPECT_EQ(second.Sequences().TxSequence, 0);
    EXPECT_TRUE(second.Receive().RxBuffer.empty());
}

}  // namespace
