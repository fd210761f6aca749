// POST, GET and DELETE /v1/jobs on a temporary database, the handlers called
// with built requests: the job queued and echoed, every refused body
// answered with one problem naming its field and nothing stored, the
// Idempotency-Key's replay, conflict, expiry and concurrency, the list's
// filters and pages, cancelling, and a database locked by another
// connection answered 503 at once.
#include <sqlite3.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api_test_database.h"
#include "api/group_commit.h"
#include "api/idempotency.h"
#include "time_zone_scope.h"

namespace pbxhost::api {
namespace {

using nlohmann::json;
using test::Call;

// 2026-12-24 06:00:00 +01:00.
constexpr int64_t kChristmasEve0600 = 1798088400;

// Calls the job handlers with requests built by hand, on the database that the base class sets up.
// Now is the clock the handlers are given, and the zone is fixed for the fixture, so local times
// such as 06:00+01:00 come out the same on any machine. Answers are checked against the response
// and also against the stored rows, read through writer_.
class JobsApiTest : public test::ApiDatabase {
protected:
    void SetUp() override {
        ApiDatabase::SetUp();
        // Set after the base class's SetUp, so that nothing it does to the clock remains.
        Now = kChristmasEve0600;
    }
    Response Post(const std::string& body, const std::string& key = "", int64_t token = 1) {
        Call call{"POST", "/v1/jobs", {}, {}, body, {}, token};
        // An empty key means that no header is sent, so a test that wants an empty header uses
        // PostKeyed.
        if (!key.empty()) call.Headers.emplace_back("Idempotency-Key", key);
        return Send(call);
    }
    Response PostKeyed(const std::string& body, const std::string& key) {
        // Sends the header whatever the key is, the empty one included, and leaves the token at
        // the call's default.
        Call call{"POST", "/v1/jobs", {}, {}, body, {{"Idempotency-Key", key}}};
        return Send(call);
    }
    // The id is handed over as a path parameter, not cut out of a URL, so texts such as "" or "+1"
    // reach the handler as they are.
    Response Get(const std::string& id) { return Send({"GET", "/v1/jobs/{id}", {{"id", id}}}); }
    Response Delete(const std::string& id) { return Send({"DELETE", "/v1/jobs/{id}", {{"id", id}}}); }
    Response List(std::vector<std::pair<std::string, std::string>> query) {
        return Send({"GET", "/v1/jobs", {}, std::move(query)});
    }
    int64_t Queued(const std::string& body) {
        const Response r = Post(body);
        EXPECT_EQ(r.Status, 202) << r.Body;
        // Gives 0 when the answer has no id, after the status check has already failed the test.
        return BodyOf(r).value("id", int64_t{0});
    }
    int64_t Jobs() { return Count("SELECT count(*) FROM jobs"); }
    int64_t Events() { return Count("SELECT count(*) FROM events"); }

private:
    ::pbxhost::test::TimeZoneScope zone_{"Europe/Zagreb"};
};

TEST_F(JobsApiTest, APostedJobIsCommittedAndAnswered202WithItsLocation) {
    // The room has a slash and a blank, which must be kept as they are and not be treated as part
    // of a path.
    const Response r = Post(R"({"kind": "checkin", "room": "a/b c", "pms_ref": "folio-7"})");
    ASSERT_EQ(r.Status, 202) << r.Body;
    EXPECT_EQ(r.ContentType, "application/json");
    const json job = BodyOf(r);
    ASSERT_TRUE(job.is_object());
    const int64_t id = job.value("id", int64_t{0});
    EXPECT_GT(id, 0);
    EXPECT_EQ(HeaderOf(r, "Location"), "/v1/jobs/" + std::to_string(id));
    EXPECT_EQ(job["kind"], "checkin");
    EXPECT_EQ(job["room"], "a/b c");
    EXPECT_TRUE(job["wakeup_at"].is_null());
    EXPECT_EQ(job["state"], "pending");
    EXPECT_EQ(job["attempts"], 0);
    EXPECT_EQ(job["in_flight"], false);
    EXPECT_EQ(job["pms_ref"], "folio-7");
    // Comes from the fixture's clock, written in its zone: in December that is +01:00.
    EXPECT_EQ(job["created_at"], "2026-12-24T06:00:00+01:00");
    EXPECT_TRUE(job["finished_at"].is_null());
    EXPECT_TRUE(job["error_code"].is_null());
    EXPECT_TRUE(job["detail"].is_null());
    // The attempts belong to the answer for a single job by GET; this answer leaves them out.
    EXPECT_FALSE(job.contains("history"));

    // The row the run takes, with its event in the same commit.
    std::vector<Row> rows;
    std::string error;
    ASSERT_TRUE(writer_->Query("SELECT kind, room, wakeup_date, pms_ref, created_unix FROM jobs WHERE id = ?", {id},
                               &rows, &error))
        << error;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(TextOf(rows[0], "kind"), "checkin");
    EXPECT_EQ(TextOf(rows[0], "pms_ref"), "folio-7");
    EXPECT_EQ(IntOf(rows[0], "created_unix"), kChristmasEve0600);
    // Index 0 is the variant's null. TextOf gives an empty string for a null as well, so it could
    // not tell a missing date from an empty one.
    EXPECT_EQ(FieldOf(rows[0], "wakeup_date")->index(), 0u) << "no wake-up date on a check-in";
    EXPECT_EQ(Count("SELECT count(*) FROM events WHERE type = 'job.queued'"), 1);
    const std::optional<QueuedJob> next = writer_->NextPendingJob(&error);
    // It is the one job in the table, so the next one handed out has to be it.
    ASSERT_TRUE(next);
    EXPECT_EQ(next->Id, id);
}

TEST_F(JobsApiTest, EveryKindTheCommandLineTakesIsTaken) {
    struct Accepted {
        const char* Body;
        const char* Kind;
        const char* WakeUpAt;  // nullptr: null
        const char* Date;
        const char* Time;
    };
    // 128 characters is the longest reference accepted; the next test has 129 refused.
    const std::string longest(128, 'r');
    // Kept in a variable of its own because the table holds a plain pointer into it, which has to
    // stay good through the loop.
    const std::string withLongest = R"({"kind": "checkout", "room": "7", "pms_ref": ")" + longest + R"("})";
    // The reference and the wake-up may be null or left out. The cancellation for 2027-03-28 names
    // 02:30 on the day the clock jumps from 02:00 to 03:00: setting a wake-up then is refused in
    // the next test, yet cancelling one is accepted.
    const Accepted cases[] = {
        {R"({"kind": "checkin", "room": "101"})", "checkin", nullptr, nullptr, nullptr},
        {withLongest.c_str(), "checkout", nullptr, nullptr, nullptr},
        {R"({"kind": "enable", "room": "101", "pms_ref": null, "wakeup_at": null})", "enable", nullptr, nullptr,
         nullptr},
        {R"({"kind": "disable", "room": "%20?#"})", "disable", nullptr, nullptr, nullptr},
        {R"({"kind": "wakeup", "room": "101", "wakeup_at": "2026-12-24T07:30"})", "wakeup", "2026-12-24T07:30",
         "2026-12-24", "07:30"},
        // The current minute is not past.
        {R"({"kind": "wakeup", "room": "101", "wakeup_at": "2026-12-24T06:00"})", "wakeup", "2026-12-24T06:00",
         "2026-12-24", "06:00"},
        // A cancellation is queued whenever its time was, as `job` queues it.
        {R"({"kind": "cancel-wakeup", "room": "101", "wakeup_at": "2026-12-23T07:30"})", "cancel-wakeup",
         "2026-12-23T07:30", "2026-12-23", "07:30"},
        {R"({"kind": "cancel-wakeup", "room": "101", "wakeup_at": "2027-03-28T02:30"})", "cancel-wakeup",
         "2027-03-28T02:30", "2027-03-28", "02:30"},
        // The repeated hour: rings on its first pass.
        {R"({"kind": "wakeup", "room": "101", "wakeup_at": "2027-10-31T02:30"})", "wakeup", "2027-10-31T02:30",
         "2027-10-31", "02:30"},
    };
    for (const Accepted& c : cases) {
        SCOPED_TRACE(c.Body);
        const Response r = Post(c.Body);
        ASSERT_EQ(r.Status, 202) << r.Body;
        const json job = BodyOf(r);
        EXPECT_EQ(job["kind"], c.Kind);
        if (c.WakeUpAt == nullptr)
            EXPECT_TRUE(job["wakeup_at"].is_null());
        else
            EXPECT_EQ(job["wakeup_at"], c.WakeUpAt);
        std::vector<Row> rows;
        std::string error;
        // The moment is one field in the answer but two columns in the table: "2026-12-24T07:30"
        // becomes "2026-12-24" and "07:30".
        ASSERT_TRUE(writer_->Query("SELECT wakeup_date, wakeup_time FROM jobs WHERE id = ?",
                                   {job.value("id", int64_t{0})}, &rows, &error));
        ASSERT_EQ(rows.size(), 1u);
        // A null column reads as an empty string here, which is why the kinds without a wake-up
        // compare with "".
        EXPECT_EQ(TextOf(rows[0], "wakeup_date"), c.Date ? c.Date : "");
        EXPECT_EQ(TextOf(rows[0], "wakeup_time"), c.Time ? c.Time : "");
    }
}

TEST_F(JobsApiTest, ARefusedBodyGetsOneProblemNamingItsFieldAndStoresNothing) {
    struct Refused {
        std::string Body;
        int Status;
        const char* Field;
    };
    // The status tells two kinds of mistake apart. 400 is for a body that is not the JSON object
    // expected: a wrong type, an unknown field, or one missing or not allowed for its kind. 422 is
    // for the right type with a value that cannot be used. So a kind of 1 gives 400 and a kind of
    // "fly" gives 422. An empty field name means that the body as a whole is at fault.
    const Refused cases[] = {
        {"", 400, ""},
        {"{", 400, ""},
        {R"({"kind": "checkin", "room": "101",})", 400, ""},
        {"[]", 400, ""},
        {R"("checkin")", 400, ""},
        {"null", 400, ""},
        {R"({"kind": "checkin", "room": "101"} {})", 400, ""},
        {"{\"kind\": \"checkin\", \"room\": \"1\xC3\"}", 400, ""},  // not UTF-8
        {R"({"kind": "checkin", "room": "101", "priority": 1})", 400, "priority"},
        {R"({"kind": "checkin", "room": "101", "Room": "102"})", 400, "Room"},
        {R"({"room": "101"})", 400, "kind"},
        {R"({"kind": "checkin"})", 400, "room"},
        {R"({"kind": 1, "room": "101"})", 400, "kind"},
        {R"({"kind": null, "room": "101"})", 400, "kind"},
        {R"({"kind": "checkin", "room": 101})", 400, "room"},
        {R"({"kind": "checkin", "room": ["101"]})", 400, "room"},
        {R"({"kind": "checkin", "room": "101", "pms_ref": 5})", 400, "pms_ref"},
        {R"({"kind": "wakeup", "room": "101", "wakeup_at": 730})", 400, "wakeup_at"},
        {R"({"kind": "checkin", "room": "101", "wakeup_at": "2026-12-24T07:30"})", 400, "wakeup_at"},
        {R"({"kind": "wakeup", "room": "101"})", 400, "wakeup_at"},
        {R"({"kind": "cancel-wakeup", "room": "101", "wakeup_at": null})", 400, "wakeup_at"},
        {R"({"kind": "fly", "room": "101"})", 422, "kind"},
        {R"({"kind": "CHECKIN", "room": "101"})", 422, "kind"},
        {R"({"kind": "checkin", "room": ""})", 422, "room"},
        {R"({"kind": "checkin", "room": "1\"01"})", 422, "room"},
        {R"({"kind": "checkin", "room": "1<01"})", 422, "room"},
        {R"({"kind": "checkin", "room": "s\u00f6ba"})", 422, "room"},
        {R"({"kind": "checkin", "room": "1\u000001"})", 422, "room"},
        {R"({"kind": "checkin", "room": ")" + std::string(64, '1') + R"("})", 422, "room"},
        {R"({"kind": "checkin", "room": "101", "pms_ref": ""})", 422, "pms_ref"},
        {R"({"kind": "checkin", "room": "101", "pms_ref": ")" + std::string(129, 'r') + R"("})", 422, "pms_ref"},
        {R"({"kind": "wakeup", "room": "101", "wakeup_at": "2026-12-24 07:30"})", 422, "wakeup_at"},
        {R"({"kind": "wakeup", "room": "101", "wakeup_at": "2026-12-24T07:30:00"})", 422, "wakeup_at"},
        {R"({"kind": "wakeup", "room": "101", "wakeup_at": "2026-12-24T07:30+01:00"})", 422, "wakeup_at"},
        {R"({"kind": "wakeup", "room": "101", "wakeup_at": "2026-02-30T07:30"})", 422, "wakeup_at"},
        {R"({"kind": "wakeup", "room": "101", "wakeup_at": "2026-12-24T24:00"})", 422, "wakeup_at"},
        {R"({"kind": "cancel-wakeup", "room": "101", "wakeup_at": "2026-12-24T7:30"})", 422, "wakeup_at"},
        // The minute before this one, and a time the clock skips.
        {R"({"kind": "wakeup", "room": "101", "wakeup_at": "2026-12-24T05:59"})", 422, "wakeup_at"},
        {R"({"kind": "wakeup", "room": "101", "wakeup_at": "2027-03-28T02:30"})", 422, "wakeup_at"},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.Body);
        // Sent twice, without and with a key, since the keyed request takes the further step of
        // looking up its key and must still give the same problem.
        ExpectProblem(Post(c.Body), c.Status, c.Field);
        // A key on a refused request is not kept either.
        ExpectProblem(Post(c.Body, "key-of-a-refusal"), c.Status, c.Field);
    }
    // Counted once after the loop, so a single row left by any of the cases fails the test.
    EXPECT_EQ(Jobs(), 0);
    EXPECT_EQ(Events(), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM idempotency"), 0);
}

TEST_F(JobsApiTest, APastWakeUpIsRefusedWithTheCommandLinesReason) {
    const Response r = Post(R"({"kind": "wakeup", "room": "101", "wakeup_at": "2026-12-24T05:30"})");
    ExpectProblem(r, 422, "wakeup_at");
    // The whole sentence is compared, so changing the wording means changing it here too. Both
    // times are local, to the minute, with a blank in place of the T.
    EXPECT_EQ(BodyOf(r).value("detail", ""),
              "a wake-up at 2026-12-24 05:30 is in the past (it is 2026-12-24 06:00 now)");
}

TEST_F(JobsApiTest, TheSameKeyAndAnEqualBodyReplayTheFirstAnswer) {
    // The first use of a key does the work, so its answer must not carry the header that marks a
    // replay.
    const Response first = PostKeyed(R"({"kind": "checkin", "room": "101", "pms_ref": "r1"})", "order-1");
    ASSERT_EQ(first.Status, 202) << first.Body;
    EXPECT_EQ(HeaderOf(first, kReplayedHeader), "");
    // Equal as JSON: another order of the fields, other blanks.
    const Response again = PostKeyed("{\"pms_ref\":\"r1\",\n \"room\":\"101\",\"kind\":\"checkin\"}", "order-1");
    EXPECT_EQ(again.Status, 202);
    // The same bytes, and so the same id and created_at, although the fields came in another
    // order.
    EXPECT_EQ(again.Body, first.Body);
    EXPECT_EQ(HeaderOf(again, "Location"), HeaderOf(first, "Location"));
    EXPECT_EQ(HeaderOf(again, kReplayedHeader), "true");
    EXPECT_EQ(Jobs(), 1);

    // Another body with that key is refused and changes nothing.
    const Response other = PostKeyed(R"({"kind": "checkin", "room": "102"})", "order-1");
    ExpectProblem(other, 422, "Idempotency-Key");
    EXPECT_EQ(Jobs(), 1);

    // Another key, or the same key of another token, is another request.
    EXPECT_EQ(PostKeyed(R"({"kind": "checkin", "room": "101", "pms_ref": "r1"})", "order-2").Status, 202);
    EXPECT_EQ(Post(R"({"kind": "checkin", "room": "101", "pms_ref": "r1"})", "order-1", 2).Status, 202);
    // No key: every request is a new job.
    EXPECT_EQ(Post(R"({"kind": "checkin", "room": "101", "pms_ref": "r1"})").Status, 202);
    // The four are order-1, order-2, order-1 under token 2, and the one without a key. The replay
    // and the refused body added none.
    EXPECT_EQ(Jobs(), 4);
}

TEST_F(JobsApiTest, AKeyIsKeptForADayAndThenForgotten) {
    const std::string body = R"({"kind": "enable", "room": "101"})";
    ASSERT_EQ(PostKeyed(body, "k").Status, 202);
    // One second short of the limit the key still replays; two seconds later it is one past. The
    // replay in between does not start the time anew, or the last request would be replayed as
    // well.
    Now += kIdempotencyKeepSeconds - 1;
    EXPECT_EQ(HeaderOf(PostKeyed(body, "k"), kReplayedHeader), "true");
    EXPECT_EQ(Jobs(), 1);
    Now += 2;
    const Response later = PostKeyed(body, "k");
    EXPECT_EQ(later.Status, 202);
    EXPECT_EQ(HeaderOf(later, kReplayedHeader), "");
    // The same key and body make a second job once the key has run out, so a client can count on
    // it only within that time.
    EXPECT_EQ(Jobs(), 2);
    EXPECT_EQ(Count("SELECT count(*) FROM idempotency"), 1) << "the expired key was removed";
}

TEST_F(JobsApiTest, AKeyOutsideOneTo255PrintableCharactersIs400) {
    const std::string body = R"({"kind": "checkin", "room": "101"})";
    // In turn: empty, one too long, a tab, a letter outside ASCII, and the delete character, which
    // comes right after '~', the last printable one.
    for (const std::string& key :
         {std::string(), std::string(256, 'k'), std::string("a\tb"), std::string("caf\xC3\xA9"), std::string("\x7F")}) {
        SCOPED_TRACE(key);
        ExpectProblem(PostKeyed(body, key), 400, "Idempotency-Key");
    }
    EXPECT_EQ(Jobs(), 0);
    // Both limits at once: the greatest length, made of the highest printable character.
    EXPECT_EQ(PostKeyed(body, std::string(255, '~')).Status, 202);
    EXPECT_EQ(PostKeyed(body, "a key with blanks").Status, 202);
}

TEST_F(JobsApiTest, ConcurrentRequestsWithOneKeyCreateOneJobAloneOrInGroups) {
    // Two writer connections, as two processes would have, and threads on
    // each; each connection's commits alone, then grouped.
    std::string error;
    std::unique_ptr<Store> otherWriter = Store::Open(path_, OpenMode::ExistingOnly, &error);
    ASSERT_TRUE(otherWriter) << error;
    // A copy that differs in its writer, and below in its group, so both sets of routes share the
    // clock and the read side.
    ApiContext other = context_;
    other.Writes = otherWriter.get();
    std::vector<Route> otherRoutes;
    AddJobRoutes(other, &otherRoutes);
    // One group for each connection, because a group gathers the bodies of a single writer.
    // Between the two, the database's own lock has to decide.
    GroupCommit groups(writer_.get()), otherGroups(otherWriter.get());

    for (const bool grouped : {false, true}) {
        SCOPED_TRACE(grouped ? "grouped" : "alone");
        // Changed after the routes were built, so this counts on the handlers looking at Commits
        // when they are called.
        context_.Commits = grouped ? &groups : nullptr;
        other.Commits = grouped ? &otherGroups : nullptr;
        // Each round needs a key of its own, or the second would replay the first round's job and
        // create none.
        const std::string key = grouped ? "the-one-grouped" : "the-one";
        const int64_t jobsBefore = Jobs();
        constexpr int kThreads = 8;
        // Sized in advance, so each thread fills its own element without a lock.
        std::vector<Response> answers(kThreads);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                // Holds the threads until all eight are running, so that their requests come as
                // close together as possible.
                ready.fetch_add(1);
                while (ready.load() < kThreads) std::this_thread::yield();
                const Call call{"POST", "/v1/jobs", {}, {}, R"({"kind": "checkout", "room": "9"})",
                                {{"Idempotency-Key", key}}};
                // Even threads go through the first connection and odd ones through the second,
                // four on each.
                answers[i] = Send(i % 2 == 0 ? routes_ : otherRoutes, call);
            });
        }
        for (std::thread& t : threads) t.join();
        std::set<std::string> bodies;
        for (const Response& answer : answers) {
            EXPECT_EQ(answer.Status, 202) << answer.Body;
            bodies.insert(answer.Body);
        }
        // One request created the job and seven were given its answer again. An answer with
        // another id or text would make the set larger.
        EXPECT_EQ(bodies.size(), 1u) << "every answer is the one job";
        EXPECT_EQ(Jobs(), jobsBefore + 1);
    }
    EXPECT_EQ(Count("SELECT count(*) FROM idempotency"), 2);
    // The groups are locals of this test, so the context must not keep a pointer to one after they
    // are gone.
    context_.Commits = nullptr;
}

