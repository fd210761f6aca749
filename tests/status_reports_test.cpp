// status_reports_test.cpp: room-status and wake-up reports from the PBX.
#include "protocol/status_reports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/date_time.h"
#include "support/test_host.h"

namespace pbxlink {
namespace {

using pbxtest::Items;
using pbxtest::Packet;
using pbxtest::TestHost;
using ::testing::ElementsAre;

// Gives a moment as literal text, day before month and down to the second, so the checks need not
// compare fractional day counts.
std::string Text(const DateTime& value) { return FormatDateTime(value, "%d.%m.%Y %H:%M:%S"); }

// Every packet goes out with sequence 8. The send result is dropped because these tests judge only
// by what the host recorded.
void Process(TestHost& host, const char* command, const Items& items) {
    static_cast<void>(pbxtest::Process(host, Packet(command, 8, items)));
}

// An absent Employer item and an empty one must both end as "0001", so the same checks run for
// each.
TEST(RoomStatus, ReportIsShownAndPostedWithTheDefaultEmployer) {
    for (bool emptyEmployer : {false, true}) {
        SCOPED_TRACE(emptyEmployer ? "empty Employer item" : "no Employer item");
        TestHost host;
        Items items = {{"Room", "101"}, {"Status", "3"}, {"Date", "05.03.2007"}, {"Time", "10:15:00"}};
        if (emptyEmployer) items.emplace_back("Employer", "");
        Process(host, "RoomStatus", items);
        EXPECT_THAT(host.MessageTexts(), ElementsAre("Primljena je poruka s 'RoomStatus'", "Room status 3  101"));
        ASSERT_EQ(host.RoomStatuses.size(), 1u);
        const pbxtest::RoomStatusRecord& r = host.RoomStatuses[0];
        EXPECT_EQ(r.Code, "21");
        // Exact equality of the day counts holds because the host's clock is scripted and does not
        // run on by itself between the processing and this check.
        EXPECT_EQ(r.Now.Days, host.Now().Days);
        EXPECT_EQ(Text(r.Reported), "05.03.2007 10:15:00");
        EXPECT_EQ(r.Room, "101");
        EXPECT_EQ(r.Employer, "0001");
        EXPECT_EQ(r.Status, "3");
        // Message 0 is the receipt line and message 1 the report, which must carry the same moment
        // as the posted record.
        EXPECT_EQ(host.Messages[1].When.Days, r.Now.Days);
    }
}

// Both values are text, not numbers or trimmed words: "0042" keeps its leading zeros and "Clean "
// its trailing blank.
TEST(RoomStatus, EmployerIsPassedOnUnchanged) {
    TestHost host;
    Process(host, "RoomStatus", {{"Room", "101"}, {"Status", "Clean "}, {"Employer", "0042"}});
    ASSERT_EQ(host.RoomStatuses.size(), 1u);
    EXPECT_EQ(host.RoomStatuses[0].Employer, "0042");
    EXPECT_EQ(host.RoomStatuses[0].Status, "Clean ");
}

TEST(WakeUpStatus, ReportIsShownAndPostedWithTheMomentTwice) {
    TestHost host;
    Process(host, "WakeUpStatus", {{"Room", "205"}, {"Status", "1"}, {"Date", "06.03.2007"}, {"Time", "07:00:00"}});
    // The literal is split after \xF0 because a hex escape takes in every hex digit that follows,
    // and the "e" of the next part is one.
    EXPECT_THAT(host.MessageTexts(), ElementsAre("Primljena je poruka s 'WakeUpStatus'",
                                                 "Status bu\xF0" "enja 1 za 205"));
    ASSERT_EQ(host.WakeUps.size(), 1u);
    const pbxtest::WakeUpRecord& r = host.WakeUps[0];
    EXPECT_EQ(r.Code, "22");
    EXPECT_EQ(r.Now.Days, host.Now().Days);
    EXPECT_EQ(Text(r.WakeUp), "06.03.2007 07:00:00");
    EXPECT_EQ(r.Room, "205");
    EXPECT_EQ(Text(r.WakeUpAgain), "06.03.2007 07:00:00");
    EXPECT_EQ(r.Status, "1");
}

TEST(StatusReports, MissingOrUnusableMomentIsReplacedByNow) {
    // Two cases lack one half of the moment and two hold an impossible one, hour 25 or 31
    // February. One bad half discards the good one too: 31.02.2007 with 10:15:00 becomes 09:01:02
    // of the current day.
    const Items moments[] = {
        {{"Time", "10:15:00"}},
        {{"Date", "05.03.2007"}},
        {{"Date", "05.03.2007"}, {"Time", "25:00:00"}},
        {{"Date", "31.02.2007"}, {"Time", "10:15:00"}},
    };
    for (const Items& moment : moments) {
        for (const char* command : {"RoomStatus", "WakeUpStatus"}) {
            SCOPED_TRACE(std::string(command) + " " + ::testing::PrintToString(moment));
            TestHost host;
            // The time 09:01:02 appears in none of the reports, so finding it proves that the
            // clock was used.
            host.SetStartDateTime(2007, 3, 5, 9, 1, 2);
            Items items = {{"Room", "101"}, {"Status", "3"}};
            items.insert(items.end(), moment.begin(), moment.end());
            Process(host, command, items);
            // Each command fills only its own list. The default value keeps a missing record from
            // indexing an empty vector.
            const DateTime reported = host.RoomStatuses.empty()
                                          ? (host.WakeUps.empty() ? DateTime{} : host.WakeUps[0].WakeUp)
                                          : host.RoomStatuses[0].Reported;
            EXPECT_EQ(reported.Status, 0);
            EXPECT_EQ(Text(reported), "05.03.2007 09:01:02");
        }
    }
}

// For Room and Status alike, an absent item and an empty one have the same effect.
TEST(StatusReports, ReportWithoutRoomOrStatusIsAcknowledgedAndDroppedSilently) {
    const Items reports[] = {
        {{"Status", "1"}},
        {{"Room", "205"}},
        {{"Room", ""}, {"Status", "1"}},
        {{"Room", "205"}, {"Status", ""}},
    };
    for (const Items& report : reports) {
        for (const char* command : {"RoomStatus", "WakeUpStatus"}) {
            SCOPED_TRACE(std::string(command) + " " + ::testing::PrintToString(report));
            TestHost host;
            Process(host, command, report);
            EXPECT_THAT(host.MessageTexts(), ElementsAre("Primljena je poruka s '" + std::string(command) + "'"));
            EXPECT_TRUE(host.RoomStatuses.empty());
            EXPECT_TRUE(host.WakeUps.empty());
            // Only the host side is spared the report: the PBX still gets exactly one answer, and
            // it is a positive one.
            ASSERT_EQ(host.Writes.size(), 1u);
            EXPECT_THAT(host.Writes[0], ::testing::HasSubstr("Value=\"TRUE\""));
        }
    }
}

}  // namespace
}  // namespace pbxlink
