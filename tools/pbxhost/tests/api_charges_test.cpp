// The charge ledger on a temporary database, its handlers called with built
// requests: GET /v1/charges' pages, amounts and states, the unposted
// selection a PMS polls, marking a charge posted and taking it back (each
// again a no-op), refused bodies storing nothing, and a locked database
// answered 503 at once.
#include <string>
#include <vector>

#include "api_test_database.h"
#include "api/idempotency.h"
#include "time_zone_scope.h"

namespace pbxhost::api {
namespace {

using nlohmann::json;
using test::Call;

// 2026-12-24 06:00:00 +01:00.
constexpr int64_t kChristmasEve0600 = 1798088400;

// zone_ is a member, so the time zone is in force before SetUp runs and until after TearDown. The
// expected "+01:00" texts below depend on it.
class ChargesApiTest : public test::ApiDatabase {
protected:
    void SetUp() override {
        // Runs first, so that whatever it leaves in Now is replaced by the fixed time the tests
        // compute from.
        ApiDatabase::SetUp();
        Now = kChristmasEve0600;
    }
    // Stores a charge through the writer directly, not through a request, and returns its id. The
    // check is an EXPECT because ASSERT cannot be used in a function that returns a value.
    int64_t AddCharge(const std::string& room, double amount, int64_t start) {
        ChargeRecord charge;
        charge.Room = room;
        charge.Number = "0038512345";
        // The seconds follow `start`, so charges a second apart also differ in wall time: a start
        // at 05:00:03 gives second 3.
        charge.StartWall = {2026, 12, 24, 5, 0, static_cast<int>(start % 60)};
        charge.Start = start;
        charge.DurationSeconds = 61;
        charge.Amount = amount;
        // Received as the call ends: a start at 05:00:00 plus 61 seconds gives 05:01:01, which the
        // listing test expects.
        charge.ReceivedAt = start + 61;
        std::string error;
        const ChargeResult stored = writer_->AddCharge(charge, &error);
        EXPECT_TRUE(stored.Stored) << error;
        return stored.Id;
    }
    Response List(Call::Pairs query) { return Send({"GET", "/v1/charges", {}, std::move(query)}); }
    // The id is text, not a number, so that tests can also send malformed ones. Without headers
    // the request carries no idempotency key.
    Response MarkPosted(const std::string& id, const std::string& body, Call::Pairs headers = {}) {
        return Send({"POST", "/v1/charges/{id}/posted", {{"id", id}}, {}, body, std::move(headers)});
    }
    Response Unmark(const std::string& id) { return Send({"DELETE", "/v1/charges/{id}/posted", {{"id", id}}}); }
    // Keeps the order of the page, so comparing the result with a list checks the order as well as
    // the selection.
    static std::vector<int64_t> IdsOf(const json& page) {
        std::vector<int64_t> out;
        for (const json& item : page["items"]) out.push_back(item["id"].get<int64_t>());
        return out;
    }

private:
    ::pbxhost::test::TimeZoneScope zone_{"Europe/Zagreb"};
};

TEST_F(ChargesApiTest, AChargeIsListedWithItsShortestAmountAndItsStates) {
    // Each value tries a different side of the formatting: 12.0 must lose its fraction, 1e-7 and
    // 100000.0 must not turn into exponents, and 0.30000000000000004 needs all 17 digits to stay
    // distinct from 0.3.
    const double amounts[] = {0.1, 12.0, 2.675, 1e-7, 123456.789, 0.30000000000000004, 100000.0};
    const char* texts[] = {"0.1", "12", "2.675", "0.0000001", "123456.789", "0.30000000000000004", "100000"};
    std::vector<int64_t> ids;
    for (size_t i = 0; i < std::size(amounts); ++i)
        ids.push_back(AddCharge("10" + std::to_string(i), amounts[i], kChristmasEve0600 - 3600 + int64_t(i)));
    const Response r = List({});
    ASSERT_EQ(r.Status, 200) << r.Body;
    const json page = BodyOf(r);
    ASSERT_EQ(page["items"].size(), std::size(amounts));
    for (size_t i = 0; i < std::size(amounts); ++i) {
        SCOPED_TRACE(texts[i]);
        const json& charge = page["items"][i];
        EXPECT_EQ(charge["id"], ids[i]);
        // The amount travels as a JSON string, so a client's number parser cannot round it.
        EXPECT_EQ(charge["amount"], texts[i]);
        EXPECT_EQ(std::stod(charge["amount"].get<std::string>()), amounts[i]) << "reads back as the same value";
    }
    const json& first = page["items"][0];
    EXPECT_EQ(first["room"], "100");
    EXPECT_EQ(first["number"], "0038512345");
    EXPECT_EQ(first["start"], "2026-12-24T05:00:00+01:00");
    EXPECT_EQ(first["duration_s"], 61);
    EXPECT_EQ(first["duplicates"], 0);
    EXPECT_EQ(first["received_at"], "2026-12-24T05:01:01+01:00");
    EXPECT_EQ(first["exported"], false);
    EXPECT_TRUE(first["export_batch"].is_null());
    EXPECT_EQ(first["posted"], false);
    EXPECT_TRUE(first["posted_at"].is_null());
    EXPECT_TRUE(first["pms_ref"].is_null());
    // `next` is the last id on the page even when nothing follows it, so a client can keep it as
    // its place for later charges.
    EXPECT_EQ(page["next"], ids.back());

    // A billing export takes them into a batch.
    Store::ExportBatch batch;
    std::string error;
    // The callback stands where the bill would be written. It returns true without writing
    // anything, and the charges are then taken into the batch.
    ASSERT_TRUE(writer_->ExportUnexported(
        Now, "bill.csv", [](const Store::ExportBatch&, std::string*) { return true; }, &batch, &error))
        << error;
    const json exported = BodyOf(List({{"limit", "1"}}))["items"][0];
    EXPECT_EQ(exported["exported"], true);
    EXPECT_EQ(exported["export_batch"], batch.Id);
}

TEST_F(ChargesApiTest, PagesFollowIdsAndAnEmptyPageAnswersItsAfter) {
    std::vector<int64_t> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(AddCharge("101", 1.5 + i, kChristmasEve0600 - 600 + i));
    // Five charges in pages of two come as 2, 2 and 1, each request passing on the `next` of the
    // page before.
    json page = BodyOf(List({{"limit", "2"}}));
    EXPECT_EQ(IdsOf(page), (std::vector<int64_t>{ids[0], ids[1]}));
    page = BodyOf(List({{"limit", "2"}, {"after", std::to_string(page["next"].get<int64_t>())}}));
    EXPECT_EQ(IdsOf(page), (std::vector<int64_t>{ids[2], ids[3]}));
    // 1000 is the largest limit accepted; 1001 is among the refused values below.
    page = BodyOf(List({{"limit", "1000"}, {"after", std::to_string(page["next"].get<int64_t>())}}));
    EXPECT_EQ(IdsOf(page), (std::vector<int64_t>{ids[4]}));
    // With nothing after the last id, `next` gives back the `after` that was sent, so a polling
    // client does not lose its place.
    page = BodyOf(List({{"after", std::to_string(ids[4])}}));
    EXPECT_EQ(page["items"], json::array());
    EXPECT_EQ(page["next"], ids[4]);
    EXPECT_EQ(BodyOf(List({{"after", "0"}}))["items"].size(), 5u);

    // The twenty nines do not fit in 64 bits and must be refused rather than wrapped or cut down.
    // "1x" must not be read as 1, and an empty state is not the same as leaving the parameter out.
    for (const auto& [name, value] : Call::Pairs{{"limit", "0"},
                                                 {"limit", "1001"},
                                                 {"limit", "-5"},
                                                 {"limit", "99999999999999999999"},
                                                 {"after", "-1"},
                                                 {"after", "1x"},
                                                 {"state", "posted"},
                                                 {"state", ""}}) {
        SCOPED_TRACE(name + "=" + value);
        ExpectProblem(List({{name, value}}), 400, name);
    }
}

TEST_F(ChargesApiTest, APmsCollectsExactlyTheChargesItHasNotPosted) {
    std::vector<int64_t> ids;
    for (int i = 0; i < 6; ++i) ids.push_back(AddCharge("20" + std::to_string(i), 2.0, kChristmasEve0600 - 60 + i));
    for (const int i : {0, 2, 3}) ASSERT_EQ(MarkPosted(std::to_string(ids[i]), "").Status, 200);
    EXPECT_EQ(IdsOf(BodyOf(List({{"state", "unposted"}}))), (std::vector<int64_t>{ids[1], ids[4], ids[5]}));
    // The limit counts unposted charges only: after ids[1] the posted ids[2] and ids[3] are passed
    // over, and the single place goes to ids[4].
    json page = BodyOf(List({{"state", "unposted"}, {"limit", "1"}, {"after", std::to_string(ids[1])}}));
    EXPECT_EQ(IdsOf(page), (std::vector<int64_t>{ids[4]}));
    // Undone, a charge is unposted again.
    ASSERT_EQ(Unmark(std::to_string(ids[2])).Status, 200);
    // The undone charge returns to its place by id, between ids[1] and ids[4], not to the end.
    EXPECT_EQ(IdsOf(BodyOf(List({{"state", "unposted"}}))), (std::vector<int64_t>{ids[1], ids[2], ids[4], ids[5]}));
    // Past the last one the page is empty and says where to poll from.
    page = BodyOf(List({{"state", "unposted"}, {"after", std::to_string(ids[5])}}));
    EXPECT_EQ(page["items"], json::array());
    EXPECT_EQ(page["next"], ids[5]);
}

TEST_F(ChargesApiTest, MarkingPostedKeepsTheFirstMarkAndUndoingIsANoOpWhenNotPosted) {
    const int64_t id = AddCharge("101", 3.25, kChristmasEve0600 - 120);
    const std::string idText = std::to_string(id);
    const Response posted = MarkPosted(idText, R"({"pms_ref": "folio-1/line-3"})");
    ASSERT_EQ(posted.Status, 200) << posted.Body;
    json charge = BodyOf(posted);
    EXPECT_EQ(charge["id"], id);
    EXPECT_EQ(charge["posted"], true);
    EXPECT_EQ(charge["posted_at"], "2026-12-24T06:00:00+01:00");
    EXPECT_EQ(charge["pms_ref"], "folio-1/line-3");
    EXPECT_EQ(charge["amount"], "3.25");
    EXPECT_EQ(Count("SELECT count(*) FROM settings WHERE name = 'charges_posted_ever' AND value = '1'"), 1)
        << "prune --charges now waits for postings";

    // Again, later, with another reference: 200, the first mark stays.
    Now += 600;
    const Response again = MarkPosted(idText, R"({"pms_ref": "folio-2"})");
    EXPECT_EQ(again.Status, 200);
    // Comparing whole bodies shows that neither the reference nor the time moved: posted_at is
    // still 06:00:00, though Now stands at 06:10:00.
    EXPECT_EQ(again.Body, posted.Body);
    std::vector<Row> rows;
    std::string error;
    // Reads the row itself, so the first mark is checked as stored and not just as answered.
    ASSERT_TRUE(writer_->Query("SELECT posted_unix, posted_ref FROM charges WHERE id = ?", {id}, &rows, &error));
    EXPECT_EQ(IntOf(rows[0], "posted_unix"), kChristmasEve0600);
    EXPECT_EQ(TextOf(rows[0], "posted_ref"), "folio-1/line-3");

    const Response undone = Unmark(idText);
    ASSERT_EQ(undone.Status, 200) << undone.Body;
    charge = BodyOf(undone);
    EXPECT_EQ(charge["posted"], false);
    EXPECT_TRUE(charge["posted_at"].is_null());
    EXPECT_TRUE(charge["pms_ref"].is_null());
    const Response undoneAgain = Unmark(idText);
    EXPECT_EQ(undoneAgain.Status, 200);
    EXPECT_EQ(undoneAgain.Body, undone.Body);

    // With no body, or a null reference, a charge is posted without one.
    charge = BodyOf(MarkPosted(idText, ""));
    EXPECT_EQ(charge["posted"], true);
    EXPECT_TRUE(charge["pms_ref"].is_null());
    // The mark has to be taken off first. On a charge still posted the next call would be a no-op
    // and show nothing about a null reference.
    ASSERT_EQ(Unmark(idText).Status, 200);
    EXPECT_EQ(BodyOf(MarkPosted(idText, R"({"pms_ref": null})"))["posted"], true);
}

TEST_F(ChargesApiTest, AnUnknownChargeIs404ABadIdIs400AndARefusedBodyMarksNothing) {
    const int64_t id = AddCharge("101", 1.0, kChristmasEve0600 - 120);
    // 999 is a well-formed id with no charge behind it, hence 404; the ids in the loop below are
    // malformed or out of range, hence 400.
    ExpectProblem(MarkPosted("999", R"({"pms_ref": "a"})"), 404, "");
    ExpectProblem(Unmark("999"), 404, "");
    for (const char* bad : {"0", "-1", "x", "1e3"}) {
        SCOPED_TRACE(bad);
        ExpectProblem(MarkPosted(bad, R"({"pms_ref": "a"})"), 400, "id");
        ExpectProblem(Unmark(bad), 400, "id");
    }
    struct Refused {
        std::string Body;
        int Status;
        const char* Field;
    };
    // JSON that is broken or of the wrong shape or type gets 400, while a string of unacceptable
    // length, empty or 129 characters, gets 422. An unknown member is refused by its name even
    // beside a valid pms_ref. An empty Field means the problem names no field.
    const Refused cases[] = {
        {"{", 400, ""},
        {"[]", 400, ""},
        {R"("folio")", 400, ""},
        {R"({"pms_ref": "a", "amount": "0"})", 400, "amount"},
        {R"({"pms_ref": 7})", 400, "pms_ref"},
        {R"({"pms_ref": ["a"]})", 400, "pms_ref"},
        {R"({"pms_ref": ""})", 422, "pms_ref"},
        {R"({"pms_ref": ")" + std::string(129, 'p') + R"("})", 422, "pms_ref"},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.Body);
        ExpectProblem(MarkPosted(std::to_string(id), c.Body), c.Status, c.Field);
    }
    // The id was valid in each of these cases, so a mark found here would have come from a refused
    // body.
    EXPECT_EQ(Count("SELECT count(*) FROM charges WHERE posted_at IS NOT NULL"), 0);
}

TEST_F(ChargesApiTest, AKeyUsedForOneChargeIsRefusedForAnother) {
    const int64_t first = AddCharge("101", 1.0, kChristmasEve0600 - 120);
    const int64_t second = AddCharge("102", 1.0, kChristmasEve0600 - 119);
    const Call::Pairs key = {{"Idempotency-Key", "post-1"}};
    ASSERT_EQ(MarkPosted(std::to_string(first), R"({"pms_ref": "a"})", key).Status, 200);
    // The same JSON without the space after the colon still counts as the same request.
    const Response replay = MarkPosted(std::to_string(first), R"({"pms_ref":"a"})", key);
    EXPECT_EQ(replay.Status, 200);
    // Marking again would answer 200 as well, so only this header shows that the stored answer was
    // replayed.
    EXPECT_EQ(HeaderOf(replay, kReplayedHeader), "true");
    // Key and body are the same as before and only the charge differs, so the id must be part of
    // what a key is bound to.
    ExpectProblem(MarkPosted(std::to_string(second), R"({"pms_ref": "a"})", key), 422, "Idempotency-Key");
    EXPECT_EQ(Count("SELECT count(*) FROM charges WHERE posted_at IS NOT NULL"), 1);
}

TEST_F(ChargesApiTest, ALockedDatabaseIsAnswered503AndMarksNothing) {
    const int64_t id = AddCharge("101", 1.0, kChristmasEve0600 - 120);
    std::string error;
    // A second connection is needed, because a connection is not blocked by its own transaction.
    std::unique_ptr<Store> holder = Store::Open(path_, OpenMode::ExistingOnly, &error);
    ASSERT_TRUE(holder) << error;
    // BEGIN IMMEDIATE takes SQLite's write lock at once, without changing a row, and still lets
    // others read.
    ASSERT_TRUE(holder->Query("BEGIN IMMEDIATE", {}, nullptr, &error)) << error;
    writer_->SetBusyTimeout(0);  // busy at once: the test never waits
    const Response posted = MarkPosted(std::to_string(id), R"({"pms_ref": "a"})");
    ExpectProblem(posted, 503, "");
    EXPECT_EQ(HeaderOf(posted, "Retry-After"), "1");
    ExpectProblem(Unmark(std::to_string(id)), 503, "");
    // Reading goes on meanwhile.
    EXPECT_EQ(List({}).Status, 200);
    ASSERT_TRUE(holder->Query("ROLLBACK", {}, nullptr, &error)) << error;
    EXPECT_EQ(Count("SELECT count(*) FROM charges WHERE posted_at IS NOT NULL"), 0);
    // The request that got 503 succeeds once the lock is gone, so a client may simply send it
    // again.
    EXPECT_EQ(MarkPosted(std::to_string(id), R"({"pms_ref": "a"})").Status, 200);
}

}  // namespace
}  // namespace pbxhost::api
