// The simulator's behaviour, driven by hand: packets in, bytes out, time
// moved on by the test, never waited for.
#include "simulator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace pbxsim {
namespace {

using std::chrono::milliseconds;

// Drives a Simulator with no socket and no waiting, and checks both the bytes it sends and the
// JSON lines it logs. A test sets options first, calls Start to build the simulator from them,
// then plays the driver through Feed and Answer and moves time with Advance. Drain takes the bytes
// that are due, and Packets strips framing and noise from them to recover the packets. Taking
// output consumes it, so a test that needs both bytes and packets drains once and passes the bytes
// on. Lines reads the log back by kind.
class SimulatorTest : public testing::Test {
protected:
    void SetUp() override {
        // With the periodic sources at 0 no traffic arises by itself, so tests can count packets
        // exactly; a test that needs one source switches it on before Start.
        options.Traffic.ChargeEveryMs = 0;
        options.Traffic.StatusEveryMs = 0;
        options.Traffic.KeepAliveEveryMs = 0;
        // Ms serves intervals and timeouts, Wall serves wake-up dates. Advance moves both by the
        // same amount to keep them in step.
        now.Ms = 1000;
        now.Wall = std::chrono::system_clock::now();
        log.Attach(logText);
    }

    void Start(bool connect = true) {
        sim = std::make_unique<Simulator>(options, log, now);
        if (connect) sim->Connected(now);
    }

    // Time jumps in one step with a single tick at the end. A test that counts periodic events
    // therefore advances one period at a time.
    void Advance(int64_t ms) {
        now.Ms += ms;
        now.Wall += milliseconds(ms);
        sim->Tick(now);
    }

    // Bytes due now, all of them.
    std::string Drain() {
        // The tick leaves the time as it is and lets work handed in since the last one go out.
        // TakeOutput then gives one piece per call until nothing more is due; later pieces of a
        // split frame stay behind.
        sim->Tick(now);
        std::string out;
        while (std::optional<std::string> piece = sim->TakeOutput(now)) out += *piece;
        return out;
    }

    // What the driver would make of the bytes: the payload of frames only.
    std::vector<Packet> Packets(const std::string& bytes) {
        std::string payload;
        for (char c : bytes) {
            // The skip is tested before anything else, so the two bytes after kStx are passed over
            // even if one of them equals kStx or kEtx. Bytes outside a frame fall through the
            // empty branch and vanish, which is how outside noise is ignored.
            if (skip > 0) {
                --skip;
            } else if (c == kStx) {
                inFrame = true;
                skip = 2;
            } else if (!inFrame) {
            } else if (c == kEtx) {
                inFrame = false;
            } else {
                payload += c;
            }
        }
        std::vector<Packet> packets;
        // One frame may hold several packets, and the cutter separates them. Text that does not
        // parse is dropped without a failure, so a test notices a broken packet only by the count
        // or the contents.
        for (const std::string& text : cutter.Feed(payload)) {
            std::optional<Packet> p = ParsePacket(text);
            if (p) packets.push_back(*p);
        }
        return packets;
    }
    std::vector<Packet> Sent() { return Packets(Drain()); }

    void Feed(const std::string& command, int32_t sequence, const Items& items = {}) {
        // The packet goes in bare, without frame bytes: Received is given packet text, while the
        // output side carries frames.
        sim->Received(now, FormatPacket(command, sequence, items));
    }
    // Plays the driver's reply to a record. The sequence must be one the simulator sent and has
    // not settled, or the answer counts as stray.
    void Answer(int32_t sequence, bool ok = true) {
        Feed("Acknowledgment", sequence,
             {{"Success", ok ? "TRUE" : "FALSE"},
              {"ErrorCode", ok ? "0" : "255"},
              {"ErrorMsg", ok ? "OK" : "Unsupported command"}});
    }

    // The whole log is parsed afresh on each call, so the counts are cumulative over the test and
    // the lines come in the order they were written.
    std::vector<Json> Lines(const std::string& kind) {
        std::vector<Json> lines;
        std::istringstream in(logText.str());
        std::string line;
        while (std::getline(in, line)) {
            Json j = Json::parse(line);
            if (j["kind"] == kind) lines.push_back(j);
        }
        return lines;
    }

