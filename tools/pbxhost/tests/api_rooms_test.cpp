// GET /v1/rooms, GET /v1/rooms/ROOM and GET /v1/status on a temporary
// database, the handlers called with built requests: what pbxhost believes
// of a room from its confirmed jobs (presence, line, wake-ups pending or
// set), its last status and today's charges; the rooms in board order; the
// run's row and live state in the status; the driver's identity and the
// link's kind and endpoint as the live state names them.
#include <dlfcn.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "api_room_fixture.h"
#include "link.h"
#include "api/live_status.h"
#include "local_time.h"
#include "pbxlink/driver_context.h"
#include "api/room_belief.h"
#include "time_zone_scope.h"

namespace pbxhost::api {
namespace {

using nlohmann::json;
using test::Call;

// Drives the room and status handlers with built requests against a temporary database and
// compares their JSON with what the rows should add up to. Most tests fill jobs, statuses and
// charges through the fixture's helpers, measured from its fixed Now of 06:00 local time, then
// read one room, the list or the status back. Table tests empty the shared database before each
// case, so no case sees the rows of the one before. The later groups call the plain functions
// under those handlers directly: room order, sum text, local day bounds, and the names of driver
// and link.
class RoomsApiTest : public test::RoomFixture {};

using test::JobSpec;
using test::kChristmasEve0600;

// Presence follows checkin and checkout, the line follows enable and disable, and neither pair
// touches the other. Within a pair the latest confirmed job decides, so jobs in another state
// leave the belief as it was.
TEST_F(RoomsApiTest, PresenceAndLineComeFromTheLastConfirmedJobOfEach) {
    // The two expectations are json and not bool because a belief has three values: null says that
    // no confirmed job has told anything yet, which differs from false or "disabled".
    struct Case {
        const char* Name;
        std::vector<JobSpec> Jobs;
        json CheckedIn;
        json Line;
    };
    // A job is given as kind, state, date, time, moment of confirmation and room, the tail left
    // out where the case does not need it. In the case about the later id, the check-out is added
    // first but confirmed at Now - 100, the check-in second but at Now - 200, so the check-out
    // decides and checked_in is false.
    const Case cases[] = {
        {"no job: unknown", {}, nullptr, nullptr},
        {"a confirmed check-in", {{"checkin", "confirmed"}}, true, nullptr},
        {"check-in, then check-out", {{"checkin", "confirmed"}, {"checkout", "confirmed"}}, false, nullptr},
        {"a refused check-out changes nothing", {{"checkin", "confirmed"}, {"checkout", "refused"}}, true, nullptr},
        {"nor a pending, unconfirmed or cancelled one",
         {{"checkin", "confirmed"}, {"checkout", "pending"}, {"checkout", "unconfirmed"}, {"checkout", "cancelled"}},
         true,
         nullptr},
        {"the later confirmation wins over the later id",
         {{"checkout", "confirmed", "", "", kChristmasEve0600 - 100},
          {"checkin", "confirmed", "", "", kChristmasEve0600 - 200}},
         false,
         nullptr},
        {"a barred line", {{"disable", "confirmed"}, {"enable", "refused"}}, nullptr, "disabled"},
        {"presence and line apart",
         {{"checkin", "confirmed"}, {"enable", "confirmed"}, {"disable", "confirmed"}, {"enable", "confirmed"}},
         true,
         "enabled"},
        {"another room's jobs are not this room's",
         {{"checkin", "confirmed", "", "", 0, "102"}, {"disable", "confirmed", "", "", 0, "1010"}},
         nullptr,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The cases share one database. The wrapper is needed because a fatal failure inside a
        // helper returns from that helper alone, and the loop would go on with half-made rows.
        ASSERT_NO_FATAL_FAILURE(Clear());
        // The first case adds no job, and a room named by no row is answered 404 instead of with
        // null beliefs.
        ASSERT_NO_FATAL_FAILURE(AddStatus("101", "1", Now - 60));  // so the room is known
        AddJobs(c.Jobs);
        const json room = Room("101");
        EXPECT_EQ(room["room"], "101");
        EXPECT_EQ(room["checked_in"], c.CheckedIn);
        EXPECT_EQ(room["line"], c.Line);
        // A belief and its moment come together: the moment is null exactly when the belief is
        // null.
        EXPECT_EQ(room["checked_in_since"].is_null(), c.CheckedIn.is_null());
        EXPECT_EQ(room["line_since"].is_null(), c.Line.is_null());
    }
}

TEST_F(RoomsApiTest, EachBeliefCarriesTheMomentItWasConfirmed) {
    // The moments are 3600 and 1800 seconds before 06:00, so 05:00 and 05:30. They differ so that
    // a handler giving both beliefs the same moment would fail.
    AddJobs({{"checkin", "confirmed", "", "", kChristmasEve0600 - 3600},
             {"disable", "confirmed", "", "", kChristmasEve0600 - 1800}});
    const json room = Room("101");
    EXPECT_EQ(room["checked_in_since"], "2026-12-24T05:00:00+01:00");
    EXPECT_EQ(room["line_since"], "2026-12-24T05:30:00+01:00");
}

// A wake-up is listed as pending while its job is pending and as set once confirmed, and drops out
// when its minute has passed or a confirmed cancel for the same room, date and time follows it.
TEST_F(RoomsApiTest, WakeUpsArePendingOrSetUntilTheirTimeOrALaterConfirmedCancel) {
    // Job ids are known only after the rows are inserted, so a case names its job by position and
    // the loop turns that into the id AddJobs returned.
    struct Want {
        const char* At;
        const char* State;
        int JobIndex;  // into the case's jobs
    };
    struct Case {
        const char* Name;
        std::vector<JobSpec> Jobs;
        std::vector<Want> WakeUps;
    };
    // Now is 06:00, so a wake-up at 06:00 still counts as to come and one at 05:59 does not: the
    // comparison is by minute and includes the current one. In the last case the jobs are added as
    // tomorrow 07:00, then today 21:00, and the expected list turns them round, with job indexes 1
    // and 0, which shows sorting by time and not by id.
    const Case cases[] = {
        {"a pending wake-up", {{"wakeup", "pending", "2026-12-24", "07:30"}}, {{"2026-12-24T07:30", "pending", 0}}},
        {"a confirmed one to come", {{"wakeup", "confirmed", "2026-12-24", "07:30"}}, {{"2026-12-24T07:30", "set", 0}}},
        {"one of this very minute is still to come",
         {{"wakeup", "confirmed", "2026-12-24", "06:00"}},
         {{"2026-12-24T06:00", "set", 0}}},
        {"one that has passed", {{"wakeup", "confirmed", "2026-12-24", "05:59"}}, {}},
        {"one of two days ago", {{"wakeup", "confirmed", "2026-12-22", "07:30"}}, {}},
        {"a refused one", {{"wakeup", "refused", "2026-12-24", "07:30"}}, {}},
        {"cancelled by a later confirmed cancel",
         {{"wakeup", "confirmed", "2026-12-24", "07:30"}, {"cancel-wakeup", "confirmed", "2026-12-24", "07:30"}},
         {}},
        {"a cancel of another time leaves it",
         {{"wakeup", "confirmed", "2026-12-24", "07:30"}, {"cancel-wakeup", "confirmed", "2026-12-24", "08:00"}},
         {{"2026-12-24T07:30", "set", 0}}},
        {"a cancel of another room leaves it",
         {{"wakeup", "confirmed", "2026-12-24", "07:30"},
          {"cancel-wakeup", "confirmed", "2026-12-24", "07:30", 0, "102"}},
         {{"2026-12-24T07:30", "set", 0}}},
        {"a cancel before it does not cancel it",
         {{"cancel-wakeup", "confirmed", "2026-12-24", "07:30"}, {"wakeup", "confirmed", "2026-12-24", "07:30"}},
         {{"2026-12-24T07:30", "set", 1}}},
        {"a cancel refused or still pending leaves it",
         {{"wakeup", "confirmed", "2026-12-24", "07:30"},
          {"cancel-wakeup", "refused", "2026-12-24", "07:30"},
          {"cancel-wakeup", "pending", "2026-12-24", "07:30"}},
         {{"2026-12-24T07:30", "set", 0}}},
        {"set again after a cancel: the latest job",
         {{"wakeup", "confirmed", "2026-12-24", "07:30"},
          {"cancel-wakeup", "confirmed", "2026-12-24", "07:30"},
          {"wakeup", "confirmed", "2026-12-24", "07:30"}},
         {{"2026-12-24T07:30", "set", 2}}},
        {"several, by time",
         {{"wakeup", "confirmed", "2026-12-25", "07:00"}, {"wakeup", "pending", "2026-12-24", "21:00"}},
         {{"2026-12-24T21:00", "pending", 1}, {"2026-12-25T07:00", "set", 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(Clear());
        ASSERT_NO_FATAL_FAILURE(AddStatus("101", "1", Now - 60));
        const std::vector<int64_t> ids = AddJobs(c.Jobs);
        const json wakeUps = Room("101")["wakeups"];
        // A missing key would read as null from the temporary object, so the type is settled
        // before the size is compared.
        ASSERT_TRUE(wakeUps.is_array());
        // This must be fatal: the loop below indexes a const json array, where reading past the
        // end is undefined behaviour.
        ASSERT_EQ(wakeUps.size(), c.WakeUps.size()) << wakeUps.dump();
        for (size_t i = 0; i < c.WakeUps.size(); ++i) {
            EXPECT_EQ(wakeUps[i]["wakeup_at"], c.WakeUps[i].At);
            EXPECT_EQ(wakeUps[i]["state"], c.WakeUps[i].State);
            // A wake-up set again after a cancel has the same time and state as the first one, so
            // the id alone tells which job the answer speaks of. In that case index 2 is expected,
            // not 0.
            EXPECT_EQ(wakeUps[i]["job_id"], ids.at(static_cast<size_t>(c.WakeUps[i].JobIndex)));
        }
    }
}

// Rows of room 102 and of yesterday are mixed in, so a query that forgets the room or the day
// gives another result. The status of 102 is newer than both of 101, and would win if the newest
// row were taken without regard to the room.
TEST_F(RoomsApiTest, TheLastStatusAndTodaysChargesOfTheRoomAlone) {
    ASSERT_NO_FATAL_FAILURE(AddStatus("101", "3", Now - 600));
    ASSERT_NO_FATAL_FAILURE(AddStatus("101", "5", Now - 300));
    ASSERT_NO_FATAL_FAILURE(AddStatus("102", "9", Now - 60));
    ASSERT_NO_FATAL_FAILURE(AddCharge("101", "0911", Now - 3600, 0.1));        // today, 05:00
    ASSERT_NO_FATAL_FAILURE(AddCharge("101", "0912", Now - 60, 0.2));          // today, 05:59
    // Seven hours before 06:00 is 23:00 of the day before. It lies within the last 24 hours but
    // outside the local day, so the two readings of today part here.
    ASSERT_NO_FATAL_FAILURE(AddCharge("101", "0913", Now - 7 * 3600, 5));      // yesterday, 23:00
    ASSERT_NO_FATAL_FAILURE(AddCharge("102", "0914", Now - 60, 7.25));         // another room's
    const json room = Room("101");
    EXPECT_EQ(room["last_status"], json({{"status", "5"}, {"employer", "7"}, {"reported_at", IsoLocal(Now - 300)}}));
    // The sum leaves as text: 0.1 + 0.2 in doubles is 0.30000000000000004, and the answer must say
    // 0.3. The count of 2 leaves out yesterday's charge and the other room's.
    EXPECT_EQ(room["charges_today"], json({{"count", 2}, {"sum", "0.3"}}));
    EXPECT_EQ(room["wakeups"], json::array());

    // Read from the other side, room 102 has its own charge alone, so the filter works both ways.
    const json quiet = Room("102");
    EXPECT_EQ(quiet["charges_today"], json({{"count", 1}, {"sum", "7.25"}}));
}

// The list is the union of the rooms in jobs, statuses and charges. Room 2 comes from a job and a
// status and room 101 from two charges, yet each must appear once.
TEST_F(RoomsApiTest, EveryRoomAJobAStatusOrAChargeNamesIsListedInBoardOrder) {
    // The two rooms are added as 10, then 2, so insertion order cannot pass for board order. A
    // pending job is enough to name a room, though it tells nothing about presence.
    AddJobs({{"checkin", "confirmed", "", "", 0, "10"}, {"checkin", "pending", "", "", 0, "2"}});
    ASSERT_NO_FATAL_FAILURE(AddStatus("2", "1", Now - 60));
    ASSERT_NO_FATAL_FAILURE(AddCharge("101", "0911", Now - 60, 1.5));
    ASSERT_NO_FATAL_FAILURE(AddCharge("a/b", "0912", Now - 60, 1));
    ASSERT_NO_FATAL_FAILURE(AddCharge("101", "0913", Now - 30, 1));
    const Response r = Send({"GET", "/v1/rooms"});
    ASSERT_EQ(r.Status, 200) << r.Body;
    const json body = BodyOf(r);
    ASSERT_TRUE(body["items"].is_array()) << r.Body;
    std::vector<std::string> rooms;
    for (const json& room : body["items"]) rooms.push_back(room["room"]);
    // Plain text order would put 10 and 101 before 2. The expected order also fixes the positions
    // used below: 0 is room 2, 1 is room 10, 2 is room 101.
    EXPECT_EQ(rooms, (std::vector<std::string>{"2", "10", "101", "a/b"}));
    EXPECT_EQ(body["items"][1]["checked_in"], true);
    // Room 2 has only a pending check-in, so it is listed with an unknown presence.
    EXPECT_EQ(body["items"][0]["checked_in"], nullptr);
    EXPECT_EQ(body["items"][0]["last_status"]["status"], "1");
    EXPECT_EQ(body["items"][2]["charges_today"], json({{"count", 2}, {"sum", "2.5"}}));
    EXPECT_EQ(body.size(), 1u) << "a list of rooms has its items alone";
}

// With no rows the answer is still 200 with an empty array, not null and not 404, so a client can
// loop over items without a special case.
TEST_F(RoomsApiTest, AnEmptyDatabaseListsNoRoom) {
    const Response r = Send({"GET", "/v1/rooms"});
    ASSERT_EQ(r.Status, 200) << r.Body;
    EXPECT_EQ(BodyOf(r), json({{"items", json::array()}}));
}

// Two refusals are told apart: a well-formed room that no row names is 404, while text that cannot
// be a room is 422 on the field room. The reserved characters of the stored room are legal in a
// name, and it is found again whole because the built request carries the parameter already
// decoded.
TEST_F(RoomsApiTest, ARoomPbxhostKnowsNothingOfIs404AndOneThatCannotBeARoom422) {
    ASSERT_NO_FATAL_FAILURE(AddCharge("a/b c?#%", "0911", Now - 60, 1));
    ExpectProblem(Send({"GET", "/v1/rooms/{room}", {{"room", "999"}}}), 404, "");
    ExpectProblem(Send({"GET", "/v1/rooms/{room}", {{"room", "<b>"}}}), 422, "room");
    ExpectProblem(Send({"GET", "/v1/rooms/{room}", {{"room", ""}}}), 422, "room");
    EXPECT_EQ(Room("a/b c?#%")["room"], "a/b c?#%");
}

// Without a run and without a live state, what is not known is null, while counts and sums are
// zero, so a client can tell not known from none.
TEST_F(RoomsApiTest, TheStatusWithoutARunHasTheLinkDownAndTheLiveStateNull) {
    const json status = Status();
    // The default of value() makes a missing version an empty string, which fails the pattern
    // instead of throwing. regex_match needs the whole text to match, so a suffix after the third
    // number would fail too.
    EXPECT_TRUE(std::regex_match(status.value("version", ""), std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")))
        << status.dump();
    EXPECT_EQ(status["database"], path_);
    EXPECT_EQ(status["driver"], json({{"path", nullptr}, {"soname", nullptr}}));
    EXPECT_EQ(status["link"], json({{"state", "down"}, {"since", nullptr}, {"peer", nullptr}, {"kind", nullptr},
                                    {"endpoint", nullptr}}));
    EXPECT_EQ(status["alarm"], false);
    EXPECT_EQ(status["run"], json({{"pid", 0}, {"started_at", nullptr}, {"heartbeat_at", nullptr}}));
    EXPECT_EQ(status["last_received_at"], nullptr);
    EXPECT_EQ(status["last_sent_at"], nullptr);
    EXPECT_EQ(status["jobs"],
              json({{"pending", 0}, {"confirmed", 0}, {"refused", 0}, {"unconfirmed", 0}, {"cancelled", 0}}));
    EXPECT_EQ(status["charges_today"], json({{"count", 0}, {"sum", "0"}}));
}

// The range tells a client from where it may ask for events. An empty log has no oldest number but
// a last one of 0, and the oldest must lie past the stored prune mark even where lower rows are
// still there.
TEST_F(RoomsApiTest, TheStatusNamesTheEventLogsRangeNeverBelowWhatPruneRemoved) {
    EXPECT_EQ(Status()["events"], json({{"oldest_seq", nullptr}, {"last_seq", 0}})) << "an empty log";
    std::string error;
    // Five statuses give events 1 to 5, which the ranges below count on.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(writer_->AddRoomStatus(kChristmasEve0600 + i, kChristmasEve0600 + i, "101", "7", "1", &error))
            << error;
    EXPECT_EQ(Status()["events"], json({{"oldest_seq", 1}, {"last_seq", 5}}));
    // Prune removed seq 3 while 1 and 2 stayed (their records' moments were
    // later): asking from 1 would be answered 410, so the range starts past 3.
    ASSERT_TRUE(writer_->Query("DELETE FROM events WHERE seq = 3", {}, nullptr, &error)) << error;
    // The mark is written by hand in place of a real prune. With it at 3, the range starts at 3 +
    // 1 = 4 although rows 1 and 2 are still in the table.
    ASSERT_TRUE(writer_->Query("INSERT OR REPLACE INTO settings (name, value) VALUES ('events_pruned_through', '3')",
                               {}, nullptr, &error))
        << error;
    EXPECT_EQ(Status()["events"], json({{"oldest_seq", 4}, {"last_seq", 5}}));
}

// The status is read in three situations on the same database: a run's row alone, the row with a
// live state beside it, and a row whose pid is 0.
TEST_F(RoomsApiTest, TheStatusOfARunningHostWithItsLiveState) {
    std::string error;
    // In order: the pid, the start, the link state, since when, the alarm flag and the peer. The
    // values come back under run, link and alarm below.
    ASSERT_TRUE(writer_->SetHostState(4242, Now - 600, "up", Now - 300, 1, "127.0.0.1:5000", &error)) << error;
    ASSERT_TRUE(writer_->Heartbeat(Now - 5, Now - 7, &error)) << error;
    AddJobs({{"checkin", "pending"}, {"checkout", "pending"}, {"enable", "confirmed"}, {"disable", "refused"}});
    ASSERT_NO_FATAL_FAILURE(AddCharge("101", "0911", Now - 60, 0.7));
    ASSERT_NO_FATAL_FAILURE(AddCharge("102", "0912", Now - 120, 0.1));
    // Exactly one day back is 06:00 yesterday, so the 9 must stay out of today's count and sum.
    ASSERT_NO_FATAL_FAILURE(AddCharge("102", "0913", Now - 86400, 9));

    // Read before the live state is attached, to fix what the row gives by itself: the last
    // receipt is at Now - 7, and the link's kind is null because the row does not hold it.
    const json bare = Status();
    EXPECT_EQ(bare["last_received_at"], IsoLocal(Now - 7)) << "without a live state, the run's row says";
    EXPECT_EQ(bare["link"]["kind"], nullptr);

    // Once set, the live state overrides the row where both speak: the last receipt becomes Now -
    // 2 instead of Now - 7. State, since and peer still come from the row.
    context_.Live = [this] {
        LiveStatus live;
        live.LinkKind = "connect";
        live.LinkEndpoint = "pbx.example:5000";
        live.LastReceivedUnix = Now - 2;
        live.LastSentUnix = Now - 3;
        live.DriverPath = "/usr/lib/libpbxlink.so.0.1.0";
        live.DriverSoname = "libpbxlink.so.0";
        return live;
    };
    const json status = Status();
    EXPECT_EQ(status["driver"], json({{"path", "/usr/lib/libpbxlink.so.0.1.0"}, {"soname", "libpbxlink.so.0"}}));
    EXPECT_EQ(status["link"], json({{"state", "up"},
                                    {"since", IsoLocal(Now - 300)},
                                    {"peer", "127.0.0.1:5000"},
                                    {"kind", "connect"},
                                    {"endpoint", "pbx.example:5000"}}));
    EXPECT_EQ(status["alarm"], true);
    EXPECT_EQ(status["run"],
              json({{"pid", 4242}, {"started_at", IsoLocal(Now - 600)}, {"heartbeat_at", IsoLocal(Now - 5)}}));
    EXPECT_EQ(status["last_received_at"], IsoLocal(Now - 2));
    EXPECT_EQ(status["last_sent_at"], IsoLocal(Now - 3));
    EXPECT_EQ(status["jobs"],
              json({{"pending", 2}, {"confirmed", 1}, {"refused", 1}, {"unconfirmed", 0}, {"cancelled", 0}}));
    // 0.7 + 0.1 in doubles is 0.7999999999999999, so this again needs the rounding of the sum's
    // text.
    EXPECT_EQ(status["charges_today"], json({{"count", 2}, {"sum", "0.8"}}));

    // The same row with pid 0: it still says up and alarm 1, but with no process behind it the
    // answer must not repeat either.
    ASSERT_TRUE(writer_->SetHostState(0, Now - 600, "up", Now - 300, 1, "127.0.0.1:5000", &error)) << error;
    const json ended = Status();
    EXPECT_EQ(ended["link"]["state"], "down") << "a row no run holds is no link";
    EXPECT_EQ(ended["alarm"], false);
}

// Runs of digits compare by value, so 2 comes before 10 and a2 before a10, and digits come before
// letters. The order must be strict for sorting: a room is not before itself, and 01 and 1, equal
// as numbers, still need a fixed order, with 01 first.
TEST(RoomBeliefTest, RoomsAreInBoardOrderWithTheirDigitsReadAsNumbers) {
    struct Case {
        const char* A;
        const char* B;
        bool Before;
    };
    const Case cases[] = {
        {"2", "10", true},     {"10", "2", false},     {"101", "102", true}, {"9", "10a", true},
        {"a2", "a10", true},   {"a10", "b1", true},    {"10", "10a", true},  {"10a", "10", false},
        {"01", "1", true},     {"1", "01", false},     {"101", "101", false}, {"A-2", "A-12", true},
        {"z", "10", false},    {"", "1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.A) + " vs " + c.B);
        EXPECT_EQ(RoomBefore(c.A, c.B), c.Before);
    }
}

// The text is rounded to six decimals and loses its trailing zeros. So 1e-7 becomes 0, negative
// zero loses its sign, and 1234567.891234 keeps its digits, where a stream's default precision
// would shorten it to an exponent.
TEST(RoomBeliefTest, ASumIsItsShortestTextToAMillionth) {
    struct Case {
        double Sum;
        const char* Text;
    };
    const Case cases[] = {
        {0.1 + 0.2, "0.3"}, {0, "0"}, {-0.0, "0"}, {12.5, "12.5"}, {1e-7, "0"}, {1234567.891234, "1234567.891234"},
        {-3.25, "-3.25"},
    };
    for (const Case& c : cases) EXPECT_EQ(SumText(c.Sum), c.Text) << c.Sum;
}

// The end is the next local midnight, not the start plus 86400 seconds. On the 25-hour day that
// sum would fall at 23:00 of the same day and lose its last hour.
TEST(RoomBeliefTest, TheLocalDayRunsFromMidnightToMidnightAcrossAClockChange) {
    ::pbxhost::test::TimeZoneScope zone("Europe/Zagreb");
    const auto [start, end] = LocalDay(kChristmasEve0600);
    EXPECT_EQ(IsoLocal(start), "2026-12-24T00:00:00+01:00");
    EXPECT_EQ(IsoLocal(end), "2026-12-25T00:00:00+01:00");
    // 2026-10-25, the day clocks go back: 25 hours.
    const auto [longStart, longEnd] = LocalDay(1792904400);  // 2026-10-25 06:00 +01:00
    EXPECT_EQ(IsoLocal(longStart), "2026-10-25T00:00:00+02:00");
    // The day starts at offset +02:00 and ends at +01:00, so it is 25 * 3600 = 90000 seconds long.
    EXPECT_EQ(longEnd - longStart, 25 * 3600);
}

// Days must meet without gap or overlap even when the clock changes at midnight itself, or a
// charge in the odd hour would count twice or not at all.
TEST(RoomBeliefTest, TheLocalDayStartsAtItsFirstMomentWhereMidnightRepeatsOrIsSkipped) {
    // Havana's clocks change at midnight: back from 01:00 to 00:00 on
    // 2026-11-01 (midnight twice), forward from 00:00 to 01:00 on
    // 2026-03-08 (no midnight).
    ::pbxhost::test::TimeZoneScope zone("America/Havana");
    struct Case {
        int64_t Now;
        const char* Start;
        const char* End;
    };
    // Where midnight comes twice, the first one, at -04:00, both starts the new day and ends the
    // day before. Where it is skipped, 01:00 at -04:00 does both. In each pair the end of the
    // earlier day is therefore the very text of the later day's start.
    const Case cases[] = {
        {1793516400, "2026-11-01T00:00:00-04:00", "2026-11-02T00:00:00-05:00"},  // 11-01 02:00 -05:00
        {1793462400, "2026-10-31T00:00:00-04:00", "2026-11-01T00:00:00-04:00"},  // 10-31 12:00 -04:00
        {1772985600, "2026-03-08T01:00:00-04:00", "2026-03-09T00:00:00-04:00"},  // 03-08 12:00 -04:00
        {1772902800, "2026-03-07T00:00:00-05:00", "2026-03-08T01:00:00-04:00"},  // 03-07 12:00 -05:00
    };
    // Twice over, and each after the others: the answer must not hang on
    // what the calls before it asked.
    for (int pass = 0; pass < 2; ++pass) {
        for (const Case& c : cases) {
            SCOPED_TRACE(IsoLocal(c.Now) + " pass " + std::to_string(pass));
            // The inner repeat asks for the same moment directly after itself; the outer pass asks
            // for it after a moment from another season.
            for (int again = 0; again < 2; ++again) {
                const auto [start, end] = LocalDay(c.Now);
                EXPECT_EQ(IsoLocal(start), c.Start);
                EXPECT_EQ(IsoLocal(end), c.End);
            }
        }
    }
}

// The driver is loaded for real, because path and soname are to be those of the mapped library and
// not just the text it was opened with.
TEST(LiveStatusTest, TheDriverIsNamedByItsRealPathAndSoname) {
    void* handle = dlopen(PBXLINK_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    const DriverIdentity identity = IdentifyDriver(handle, PBXLINK_LIBRARY);
    // realpath with a null buffer returns memory from malloc, so the pointer is given free as its
    // deleter.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(PBXLINK_LIBRARY, nullptr), &std::free);
    ASSERT_TRUE(real);
    EXPECT_EQ(identity.Path, real.get());
    EXPECT_EQ(identity.Soname, "libpbxlink.so." + std::to_string(PBXLINK_VERSION_MAJOR));

    // With no handle there is nothing to ask, so the path given is kept as it stands and the
    // soname is empty.
    const DriverIdentity none = IdentifyDriver(nullptr, "no/such/driver.so");
    EXPECT_EQ(none.Path, "no/such/driver.so");
    EXPECT_EQ(none.Soname, "");
}

// The link is only built, not opened. Kind and endpoint must therefore come from its options, and
// both moments must be 0, which stands for no bytes yet.
TEST(LiveStatusTest, TheLinkIsNamedByItsKindAndEndpointWithNoBytesYet) {
    struct Case {
        LinkOptions::Mode Kind;
        const char* Kind_;
        const char* Endpoint;
    };
    const Case cases[] = {
        {LinkOptions::Mode::Connect, "connect", "pbx.example:5000"},
        {LinkOptions::Mode::Listen, "listen", "127.0.0.1:5000"},
        {LinkOptions::Mode::Serial, "serial", "/dev/ttyUSB0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Kind_);
        LinkOptions options;
        // Host, port and device are all filled in for each kind, so the endpoint shows which of
        // them the kind picks: host and port for connect and listen, the device alone for serial.
        options.Kind = c.Kind;
        options.Host = c.Kind == LinkOptions::Mode::Connect ? "pbx.example" : "127.0.0.1";
        options.Port = 5000;
        options.Device = "/dev/ttyUSB0";
        Link link(options, [](const std::string&, const std::string&) {});
        const LiveStatus live = MakeLiveStatus(link, DriverIdentity{"/lib/libpbxlink.so.0.1.0", "libpbxlink.so.0"});
        EXPECT_EQ(live.LinkKind, c.Kind_);
        EXPECT_EQ(live.LinkEndpoint, c.Endpoint);
        EXPECT_EQ(live.LastReceivedUnix, 0);
        EXPECT_EQ(live.LastSentUnix, 0);
        EXPECT_EQ(live.DriverPath, "/lib/libpbxlink.so.0.1.0");
        EXPECT_EQ(live.DriverSoname, "libpbxlink.so.0");
    }
}

}  // namespace
}  // namespace pbxhost::api