TEST_F(JobsApiTest, GroupedPostsAreEachCommittedAndAnsweredAsAlone) {
    GroupCommit groups(writer_.get());
    context_.Commits = &groups;
    constexpr int kThreads = 8, kEach = 20;
    std::vector<std::vector<Response>> answers(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            for (int k = 0; k < kEach; ++k) {
                // Unique for each request, so it serves as the key too and no two requests can
                // replay each other.
                const std::string room = std::to_string(i) + "-" + std::to_string(k);
                // Every fifth one refused, every third one with a key.
                const std::string body = k % 5 == 4 ? R"({"kind": "fly", "room": "1"})"
                                                    : R"({"kind": "enable", "room": ")" + room + "\"}";
                Call call{"POST", "/v1/jobs", {}, {}, body};
                if (k % 3 == 0) call.Headers.emplace_back("Idempotency-Key", room);
                // Each thread appends to its own inner vector; the outer one is not resized while
                // they run.
                answers[i].push_back(Send(call));
            }
        });
    }
    for (std::thread& t : threads) t.join();
    std::set<int64_t> ids;
    int64_t keyed = 0;
    for (int i = 0; i < kThreads; ++i) {
        for (int k = 0; k < kEach; ++k) {
            const Response& r = answers[i][static_cast<size_t>(k)];
            if (k % 5 == 4) {
                ExpectProblem(r, 422, "kind");
                // Skips the refused ones before keys are counted. The request with k = 9 has a key
                // and is refused, so it must not be expected in the table.
                continue;
            }
            if (k % 3 == 0) ++keyed;
            ASSERT_EQ(r.Status, 202) << r.Body;
            const json job = BodyOf(r);
            EXPECT_EQ(job["room"], std::to_string(i) + "-" + std::to_string(k));
            EXPECT_EQ(HeaderOf(r, "Location"), "/v1/jobs/" + std::to_string(job["id"].get<int64_t>()));
            ids.insert(job["id"].get<int64_t>());
            // What it answered is what is stored.
            const Response stored = Get(std::to_string(job["id"].get<int64_t>()));
            json shown = BodyOf(stored);
            // GET adds the history, which the POST answer does not have. Without it the two have
            // to be equal in each field.
            shown.erase("history");
            EXPECT_EQ(shown, job);
        }
    }
    // Of 20 requests in a thread, k = 4, 9, 14 and 19 are refused, which leaves 16, and 8 threads
    // make 128. A set also shows that no id was given twice.
    EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * (kEach - kEach / 5)));
    EXPECT_EQ(Jobs(), static_cast<int64_t>(ids.size()));
    // In each thread k = 0, 3, 6, 12, 15 and 18 have a key and are accepted, so 48 are expected.
    EXPECT_EQ(Count("SELECT count(*) FROM idempotency"), keyed) << "a key for each keyed job, none for a refusal";
    context_.Commits = nullptr;
}

