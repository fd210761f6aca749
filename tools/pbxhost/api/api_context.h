// api_context.h: what the API's handlers share: the database's connections,
// the event feed, the counters, the run's live state and the clock.
//
// What it guarantees: readers are read-only WAL connections, one per
// request at a time, so a slow reader never blocks a writer; the writer is
// a connection of the API's own, apart from the run's (the run's posting
// callbacks never wait on the API's mutex), used for short transactions
// only, never held while a socket is written.
#ifndef PBXHOST_API_API_CONTEXT_H
#define PBXHOST_API_API_CONTEXT_H

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "store.h"

namespace pbxhost::api {

class EventFeed;
class GroupCommit;
class Metrics;
class Mover;

// Read-only connections to one database, handed out one at a time and
// returned when the shared_ptr is dropped.
class ReadPool {
public:
    ReadPool(std::string path, size_t keep);
    ~ReadPool();
    ReadPool(const ReadPool&) = delete;
    ReadPool& operator=(const ReadPool&) = delete;
    // A read-only connection; null with one line in `error` when the
    // database cannot be opened.
    std::shared_ptr<Store> Acquire(std::string* error);

private:
    std::string path_;
    size_t keep_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Store>> idle_;
};

// What the run knows and the database does not: kept by the run, read by
// the status routes.
struct LiveStatus {
    std::string LinkKind;        // "connect", "listen", "serial"
    std::string LinkEndpoint;    // HOST:PORT, ADDR:PORT or the device
    int64_t LastReceivedUnix = 0;  // 0: nothing yet
    int64_t LastSentUnix = 0;
    std::string DriverPath;      // the library the run loaded, as a real path
    std::string DriverSoname;    // its DT_SONAME ("libpbxlink.so.0")
};

struct ApiContext {
    std::string DatabasePath;
    ReadPool* Reads = nullptr;
    Store* Writes = nullptr;
    // Groups the commits of requests that write at the same time (on
    // Writes); null: each request commits alone.
    GroupCommit* Commits = nullptr;
    EventFeed* Feed = nullptr;
    Metrics* Counters = nullptr;
    Mover* Moves = nullptr;  // advances room moves as their jobs finish
    // Unix seconds now (tests replace it).
    std::function<int64_t()> NowUnix;
    // The run's live state; empty when there is no run (tests).
    std::function<LiveStatus()> Live;
};

}  // namespace pbxhost::api

#endif