    // Members are destroyed in reverse order, so the simulator goes before the log it was given,
    // and the log before the stream it is attached to. Keep that order when adding fields.
    SimOptions options;
    std::ostringstream logText;
    JsonLog log;
    Clock now;
    std::unique_ptr<Simulator> sim;
    // The cutter and the two fields below it keep their state between calls to Packets, so a frame
    // spread over several drains is still read as one.
    PacketCutter cutter;
    bool inFrame = false;
    int skip = 0;
};

TEST_F(SimulatorTest, AnswersEveryNumberedPacketOfTheDriverWithItsSequence) {
    Start();
    const char* commands[] = {"CheckIn", "CheckOut", "Enable", "Disable", "SetWakeUp", "CancelWakeUp", "KeepAlive"};
    // Numbering starts at 0, so the first pass also shows that 0 is an ordinary sequence and gets
    // its answer.
    int32_t sequence = 0;
    for (const char* command : commands) {
        SCOPED_TRACE(command);
        Feed(command, sequence, {{"Room", "101"}, {"WakeUpDate", "01.01.2030"}, {"WakeUpTime", "07:00:00"}});
        const std::vector<Packet> out = Sent();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].Command, "Acknowledgment");
        EXPECT_EQ(out[0].Sequence, sequence);
        EXPECT_EQ(FindItem(out[0].Data, "Success"), "TRUE");
        EXPECT_EQ(FindItem(out[0].Data, "ErrorCode"), "0");
        EXPECT_EQ(FindItem(out[0].Data, "ErrorMsg"), "OK");
        ++sequence;
    }
    // The driver's own answers are never answered.
    Feed("Acknowledgment", 3, {{"Success", "TRUE"}});
    EXPECT_TRUE(Sent().empty());
}

TEST_F(SimulatorTest, ConfirmedJobsChangeTheRoomAndOnlyItsCallersMakeCharges) {
    options.Traffic.ChargeEveryMs = 100;
    Start();
    // Each step is exactly one charge period, so five steps give five charges at most. Each charge
    // is answered at once: left open, it could fill the window and hold back later ones, or be
    // sent again and counted twice.
    auto chargesOver = [&](int steps) {
        int charges = 0;
        for (int i = 0; i < steps; ++i) {
            Advance(100);
            for (const Packet& p : Sent()) {
                if (p.Command != "PostCharge") continue;
                ++charges;
                EXPECT_EQ(FindItem(p.Data, "Room"), "101");
                Answer(p.Sequence);
            }
        }
        return charges;
    };
    EXPECT_EQ(chargesOver(5), 0);  // nobody checked in
    Feed("CheckIn", 0, {{"Room", "101"}});
    Sent();
    EXPECT_TRUE(sim->Rooms().at("101").CheckedIn);
    EXPECT_EQ(chargesOver(5), 5);
    Feed("Disable", 1, {{"Room", "101"}});
    Sent();
    EXPECT_EQ(chargesOver(5), 0);  // the outside line is barred
    Feed("Enable", 2, {{"Room", "101"}});
    Sent();
    EXPECT_EQ(chargesOver(3), 3);
    Feed("CheckOut", 3, {{"Room", "101"}});
    Sent();
    EXPECT_FALSE(sim->Rooms().at("101").CheckedIn);
    EXPECT_EQ(chargesOver(5), 0);
    // A line barred before the check-in stays barred.
    Feed("Disable", 4, {{"Room", "101"}});
    Feed("CheckIn", 5, {{"Room", "101"}});
    Sent();
    EXPECT_EQ(chargesOver(5), 0);
}