TEST_F(JobsApiTest, ALockedDatabaseIsAnswered503WithRetryAfterAndNothingStored) {
    std::string error;
    std::unique_ptr<Store> holder = Store::Open(path_, OpenMode::ExistingOnly, &error);
    ASSERT_TRUE(holder) << error;
    // Takes the write lock on the second connection and holds it, as another program in the middle
    // of a write would.
    ASSERT_TRUE(holder->Query("BEGIN IMMEDIATE", {}, nullptr, &error)) << error;
    writer_->SetBusyTimeout(0);  // busy at once: the test never waits
    const Response locked = Post(R"({"kind": "checkin", "room": "101"})", "k-locked");
    ExpectProblem(locked, 503, "");
    EXPECT_EQ(HeaderOf(locked, "Retry-After"), "1");
    // There is no job 1, yet the answer is 503 and not 404: without the lock the handler cannot
    // say whether the job exists.
    ExpectProblem(Delete("1"), 503, "");
    ASSERT_TRUE(holder->Query("ROLLBACK", {}, nullptr, &error)) << error;
    EXPECT_EQ(Jobs(), 0);
    // Once the lock is gone the same request goes through.
    EXPECT_EQ(Post(R"({"kind": "checkin", "room": "101"})", "k-locked").Status, 202);
    EXPECT_EQ(Jobs(), 1);
}

