// The event log through the API, on a temporary database: the feed's order
// and start, GET /v1/events' paging, filter and 410 after a prune, and the
// event stream's steps (its frames, its start, a reconnect, keep-alives and
// its limit). Records are written on a connection of their own, as the run
// or another program writes them; the feed notices them by data_version.
// Nothing here sleeps: a test that needs the feed's thread waits on the
// feed itself (WaitPast), bounded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/event_feed.h"
#include "api/metrics.h"
#include "api/routes.h"
#include "store.h"

namespace pbxhost::api {
namespace {

using nlohmann::json;

// An event as the stream framed it.
struct Frame {
    // Holds the number from the id line. The tests compare it with the seq inside Data, and a
    // reconnect sends it back as Last-Event-ID.
    int64_t Id = 0;
    std::string Event;
    json Data;
};

// Splits what a stream wrote into its events and its comments; a frame's
// fields must come as id, event, data, one of each.
void ParseFrames(const std::string& text, std::vector<Frame>* frames, std::vector<std::string>* comments) {
    // The ASSERT macros return from this function only, so after a bad frame the caller goes on
    // with the frames parsed so far and the test is already marked failed.
    size_t begin = 0;
    while (begin < text.size()) {
        // A blank line ends a frame, so "id: 5\nevent: x\ndata: {}\n\n" is one block. Text without
        // that ending counts as a failure, which means a stream has to write whole frames in a
        // step.
        const size_t end = text.find("\n\n", begin);
        ASSERT_NE(end, std::string::npos) << "an unterminated frame: " << text.substr(begin);
        const std::string block = text.substr(begin, end - begin);
        begin = end + 2;
        // Searching backwards from position 0 can match at the very start alone, so this is a
        // starts-with test. In the event-stream format a line that starts with a colon is a
        // comment.
        if (block.rfind(":", 0) == 0) {
            comments->push_back(block.substr(1));
            continue;
        }
        std::vector<std::string> lines;
        size_t at = 0;
        // The block was cut before its closing blank line, so its last line has no newline and
        // leaves the loop through the break. An empty block gives one empty line, which the count
        // below then refuses.
        while (at <= block.size()) {
            const size_t newline = block.find('\n', at);
            lines.push_back(block.substr(at, newline == std::string::npos ? std::string::npos : newline - at));
            if (newline == std::string::npos) break;
            at = newline + 1;
        }
        // Has to come before the lines are indexed: with fewer than three, lines[1] or lines[2]
        // would be read past the end.
        ASSERT_EQ(lines.size(), 3u) << block;
        ASSERT_EQ(lines[0].rfind("id: ", 0), 0u) << block;
        ASSERT_EQ(lines[1].rfind("event: ", 0), 0u) << block;
        ASSERT_EQ(lines[2].rfind("data: ", 0), 0u) << block;
        Frame frame;
        // The offsets 4, 7 and 6 here and below are the lengths of "id: ", "event: " and "data: ".
        // An id that is no number, or data that is no JSON, throws, and gtest reports that as a
        // failure of the test.
        frame.Id = std::stoll(lines[0].substr(4));
        frame.Event = lines[1].substr(7);
        frame.Data = json::parse(lines[2].substr(6));
        frames->push_back(std::move(frame));
    }
}

// Gives each test its own database file with a writer, a read pool, a feed and the event routes
// over them. Tests write through writer_, and the feed and the handlers read through pool_, so a
// change has to be committed before they can see it. The feed stands still until a test calls
// Start or PollOnce, and time stands still until a test moves now_.
class EventsApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An array and not a pointer to a literal, because mkdtemp writes the name it chose over
        // the X characters.
        char pattern[] = "/tmp/pbxhost-events-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/host.db";
        std::string error;
        // The writer opens first because it creates the file and its tables, which the pool and
        // the feed below are then pointed at.
        writer_ = Store::Open(path_, OpenMode::CreateOrMigrate, &error);
        ASSERT_TRUE(writer_) << error;
        pool_ = std::make_unique<ReadPool>(path_, 4);
        feed_ = std::make_unique<EventFeed>(pool_.get());
        context_.DatabasePath = path_;
        // The context holds plain pointers. The fixture keeps ownership, so the pool, the feed and
        // the metrics have to outlive any call into routes_.
        context_.Reads = pool_.get();
        context_.Feed = feed_.get();
        context_.Counters = &metrics_;
        // Reads now_ at each call, so a test moves the handlers' clock by adding to now_, with no
        // waiting.
        context_.NowUnix = [this] { return now_; };
        // Comes after the context is filled in, since the routes are built from it.
        AddEventRoutes(context_, &routes_);
    }
    void TearDown() override {
        // Taken down in the reverse order of SetUp: the feed holds a pointer to the pool, and the
        // connections should be closed before their files are unlinked.
        feed_.reset();
        pool_.reset();
        writer_.reset();
        // The suffixes are those of the files SQLite may leave beside a database. Which of them
        // exist depends on the journal mode, so a failed unlink is ignored, but one left behind
        // would keep rmdir from removing the directory.
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path_ + suffix).c_str());
        ::rmdir(dir_.c_str());
    }

    // A failed statement fails the test but returns from this helper alone, so the test body runs
    // on. Values go in as binds, in the order of the question marks.
    void Sql(const std::string& sql, const std::vector<Value>& binds = {}) {
        std::string error;
        ASSERT_TRUE(writer_->Query(sql, binds, nullptr, &error)) << sql << ": " << error;
    }
    // One record of each kind the log reports, each with its own event.
    void AddCharge(const std::string& room, double amount) {
        // Writes the charges row and nothing else; the tests count on an event appearing with it.
        // The unix times match the texts: 1798093800 is 07:30 at +01:00, and 60 seconds more is
        // 07:31.
        Sql("INSERT INTO charges (room, number, start, start_unix, start_pbx, duration_s, amount, received_at, "
            "received_unix) VALUES (?, '0044123', '2026-12-24T07:30:00+01:00', 1798093800, '2412260730', 60, ?, "
            "'2026-12-24T07:31:00+01:00', 1798093860)",
            {room, amount});
    }
    void AddLink(const std::string& event) {
        std::string error;
        ASSERT_TRUE(writer_->AddLinkEvent(now_, event, "test", "", &error)) << error;
    }
    void AddRoomStatus(const std::string& room) {
        std::string error;
        ASSERT_TRUE(writer_->AddRoomStatus(now_, now_, room, "7", "clean", &error)) << error;
    }
    int64_t MaxSeq() {
        std::vector<Row> rows;
        std::string error;
        // An empty log gives 0 through coalesce, so -1 can come back only when the query gave no
        // row.
        EXPECT_TRUE(writer_->Query("SELECT coalesce(max(seq), 0) AS last FROM events", {}, &rows, &error)) << error;
        return rows.empty() ? -1 : IntOf(rows.front(), "last");
    }

    const Route& RouteOf(const std::string& pattern) {
        for (const Route& route : routes_) {
            // Compares the pattern and not the method, which is enough while these routes have one
            // handler per pattern. The reference points into routes_ and holds as long as that
            // vector is not changed.
            if (route.Pattern == pattern) return route;
        }
        ADD_FAILURE() << "no route " << pattern;
        // A reference has to be returned even when nothing matched. The failure is already
        // recorded, and this relies on routes_ holding at least one route.
        return routes_.front();
    }
    Response Get(const std::string& pattern, std::vector<std::pair<std::string, std::string>> query = {},
                 HeaderMap headers = {}) {
        Request request;
        request.Method = "GET";
        request.Query = std::move(query);
        request.Headers = std::move(headers);
        // The handler is called directly, with no server in front of it to work out the token's
        // scope, so the request carries the scope itself.
        request.TokenScope = Scope::Read;
        return RouteOf(pattern).Handle(request);
    }
    json Body(const Response& response) { return json::parse(response.Body); }

    // Steps `stream` until `want` events came or `bound` passed; each step
    // waits at most about a second, on the feed.
    std::vector<Frame> StepUntil(Response& stream, size_t want, std::chrono::seconds bound = std::chrono::seconds(20)) {
        std::vector<Frame> frames;
        std::vector<std::string> comments;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (frames.size() < want && std::chrono::steady_clock::now() < deadline) {
            std::string written;
            // One call is one step of the stream. The callback collects what is written and
            // answers true, which tells the stream that its client is still there.
            const bool more = stream.Stream([&](std::string_view chunk) {
                written.append(chunk);
                return true;
            });
            // Each step's text is parsed by itself, starting from an empty string, so a frame
            // split over two steps would be reported as unterminated.
            ParseFrames(written, &frames, &comments);
            // False means that the stream has ended, and another step could bring nothing more.
            if (!more) break;
        }
        // May hold fewer than `want` after the bound or an ended stream, and more when one step
        // brought several, so callers check the size before they index.
        return frames;
    }

    std::string dir_, path_;
    std::unique_ptr<Store> writer_;
    std::unique_ptr<ReadPool> pool_;
    std::unique_ptr<EventFeed> feed_;
    Metrics metrics_;
    ApiContext context_;
    std::vector<Route> routes_;
    // 40 seconds after the received_unix that AddCharge writes.
    int64_t now_ = 1798093900;
};

