// event_feed.h: the event log followed live, for the event stream, the
// metrics and anything else that wants each new event once.
//
// What it guarantees: one thread of its own watches the database on one
// read-only connection, polling PRAGMA data_version every 10 ms, so it
// notices a commit by any other connection, in this process or another;
// on a change it reads the events past the last one it saw, in batches,
// and hands each to every subscriber once, in seq order, as GET /v1/events
// gives it ({"seq","type","at","at_unix","data"}), then wakes whoever waits
// in WaitPast. It starts at the newest event there is when Start is called:
// subscribers get only events committed after that. Subscribers run on the
// feed's thread and must not block; a subscriber added later gets the
// events read after it was added. A database that cannot be read is asked
// again on the next poll; nothing is skipped. Stop ends the thread and
// wakes every waiter; it is called by the destructor too.
#ifndef PBXHOST_API_EVENT_FEED_H
#define PBXHOST_API_EVENT_FEED_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api_context.h"

namespace pbxhost::api {

// An events row ({seq, type, at, at_unix, data}) as the API gives it;
// data that is not a JSON object (a row written by hand) is given as null.
nlohmann::json EventJson(const Row& row);

class EventFeed {
public:
    explicit EventFeed(ReadPool* reads);
    ~EventFeed();
    EventFeed(const EventFeed&) = delete;
    EventFeed& operator=(const EventFeed&) = delete;

    // Starts the thread (again after a Stop); its first read sets LastSeq.
    void Start();
    void Stop();
    // The highest seq read so far (0 before anything was).
    int64_t LastSeq() const;
    // Blocks until an event past `after` was read, the feed stops or
    // `timeout` passes; true when one was.
    bool WaitPast(int64_t after, std::chrono::milliseconds timeout);
    void Subscribe(std::function<void(const nlohmann::json& event)> subscriber);
    // False once Stop was called (until the next Start).
    bool Running() const;

    // One poll, as the thread makes it every 10 ms: exposed for tests that
    // drive the feed without its thread. False when the database could not
    // be read.
    bool PollOnce();

private:
    void Loop();

    ReadPool* reads_;
    std::shared_ptr<Store> connection_;  // the feed's own, kept for data_version
    int64_t dataVersion_ = -1;
    bool primed_ = false;  // LastSeq set from the newest event at start

    mutable std::mutex mutex_;  // guards lastSeq_, stopping_, subscribers_
    std::condition_variable changed_;
    std::atomic<int64_t> lastSeq_{0};
    bool stopping_ = false;
    std::vector<std::function<void(const nlohmann::json&)>> subscribers_;

    std::mutex pollMutex_;  // one poll at a time (thread or test)
    std::thread thread_;
};

}  // namespace pbxhost::api

#endif
