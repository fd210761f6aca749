// The job dispatcher on its own: job codes, what the staff see, what goes
// back to the host, and the stop tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "jobs/process_next_job.h"
#include "platform/date_time.h"
#include "support/test_host.h"

namespace {

using pbxtest::AckPacket;
using pbxtest::MakeJob;
using pbxtest::MakeWakeUpJob;
using pbxtest::TestHost;
using ::testing::ElementsAre;

// Bare texts; the expectations add the call name. The break after \xF0 keeps the following e from
// being read as part of the hex escape.
const std::string kWakeUpSet = "Nije primljena potvrda postavljanja bu\xF0" "enja za 101";
const std::string kWakeUpCancel = "Nije primljena potvrda poni\x9A" "tavanja bu\xF0" "enja za 101";

// The calls the host saw, without the link traffic and its messages.
std::vector<std::string> JobCalls(const TestHost& host) {
    // Drops only packets and lines about received packets. A line about a failed send stays in the
    // list, so an unexpected one still breaks the exact comparisons. rfind with position 0 serves
    // as a test for a prefix.
    std::vector<std::string> calls;
    for (const std::string& call : host.Calls)
        if (call.rfind("WriteData", 0) != 0 && call.rfind("ShowMessage Primljen", 0) != 0) calls.push_back(call);
    return calls;
}

// An empty queue is a normal pass and gives Done. A stop request changes the result alone: the
// host is still asked for a job once, and nothing is shown.
TEST(JobDispatch, NoJobShowsNothing) {
    for (bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stop asked" : "no stop asked");
        TestHost host;
        host.StopWhen = [&] { return stop; };
        EXPECT_EQ(host.Send(pbxlink::ProcessNextJob),
                  stop ? pbxlink::JobResult::StopOrSystemError : pbxlink::JobResult::Done);
        EXPECT_THAT(host.Calls, ElementsAre("GetJob"));
    }
}

// Pins the link between job code, text and command: 78 is CheckIn, 79 CheckOut, 66 Enable and 67
// Disable. The texts are compared exactly, including the double spaces in them.
TEST(JobDispatch, PlainJobsAreShownSentAndReleased) {
    struct Case {
        std::string Code;
        std::string Shown;
        std::string Command;
    };
    const Case cases[] = {
        {"78", "Poslano je: Prijava za  telefon 101", "CheckIn"},
        {"66", "Poslano je: Dopusti vanjsku liniju za  101", "Enable"},
        {"79", "Poslano je: Odjava  za telefon 101", "CheckOut"},
        {"67", "Poslano je: Zabrani vanjsku liniju  za telefon 101", "Disable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("job " + c.Code);
        TestHost host;
        host.QueueJob(MakeJob(c.Code, "101"));
        host.AnswerAcks();
        EXPECT_EQ(host.Send(pbxlink::ProcessNextJob), pbxlink::JobResult::Done);
        EXPECT_THAT(JobCalls(host), ElementsAre("GetJob", "ShowMessage " + c.Shown, "ReleaseJob " + c.Code));
        ASSERT_EQ(host.Writes.size(), 1u);
        EXPECT_EQ(pbxtest::CommandOf(host.Writes[0]), c.Command);
    }
}

// The outcome of the send becomes the result of the job, which the loop uses to decide about a
// timeout. Whatever the outcome, a plain job is released exactly once and raises no job error.
TEST(JobDispatch, CommandResultIsPassedOnAndNothingElseReported) {
    struct Case {
        int32_t Write;
        std::string Answer;  // empty: none
        pbxlink::JobResult Result;
    };
    // WriteData answers 0 for a written packet, so the PBX's reply decides between ErrorAnswer and
    // NoAnswer. With 5 the packet counts as not written, and -99 is passed on as a system error.
    for (const Case& c : {Case{0, AckPacket(0, "FALSE", "7", "busy"), pbxlink::JobResult::ErrorAnswer},
                          Case{0, "", pbxlink::JobResult::NoAnswer}, Case{5, "", pbxlink::JobResult::NotWritten},
                          Case{-99, "", pbxlink::JobResult::StopOrSystemError}}) {
        SCOPED_TRACE(::testing::Message() << "WriteData answers " << c.Write << ", the PBX "
                                          << (c.Answer.empty() ? std::string("is silent") : c.Answer));
        TestHost host;
        host.QueueJob(MakeJob("78", "101"));
        host.WriteResults({c.Write});
        // The answer is queued before the job is sent, so its number has to be known in advance: a
        // new host starts at 0.
        if (!c.Answer.empty()) host.Frame(c.Answer);
        EXPECT_EQ(host.Send(pbxlink::ProcessNextJob), c.Result);
        EXPECT_EQ(host.CallsStartingWith("ReleaseJob").size(), 1u);
        EXPECT_TRUE(host.JobErrors.empty());
        EXPECT_TRUE(host.WakeUps.empty());
    }
}

// The host's platform table with its date-time readings counted.
struct CountedNow {
    // A copy of the original table, with its own User pointer. The functions below receive the
    // counter as their user and must hand Inner.User on, since the original functions expect their
    // own object.
    pbxlink::Platform Inner;
    int Readings = 0;
    static DateTime Now(void* user) {
        CountedNow* c = static_cast<CountedNow*>(user);
        ++c->Readings;
        return c->Inner.LocalNow(c->Inner.User);
    }
    static int64_t Clock(void* user) {
        CountedNow* c = static_cast<CountedNow*>(user);
        return c->Inner.ClockMs(c->Inner.User);
    }
    static bool Directory(void* user, std::string* directory) {
        CountedNow* c = static_cast<CountedNow*>(user);
        return c->Inner.ExecutableDirectory(c->Inner.User, directory);
    }
};

// Only a job needs the date-time: a pass without one reads none; a job
// reads it for the moment it was taken and for its messages.
TEST(JobDispatch, DateTimeIsReadOnlyWhenAJobCame) {
    TestHost host;
    // Inner is copied before the second table is redirected. If it were taken from the changed
    // table, each function would call itself.
    CountedNow counted{host.Session().Platform};
    pbxlink::Platform platform = host.Session().Platform;
    platform.User = &counted;
    platform.LocalNow = &CountedNow::Now;
    platform.ClockMs = &CountedNow::Clock;
    platform.ExecutableDirectory = &CountedNow::Directory;
    // Holds pointers to the context and to the local table, so both have to outlive it. Despite
    // its name it also serves the second dispatch, which does find a job.
    const pbxlink::Host noJob{&host.Context(), &platform};
    EXPECT_EQ(pbxlink::ProcessNextJob(noJob, host.Trace(), host.Receive(), host.Sequences()), pbxlink::JobResult::Done);
    EXPECT_EQ(counted.Readings, 0);

    host.QueueJob(MakeJob("99", "101"));
    EXPECT_EQ(pbxlink::ProcessNextJob(noJob, host.Trace(), host.Receive(), host.Sequences()), pbxlink::JobResult::Done);
    // One reading for the moment of taking and one for the single message about the unknown code
    // 99. The counter was still 0 after the empty pass, so both belong to this job.
    EXPECT_EQ(counted.Readings, 2);
    ASSERT_EQ(host.Released.size(), 1u);
    EXPECT_EQ(host.Released[0].TakenAt.Days, host.Now().Days);
}

TEST(JobDispatch, ReleasedJobCarriesTheMomentItWasTaken) {
    TestHost host;
    const DateTime taken = host.Now();
    host.QueueJob(MakeJob("78", "101"));
    // Fifty empty reads delay the acknowledgment and move the clock by at least 5000 ms. The
    // released job must still carry the earlier moment, which shows that it is noted at GetJob and
    // not at the release.
    host.NothingNow(50);
    host.AnswerAcks();
    EXPECT_EQ(host.Send(pbxlink::ProcessNextJob), pbxlink::JobResult::Done);
    ASSERT_EQ(host.Released.size(), 1u);
    EXPECT_EQ(host.Released[0].TakenAt.Status, 0);
    EXPECT_EQ(host.Released[0].TakenAt.Days, taken.Days);
    EXPECT_GE(host.ClockMs(), 5000);
}

// Job 64 is posted as event 14 and job 65 as event 15, in each case after the release. The order
// matters to a host that handles the two calls one after the other.
TEST(JobDispatch, ConfirmedWakeUpIsPostedWithItsMoment) {
    struct Case {
        std::string Code;
        std::string Shown;
        std::string Command;
        std::string Posted;
    };
    const Case cases[] = {
        {"64",
         "Poslano je: Bu\xF0" "enje za 101 u 07:30", "SetWakeUp", "14"},
        {"65",
         "Poslano je: Poni\x9A" "tavanje bu\xF0" "enja za 101", "CancelWakeUp", "15"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("job " + c.Code);
        TestHost host;
        // The host's day carries a time of day and its time a date; only the
        // date of the one and the time of the other count.
        host.QueueJob(MakeWakeUpJob(c.Code, "101", 2007, 3, 6, 7, 30, 0));
        host.AnswerAcks();
        EXPECT_EQ(host.Send(pbxlink::ProcessNextJob), pbxlink::JobResult::Done);
        EXPECT_THAT(JobCalls(host), ElementsAre("GetJob", "ShowMessage " + c.Shown, "ReleaseJob " + c.Code,
                                                "PostWakeUpEvent " + c.Posted + " 101"));
        ASSERT_EQ(host.Writes.size(), 1u);
        EXPECT_EQ(pbxtest::CommandOf(host.Writes[0]), c.Command);
        EXPECT_THAT(
            host.Writes[0],
            ::testing::HasSubstr(
                "<Data Field=\"WakeUpDate\" Value=\"06.03.2007\"/>" "<Data Field=\"WakeUpTime\" Value=\"07:30:00\"/>"));
        ASSERT_EQ(host.WakeUps.size(), 1u);
        const pbxtest::WakeUpRecord& w = host.WakeUps[0];
        const DateTime expected = pbxlink::MakeDateTime(2007, 3, 6, 7, 30, 0);
        // Compared as exact numbers of days, so the moment put together from the job's two fields
        // must not differ by even a rounding step. The record carries it twice, and both copies
        // must agree.
        EXPECT_EQ(w.WakeUp.Days, expected.Days);
        EXPECT_EQ(w.WakeUpAgain.Days, expected.Days);
        EXPECT_EQ(w.WakeUp.Status, 0);
        EXPECT_EQ(w.Status, "");
        EXPECT_EQ(w.Now.Days, host.Messages[0].When.Days) << "the moment of the dispatch";
    }
}

// Silence after a wake-up job is reported to the host, unlike silence after a plain job. The job
// is released first, then the staff are told and the error is set, and no event is posted.
TEST(JobDispatch, UnconfirmedWakeUpIsReleasedThenReportedAsError0001) {
    struct Case {
        std::string Code;
        std::string Shown;
    };
    for (const Case& c : {Case{"64", kWakeUpSet}, Case{"65", kWakeUpCancel}}) {
        SCOPED_TRACE("job " + c.Code);
        TestHost host;
        host.QueueJob(MakeWakeUpJob(c.Code, "101", 2007, 3, 6, 7, 30, 0));
        EXPECT_EQ(host.Send(pbxlink::ProcessNextJob), pbxlink::JobResult::NoAnswer);
        std::vector<std::string> calls = JobCalls(host);
        // The next comparison skips GetJob and the announcement by starting two calls in, which is
        // only valid if the list is long enough; hence an assertion that ends the test.
        ASSERT_EQ(calls.size(), 5u);
        EXPECT_THAT(std::vector<std::string>(calls.begin() + 2, calls.end()),
                    ElementsAre("ReleaseJob " + c.Code, "ShowMessage " + c.Shown, "SetJobError 0001"));
        EXPECT_TRUE(host.WakeUps.empty());
    }
}

// A cancel may name the room alone: it goes out even without a usable
// moment, with empty WakeUpDate and WakeUpTime.
TEST(JobDispatch, CancelWithoutADateIsSentWithEmptyTexts) {
    // Status 1 on the day alone makes the whole moment unusable, so the time is left out of the
    // packet as well although 07:30 was given. The confirmed cancel is still posted, with a moment
    // whose status is not 0.
    TestHost host;
    JobRecord job = MakeWakeUpJob("65", "101", 2007, 3, 6, 7, 30, 0);
    job.WakeUpDay.Status = 1;
    host.QueueJob(job);
    host.AnswerAcks();
    EXPECT_EQ(host.Send(pbxlink::ProcessNextJob), pbxlink::JobResult::Done);
    ASSERT_EQ(host.Writes.size(), 1u);
    EXPECT_THAT(
        host.Writes[0],
        ::testing::HasSubstr("<Data Field=\"WakeUpDate\" Value=\"\"/>" "<Data Field=\"WakeUpTime\" Value=\"\"/>"));
    ASSERT_EQ(host.WakeUps.size(), 1u);
    EXPECT_NE(host.WakeUps[0].WakeUp.Status, 0);
}

// A wake-up set without a moment the PBX can ring at is refused before
// anything is sent, never "confirmed": the unknown-code path's order, with
// "0001".
TEST(JobDispatch, WakeUpSetWithAnUnusableMomentIsRefusedAsError0001) {
    // Both values pass the test "not 0" used below to replace a field, because NaN compares
    // unequal to everything. A plain 0 in a case therefore means that the job's good value stays.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* What;
        DateTime Day;   // replaces the job's WakeUpDay when its Days is not 0
        DateTime Time;  // replaces the job's WakeUpTime when its Days is not 0
        bool Stop;
    };
    // The first two cases hold good numbers, noon of 06.03.2007 and 07:30, so only their status
    // makes them invalid. In the midnight case the time lies less than a millisecond before the
    // end of 31.12.9999; rounding it carries the moment into the year 10000, which cannot be
    // expressed.
    const Case cases[] = {
        {"day marked invalid", {39147.5, 1}, {0, 0}, false},
        {"time marked invalid", {0, 0}, {0.3125, 1}, false},
        {"day NaN", {nan, 0}, {0, 0}, false},
        {"time infinite", {0, 0}, {inf, 0}, false},
        {"day before the year 100", {-700000.0, 0}, {0, 0}, false},
        {"day after the year 9999", {3000000.0, 0}, {0, 0}, false},
        {"midnight after 31.12.9999", {2958465.5, 0}, {0.99999999, 0}, false},
        {"stop asked meanwhile", {nan, 0}, {0, 0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        TestHost host;
        JobRecord job = MakeWakeUpJob("64", "101", 2007, 3, 6, 7, 30, 0);
        if (c.Day.Days != 0) job.WakeUpDay = c.Day;
        if (c.Time.Days != 0) job.WakeUpTime = c.Time;
        host.QueueJob(job);
        // The stop must not be seen right after GetJob, or the job would be left alone and the
        // refusal never reached. It turns true once another call has followed. back() relies on
        // GetJob having been recorded before the first question.
        host.StopWhen = [&] { return c.Stop && host.Calls.back() != "GetJob"; };
        EXPECT_EQ(host.Send(pbxlink::ProcessNextJob),
                  c.Stop ? pbxlink::JobResult::StopOrSystemError : pbxlink::JobResult::Done);
        // The same calls are expected with and without a stop: a refusal once begun is carried
        // through to the release, and the stop shows only in the result.
        EXPECT_THAT(host.Calls, ElementsAre("GetJob",
                                            "ShowMessage Nije poslano: Neispravno vrijeme bu\xF0" "enja za 101",
                                            "SetJobError 0001", "ReleaseJob 64"));
        EXPECT_TRUE(host.Writes.empty());
        EXPECT_TRUE(host.WakeUps.empty());
    }
}

// A time of day within half a second of midnight rounds to 24:00:00: the
// end of the wake-up day, so the moment is 00:00:00 of the next day, and the
// staff, the PBX and the host all see that one moment.
TEST(JobDispatch, WakeUpTimeRoundingToMidnightMovesToTheNextDay) {
    TestHost host;
    JobRecord job = MakeWakeUpJob("64", "101", 2007, 3, 6, 7, 30, 0);
    // The fraction stands for 23:59:59.6, which rounds up to 24:00:00. The 36000 whole days are
    // ignored, since the date comes from the wake-up day, 06.03.2007; the carry then gives
    // 00:00:00 on 07.03.2007.
    job.WakeUpTime = pbxlink::DateTimeFromDays(36000.0 + 86399.6 / 86400.0);
    host.QueueJob(job);
    host.AnswerAcks();
    EXPECT_EQ(host.Send(pbxlink::ProcessNextJob), pbxlink::JobResult::Done);
    EXPECT_THAT(host.MessageTexts(), ::testing::Contains("Poslano je: Bu\xF0" "enje za 101 u 00:00"));
    ASSERT_EQ(host.Writes.size(), 1u);
    EXPECT_THAT(
        host.Writes[0],
        ::testing::HasSubstr(
            "<Data Field=\"WakeUpDate\" Value=\"07.03.2007\"/>" "<Data Field=\"WakeUpTime\" Value=\"00:00:00\"/>"));
    ASSERT_EQ(host.WakeUps.size(), 1u);
    // Checked after the packet and the message, because rounding in only one of the three places
    // would leave them a day apart.
    EXPECT_EQ(host.WakeUps[0].WakeUp.Days, pbxlink::MakeDateTime(2007, 3, 7, 0, 0, 0).Days);
    EXPECT_EQ(host.WakeUps[0].WakeUp.Status, 0);
}

// A code the dispatcher does not know is answered in the same order as an unusable moment, with
// error 0003. The job is released too, so it does not stay taken.
TEST(JobDispatch, UnknownCodeIsReportedAsError0003) {
    for (bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stop asked" : "no stop asked");
        TestHost host;
        host.QueueJob(MakeJob("99", "101"));
        // Turns true only after a call beyond GetJob, so the stop falls within the handling of the
        // unknown code and not before it.
        host.StopWhen = [&] { return stop && host.Calls.back() != "GetJob"; };
        EXPECT_EQ(host.Send(pbxlink::ProcessNextJob),
                  stop ? pbxlink::JobResult::StopOrSystemError : pbxlink::JobResult::Done);
        EXPECT_THAT(host.Calls, ElementsAre("GetJob", "ShowMessage Nije poslano: Nepoznata komanda 99 za 101",
                                            "SetJobError 0003", "ReleaseJob 99"));
    }
}

// The stop is already set when the job arrives. The dispatcher tests it between GetJob and the
// first message, and gives the job up without showing, sending or releasing it.
TEST(JobDispatch, StopJustAfterGetJobLeavesTheJobAlone) {
    TestHost host;
    host.QueueJob(MakeJob("78", "101"));
    host.StopWhen = [] { return true; };
    EXPECT_EQ(host.Send(pbxlink::ProcessNextJob), pbxlink::JobResult::StopOrSystemError);
    EXPECT_THAT(host.Calls, ElementsAre("GetJob"));
}

// Code and Extension are filled to the last byte and have no terminating zero. Each text must then
// end at the size of its array, 64 characters.
TEST(JobDispatch, JobTextsEndAtTheirArrays) {
    TestHost host;
    JobRecord job = MakeJob("99", "");
    std::memset(job.Code, '9', sizeof job.Code);
    std::memset(job.Extension, '1', sizeof job.Extension);
    // Copies the X together with its terminator. Should a read run on from a full array into this
    // field, the X would appear in the message and fail the comparison.
    std::memcpy(job.Text5, "X", 2);
    host.QueueJob(job);
    static_cast<void>(host.Send(pbxlink::ProcessNextJob));
    EXPECT_THAT(host.MessageTexts(),
                ElementsAre("Nije poslano: Nepoznata komanda " + std::string(64, '9') + " za " + std::string(64, '1')));
}

}  // namespace