TEST_F(EventsApiTest, FeedGivesOnlyEventsCommittedAfterItStartedInSeqOrder) {
    AddCharge("100", 1.5);  // before the feed starts: not given
    std::vector<json> seen;
    // The subscriber runs on the feed's thread while the test body runs on its own, so `seen`
    // needs a lock.
    std::mutex seenMutex;
    feed_->Subscribe([&](const json& event) {
        std::lock_guard<std::mutex> lock(seenMutex);
        seen.push_back(event);
    });
    feed_->Start();
    // Read before the next commits, so the three events that follow have to be before + 1 to
    // before + 3.
    const int64_t before = feed_->LastSeq();
    EXPECT_EQ(before, MaxSeq()) << "the feed starts at the newest event";
    AddCharge("101", 0.1);
    AddLink("connected");
    AddRoomStatus("102");
    // Waits for a seq greater than before + 2, which is the third event. With before = 1 that is
    // seq 4.
    ASSERT_TRUE(feed_->WaitPast(before + 2, std::chrono::seconds(20))) << "the feed never saw the third event";
    // Stops the feed before looking at the results, so a late fourth call would not go unnoticed
    // between the checks.
    feed_->Stop();
    std::lock_guard<std::mutex> lock(seenMutex);
    ASSERT_EQ(seen.size(), 3u);
    // The types in the order of the commits. The link event "connected" is reported as link.up.
    const char* types[] = {"charge.created", "link.up", "room_status.reported"};
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i]["seq"], before + 1 + static_cast<int64_t>(i));
        EXPECT_EQ(seen[i]["type"], types[i]);
        EXPECT_TRUE(seen[i]["at"].is_string());
        EXPECT_TRUE(seen[i]["at_unix"].is_number_integer());
        EXPECT_TRUE(seen[i]["data"].is_object());
    }
    EXPECT_EQ(seen[0]["data"]["room"], "101");
    // Compared with a string, so the amount has to travel as text. As a JSON number it would fail
    // here even with the right value.
    EXPECT_EQ(seen[0]["data"]["amount"], "0.1") << "the amount's shortest text";
    EXPECT_EQ(seen[2]["data"]["room"], "102");
}