TEST_F(SimulatorTest, AChargeCarriesTheItemsTheDriverReads) {
    options.Traffic.ChargeEveryMs = 100;
    // The room starts out checked in, so charges flow without a CheckIn job.
    options.Traffic.CheckedIn = {"205"};
    Start();
    Advance(100);
    const std::vector<Packet> out = Sent();
    ASSERT_EQ(out.size(), 1u);
    const Items& d = out[0].Data;
    ASSERT_EQ(d.size(), 6u);
    const char* fields[] = {"Room", "CalledNumber", "Duration", "Charge", "StartDate", "StartTime"};
    // The items are compared by position, so their order on the wire is checked as well as their
    // names.
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(d[i].first, fields[i]);
    EXPECT_EQ(d[0].second, "205");
    EXPECT_TRUE(ParseWireDateTime(d[4].second, d[5].second));
    EXPECT_GT(std::stod(d[3].second), 0.0);
    // The charge needs a decimal point as well as a positive value, so a bare whole number would
    // fail here.
    EXPECT_NE(d[3].second.find('.'), std::string::npos);
}

TEST_F(SimulatorTest, AnErrorAnswerRefusesTheJobAndChangesNothing) {
    // A probability of 1 makes the fault certain, so the result does not depend on the random
    // generator. The other fault tests do the same.
    options.Faults.ErrorAck = 1;
    options.Faults.ErrorCode = 7;
    options.Faults.ErrorMsg = "busy";
    Start();
    Feed("CheckIn", 5, {{"Room", "101"}});
    const std::vector<Packet> out = Sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].Sequence, 5);
    EXPECT_EQ(FindItem(out[0].Data, "Success"), "FALSE");
    EXPECT_EQ(FindItem(out[0].Data, "ErrorCode"), "7");
    EXPECT_EQ(FindItem(out[0].Data, "ErrorMsg"), "busy");
    // A refused job may or may not leave an entry for the room, and at() throws for a missing one,
    // hence the count first.
    EXPECT_FALSE(sim->Rooms().count("101") != 0 && sim->Rooms().at("101").CheckedIn);
    // An answered job is logged only after its answer has stood for the whole drop window with the
    // link up, so the log is read after that time has passed.
    Advance(options.DropWindowMs);
    const std::vector<Json> jobs = Lines("job");
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]["outcome"], "refused");
    EXPECT_EQ(jobs[0]["error_code"], "7");
    EXPECT_EQ(jobs[0]["drop_window"], false);
}

TEST_F(SimulatorTest, ALostAnswerSendsNothingAndIsLoggedAtOnce) {
    options.Faults.LoseAck = 1;
    Start();
    Feed("CheckIn", 5, {{"Room", "101"}});
    EXPECT_TRUE(Drain().empty());
    // No answer went out, so there is nothing to wait for, and the job line is there without
    // moving the clock.
    const std::vector<Json> jobs = Lines("job");
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]["outcome"], "ack-lost");
    EXPECT_EQ(jobs[0]["reason"], "lose-ack");
    EXPECT_EQ(jobs[0]["items"]["Room"], "101");
}

TEST_F(SimulatorTest, AnUnknownCommandIsRefusedAsUnsupported) {
    Start();
    Feed("Foo", 12);
    const std::vector<Packet> out = Sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(FindItem(out[0].Data, "Success"), "FALSE");
    EXPECT_EQ(FindItem(out[0].Data, "ErrorCode"), "255");
}

TEST_F(SimulatorTest, AJobIsMarkedInADropWindowWhenTheLinkFallsBeforeItsAnswerSettled) {
    Start();
    Feed("CheckIn", 1, {{"Room", "101"}});
    Drain();
    // One millisecond short of settling, the job is still open when the link falls. The second job
    // gets its full window and is logged with drop_window false.
    Advance(options.DropWindowMs - 1);
    EXPECT_TRUE(Lines("job").empty());  // not settled yet
    sim->Disconnected(now, "drop");
    sim->Connected(now);
    Feed("CheckIn", 0, {{"Room", "102"}});
    Drain();
    Advance(options.DropWindowMs);
    const std::vector<Json> jobs = Lines("job");
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0]["items"]["Room"], "101");
    EXPECT_EQ(jobs[0]["drop_window"], true);
    // The outcome and the drop window are separate marks: the answer was written and so counts as
    // confirmed, yet the fall of the link leaves it open whether the driver got it.
    EXPECT_EQ(jobs[0]["outcome"], "confirmed");
    EXPECT_EQ(jobs[1]["items"]["Room"], "102");
    EXPECT_EQ(jobs[1]["drop_window"], false);
}

