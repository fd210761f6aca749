// event_feed.cpp: the feed's poll of PRAGMA data_version and its reads of
// the events past the last one it saw.
#include "event_feed.h"

#include <utility>

namespace pbxhost::api {

namespace {

// How many events one read takes; a change brings as many reads as it needs.
constexpr int64_t kBatch = 500;
constexpr std::chrono::milliseconds kPollInterval{10};

}  // namespace

nlohmann::json EventJson(const Row& row) {
    nlohmann::json data = nlohmann::json::parse(TextOf(row, "data"), nullptr, false);
    if (data.is_discarded() || !data.is_object()) {
        data = nullptr;
    }
    return nlohmann::json{{"seq", IntOf(row, "seq")},
                          {"type", TextOf(row, "type")},
                          {"at", TextOf(row, "at")},
                          {"at_unix", IntOf(row, "at_unix")},
                          {"data", std::move(data)}};
}

EventFeed::EventFeed(ReadPool* reads) : reads_(reads) {}

EventFeed::~EventFeed() { Stop(); }

void EventFeed::Start() {
    if (thread_.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = false;
    }
    {
        std::lock_guard<std::mutex> poll(pollMutex_);
        primed_ = false;  // a feed started again starts at the newest event again
    }
    // The first poll sets where the feed starts before Start returns, so an
    // event committed after Start is never taken for one that was there.
    PollOnce();
    thread_ = std::thread([this] { Loop(); });
}

void EventFeed::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool EventFeed::Running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !stopping_;
}

int64_t EventFeed::LastSeq() const { return lastSeq_.load(); }

bool EventFeed::WaitPast(int64_t after, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return stopping_ || lastSeq_.load() > after; });
    return lastSeq_.load() > after;
}

void EventFeed::Subscribe(std::function<void(const nlohmann::json& event)> subscriber) {
    std::lock_guard<std::mutex> lock(mutex_);
    subscribers_.push_back(std::move(subscriber));
}

void EventFeed::Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        lock.unlock();
        PollOnce();
        lock.lock();
        changed_.wait_for(lock, kPollInterval, [&] { return stopping_; });
    }
}

bool EventFeed::PollOnce() {
    std::lock_guard<std::mutex> poll(pollMutex_);
    std::string error;
    if (!connection_) {
        if (reads_ == nullptr) {
            return false;
        }
        connection_ = reads_->Acquire(&error);
        if (!connection_) {
            return false;
        }
        dataVersion_ = -1;
    }
    std::vector<Row> rows;
    if (!connection_->Query("PRAGMA data_version", {}, &rows, &error) || rows.empty()) {
        connection_.reset();  // opened anew next time
        return false;
    }
    const int64_t version = IntOf(rows.front(), "data_version");
    if (primed_ && version == dataVersion_) {
        return true;
    }
    if (!primed_) {
        rows.clear();
        if (!connection_->Query("SELECT coalesce(max(seq), 0) AS last FROM events", {}, &rows, &error) ||
            rows.empty()) {
            return false;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lastSeq_.store(IntOf(rows.front(), "last"));
        }
        changed_.notify_all();
        primed_ = true;
        dataVersion_ = version;
        return true;
    }
    // The version is taken before the read: a commit in between changes it
    // again, and the next poll reads once more.
    for (;;) {
        rows.clear();
        if (!connection_->Query("SELECT seq, type, at, at_unix, data FROM events WHERE seq > ? ORDER BY seq LIMIT ?",
                                {lastSeq_.load(), kBatch}, &rows, &error)) {
            return false;  // the version stays old: read again next poll
        }
        if (rows.empty()) {
            break;
        }
        std::vector<std::function<void(const nlohmann::json&)>> subscribers;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            subscribers = subscribers_;
        }
        for (const Row& row : rows) {
            const nlohmann::json event = EventJson(row);
            for (const auto& subscriber : subscribers) {
                subscriber(event);
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lastSeq_.store(IntOf(rows.back(), "seq"));
        }
        changed_.notify_all();
        if (static_cast<int64_t>(rows.size()) < kBatch) {
            break;
        }
    }
    dataVersion_ = version;
    return true;
}

}  // namespace pbxhost::api