TEST_F(EventsApiTest, FeedPolledByHandReadsEveryChangeInBatchesAndNothingTwice) {
    std::vector<int64_t> seqs;
    // No lock this time: the feed is never started, so the subscriber runs inside PollOnce on the
    // test's own thread.
    feed_->Subscribe([&](const json& event) { seqs.push_back(event["seq"].get<int64_t>()); });
    ASSERT_TRUE(feed_->PollOnce());  // primes at the newest: nothing yet
    EXPECT_TRUE(seqs.empty());
    // Nothing was committed since the first poll, so this one has to succeed without calling the
    // subscriber.
    ASSERT_TRUE(feed_->PollOnce()) << "a poll with no change reads nothing";
    EXPECT_TRUE(seqs.empty());
    // More than one read's batch in one commit.
    Sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1234) "
        "INSERT INTO room_status (received_at, received_unix, reported_at, room, employer, status) "
        "SELECT '2026-12-24T07:31:00+01:00', 1798093860, '2026-12-24T07:31:00+01:00', 'r' || i, '1', 'ok' FROM n");
    ASSERT_TRUE(feed_->PollOnce());
    ASSERT_EQ(seqs.size(), 1234u);
    // Steps of exactly one show that no event was lost or repeated where one batch ends and the
    // next begins. ASSERT stops at the first gap, so a fault does not print a thousand lines.
    for (size_t i = 1; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], seqs[i - 1] + 1) << i;
    EXPECT_EQ(feed_->LastSeq(), seqs.back());
    // Polls again with nothing new. A feed that had not moved its place to the last event would
    // give the same ones a second time.
    ASSERT_TRUE(feed_->PollOnce());
    EXPECT_EQ(seqs.size(), 1234u) << "an event given twice";
}