TEST_F(SimulatorTest, AnAnswerDelayedPastADropNeverGoesOut) {
    options.Faults.DelayProbability = 1;
    options.Faults.DelayMs = 500;
    Start();
    Feed("Enable", 1, {{"Room", "101"}});
    EXPECT_TRUE(Drain().empty());
    // At 499 of 500 milliseconds the answer is still held back. The disconnect discards it and
    // logs the job at once, so no further Advance is needed.
    Advance(499);
    EXPECT_TRUE(Drain().empty());
    sim->Disconnected(now, "drop");
    const std::vector<Json> jobs = Lines("job");
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]["answer_written"], false);
    EXPECT_EQ(jobs[0]["drop_window"], true);
}

TEST_F(SimulatorTest, ARecordUnansweredAtADropGoesAgainAfterTheNextConnectionWithItsId) {
    Start();
    sim->Generate("PostCharge", {{"Room", "101"}});
    const std::vector<Packet> first = Sent();
    ASSERT_EQ(first.size(), 1u);
    sim->Disconnected(now, "drop");
    EXPECT_TRUE(Drain().empty());  // nothing goes out while down
    sim->Connected(now);
    const std::vector<Packet> second = Sent();
    ASSERT_EQ(second.size(), 1u);
    // Only the items are compared. The number for the answer is taken from the second packet
    // itself, so the test does not rely on the resend keeping its sequence.
    EXPECT_EQ(second[0].Data, first[0].Data);
    Answer(second[0].Sequence);
    const std::vector<Json> records = Lines("record");
    // Each transmission gets its own line. The shared id ties them together, and attempt counts
    // from 1.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["id"], records[1]["id"]);
    EXPECT_EQ(records[0]["outcome"], "lost");
    EXPECT_EQ(records[0]["drop_window"], true);
    EXPECT_EQ(records[0]["attempt"], 1);
    EXPECT_EQ(records[1]["outcome"], "acknowledged");
    EXPECT_EQ(records[1]["attempt"], 2);
    EXPECT_EQ(records[1]["drop_window"], false);
}

TEST_F(SimulatorTest, WithoutResendALostRecordStaysLost) {
    options.Resend = false;
    Start();
    sim->Generate("PostCharge", {{"Room", "101"}});
    ASSERT_EQ(Sent().size(), 1u);
    sim->Disconnected(now, "drop");
    sim->Connected(now);
    // The only difference from the test above is Resend, so the silence after the new connection
    // comes from that option.
    EXPECT_TRUE(Sent().empty());
}

TEST_F(SimulatorTest, ARecordNotAnsweredInTimeIsLostAndSentAgain) {
    options.RecordTimeoutMs = 1000;
    Start();
    sim->Generate("RoomStatus", {{"Room", "101"}, {"Status", "1"}});
    ASSERT_EQ(Sent().size(), 1u);
    // The timeout runs from the sending: nothing happens at 999 milliseconds, and the resend comes
    // at exactly 1000.
    Advance(999);
    EXPECT_TRUE(Sent().empty());
    Advance(1);
    const std::vector<Packet> again = Sent();
    ASSERT_EQ(again.size(), 1u);
    const std::vector<Json> records = Lines("record");
    // There is one line although the record went out twice, because the second attempt is still
    // open and is logged only once it settles.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["outcome"], "lost");
    EXPECT_EQ(records[0]["reason"], "timeout");
    EXPECT_EQ(records[0]["drop_window"], false);
}

TEST_F(SimulatorTest, TheDriversAnswersSettleRecordsAndAStrayAnswerIsLogged) {
    Start();
    sim->Generate("PostCharge", {{"Room", "101"}});
    sim->Generate("RoomStatus", {{"Room", "101"}, {"Status", "2"}});
    const std::vector<Packet> out = Sent();
    ASSERT_EQ(out.size(), 2u);
    Answer(out[0].Sequence, true);
    Answer(out[1].Sequence, false);
    // No open record has this number. The answer is logged under its own kind and leaves the two
    // record lines untouched.
    Answer(9999, true);
    const std::vector<Json> records = Lines("record");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["outcome"], "acknowledged");
    EXPECT_EQ(records[1]["outcome"], "error-acknowledged");
    EXPECT_EQ(records[1]["error_code"], "255");
    const std::vector<Json> stray = Lines("answer");
    ASSERT_EQ(stray.size(), 1u);
    EXPECT_EQ(stray[0]["outcome"], "stray");
}

