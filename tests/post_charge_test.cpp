// post_charge_test.cpp: call-charge records from the PBX, from the packet
// to the staff's line and the host's billing record.
#include "protocol/post_charge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "platform/date_time.h"
#include "support/test_host.h"

namespace pbxlink {
namespace {

using pbxtest::Items;
using pbxtest::Packet;
using pbxtest::TestHost;
using ::testing::ElementsAre;

// Feeds PostCharge packets to the dispatcher on a TestHost and compares what the host recorded:
// messages, charges and writes. kCall is a complete, postable call, and With changes one item of
// it, so a changed outcome comes from that item alone. Process hands the packet straight to the
// dispatcher, while one test lets Run fetch it from the simulated link and also reads the trace.
// Clock, link states and frames must be set before the packet is processed.
const Items kCall = pbxtest::CallItems();

// kCall with one item replaced (or dropped, for an empty value of nullptr).
Items With(const std::string& field, const char* value) {
    Items items;
    for (const auto& item : kCall)
        if (item.first != field) items.push_back(item);
    // A null pointer leaves the item out, while an empty string still sends it with no value. The
    // replacement lands at the end of the list, not in its old place.
    if (value) items.emplace_back(field, value);
    return items;
}

// What the handler showed: everything after the dispatcher's command line.
std::vector<std::string> HandlerMessages(const TestHost& host) {
    std::vector<std::string> texts = host.MessageTexts();
    // Erasing from an empty vector is undefined, so a host that showed nothing yields an empty
    // list and the caller's comparison fails cleanly.
    if (!texts.empty()) texts.erase(texts.begin());
    return texts;
}

void Process(TestHost& host, const Items& items) {
    static_cast<void>(pbxtest::Process(host, Packet("PostCharge", 4, items)));
}

// Days is a binary fraction of a day: 3725 seconds is about 0.0431 and may come back a hair below
// 3725, so rounding keeps it from being cut to 3724.
int64_t SpanSeconds(const DateTimeSpan& span) { return std::llround(span.Days * 86400.0); }

TEST(PostCharge, CompleteCallIsShownPostedFieldForFieldAndAcknowledged) {
    TestHost host;
    Process(host, kCall);
    // The amount is right-aligned in ten columns after one space: "12.50" gets five more spaces in
    // front, six in all.
    EXPECT_THAT(host.MessageTexts(), ElementsAre("Primljena je poruka s 'PostCharge'",
                                                 "Razgovor 101: 0981234567 05.03.2007 14:30:00      12.50\n"));
    ASSERT_EQ(host.Charges.size(), 1u);
    const pbxtest::ChargeRecord& r = host.Charges[0];
    const DateTime start = MakeDateTime(2007, 3, 5, 14, 30, 0);
    EXPECT_EQ(r.Code, 105);
    EXPECT_EQ(r.Start.Status, 0);
    EXPECT_EQ(r.Start.Days, start.Days);
    EXPECT_EQ(r.StartAgain.Status, 0);
    EXPECT_EQ(r.StartAgain.Days, start.Days);
    EXPECT_EQ(r.Duration.Status, 0);
    EXPECT_EQ(r.Duration.Days, MakeDateTimeSpan(0, 1, 2, 5).Days);
    EXPECT_EQ(r.Room, "101");
    EXPECT_EQ(r.Zero, 0);
    EXPECT_EQ(r.Charge, 12.5);
    EXPECT_EQ(r.CalledNumber, "0981234567");
    // Shown, then posted, then acknowledged.
    EXPECT_THAT(host.CallsStartingWith("PostCallCharge"), ElementsAre("PostCallCharge 101"));
    ASSERT_EQ(host.Writes.size(), 1u);
    EXPECT_EQ(pbxtest::CommandOf(host.Writes[0]), "Acknowledgment");
}

TEST(PostCharge, CallFromTheLinkIsTracedShownPostedAndAcknowledgedThroughRun) {
    TestHost host;
    host.LinkStates({0});
    host.Frame(Packet("PostCharge", 4, kCall));
    host.StopAfterPass(1);
    EXPECT_EQ(host.Run(), 0);

    const std::vector<std::string> shown = host.MessageTexts();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].rfind("Primljen je paket: <Msg Command=\"PostCharge\" Sequence=\"4\">", 0), 0u) << shown[0];
    EXPECT_EQ(shown[1], "Primljena je poruka s 'PostCharge'");
    EXPECT_EQ(shown[2], "Razgovor 101: 0981234567 05.03.2007 14:30:00      12.50\n");
    ASSERT_EQ(host.Writes.size(), 1u);
    EXPECT_EQ(pbxtest::CommandOf(host.Writes[0]), "Acknowledgment");
    EXPECT_EQ(pbxtest::SequenceOf(host.Writes[0]), 4);
    ASSERT_EQ(host.Charges.size(), 1u);
    EXPECT_EQ(host.Charges[0].Charge, 12.5);
    EXPECT_EQ(SpanSeconds(host.Charges[0].Duration), 3725);
    const std::string trace = host.TraceText();
    const size_t rx = trace.find(" RX: ");
    const size_t tx = trace.find(" TX: <Msg Command=\"Acknowledgment\" Sequence=\"4\">");
    // A missing text gives npos, the largest size_t, so the order check below would pass without a
    // TX line; both searches are checked first.
    EXPECT_NE(rx, std::string::npos);
    EXPECT_NE(tx, std::string::npos);
    EXPECT_LT(rx, tx);
}