TEST_F(EventsApiTest, FeedStartedAgainStartsAtTheNewestEventAgain) {
    std::vector<int64_t> seqs;
    feed_->Subscribe([&](const json& event) { seqs.push_back(event["seq"].get<int64_t>()); });
    // Started and stopped with nothing in the log, so the feed has a place from before the event
    // below. Going on from that place would be the mistake this test looks for.
    feed_->Start();
    feed_->Stop();
    AddLink("connected");  // while stopped: not given
    feed_->Start();
    feed_->Stop();
    EXPECT_EQ(feed_->LastSeq(), MaxSeq());
    // Polled by hand after the second stop, in case the thread was stopped before it had a chance
    // to read. The event committed in between must still not be given.
    ASSERT_TRUE(feed_->PollOnce());
    EXPECT_TRUE(seqs.empty()) << "an event from before the second start was given";
}

TEST_F(EventsApiTest, WaitPastAnswersAtOnceForWhatWasSeenAndFalseAfterStop) {
    AddLink("connected");
    ASSERT_TRUE(feed_->PollOnce());
    const int64_t last = feed_->LastSeq();
    ASSERT_GT(last, 0);
    // Asks for something past last - 1, and the event `last` is that, so a wait of zero is enough.
    EXPECT_TRUE(feed_->WaitPast(last - 1, std::chrono::milliseconds(0)));
    // Nothing is past `last` yet, so the same zero wait runs out and answers false.
    EXPECT_FALSE(feed_->WaitPast(last, std::chrono::milliseconds(0)));
    // The feed's thread was never started here, so Stop also has to cope with having nothing to
    // stop.
    feed_->Stop();
    EXPECT_FALSE(feed_->Running());
    // The hour is there to make a mistake plain: if a stopped feed did not answer at once, the
    // test would hang instead of passing late.
    EXPECT_FALSE(feed_->WaitPast(last, std::chrono::hours(1))) << "a stopped feed keeps a waiter waiting";
}

TEST_F(EventsApiTest, ListPagesInSeqOrderWithNextAndTheAfterGivenOnAnEmptyPage) {
    for (int i = 0; i < 5; ++i) AddCharge("20" + std::to_string(i), i + 0.25);
    const int64_t last = MaxSeq();
    // Without an `after` the list begins at the oldest event, so this page holds the first two of
    // the five.
    Response first = Get("/v1/events", {{"limit", "2"}});
    ASSERT_EQ(first.Status, 200) << first.Body;
    json page = Body(first);
    ASSERT_EQ(page["items"].size(), 2u);
    EXPECT_LT(page["items"][0]["seq"], page["items"][1]["seq"]);
    EXPECT_EQ(page["next"], page["items"][1]["seq"]);

    std::vector<int64_t> all;
    int64_t after = 0;
    // Five events in pages of two take four requests: 2, 2, 1 and an empty page. The guard of ten
    // ends the loop if `next` should ever stop moving.
    for (int guard = 0; guard < 10; ++guard) {
        Response response = Get("/v1/events", {{"after", std::to_string(after)}, {"limit", "2"}});
        ASSERT_EQ(response.Status, 200) << response.Body;
        json body = Body(response);
        if (body["items"].empty()) {
            // With `next` left at the given place, a client can poll with the same value until
            // something new comes. A null or a 0 would send it back to the start.
            EXPECT_EQ(body["next"], after) << "an empty page's next is the after given";
            break;
        }
        for (const json& item : body["items"]) all.push_back(item["seq"].get<int64_t>());
        after = body["next"].get<int64_t>();
    }
    // Together with the strict order below, five entries ending at `last` show that the pages
    // neither overlap nor leave a gap.
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all.back(), last);
    for (size_t i = 1; i < all.size(); ++i) EXPECT_GT(all[i], all[i - 1]);
}