TEST_F(SimulatorTest, NoiseInsideARecordMarksItDamagedEvenWhenTheDriverAnswers) {
    options.Faults.NoiseInside = 1;
    Start();
    sim->Generate("PostCharge", {{"Room", "101"}});
    const std::string bytes = Drain();
    // The first record of a run has sequence 0, so this is the exact text an undamaged packet
    // would have; its absence shows that the body was altered.
    EXPECT_EQ(bytes.find(FormatPacket("PostCharge", 0, {{"Room", "101"}})), std::string::npos);
    // The packet's start tag and end mark stay whole, so the driver still
    // cuts it and answers its sequence number.
    EXPECT_NE(bytes.find("<Msg Command=\"PostCharge\" Sequence=\"0\">"), std::string::npos);
    EXPECT_NE(bytes.find("</Msg>\r\n\r\n"), std::string::npos);
    Answer(0);
    const std::vector<Json> records = Lines("record");
    ASSERT_EQ(records.size(), 1u);
    // Damage outranks the answer in the outcome: the driver's acknowledgment only shows that it
    // could read the sequence number, so it is kept in a field of its own.
    EXPECT_EQ(records[0]["outcome"], "damaged");
    EXPECT_EQ(records[0]["damaged"], true);
    EXPECT_EQ(records[0]["acknowledged"], true);
}

TEST_F(SimulatorTest, NoiseOutsideAndBetweenPacketsLeavesEveryPacketWhole) {
    options.Faults.NoiseOutside = 1;
    options.Faults.NoiseBetween = 1;
    // A batch of 3 with a window of 3 puts all the records into one frame, which gives the noise
    // between packets gaps to fall into. Packets drops the outside noise with the framing, and the
    // cutter passes over the rest.
    options.Faults.Batch = 3;
    options.Window = 3;
    Start();
    for (int i = 0; i < 3; ++i) sim->Generate("PostCharge", {{"Room", std::to_string(101 + i)}});
    const std::vector<Packet> out = Sent();
    ASSERT_EQ(out.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(FindItem(out[static_cast<size_t>(i)].Data, "Room"), std::to_string(101 + i));
}

TEST_F(SimulatorTest, SeveralRecordsShareOneFrameUpToTheBatch) {
    options.Faults.Batch = 2;
    // The window is as large as the number of records, so only the batch size divides them: 4
    // records by 2 make 2 frames.
    options.Window = 4;
    Start();
    for (int i = 0; i < 4; ++i) sim->Generate("PostCharge", {{"Room", "101"}});
    const std::string bytes = Drain();
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), kStx), 2);
    EXPECT_EQ(Packets(bytes).size(), 4u);
}

TEST_F(SimulatorTest, TheWindowHoldsRecordsBackUntilTheDriverAnswers) {
    options.Window = 2;
    Start();
    for (int i = 0; i < 3; ++i) sim->Generate("PostCharge", {{"Room", "101"}});
    const std::vector<Packet> out = Sent();
    ASSERT_EQ(out.size(), 2u);
    // The third record waits for as long as both places are taken. One answer frees one place, and
    // exactly one record follows.
    EXPECT_TRUE(Sent().empty());
    Answer(out[0].Sequence);
    EXPECT_EQ(Sent().size(), 1u);
}

TEST_F(SimulatorTest, ASplitFrameGoesOutInPausedPiecesWithNothingBetweenThem) {
    options.Faults.Split = 1;
    options.Faults.SplitPauseMs = 30;
    Start();
    sim->Generate("PostCharge", {{"Room", "101"}});
    std::string bytes = Drain();
    ASSERT_FALSE(bytes.empty());
    EXPECT_NE(bytes.back(), kEtx);          // only the first piece so far
    Feed("CheckIn", 0, {{"Room", "102"}});  // its answer is due at once
    std::string all = bytes;
    // Ten pauses of 30 milliseconds leave time for both split frames to finish. The bytes are
    // collected raw and parsed once at the end, so the order of the frames can be checked first.
    for (int i = 0; i < 10; ++i) {
        Advance(30);
        all += Drain();
    }
    // The record's frame is whole before the answer's frame begins.
    const size_t firstEtx = all.find(kEtx);
    ASSERT_NE(firstEtx, std::string::npos);
    // The search from position 1 steps over the first frame's own start. If the next start were
    // inside that frame, it would come before firstEtx and the two results would differ.
    EXPECT_EQ(all.find(kStx, 1), all.find(kStx, firstEtx));
    const std::vector<Packet> out = Packets(all);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].Command, "PostCharge");
    EXPECT_EQ(out[1].Command, "Acknowledgment");
}