TEST_F(JobsApiTest, GetShowsAJobWithItsAttempts) {
    const int64_t id = Queued(R"({"kind": "disable", "room": "12"})");
    // Well formed but unknown, so it is 404, while the texts below are no job id at all and are
    // 400.
    ExpectProblem(Get("999"), 404, "");
    for (const char* bad : {"0", "-1", "abc", "1.0", "+1", "", "99999999999999999999"}) {
        SCOPED_TRACE(bad);
        ExpectProblem(Get(bad), 400, "id");
        ExpectProblem(Delete(bad), 400, "id");
    }

    Response r = Get(std::to_string(id));
    ASSERT_EQ(r.Status, 200) << r.Body;
    json job = BodyOf(r);
    EXPECT_EQ(job["id"], id);
    EXPECT_EQ(job["history"], json::array());

    std::string error;
    const int64_t attempt = writer_->BeginAttempt(id, kChristmasEve0600 + 5, &error);
    ASSERT_GT(attempt, 0) << error;
    job = BodyOf(Get(std::to_string(id)));
    // The attempt has begun and has no result yet, so the job shows as in flight and the history
    // entry leaves its outcome and duration null.
    EXPECT_EQ(job["in_flight"], true);
    EXPECT_EQ(job["attempts"], 1);
    ASSERT_EQ(job["history"].size(), 1u);
    EXPECT_EQ(job["history"][0]["state"], "in_flight");
    EXPECT_TRUE(job["history"][0]["outcome"].is_null());
    EXPECT_TRUE(job["history"][0]["duration_ms"].is_null());

    AttemptRecord done;
    done.JobId = id;
    done.AttemptId = attempt;
    done.StartedAt = kChristmasEve0600 + 5;
    done.FinishedAt = kChristmasEve0600 + 6;
    // Given by itself and not worked out from the two times, which are one second apart, so the
    // history has to show 1200 and not 1000.
    done.DurationMs = 1200;
    done.Result = Outcome::Refused;
    done.ErrorCode = "E1";
    done.Detail = "line busy";
    // The call answers with the state the job has afterwards. The refusal is final here: the job
    // is finished and not pending again.
    ASSERT_EQ(writer_->RecordAttempt(done, 2, &error), "refused") << error;
    job = BodyOf(Get(std::to_string(id)));
    EXPECT_EQ(job["state"], "refused");
    EXPECT_EQ(job["in_flight"], false);
    EXPECT_TRUE(job["finished_at"].is_string());
    const json& history = job["history"][0];
    EXPECT_EQ(history["attempt"], 1);
    EXPECT_EQ(history["state"], "done");
    EXPECT_EQ(history["outcome"], "refused");
    EXPECT_EQ(history["duration_ms"], 1200);
    EXPECT_EQ(history["error_code"], "E1");
    EXPECT_EQ(history["detail"], "line busy");
    // Five seconds after the fixture's clock, the start time handed to BeginAttempt.
    EXPECT_EQ(history["started_at"], "2026-12-24T06:00:05+01:00");
}