TEST_F(EventsApiTest, ListFiltersByTypes) {
    AddCharge("300", 2);
    AddLink("connected");
    AddRoomStatus("301");
    AddLink("lost");
    // The log holds four events of four types, with "lost" reported as link.down, so the filter
    // has to pick the second and the last.
    Response response = Get("/v1/events", {{"types", "link.up,link.down"}});
    ASSERT_EQ(response.Status, 200) << response.Body;
    json body = Body(response);
    ASSERT_EQ(body["items"].size(), 2u);
    EXPECT_EQ(body["items"][0]["type"], "link.up");
    EXPECT_EQ(body["items"][1]["type"], "link.down");
    // The text that AddLink passes to AddLinkEvent.
    EXPECT_EQ(body["items"][1]["data"]["cause"], "test");
}

TEST_F(EventsApiTest, BadParametersAreOneProblemNamingTheParameter) {
    struct Case {
        const char* Name;
        std::vector<std::pair<std::string, std::string>> Query;
        const char* Field;
    };
    // Each row breaks one rule. "link.up," leaves an empty name after its comma, 1001 is one past
    // the largest limit, and the number of twenty nines does not fit in 64 bits, so it has to be
    // refused and not wrapped round.
    const Case cases[] = {
        {"unknown type", {{"types", "charge.created,charge.deleted"}}, "types"},
        {"empty type", {{"types", "link.up,"}}, "types"},
        {"limit zero", {{"limit", "0"}}, "limit"},
        {"limit too big", {{"limit", "1001"}}, "limit"},
        {"limit huge", {{"limit", "99999999999999999999"}}, "limit"},
        {"after negative", {{"after", "-1"}}, "after"},
        {"after not a number", {{"after", "1x"}}, "after"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Response response = Get("/v1/events", c.Query);
        EXPECT_EQ(response.Status, 400) << response.Body;
        EXPECT_EQ(response.ContentType, "application/problem+json");
        // Reading with a default gives an empty string when the field is missing, so the
        // comparison fails with a message instead of throwing.
        EXPECT_EQ(Body(response).value("field", ""), c.Field);
    }
    Response stream = Get("/v1/events/stream", {}, HeaderMap{{"Last-Event-ID", "seven"}});
    EXPECT_EQ(stream.Status, 400);
    // Checks that no step function is set. A server given one would begin to stream in place of
    // sending the problem.
    EXPECT_FALSE(stream.Stream) << "a refused stream streams";
    EXPECT_EQ(Body(stream).value("field", ""), "Last-Event-ID");
    EXPECT_EQ(Get("/v1/events/stream", {{"types", "nope"}}).Status, 400);
    EXPECT_EQ(metrics_.StreamClients(), 0) << "a refused stream was counted open";
}

TEST_F(EventsApiTest, AnAfterBelowWhatPruneRemovedIsGone) {
    for (int i = 0; i < 4; ++i) AddLink("connected");
    const int64_t last = MaxSeq();
    // What prune leaves: the events through `last - 1` removed, the mark set.
    Sql("DELETE FROM events WHERE seq < ?", {last});
    Sql("INSERT OR REPLACE INTO settings (name, value) VALUES ('events_pruned_through', ?)",
        {std::to_string(last - 1)});
    Response gone = Get("/v1/events", {{"after", std::to_string(last - 2)}});
    EXPECT_EQ(gone.Status, 410) << gone.Body;
    EXPECT_EQ(gone.ContentType, "application/problem+json");
    EXPECT_EQ(Body(gone)["field"], "after");
    Response kept = Get("/v1/events", {{"after", std::to_string(last - 1)}});
    ASSERT_EQ(kept.Status, 200) << "an after at the mark missed nothing";
    EXPECT_EQ(Body(kept)["items"].size(), 1u);
    Response oldest = Get("/v1/events");
    ASSERT_EQ(oldest.Status, 200) << "no after starts at the oldest kept";
    EXPECT_EQ(Body(oldest)["items"][0]["seq"], last);
    // An id of 0 sent by a client is a place it claims to have read to, so it is measured against
    // the mark. Sending no place at all, as above, is not.
    Response stream = Get("/v1/events/stream", {}, HeaderMap{{"Last-Event-ID", "0"}});
    EXPECT_EQ(stream.Status, 410);
    EXPECT_EQ(Body(stream)["field"], "Last-Event-ID");
    EXPECT_EQ(metrics_.StreamClients(), 0);
}

TEST_F(EventsApiTest, AStreamBehindWhatPruneRemovesEndsInsteadOfSkippingPastIt) {
    for (int i = 0; i < 4; ++i) AddLink("connected");
    const int64_t last = MaxSeq();
    feed_->Start();
    // With last = 4 this opens after 0, and nothing is pruned yet, so the stream is accepted with
    // four events still to send.
    Response stream = Get("/v1/events/stream", {{"after", std::to_string(last - 4)}});
    ASSERT_EQ(stream.Status, 200) << stream.Body;
    std::string written;
    const auto collect = [&](std::string_view chunk) {
        written.append(chunk);
        return true;
    };
    ASSERT_TRUE(stream.Stream(collect));  // the opening comment alone
    // A prune commits before the stream read its first events: two of the
    // four go, and the mark says so.
    Sql("DELETE FROM events WHERE seq <= ?", {last - 2});
    Sql("INSERT OR REPLACE INTO settings (name, value) VALUES ('events_pruned_through', ?)",
        {std::to_string(last - 2)});
    // The stream stands at 0 and the mark is now 2, so events 1 and 2 can no longer be sent. It
    // has to check the mark again at this step and not only when it opened.
    const bool more = stream.Stream(collect);
    std::vector<Frame> frames;
    std::vector<std::string> comments;
    ParseFrames(written, &frames, &comments);
    EXPECT_FALSE(more) << "the stream went on past events its client never got";
    // The message is evaluated only when the check fails, which is when there is a frame, so
    // front() is never called on an empty vector.
    EXPECT_TRUE(frames.empty()) << "sent seq " << frames.front().Id << " as if nothing before it were missing";
    // The client's reconnect with its last id learns that it missed some.
    Response again = Get("/v1/events/stream", {}, HeaderMap{{"Last-Event-ID", std::to_string(last - 4)}});
    EXPECT_EQ(again.Status, 410);
}

TEST_F(EventsApiTest, StreamReceivesAnEventAnotherConnectionCommits) {
    AddCharge("400", 3);  // before the stream: not sent to a stream from now
    feed_->Start();
    // No `after` and no Last-Event-ID, so the stream begins at the newest event, unlike the list,
    // which begins at the oldest.
    Response stream = Get("/v1/events/stream");
    ASSERT_EQ(stream.Status, 200) << stream.Body;
    ASSERT_TRUE(stream.Stream);
    EXPECT_EQ(stream.ContentType, "text/event-stream");
    bool noStore = false;
    for (const auto& [name, value] : stream.Headers) noStore |= name == "Cache-Control" && value == "no-store";
    EXPECT_TRUE(noStore);
    // The stream counts from the moment its request is answered, before a first step has run.
    EXPECT_EQ(metrics_.StreamClients(), 1);

    AddCharge("401", 12.5);
    std::vector<Frame> frames = StepUntil(stream, 1);
    ASSERT_EQ(frames.size(), 1u) << "the commit never reached the stream";
    // The charge for room 401 is the newest record, so its event carries the highest seq.
    EXPECT_EQ(frames[0].Id, MaxSeq());
    EXPECT_EQ(frames[0].Event, "charge.created");
    EXPECT_EQ(frames[0].Data["type"], "charge.created");
    EXPECT_EQ(frames[0].Data["seq"], frames[0].Id);
    EXPECT_EQ(frames[0].Data["data"]["room"], "401");
    EXPECT_EQ(frames[0].Data["data"]["amount"], "12.5");

    // Replacing the response destroys its step function. The count has to go down through that
    // alone, since a client that leaves says nothing.
    stream = Response{};
    EXPECT_EQ(metrics_.StreamClients(), 0) << "a dropped stream is still counted";
}

TEST_F(EventsApiTest, AReconnectWithTheLastIdMissesNothing) {
    feed_->Start();
    const int64_t start = MaxSeq();
    // Gives its place outright, so the three events below are sent wherever the feed happens to
    // stand.
    Response first = Get("/v1/events/stream", {{"after", std::to_string(start)}});
    ASSERT_EQ(first.Status, 200);
    for (int i = 0; i < 3; ++i) AddRoomStatus("50" + std::to_string(i));
    std::vector<Frame> got = StepUntil(first, 3);
    ASSERT_EQ(got.size(), 3u);
    first = Response{};  // the client is cut off
    // Committed while no stream is open. These are the events that the reconnect has to fetch from
    // the log.
    for (int i = 3; i < 6; ++i) AddRoomStatus("50" + std::to_string(i));
    // The reconnect's Last-Event-ID wins over the query it was first opened with.
    Response second = Get("/v1/events/stream", {{"after", std::to_string(start)}},
                          HeaderMap{{"last-event-id", std::to_string(got.back().Id)}});
    ASSERT_EQ(second.Status, 200) << second.Body;
    std::vector<Frame> rest = StepUntil(second, 3);
    ASSERT_EQ(rest.size(), 3u);
    got.insert(got.end(), rest.begin(), rest.end());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        // With start = 0 the two streams together have to give 1 to 6, the first three from one
        // and the rest from the other.
        EXPECT_EQ(got[i].Id, start + 1 + static_cast<int64_t>(i));
        EXPECT_EQ(got[i].Data["data"]["room"], "50" + std::to_string(i));
    }
}