TEST_F(SimulatorTest, SilenceSwallowsAnswersAndHoldsRecordsUntilItEnds) {
    options.Faults.SilenceEveryMs = 10000;
    options.Faults.SilenceForMs = 2000;
    Start();
    // This lands exactly on the start of the silence, which then lasts 2000 milliseconds: still
    // quiet after 1999, over one millisecond later.
    Advance(10000);
    Feed("CheckIn", 1, {{"Room", "101"}});
    sim->Generate("PostCharge", {{"Room", "101"}});
    EXPECT_TRUE(Drain().empty());
    Advance(1999);
    EXPECT_TRUE(Drain().empty());
    Advance(1);
    const std::vector<Packet> out = Sent();
    // The answer is lost for good while the record was only held back, so the charge is the one
    // packet that comes out.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].Command, "PostCharge");
    const std::vector<Json> jobs = Lines("job");
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]["outcome"], "ack-lost");
    EXPECT_EQ(jobs[0]["reason"], "silence");
}

TEST_F(SimulatorTest, AWakeUpReportsAtItsTimeAndACancelledOneNever) {
    Start();
    // A time one minute ago is already due, so the wake-up rings at the next chance. All three
    // jobs are fed before any output is taken, which lets the cancel arrive before room 102 can
    // ring.
    const std::time_t past = std::chrono::system_clock::to_time_t(now.Wall) - 60;
    Feed("SetWakeUp", 0, {{"Room", "101"}, {"WakeUpDate", WireDate(past)}, {"WakeUpTime", WireTime(past)}});
    Feed("SetWakeUp", 1, {{"Room", "102"}, {"WakeUpDate", WireDate(past)}, {"WakeUpTime", WireTime(past)}});
    Feed("CancelWakeUp", 2, {{"Room", "102"}, {"WakeUpDate", WireDate(past)}, {"WakeUpTime", WireTime(past)}});
    std::vector<Packet> wakeups;
    // The output also holds the answers to the three jobs, so the reports have to be picked out by
    // command.
    for (const Packet& p : Sent())
        if (p.Command == "WakeUpStatus") wakeups.push_back(p);
    ASSERT_EQ(wakeups.size(), 1u);
    EXPECT_EQ(FindItem(wakeups[0].Data, "Room"), "101");
    EXPECT_EQ(FindItem(wakeups[0].Data, "Status"), "1");
    EXPECT_EQ(FindItem(wakeups[0].Data, "Date"), WireDate(past));
    EXPECT_EQ(FindItem(wakeups[0].Data, "Time"), WireTime(past));
    Advance(1000);
    EXPECT_TRUE(Sent().empty());  // reported once
}