TEST_F(JobsApiTest, AJobAnotherProgramInsertedIsShownWithItsDefaults) {
    std::string error;
    // Leaves out the state, the attempts and the reference, as a program that writes to the table
    // directly may, so the answer has to come from the table's defaults.
    ASSERT_TRUE(writer_->Query("INSERT INTO jobs (kind, room, created_unix) VALUES ('checkin', '5', ?)",
                               {kChristmasEve0600}, nullptr, &error))
        << error;
    const json job = BodyOf(Get("1"));
    EXPECT_EQ(job["created_at"], "2026-12-24T06:00:00+01:00");
    EXPECT_TRUE(job["pms_ref"].is_null());
    EXPECT_EQ(job["state"], "pending");
    // A wake-up date without its time is no wake-up moment.
    ASSERT_TRUE(writer_->Query("INSERT INTO jobs (kind, room, wakeup_date) VALUES ('wakeup', '5', '2026-12-25')", {},
                               nullptr, &error))
        << error;
    const json half = BodyOf(Get("2"));
    EXPECT_TRUE(half["wakeup_at"].is_null()) << half.dump();
    // This row was inserted without a created_unix, and the answer still has to give a time as
    // text.
    EXPECT_TRUE(half["created_at"].is_string());
}

TEST_F(JobsApiTest, TheListPagesInIdOrderFilteredByStateAndRoom) {
    std::vector<int64_t> ids;
    for (const char* room : {"101", "a/b c", "101", "102", "101"})
        ids.push_back(Queued(std::string(R"({"kind": "checkin", "room": ")") + room + "\"}"));
    std::string state, error;
    // The third job is cancelled so that the state filter has something to tell apart. Without
    // that filter it stays in the list.
    ASSERT_EQ(writer_->CancelJob(ids[2], Now, &state, &error), JobChange::Done);

    auto idsOf = [](const json& page) {
        std::vector<int64_t> out;
        for (const json& item : page["items"]) out.push_back(item["id"].get<int64_t>());
        return out;
    };
    json page = BodyOf(List({{"limit", "2"}}));
    EXPECT_EQ(idsOf(page), (std::vector<int64_t>{ids[0], ids[1]}));
    // The id of the last item on the page, which is what the next request sends as its `after`.
    EXPECT_EQ(page["next"], ids[1]);
    page = BodyOf(List({{"limit", "2"}, {"after", std::to_string(ids[1])}}));
    EXPECT_EQ(idsOf(page), (std::vector<int64_t>{ids[2], ids[3]}));
    page = BodyOf(List({{"after", std::to_string(ids[3])}}));
    EXPECT_EQ(idsOf(page), (std::vector<int64_t>{ids[4]}));
    EXPECT_EQ(page["next"], ids[4]);
    // An empty page answers the after it was given, to poll with.
    page = BodyOf(List({{"after", std::to_string(ids[4])}}));
    EXPECT_EQ(page["items"], json::array());
    EXPECT_EQ(page["next"], ids[4]);
    page = BodyOf(List({{"after", "1000000"}}));
    // A place beyond any job comes back unchanged, and as a number although it was sent as text.
    EXPECT_EQ(page["next"], 1000000);

    // A filter on the room alone still includes the cancelled job, ids[2].
    EXPECT_EQ(idsOf(BodyOf(List({{"room", "101"}}))), (std::vector<int64_t>{ids[0], ids[2], ids[4]}));
    EXPECT_EQ(idsOf(BodyOf(List({{"room", "a/b c"}}))), (std::vector<int64_t>{ids[1]}));
    EXPECT_EQ(idsOf(BodyOf(List({{"state", "cancelled"}}))), (std::vector<int64_t>{ids[2]}));
    // Both filters have to hold, so the cancelled job for room 101 drops out.
    EXPECT_EQ(idsOf(BodyOf(List({{"state", "pending"}, {"room", "101"}}))),
              (std::vector<int64_t>{ids[0], ids[4]}));
    // A state that exists but fits no job is an empty page and not an error.
    EXPECT_EQ(idsOf(BodyOf(List({{"state", "confirmed"}}))), std::vector<int64_t>{});
    // 1000 is the largest limit accepted; the next test has 1001 refused.
    EXPECT_EQ(BodyOf(List({{"limit", "1000"}}))["items"].size(), 5u);
}