TEST_F(EventsApiTest, StreamSendsOnlyTheTypesAskedFor) {
    feed_->Start();
    Response stream = Get("/v1/events/stream", {{"types", "link.down"}});
    ASSERT_EQ(stream.Status, 200);
    AddLink("connected");
    AddCharge("600", 1);
    AddLink("lost");
    // The two unwanted events were committed first, so a stream that let them through would bring
    // one of them before link.down.
    std::vector<Frame> frames = StepUntil(stream, 1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].Event, "link.down");
    EXPECT_EQ(frames[0].Id, MaxSeq());
}

TEST_F(EventsApiTest, StreamOpensWithACommentAndKeepsAliveEveryFifteenSeconds) {
    ASSERT_TRUE(feed_->PollOnce());  // the feed has seen everything: no step waits for events
    Response stream = Get("/v1/events/stream");
    ASSERT_EQ(stream.Status, 200);
    std::string written;
    const StreamWrite write = [&](std::string_view chunk) {
        written.append(chunk);
        return true;
    };
    // The first step writes the opening straight away, before any time has passed on the test's
    // clock.
    ASSERT_TRUE(stream.Stream(write));
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written[0], ':') << "the opening is a comment";
    written.clear();
    now_ += 15;
    ASSERT_TRUE(stream.Stream(write));
    // Compared as a whole, so a step that wrote two keep-alives, or an event beside one, would
    // fail.
    EXPECT_EQ(written, ": keep-alive\n\n");
    written.clear();
    now_ += 15;
    ASSERT_TRUE(stream.Stream(write));
    EXPECT_EQ(written, ": keep-alive\n\n");
    // A peer gone ends the stream.
    now_ += 15;
    // The clock was moved on so that the step has a keep-alive to write. The stream learns that
    // its client has gone from the false its write returns.
    EXPECT_FALSE(stream.Stream([](std::string_view) { return false; }));
}