// On 25 October 2026 Zagreb's clocks go back from 03:00 to 02:00: a
// wake-up at 02:30 rings when the wall clock first shows it, at 00:30 UTC,
// not an hour later.
TEST_F(SimulatorTest, AWakeUpInTheRepeatedHourRingsAtItsFirstPass) {
    const char* old = std::getenv("TZ");
    // A later setenv may invalidate the pointer getenv gave, so the text is copied first. After
    // that, old only tells whether TZ was set at all.
    const std::string oldTz = old ? old : "";
    setenv("TZ", "Europe/Zagreb", 1);
    // The zone is process-wide and would leak into later tests, so it is put back at the end. The
    // checks in between are all EXPECT, because a failing ASSERT would return before the restore.
    tzset();
    const std::time_t firstPass = 1792888200;  // 2026-10-25T00:30:00Z, 02:30 CEST
    now.Wall = std::chrono::system_clock::from_time_t(firstPass - 60);
    Start();
    Feed("SetWakeUp", 0, {{"Room", "101"}, {"WakeUpDate", "25.10.2026"}, {"WakeUpTime", "02:30:00"}});
    EXPECT_EQ(ParseWireDateTime("25.10.2026", "02:30:00"), firstPass);
    EXPECT_EQ(ParseWireDateTime("25.10.2026", "01:30:00"), firstPass - 3600);
    // The clock shows 03:30 two hours after the first 02:30, not one, because the repeated hour
    // lies between them. The 01:30 above is a plain hour earlier.
    EXPECT_EQ(ParseWireDateTime("25.10.2026", "03:30:00"), firstPass + 7200);
    Sent();  // the answer
    // The clock started 60 seconds before the first pass: after 59 seconds the room must be quiet,
    // and one second later it must ring.
    Advance(59 * 1000);
    EXPECT_TRUE(Sent().empty()) << "rang before its time";
    Advance(1000);
    std::vector<Packet> wakeups;
    for (const Packet& p : Sent())
        if (p.Command == "WakeUpStatus") wakeups.push_back(p);
    EXPECT_EQ(wakeups.size(), 1u) << "did not ring at the first 02:30";
    if (old)
        setenv("TZ", oldTz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST_F(SimulatorTest, AnImpossibleWakeUpTimeIsRefused) {
    Start();
    // February has no 31st, and mktime would quietly roll this date over to 3 March, so the
    // refusal takes a check of the date itself.
    Feed("SetWakeUp", 0, {{"Room", "101"}, {"WakeUpDate", "31.02.2030"}, {"WakeUpTime", "07:00:00"}});
    const std::vector<Packet> out = Sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(FindItem(out[0].Data, "Success"), "FALSE");
}

TEST_F(SimulatorTest, SequenceGapsSkipNumbers) {
    options.Faults.SequenceGap = 1;
    // None of the five records is answered, so the window has to be wide enough to let them all
    // out together.
    options.Window = 10;
    Start();
    for (int i = 0; i < 5; ++i) sim->Generate("PostCharge", {{"Room", "101"}});
    const std::vector<Packet> out = Sent();
    ASSERT_EQ(out.size(), 5u);
    for (size_t i = 1; i < out.size(); ++i) {
        const int32_t step = out[i].Sequence - out[i - 1].Sequence;
        // A step of 1 would mean no gap. Steps of 2 to 6 mean that 1 to 5 numbers are skipped each
        // time, as in 0, 3, 5.
        EXPECT_GE(step, 2);
        EXPECT_LE(step, 6);
    }
}

TEST_F(SimulatorTest, FinishSettlesWhatIsOpenAndSummarisesLast) {
    Start();
    sim->Generate("PostCharge", {{"Room", "101"}});
    sim->Generate("PostCharge", {{"Room", "102"}});
    const std::vector<Packet> out = Sent();
    ASSERT_EQ(out.size(), 2u);
    Answer(out[0].Sequence);
    Feed("CheckIn", 0, {{"Room", "101"}});
    Drain();
    // One record is answered and one is still open, and the job's answer went out with no time for
    // it to settle. Finish closes both: the open record counts as lost, and the job as confirmed
    // but inside the drop window.
    sim->Finish(now);
    const std::vector<Json> summary = Lines("summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0]["records_generated"], 2);
    EXPECT_EQ(summary[0]["record_transmissions"], 2);
    EXPECT_EQ(summary[0]["records_acknowledged"], 1);
    EXPECT_EQ(summary[0]["records_lost"], 1);
    EXPECT_EQ(summary[0]["jobs_received"], 1);
    EXPECT_EQ(summary[0]["jobs_confirmed"], 1);
    EXPECT_EQ(summary[0]["jobs_in_drop_window"], 1);
    std::string last;
    std::istringstream in(logText.str());
    // Each pass overwrites last, so it ends up holding the final line; anything logged after the
    // summary would show up here.
    for (std::string line; std::getline(in, line);) last = line;
    EXPECT_EQ(Json::parse(last)["kind"], "summary");
}

}  // namespace
}  // namespace pbxsim
