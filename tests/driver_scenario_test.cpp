// The whole driver through Run against the scripted host: jobs carried to
// the PBX and answered in every way, and the keep-alives of a re-established
// and of a quiet link. The virtual clock moves only with the host's reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "driver/session.h"
#include "platform/date_time.h"
#include "support/test_host.h"

namespace {

using pbxtest::AckPacket;
using pbxtest::CallItems;
using pbxtest::Cut;
using pbxtest::MakeJob;
using pbxtest::MakeWakeUpJob;
using pbxtest::Packet;
using pbxtest::Pbx;
using pbxtest::TestHost;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Carries the "ShowMessage " prefix under which the host records the call, so it compares directly
// with entries of Calls. kRestored is the bare text, and its test adds the prefix.
const std::string kTimeOut = "ShowMessage Istek vremena za odgovor: Telefonska Centrala se ne odaziva";
const std::string kRestored = "Ponovo je uspostavljena veza sa telefonskom centralom";

// The calls from the first one equal to `first` on, `count` of them.
std::vector<std::string> CallsFrom(const TestHost& host, const std::string& first, size_t count) {
    // When `first` was never called, the range is empty and so is the result, so a comparison with
    // expected calls fails instead of reading past the end. A tail shorter than `count` is
    // returned as it is.
    auto at = std::find(host.Calls.begin(), host.Calls.end(), first);
    std::vector<std::string> calls(at, host.Calls.end());
    if (calls.size() > count) calls.resize(count);
    return calls;
}

TEST(DriverScenario, RoadOfOneCheckInJob) {
    TestHost host;
    // No link state is scripted here, so nothing restarts the numbering and the 17 has to appear
    // unchanged in the packet sent.
    host.Sequences().TxSequence = 17;
    host.QueueJob(MakeJob("78", "101"));
    host.AnswerAcks();
    host.StopAfterPass(2);
    EXPECT_EQ(host.Run(), 0);

    const std::string checkIn =
        "<Msg Command=\"CheckIn\" Sequence=\"17\"><Data Field=\"Room\" Value=\"101\"/>" "<Data Field=\"Date\" Value=\"05.03.2007\"/><Data Field=\"Time\" Value=\"14:30:00\"/></Msg>\r\n\r\n";
    // The list is complete: one extra, missing or swapped host call fails the test. The closing
    // GetLinkState and GetJob belong to the second pass, which finds the queue empty.
    EXPECT_THAT(host.Calls, ElementsAre("GetLinkState", "GetJob", "ShowMessage Poslano je: Prijava za  telefon 101",
                                        "WriteData " + checkIn, "ShowMessage Primljen je paket: " + Cut(AckPacket(17)),
                                        "ShowMessage Primljen je ACK", "ReleaseJob 78", "GetLinkState", "GetJob"));
    EXPECT_THAT(host.TraceText(), HasSubstr("14:30:00 TX: " + checkIn + " ("));
    ASSERT_EQ(host.Released.size(), 1u);
    // The answer was waiting at the first read, so the virtual clock still stands at its start of
    // 14:30:00 when the job is stamped.
    EXPECT_EQ(host.Released[0].TakenAt.Days, pbxlink::MakeDateTime(2007, 3, 5, 14, 30, 0).Days);
    EXPECT_EQ(host.Released[0].TakenAt.Status, 0);
}

TEST(DriverScenario, WakeUpConfirmedIsPostedAsCode14) {
    TestHost host;
    host.QueueJob(MakeWakeUpJob("64", "101", 2007, 3, 6, 7, 30, 0));
    host.AnswerAcks();
    host.StopAfterPass(2);
    host.Run();

    // The literal is split after \xF0 because a hex escape takes in every hex digit that follows,
    // and the "e" of "enje" would become part of it. The other Windows-1250 texts below are split
    // in the same way.
    EXPECT_THAT(host.MessageTexts(), Contains("Poslano je: Bu\xF0" "enje za 101 u 07:30"));
    // The confirmation is posted after the job has been released, not before.
    EXPECT_THAT(CallsFrom(host, "ReleaseJob 64", 2), ElementsAre("ReleaseJob 64", "PostWakeUpEvent 14 101"));
    ASSERT_EQ(host.WakeUps.size(), 1u);
    EXPECT_EQ(pbxlink::FormatDateTime(host.WakeUps[0].WakeUp, "%d.%m.%Y %H:%M:%S"), "06.03.2007 07:30:00");
    EXPECT_EQ(host.ResetCount, 0);
}

TEST(DriverScenario, WakeUpUnconfirmedIsReportedThenTheLinkTimesOut) {
    TestHost host;
    host.QueueJob(MakeWakeUpJob("64", "101", 2007, 3, 6, 7, 30, 0));
    // Nobody answers in this test, so the run has to go on until the timeout has reached
    // ResetLink. Stopping after a number of passes could cut that sequence short.
    host.StopWhen = [&] { return host.ResetCount > 0; };
    EXPECT_EQ(host.Run(), 0);

    // The job is released first and its error reported afterwards; an unknown job goes the other
    // way round. The link timeout then follows as a step of its own.
    EXPECT_THAT(CallsFrom(host, "ReleaseJob 64", 6),
                ElementsAre("ReleaseJob 64",
                            "ShowMessage Nije primljena potvrda postavljanja bu\xF0" "enja za 101", "SetJobError 0001",
                            kTimeOut, "SetAlarm 1", "ResetLink"));
    EXPECT_TRUE(host.WakeUps.empty());
    EXPECT_THAT(host.TraceText(), HasSubstr(" Timeout: Komunikacija je prekinuta\r\n"));
    // Sending the job had moved the counter on, so the 0 shows that the restart set it back.
    EXPECT_EQ(host.Sequences().TxSequence, 0);
}

// An error answer still counts as an answer: the wait ends, the job is released without a job
// error, and the link neither times out nor resets.
TEST(DriverScenario, ErrorAnswerIsShownAndTheLoopGoesOn) {
    TestHost host;
    host.QueueJob(MakeJob("78", "101"));
    host.PbxAnswers(Pbx::Refuses);
    host.StopAfterPass(2);
    host.Run();

    EXPECT_THAT(CallsFrom(host,
                          "ShowMessage Primljen je odgovor gre\x9A" "ke 7:busy", 2),
                ElementsAre("ShowMessage Primljen je odgovor gre\x9A" "ke 7:busy", "ReleaseJob 78"));
    EXPECT_TRUE(host.JobErrors.empty());
    EXPECT_EQ(host.ResetCount, 0);
    EXPECT_THAT(host.Calls, Not(Contains(kTimeOut)));
}

TEST(DriverScenario, StrayAcknowledgmentEndsTheWaitUnansweredAndTimesOut) {
    TestHost host;
    host.Sequences().TxSequence = 17;
    host.QueueJob(MakeJob("78", "101"));
    // The job goes out with sequence 17 and the answer names 16, so it belongs to no packet that
    // is being waited for.
    host.OnWrite = [&](const std::string&) { host.Frame(AckPacket(16)); };
    host.StopWhen = [&] { return host.ResetCount > 0; };
    host.Run();

    EXPECT_THAT(CallsFrom(host, "ShowMessage Primljen je paket: " + Cut(AckPacket(16)), 5),
                ElementsAre("ShowMessage Primljen je paket: " + Cut(AckPacket(16)), "ReleaseJob 78", kTimeOut,
                            "SetAlarm 1", "ResetLink"));
    // The stray packet is shown as received but never gets the dispatcher's line, which a record
    // such as PostCharge does get.
    EXPECT_THAT(host.MessageTexts(), Not(Contains("Primljena je poruka s 'Acknowledgment'")));
    EXPECT_EQ(host.Writes.size(), 1u) << "the stray answer is not acknowledged";
    EXPECT_LT(host.ClockMs(), 1000) << "it ends at once";
}

TEST(DriverScenario, ChargeArrivingDuringTheWaitIsHandledBeforeTheAnswer) {
    TestHost host;
    host.QueueJob(MakeJob("78", "101"));
    const std::string charge = Packet("PostCharge", 4, CallItems({.StartTime = "14:00:00"}));
    host.OnWrite = [&](const std::string& bytes) {
        // The driver's acknowledgment of the charge is a write too and comes through this same
        // hook. Without the check it would queue the charge and an answer a second time.
        if (pbxtest::CommandOf(bytes) != "CheckIn") return;
        // Queued ahead of the answer, so the wait for the answer has to read and handle the charge
        // first.
        host.Frame(charge);
        host.Frame(AckPacket(pbxtest::SequenceOf(bytes)));
    };
    host.StopAfterPass(2);
    host.Run();

    // Reduces the calls to the four kinds whose order matters and cuts each at " Sequence=", so
    // packet contents play no part. A call without that text, such as "ReleaseJob 78", is kept
    // whole, because substr with npos runs to the end.
    std::vector<std::string> steps;
    for (const std::string& call : host.Calls)
        for (const char* mark : {"WriteData", "PostCallCharge", "ShowMessage Primljen je ACK", "ReleaseJob"})
            if (call.rfind(mark, 0) == 0) steps.push_back(call.substr(0, call.find(" Sequence=")));
    EXPECT_THAT(steps, ElementsAre("WriteData <Msg Command=\"CheckIn\"", "PostCallCharge 101",
                                   "WriteData <Msg Command=\"Acknowledgment\"", "ShowMessage Primljen je ACK",
                                   "ReleaseJob 78"));
    ASSERT_EQ(host.Writes.size(), 2u);
    // The acknowledgment repeats the PBX's own number 4, not the next number of the driver's
    // counter.
    EXPECT_EQ(pbxtest::SequenceOf(host.Writes[1]), 4);
    EXPECT_EQ(host.ResetCount, 0);
}

// Wherever a record arrives (a pass of the loop, the wait for a job's
// answer, the wait for a keep-alive's answer), the host has its posting
// call before the PBX gets the acknowledgment; a record shown or dropped
// without posting is acknowledged after its handler's line.
TEST(DriverScenario, RecordIsPostedBeforeItIsAcknowledgedWhereverItArrives) {
    enum class Place { Loop, JobWait, KeepAliveWait };
    struct Record {
        std::string Name;
        std::string Packet;                 // sequence 40
        std::vector<std::string> Handling;  // the calls from the dispatcher's line through the posting
    };
    // The last two records have no posting call: a charge of 0 is shown but not posted, and a room
    // status without a room gets no further than the dispatcher's line.
    const Record records[] = {
        {"charge",
         Packet("PostCharge", 40, CallItems()),
         {"ShowMessage Primljena je poruka s 'PostCharge'",
          "ShowMessage Razgovor 101: 0981234567 05.03.2007 14:30:00      12.50\n", "PostCallCharge 101"}},
        {"room status",
         Packet("RoomStatus", 40, {{"Room", "102"}, {"Status", "3"}}),
         {"ShowMessage Primljena je poruka s 'RoomStatus'", "ShowMessage Room status 3  102", "PostRoomStatus 21 102"}},
        {"wake-up status",
         Packet("WakeUpStatus", 40, {{"Room", "205"}, {"Status", "1"}}),
         {"ShowMessage Primljena je poruka s 'WakeUpStatus'",
          "ShowMessage Status bu\xF0" "enja 1 za 205", "PostWakeUpEvent 22 205"}},
        {"charge without an amount",
         Packet("PostCharge", 40, CallItems({.Charge = "0"})),
         {"ShowMessage Primljena je poruka s 'PostCharge'",
          "ShowMessage Primljen je razgovor bez iznosa 101: 0981234567 05.03.2007 14:30:00       0.00\n"}},
        {"room status without a room",
         Packet("RoomStatus", 40, {{"Status", "3"}}),
         {"ShowMessage Primljena je poruka s 'RoomStatus'"}},
    };
    // All five records use sequence 40, so this one acknowledgment is expected in each of the
    // fifteen combinations of place and record.
    const std::string ack = "WriteData " + AckPacket(40, "TRUE", "0", "OK");
    for (const Place place : {Place::Loop, Place::JobWait, Place::KeepAliveWait}) {
        for (const Record& record : records) {
            const char* where = place == Place::Loop      ? "the loop"
                                : place == Place::JobWait ? "a job's wait"
                                                          : "a keep-alive's wait";
            SCOPED_TRACE(record.Name + " in " + where);
            TestHost host;
            if (place == Place::Loop) {
                host.Frame(record.Packet);
            } else {
                const std::string awaited = place == Place::JobWait ? "CheckIn" : "KeepAlive";
                if (place == Place::JobWait) host.QueueJob(MakeJob("78", "101"));
                // Link state 1 makes the driver send a keep-alive in its first pass, which opens
                // the wait that the record is to arrive in.
                if (place == Place::KeepAliveWait) host.LinkStates({1});
                // `awaited` is captured by value because it goes out of scope at the end of this
                // block, before Run calls the hook. `host` and `record` outlive the run and can be
                // held by reference.
                host.OnWrite = [&host, &record, awaited](const std::string& bytes) {
                    if (pbxtest::CommandOf(bytes) != awaited) return;
                    host.Frame(record.Packet);
                    host.Frame(AckPacket(pbxtest::SequenceOf(bytes)));
                };
            }
            host.StopAfterPass(2);
            EXPECT_EQ(host.Run(), 0);

            std::vector<std::string> expected = record.Handling;
            expected.push_back(ack);
            // The number of calls compared is the handling plus one, for instance four for the
            // charge, so nothing may come between the posting and the acknowledgment.
            EXPECT_EQ(CallsFrom(host, record.Handling.front(), expected.size()), expected);
            EXPECT_EQ(pbxtest::CountOf(host.Calls, ack), 1);
            const auto acked = std::find(host.Calls.begin(), host.Calls.end(), ack);
            const auto answered = std::find(host.Calls.begin(), host.Calls.end(), "ShowMessage Primljen je ACK");
            if (place == Place::Loop) {
                // In the loop the driver has sent nothing that needs an answer, so no
                // acknowledgment is reported as received.
                EXPECT_EQ(answered, host.Calls.end());
            } else {
                EXPECT_LT(acked, answered) << "handled inside the wait, which then had its answer";
            }
            EXPECT_EQ(host.ResetCount, 0);
        }
    }
}

TEST(DriverScenario, UnansweredJobTimesOutAtTheFirstEmptyReadSixteenSecondsOn) {
    struct Case {
        int64_t AdvanceMs;
        int32_t Idle;
    };
    // Nothing at all, and a link whose every read fails: the loop sees 1 and
    // -1 alike.
    for (const Case c : {Case{1000, pbxtest::kNothingNow}, Case{100, pbxtest::kSystemError}}) {
        SCOPED_TRACE(::testing::Message() << "reads answer " << c.Idle << ", " << c.AdvanceMs << " ms each");
        TestHost host;
        host.EmptyReadAdvanceMs = c.AdvanceMs;
        host.WhenIdle(c.Idle);
        host.QueueJob(MakeJob("78", "101"));
        host.StopWhen = [&] { return host.ResetCount > 0; };
        EXPECT_EQ(host.Run(), 0);

        EXPECT_EQ(host.ClockMs(), 16000);
        EXPECT_THAT(CallsFrom(host, "ReleaseJob 78", 4),
                    ElementsAre("ReleaseJob 78", kTimeOut, "SetAlarm 1", "ResetLink"));
        ASSERT_FALSE(host.Messages.empty());
        // The last message is the timeout text, stamped with the virtual clock at 14:30:00 plus 16
        // s.
        EXPECT_EQ(pbxlink::FormatDateTime(host.Messages.back().When, "%H:%M:%S"), "14:30:16");
    }
}

TEST(DriverScenario, KeepAliveOfAQuietLink) {
    struct Case {
        Pbx Answer;
        bool Restarted;
        int32_t LastRx = 9;  // the sequence last received before
    };
    // Only a keep-alive that nobody answers restarts the link; an error
    // answer or a failed write still clears the alarm.
    const Case cases[] = {{Pbx::Confirms, false},
                          {Pbx::Silent, true},
                          {Pbx::Refuses, false},
                          {Pbx::WriteRefused, false},
                          {Pbx::WriteSystemError, false},
                          // A driver that has heard nothing since it was loaded.
                          {Pbx::Silent, true, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.Answer << ", last received " << c.LastRx);
        TestHost host;
        host.Sequences().LastRxSequence = c.LastRx;
        // With empty reads costing no time, the clock moves by the passes alone, so the pass count
        // below equals the seconds elapsed.
        host.PassAdvanceMs = 1000;
        host.EmptyReadAdvanceMs = 0;
        host.PbxAnswers(c.Answer);
        // Once the keep-alive is out, its wait runs on the clock of the reads.
        std::function<void(const std::string&)> answer = host.OnWrite;
        // Wraps the hook that PbxAnswers has just installed, so it must come after that call. The
        // old hook is held by value, since this assignment replaces the one stored in the host.
        host.OnWrite = [&host, answer](const std::string& bytes) {
            host.EmptyReadAdvanceMs = 1000;
            answer(bytes);
        };
        // Any alarm call ends the run, whether it raises or clears, and each case leads to one of
        // the two.
        host.StopWhen = [&] { return !host.Alarms.empty(); };
        host.Run();

        const auto shown = host.CallsStartingWith("ShowMessage \x8A" "aljem keepAlive");
        EXPECT_EQ(shown.size(), 1u);
        // One second a pass: pass 120 ends 120 s after the start, which is
        // not more than 120 whole seconds; pass 121 sends the keep-alive.
        EXPECT_EQ(host.Passes, 121) << "the first pass after more than 120 whole seconds";
        EXPECT_EQ(host.ResetCount, c.Restarted ? 1 : 0);
        EXPECT_THAT(host.Alarms, ElementsAre(c.Restarted ? 1 : 0));
        // This text has no space after "Timeout:", unlike the trace line of a job's timeout, so it
        // shows that the keep-alive path wrote it.
        EXPECT_EQ(host.TraceText().find(" Timeout:Komunikacija je prekinuta\r\n") != std::string::npos, c.Restarted);
        EXPECT_EQ(host.CallsStartingWith("ShowMessage Telefonska centrala ne odgovara na poruku keepAlive").size(),
                  c.Restarted ? 1u : 0u);
        // The protocol state is reset only with the restart.
        EXPECT_EQ(host.Sequences().LastRxSequence, c.Restarted ? -1 : c.LastRx);
        // The keep-alive takes number 0 and leaves 1 behind, even when its write is refused or
        // fails.
        EXPECT_EQ(host.Sequences().TxSequence, c.Restarted ? 0 : 1);
    }
}

TEST(DriverScenario, KeepAliveOfAReEstablishedLink) {
    struct Case {
        Pbx Answer;
        bool Restored;
    };
    // After a (re-)establishment anything but a confirmed keep-alive keeps
    // the alarm raised.
    const Case cases[] = {{Pbx::Confirms, true},
                          {Pbx::Silent, false},
                          {Pbx::Refuses, false},
                          {Pbx::WriteRefused, false},
                          {Pbx::WriteSystemError, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.Answer);
        TestHost host;
        // Starting from 9 makes the restart visible: the first packet must carry 0.
        host.Sequences().TxSequence = 9;
        host.LinkStates({1});
        host.PbxAnswers(c.Answer);
        host.StopWhen = [&] { return !host.Alarms.empty(); };
        host.Run();

        EXPECT_EQ(host.Passes, 1);
        EXPECT_EQ(pbxtest::SequenceOf(host.CallsStartingWith("WriteData").at(0)), 0) << "numbering starts again";
        EXPECT_THAT(host.Alarms, ElementsAre(c.Restored ? 0 : 1));
        EXPECT_EQ(host.CallsStartingWith("ShowMessage " + kRestored).size(), c.Restored ? 1u : 0u);
        // Unlike on a quiet link, an unanswered keep-alive here raises the alarm without resetting
        // the link.
        EXPECT_EQ(host.ResetCount, 0);
        // Expected in every case, so the trace line records that the link came up and not that the
        // keep-alive was confirmed.
        EXPECT_THAT(host.TraceText(), HasSubstr(" Komunikacija je ponovo uspostavljena\r\n"));
    }
}

TEST(DriverScenario, UnknownJobIsReportedAndNothingIsSent) {
    TestHost host;
    host.QueueJob(MakeJob("99", "101"));
    host.StopAfterPass(2);
    host.Run();

    // The error is set while the job is still held, and the release comes last. The unknown job is
    // released like any other, so it does not stay with the driver.
    EXPECT_THAT(CallsFrom(host, "GetJob", 4),
                ElementsAre("GetJob", "ShowMessage Nije poslano: Nepoznata komanda 99 za 101", "SetJobError 0003",
                            "ReleaseJob 99"));
    EXPECT_TRUE(host.CallsStartingWith("WriteData").empty());
    EXPECT_EQ(host.ResetCount, 0);
}

TEST(DriverScenario, ExtensionThatWouldAddDataItemsIsNotSent) {
    TestHost host;
    // Put into the packet unchanged, this text would close the Room item after 101 and open a
    // second Room item with the value 999.
    const std::string room = "101\"/><Data Field=\"Room\" Value=\"999";
    host.QueueJob(MakeJob("78", room));
    host.StopAfterPass(2);
    host.Run();

    // The "Poslano je" line is shown before the packet is written, so it appears even though the
    // failure line follows it.
    EXPECT_THAT(CallsFrom(host, "GetJob", 4),
                ElementsAre("GetJob", "ShowMessage Poslano je: Prijava za  telefon " + room,
                            "ShowMessage Neuspjelo slanje paketa", "ReleaseJob 78"));
    EXPECT_TRUE(host.CallsStartingWith("WriteData").empty());
    EXPECT_THAT(host.TraceText(), Not(HasSubstr(" TX: ")));
    EXPECT_EQ(host.ResetCount, 0) << "a packet not written does not time out";
    // The number was used up although nothing was written, so the next packet would carry 1.
    EXPECT_EQ(host.Sequences().TxSequence, 1);
}

TEST(DriverScenario, StopJustAfterGetJobLeavesTheJobAndTimesOut) {
    TestHost host;
    host.QueueJob(MakeJob("78", "101"));
    bool stopping = false;
    // The answer is latched by the assignment: once GetJob has been the last call it stays true,
    // although later calls change what back() returns. The empty check comes first because back()
    // needs at least one call.
    host.StopWhen = [&] { return stopping = stopping || (!host.Calls.empty() && host.Calls.back() == "GetJob"); };
    EXPECT_EQ(host.Run(), 0);

    // The job is neither announced, sent nor released, yet the run still goes through the timeout
    // steps before it returns 0.
    EXPECT_THAT(host.Calls, ElementsAre("GetLinkState", "GetJob", kTimeOut, "SetAlarm 1", "ResetLink"));
    EXPECT_TRUE(host.Released.empty());
    EXPECT_THAT(host.TraceText(), HasSubstr(" Timeout: Komunikacija je prekinuta\r\n"));
}

}  // namespace
