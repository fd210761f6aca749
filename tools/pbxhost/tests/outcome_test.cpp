// Outcome rules: what the driver showed decides a plain job, SetJobError a
// wake-up, in either order; retries are bounded.
#include "outcome.h"

#include <gtest/gtest.h>

namespace pbxhost {
namespace {

const char kAck[] = "Primljen je ACK";
const char kErrorPrefix[] = "Primljen je odgovor gre\x9A" "ke ";
// The literal is split after \xF0 because the next letter, "e", is a hexadecimal digit and would
// otherwise be taken into the escape.
const char kBadTime[] = "Nije poslano: Neispravno vrijeme bu\xF0" "enja za 101";

struct ShownCase {
    const char* Name;
    std::vector<std::string> Shown;
    Outcome Expected;
    std::string Detail;
};

TEST(OutcomeFromShown, ReadsTheDriversExactTextsOnly) {
    // A refusal's detail is whatever follows the prefix: prefix plus "7:busy" gives "7:busy", and
    // an answer without items still leaves ":". An acknowledgment counts only as the whole text,
    // so even one trailing blank spoils it.
    const std::vector<ShownCase> cases = {
        {"ack alone", {"Poslano je: Prijava za  telefon 101", kAck}, Outcome::Confirmed, ""},
        {"error answer", {std::string(kErrorPrefix) + "7:busy"}, Outcome::Refused, "7:busy"},
        {"error answer without items", {std::string(kErrorPrefix) + ":"}, Outcome::Refused, ":"},
        {"nothing shown", {}, Outcome::Unconfirmed, ""},
        {"write refused", {"Neuspjelo slanje paketa"}, Outcome::Unconfirmed, ""},
        // The driver echoes the PBX's packets: the words inside never count.
        {"ack inside an echo", {"Primljen je paket: <Msg Command=\"Primljen je ACK\"/>"}, Outcome::Unconfirmed, ""},
        {"error text inside an echo",
         {std::string("Primljen je paket: ") + kErrorPrefix + "1:x"},
         Outcome::Unconfirmed,
         ""},
        {"ack with a trailing blank", {"Primljen je ACK "}, Outcome::Unconfirmed, ""},
        {"ack in other case", {"primljen je ack"}, Outcome::Unconfirmed, ""},
        // The prefix is compared as raw Windows-1250: its UTF-8 spelling is
        // another text.
        {"error prefix in UTF-8", {"Primljen je odgovor gre\xC5\xA1ke 7:busy"}, Outcome::Unconfirmed, ""},
        {"error prefix without its blank", {"Primljen je odgovor gre\x9Ake"}, Outcome::Unconfirmed, ""},
    };
    for (const ShownCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Fresh for each case, so the rows that are not refusals also check that no detail is
        // written.
        std::string detail;
        EXPECT_EQ(OutcomeFromShown(c.Shown, &detail), c.Expected);
        EXPECT_EQ(detail, c.Detail);
    }
}

TEST(AttemptTracker, PlainJobFinishesAtReleaseFromWhatWasShown) {
    AttemptTracker t;
    // Begin returns an earlier attempt it had to close. Nothing was open here, so it returns
    // nothing.
    EXPECT_FALSE(t.Begin(5, JobKind::CheckIn));
    t.Shown("Poslano je: Prijava za  telefon 101");
    t.Shown(std::string(kErrorPrefix) + "3:no such room");
    const auto done = t.Released(5);
    // A plain job needs no further event: the release itself closes the attempt and returns the
    // result drawn from the texts shown since Begin.
    ASSERT_TRUE(done);
    EXPECT_EQ(done->JobId, 5);
    EXPECT_EQ(done->Result, Outcome::Refused);
    EXPECT_EQ(done->Detail, "3:no such room");
    EXPECT_TRUE(done->Released);
    // Zero stands for no open job, so real job numbers have to differ from it.
    EXPECT_EQ(t.OpenJob(), 0);
}

TEST(AttemptTracker, TextsShownAfterReleaseBelongToNoJob) {
    AttemptTracker t;
    (void)t.Begin(1, JobKind::Enable);
    ASSERT_EQ(t.Released(1)->Result, Outcome::Unconfirmed);
    t.Shown(kAck);  // a keep-alive's, later
    // The attempt was handed out at release. A late text must neither reopen it nor leave
    // something for End to report a second time.
    EXPECT_FALSE(t.End());
}

// One scripted sequence of driver events. Steps are replayed in order against a single attempt,
// and the row states both the result and the moment at which it must become known.
struct WakeUpCase {
    const char* Name;
    JobKind Kind;
    std::vector<std::string> Steps;  // "show:TEXT", "error:CODE", "release", "posted:CODE"
    // The step after which the attempt finishes (index), -1: only at End.
    int FinishesAt;
    Outcome Expected;
    std::string ErrorCode;
};

// A wake-up needs its release and one more thing, an error code or the matching event. With
// "release", "error:0001" it finishes at index 1, on the error; with "error:0003", "release" also
// at index 1, but on the release. Code "0001" alone does not decide the result: it means refused
// only when the bad-time text was shown.
TEST(AttemptTracker, WakeUpOutcomeComesFromSetJobErrorInEitherOrder) {
    const std::vector<WakeUpCase> cases = {
        // The PBX did not confirm: ReleaseJob, then SetJobError "0001".
        {"unconfirmed: error after release",
         JobKind::WakeUp,
         {"show:Poslano je: Bu\xF0" "enje za 101 u 07:30", "release", "error:0001"},
         2,
         Outcome::Unconfirmed,
         "0001"},
        {"cancel unconfirmed", JobKind::CancelWakeUp, {"release", "error:0001"}, 1, Outcome::Unconfirmed, "0001"},
        // An unusable moment: SetJobError "0001" before ReleaseJob, refused.
        {"bad time: error before release",
         JobKind::WakeUp,
         {std::string("show:") + kBadTime, "error:0001", "release"},
         2,
         Outcome::Refused,
         "0001"},
        // An unknown code: "0003" before ReleaseJob.
        {"unknown code", JobKind::WakeUp, {"error:0003", "release"}, 1, Outcome::Refused, "0003"},
        // Confirmed: no SetJobError, the "14" or "15" event after release.
        {"set confirmed", JobKind::WakeUp, {"show:Primljen je ACK", "release", "posted:14"}, 2, Outcome::Confirmed, ""},
        {"cancel confirmed", JobKind::CancelWakeUp, {"release", "posted:15"}, 1, Outcome::Confirmed, ""},
        // The other kind's event confirms nothing.
        {"set with a cancel's event", JobKind::WakeUp, {"release", "posted:15"}, -1, Outcome::Unconfirmed, ""},
        // A wake-up status from the PBX ("22") is not a confirmation.
        {"status event", JobKind::WakeUp, {"show:Primljen je ACK", "release", "posted:22"}, -1, Outcome::Confirmed, ""},
        // "0001" before release without the bad-time text: unconfirmed.
        {"0001 before release otherwise", JobKind::WakeUp, {"error:0001", "release"}, 1, Outcome::Unconfirmed, "0001"},
        // The bad-time text is a prefix rule, not a substring search.
        {"bad time text inside an echo",
         JobKind::WakeUp,
         {std::string("show:Primljen je paket: ") + kBadTime, "error:0001", "release"},
         2,
         Outcome::Unconfirmed,
         "0001"},
    };
    for (const WakeUpCase& c : cases) {
        SCOPED_TRACE(c.Name);
        AttemptTracker t;
        (void)t.Begin(9, c.Kind);
        std::optional<FinishedAttempt> done;
        // Stays -1 when no step finishes the attempt, the same value the table uses for "only at
        // End".
        int finishedAt = -1;
        for (size_t i = 0; i < c.Steps.size(); ++i) {
            const std::string& s = c.Steps[i];
            std::optional<FinishedAttempt> r;
            // rfind with position 0 can match only at the start, which makes it a prefix test. The
            // substr numbers below are the prefix lengths, 5 for "show:" and 6 for "error:".
            if (s.rfind("show:", 0) == 0)
                t.Shown(s.substr(5));
            else if (s.rfind("error:", 0) == 0)
                r = t.JobError(9, s.substr(6));
            else if (s == "release")
                r = t.Released(9);
            else if (s.rfind("posted:", 0) == 0)
                r = t.WakeUpConfirmed(s.substr(7));
            // An attempt may be handed out once only. A second result would be stored as a second
            // attempt, so the loop runs on to the last step to catch it.
            if (r) {
                EXPECT_FALSE(done) << "finished twice";
                done = r;
                finishedAt = static_cast<int>(i);
            }
        }
        // End closes what no step could. An acknowledgment shown before still counts there, so the
        // "status event" row is confirmed, while the row with the cancel's event, where nothing
        // was shown, stays unconfirmed.
        if (!done) done = t.End();
        ASSERT_TRUE(done);
        EXPECT_EQ(finishedAt, c.FinishesAt);
        EXPECT_EQ(done->Result, c.Expected);
        EXPECT_EQ(done->ErrorCode, c.ErrorCode);
        // Every row contains a release, including those closed by End, so the flag must be set
        // whatever the order was.
        EXPECT_TRUE(done->Released);
    }
}

TEST(AttemptTracker, ReleasedWakeUpIsFinishedWhenTheNextJobBegins) {
    AttemptTracker t;
    (void)t.Begin(1, JobKind::WakeUp);
    t.Shown(kAck);
    // Released holds a wake-up back although the acknowledgment was shown, because an error code
    // may still follow.
    EXPECT_FALSE(t.Released(1));
    // The next job's start proves that no error code is coming for the last one. Begin therefore
    // returns the old attempt and opens the new one in the same call; a caller that drops the
    // return value loses the old result.
    const auto previous = t.Begin(2, JobKind::CheckOut);
    ASSERT_TRUE(previous);
    EXPECT_EQ(previous->JobId, 1);
    EXPECT_EQ(previous->Result, Outcome::Confirmed);
    EXPECT_EQ(t.OpenJob(), 2);
}

TEST(AttemptTracker, JobNeverReleasedIsReportedUnreleased) {
    // The host asked to stop just as the job was fetched.
    AttemptTracker t;
    (void)t.Begin(3, JobKind::CheckIn);
    // End reports the open job even without a release, so the attempt is not lost; the flag tells
    // the two endings apart.
    const auto done = t.End();
    ASSERT_TRUE(done);
    EXPECT_FALSE(done->Released);
}

TEST(AttemptTracker, EventsForAnotherJobAreIgnored) {
    AttemptTracker t;
    (void)t.Begin(3, JobKind::WakeUp);
    // Events with another number must leave job 3 exactly as it was. Its own release and error
    // code then still work in the usual order below.
    EXPECT_FALSE(t.JobError(4, "0003"));
    EXPECT_FALSE(t.Released(4));
    EXPECT_EQ(t.OpenJob(), 3);
    EXPECT_FALSE(t.Released(3));
    EXPECT_EQ(t.JobError(3, "0001")->Result, Outcome::Unconfirmed);
}

TEST(StateAfterAttempt, UnconfirmedIsRetriedABoundedNumberOfTimes) {
    struct Case {
        Outcome Result;
        int Counted, Retries;
        bool Shutdown;
        const char* Expected;
    };
    // Counted includes the attempt just made. With 2 retries, counts 1 and 2 go back to pending
    // and count 3 is final, so a job is sent three times at most. With 0 retries the first attempt
    // is final. A shutdown overrides the count, as in the last row, where 7 is far above the
    // limit.
    const Case cases[] = {
        {Outcome::Confirmed, 1, 2, false, "confirmed"},
        {Outcome::Refused, 1, 2, false, "refused"},  // a refusal is never retried
        {Outcome::Unconfirmed, 1, 2, false, "pending"},
        {Outcome::Unconfirmed, 2, 2, false, "pending"},
        {Outcome::Unconfirmed, 3, 2, false, "unconfirmed"},
        {Outcome::Unconfirmed, 1, 0, false, "unconfirmed"},
        {Outcome::Unconfirmed, 7, 2, true, "pending"},  // cut short by our own shutdown
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.Counted) + "/" + std::to_string(c.Retries));
        EXPECT_EQ(StateAfterAttempt(c.Result, c.Counted, c.Retries, c.Shutdown), c.Expected);
    }
}

TEST(JobKinds, NamesAndCodesRoundTrip) {
    // The list is written out by hand: a kind added to the enum is not tested until it is added
    // here too.
    for (JobKind k : {JobKind::CheckIn, JobKind::CheckOut, JobKind::Enable, JobKind::Disable, JobKind::WakeUp,
                      JobKind::CancelWakeUp}) {
        SCOPED_TRACE(KindName(k));
        EXPECT_EQ(KindFromName(KindName(k)), k);
    }
    // The codes are C strings, so they are compared by content; comparing the pointers would prove
    // nothing.
    EXPECT_STREQ(KindCode(JobKind::CheckIn), "78");
    EXPECT_STREQ(KindCode(JobKind::CheckOut), "79");
    EXPECT_STREQ(KindCode(JobKind::Enable), "66");
    EXPECT_STREQ(KindCode(JobKind::Disable), "67");
    EXPECT_STREQ(KindCode(JobKind::WakeUp), "64");
    EXPECT_STREQ(KindCode(JobKind::CancelWakeUp), "65");
    // Names are matched exactly: the enumerator's spelling is not a job's name.
    EXPECT_FALSE(KindFromName("CheckIn"));
}

}  // namespace
}  // namespace pbxhost