TEST_F(JobsApiTest, ABadListParameterIs400NamingIt) {
    struct Bad {
        const char* Name;
        const char* Value;
    };
    // A number has to be plain digits: a sign, a blank, an exponent or an empty text is refused
    // and not read as far as it goes. A state has to match exactly, so "Pending" with a capital is
    // unknown.
    const Bad cases[] = {
        {"limit", "0"},      {"limit", "1001"},  {"limit", "-1"},   {"limit", "abc"},
        {"limit", "1e3"},    {"limit", ""},      {"limit", " 5"},   {"limit", "99999999999999999999"},
        {"after", "-1"},     {"after", "x"},     {"after", "+3"},   {"after", "99999999999999999999"},
        {"state", "done"},   {"state", ""},      {"state", "Pending"},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(std::string(c.Name) + "=" + c.Value);
        ExpectProblem(List({{c.Name, c.Value}}), 400, c.Name);
    }
}

TEST_F(JobsApiTest, DeleteCancelsAPendingJobOnly) {
    const int64_t id = Queued(R"({"kind": "checkin", "room": "101"})");
    const Response cancelled = Delete(std::to_string(id));
    ASSERT_EQ(cancelled.Status, 200) << cancelled.Body;
    const json job = BodyOf(cancelled);
    EXPECT_EQ(job["id"], id);
    EXPECT_EQ(job["state"], "cancelled");
    // The moment of the cancellation by the fixture's clock, which has not moved since the job was
    // queued.
    EXPECT_EQ(job["finished_at"], "2026-12-24T06:00:00+01:00");
    std::string error;
    EXPECT_FALSE(writer_->NextPendingJob(&error)) << "a cancelled job is never handed out";

    // A job already cancelled is a conflict, 409, while an id that was never given out is 404. A
    // client that repeats its request can tell the two apart.
    ExpectProblem(Delete(std::to_string(id)), 409, "");
    ExpectProblem(Delete("12345"), 404, "");

    // Out with the driver now: it cannot be taken back.
    const int64_t out = Queued(R"({"kind": "checkout", "room": "101"})");
    // Beginning an attempt is what puts the job out of reach, so the request below has to be
    // refused although nothing has finished yet.
    ASSERT_GT(writer_->BeginAttempt(out, Now, &error), 0) << error;
    const Response inFlight = Delete(std::to_string(out));
    ExpectProblem(inFlight, 409, "");
    EXPECT_NE(BodyOf(inFlight).value("detail", "").find("out with the PBX"), std::string::npos);
    // The one left is the job that is out: its state stays pending during an attempt. Cancelling
    // by the state alone would therefore take it back by mistake.
    EXPECT_EQ(Count("SELECT count(*) FROM jobs WHERE state = 'pending'"), 1);
}

}  // namespace
}  // namespace pbxhost::api
