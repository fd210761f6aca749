// metrics.h: the counters behind GET /metrics and their rendering in the
// Prometheus text format (0.0.4).
//
// What it guarantees: every method may be called from any thread. Counters
// kept in memory count from this process's start (records_total, the
// requests, the refused peers, the link's reconnects, which are link.up
// events after a link.down); the rest is read from the database at each
// Render (the link and alarm, jobs by kind and state, the histogram of
// finished jobs' time from queue to outcome, the last charge's time), so
// any process's writes show. Render writes a HELP and a TYPE line for each
// family and escapes label values (backslash, double quote, newline), so
// what a room or route holds cannot break the format. The feed feeds
// OnEvent: AddEventRoutes subscribes it to the context's feed, once.
#ifndef PBXHOST_API_METRICS_H
#define PBXHOST_API_METRICS_H

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "store.h"

namespace pbxhost::api {

// The content type of the text format.
constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";
// How many event streams may be open at once.
constexpr int kMaxEventStreams = 16;

// A label value escaped for the text format.
std::string EscapeLabelValue(std::string_view value);

class Metrics {
public:
    // `route` is the route's pattern ("/v1/jobs/{id}"), never the raw path,
    // so the label set stays bounded.
    void CountRequest(const std::string& route, int status);
    void CountRefusedPeer();
    void StreamOpened();
    void StreamClosed();
    int StreamClients() const;
    // Opens a stream when fewer than `limit` are open (StreamOpened with
    // the check in one step); false, nothing counted, when at the limit.
    bool TryOpenStream(int limit);
    // Counts an event from the feed.
    void OnEvent(const nlohmann::json& event);
    // The exposition; what the database could not give is left out, with
    // a comment line saying why.
    std::string Render(Store& reader);

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, int>, int64_t> requests_;
    std::map<std::string, int64_t> records_;  // charge, room_status, wakeup_event
    int64_t refusedPeers_ = 0;
    int64_t reconnects_ = 0;
    bool sawLinkDown_ = false;
    std::atomic<int> streams_{0};
};

}  // namespace pbxhost::api

#endif
