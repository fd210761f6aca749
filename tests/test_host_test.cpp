// The test host itself: what keeps two tests' hosts from mixing.
#include <gtest/gtest.h>

#include "support/test_host.h"

namespace {

using pbxtest::TestHost;

TEST(TestHostDeathTest, SecondHostWhileOneLivesIsRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            TestHost first;
            TestHost second;
        },
        "a second host was built while another one lives");
}

// A host that has ended frees the place: the allocation tests build their
// hosts one after the other.
TEST(TestHostDeathTest, HostBuiltAfterTheFirstEndedIsAccepted) {
    { TestHost first; }
    TestHost second;
    EXPECT_FALSE(second.TraceDirectory().empty());
}

}  // namespace