TEST(PostCharge, TheAmountDecidesWhetherTheCallIsPosted) {
    struct Case {
        const char* Charge;  // nullptr: no Charge item
        const char* Shown;
        bool Posted;
        double Amount;
    };
    const std::string none = "Primljen je razgovor bez iznosa 101: 0981234567 05.03.2007 14:30:00 ";
    const Case cases[] = {
        {"12.50", "Razgovor 101: 0981234567 05.03.2007 14:30:00      12.50\n", true, 12.5},
        {"12,50", "Razgovor 101: 0981234567 05.03.2007 14:30:00      12.50\n", true, 12.5},
        {"0.004", "Razgovor 101: 0981234567 05.03.2007 14:30:00       0.00\n", true, 0.004},
        {"0", "      0.00\n", false, 0},
        {"0.00", "      0.00\n", false, 0},
        {"-3", "     -3.00\n", false, 0},
        {"abc", "      0.00\n", false, 0},
        {"1e999", "      0.00\n", false, 0},  // no finite amount: printed as 0.00
        {nullptr, "      0.00\n", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Charge ? c.Charge : "(no Charge item)");
        TestHost host;
        Process(host, With("Charge", c.Charge));
        const std::string shown = c.Posted ? std::string(c.Shown) : none + c.Shown;
        EXPECT_THAT(HandlerMessages(host), ElementsAre(shown));
        ASSERT_EQ(host.Charges.size(), c.Posted ? 1u : 0u);
        if (c.Posted) {
            EXPECT_EQ(host.Charges[0].Charge, c.Amount);
        }
    }
}

TEST(PostCharge, TheLaterOfTwoChargeItemsCounts) {
    TestHost host;
    Items items = kCall;
    // The lower-case name still matches Charge, and its 0 replaces 12.50, which on its own would
    // have been posted.
    items.emplace_back("charge", "0");
    Process(host, items);
    EXPECT_TRUE(host.Charges.empty());
}

// Each part is truncated towards zero and keeps the sign, so the parts add up again: -75 gives 0,
// -1 and -15, and -1 * 60 - 15 is -75. Hours are not carried into days, so 90000 seconds stay 25
// hours.
TEST(PostCharge, DurationIsSplitTowardsZeroAndAlwaysEqualsItsSeconds) {
    struct Case {
        const char* Duration;  // nullptr: no Duration item
        CallDuration Split;
        int64_t Seconds;
    };
    const Case cases[] = {
        {"3725", {1, 2, 5}, 3725},
        {"90000", {25, 0, 0}, 90000},
        {"-75", {0, -1, -15}, -75},
        {nullptr, {0, 0, 0}, 0},
        {"99999999999", {596523, 14, 7}, INT32_MAX},  // saturates at 32 bits
        {"-2147483648", {-596523, -14, -8}, INT32_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Duration ? c.Duration : "(no Duration item)");
        TestHost host;
        Process(host, With("Duration", c.Duration));
        ASSERT_EQ(host.Charges.size(), 1u);
        EXPECT_EQ(SpanSeconds(host.Charges[0].Duration), c.Seconds);
        EXPECT_EQ(host.Charges[0].Duration.Days,
                  MakeDateTimeSpan(0, c.Split.Hours, c.Split.Minutes, c.Split.Seconds).Days);
    }
    const CallDuration split = SplitDuration(-75);
    EXPECT_EQ(split.Hours, 0);
    EXPECT_EQ(split.Minutes, -1);
    EXPECT_EQ(split.Seconds, -15);
    const CallDuration low = SplitDuration(INT32_MIN);
    // -596523 * 60 - 14 is -35791394, times 60 is -2147483640, and -8 more reaches INT32_MIN
    // without leaving 32 bits on the way.
    EXPECT_EQ((low.Hours * 60 + low.Minutes) * 60 + low.Seconds, INT32_MIN);
}

// The amount here is a good 12.50, so the start alone stops the posting. The text leaves out date
// and time altogether, whichever of the two is bad.
TEST(PostCharge, WithoutAUsableStartTheCallIsShownButNotPosted) {
    struct Case {
        const char* Field;
        const char* Value;
    };
    const Case cases[] = {{"StartDate", "5.3.2007"}, {"StartDate", "31.02.2007"}, {"StartTime", nullptr},
                          {"StartDate", nullptr},    {"StartTime", ""},           {"StartTime", "24:00:00"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Field) + "=" + (c.Value ? c.Value : "(missing)"));
        TestHost host;
        Process(host, With(c.Field, c.Value));
        EXPECT_THAT(HandlerMessages(host),
                    ElementsAre("Primljen je razgovor s neispravnim datumom: 101: 0981234567      12.50\n"));
        EXPECT_TRUE(host.Charges.empty());
    }
}

TEST(PostCharge, WithoutARoomNothingHappensBeyondTheAcknowledgment) {
    for (const char* room : {static_cast<const char*>(nullptr), ""}) {
        SCOPED_TRACE(room ? "empty Room item" : "no Room item");
        TestHost host;
        Process(host, With("Room", room));
        EXPECT_THAT(host.MessageTexts(), ElementsAre("Primljena je poruka s 'PostCharge'"));
        EXPECT_TRUE(host.Charges.empty());
        ASSERT_EQ(host.Writes.size(), 1u);
        // The dropped call is still acknowledged as a success, not refused.
        EXPECT_THAT(host.Writes[0], ::testing::HasSubstr("Value=\"TRUE\""));
    }
}

TEST(PostCharge, MessagesCarryTheMomentThePacketArrived) {
    TestHost host;
    host.SetStartDateTime(2007, 3, 6, 8, 0, 0);
    Process(host, kCall);
    ASSERT_EQ(host.Messages.size(), 2u);
    // Index 1 is the handler's line, after the dispatcher's. The clock says 6 March and the call
    // began on 5 March, so the call's own start cannot pass for the arrival time.
    EXPECT_EQ(host.Messages[1].When.Days, MakeDateTime(2007, 3, 6, 8, 0, 0).Days);
}

}  // namespace
}  // namespace pbxlink