TEST_F(EventsApiTest, AtMostSixteenStreamsAtOnce) {
    // Keeps the responses alive, because a dropped one gives its place back and the limit would
    // never be reached.
    std::vector<Response> open;
    for (int i = 0; i < kMaxEventStreams; ++i) {
        open.push_back(Get("/v1/events/stream"));
        ASSERT_EQ(open.back().Status, 200) << i;
    }
    EXPECT_EQ(metrics_.StreamClients(), kMaxEventStreams);
    Response refused = Get("/v1/events/stream");
    EXPECT_EQ(refused.Status, 503);
    EXPECT_EQ(refused.ContentType, "application/problem+json");
    bool retryAfter = false;
    for (const auto& [name, value] : refused.Headers) retryAfter |= name == "Retry-After" && !value.empty();
    EXPECT_TRUE(retryAfter);
    // The refused request must not be counted, or its place would be taken by a stream that does
    // not exist.
    EXPECT_EQ(metrics_.StreamClients(), kMaxEventStreams);
    // Dropping one response frees one place. The stream opened next is a temporary and is gone
    // again at the end of its statement.
    open.pop_back();
    EXPECT_EQ(Get("/v1/events/stream").Status, 200) << "a closed stream's place is free again";
}

TEST_F(EventsApiTest, MetricsRouteServesTheTextFormat) {
    Response response = Get("/metrics");
    ASSERT_EQ(response.Status, 200) << response.Body;
    EXPECT_EQ(response.ContentType, "text/plain; version=0.0.4; charset=utf-8");
    // The newline belongs to the search, so a longer type name after "gauge" would not match.
    EXPECT_NE(response.Body.find("# TYPE pbxhost_link_up gauge\n"), std::string::npos);
}

}  // namespace
}  // namespace pbxhost::api
