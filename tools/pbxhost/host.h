// host.h: `pbxhost run`: the driver loaded with dlopen and run on a thread
// of its own, its callbacks answered from the database and the link.
//
// What it guarantees: every callback runs on the driver's thread; a job is
// handed out oldest first and stays pending until its attempt is recorded,
// so a job fetched just as the driver stops is handed out again at the next
// start; an attempt's outcome and time taken are stored in one transaction;
// call charges are stored once however often they come; staff messages go
// to the terminal in UTF-8 with their time and to the database; what the
// driver does while the host stops it (its time-out, its alarm, its link
// reset) is stored as a shutdown, not as a link failure. SIGINT and SIGTERM
// make IsStopRequested answer nonzero; Run's return ends the run with 0.
//
// Nothing the PBX is acknowledged for is lost: the driver acknowledges a
// record once its posting callback returns, and each posting callback
// returns only once the record is committed. A fault that may pass (the
// disk full, an I/O error, a lock held past the busy time-out) keeps the
// callback trying, with a back-off of 50 ms doubling up to 2 s, and shows
// the staff a line once a minute while it lasts (never a link alarm: the
// driver's time-outs, alarm and link resets that follow such a wait within
// 30 s are stored with the cause "storage", and the link is not reported in
// alarm for them); a
// record refused for its content is stored whole in the quarantine
// instead; a stop asked meanwhile closes the link before the callback
// returns, so the acknowledgment never reaches the PBX, which sends the
// record again to the next run. A job's attempt is committed in flight
// before the job is handed to the driver (a job whose attempt cannot be
// committed is not handed out); its outcome completes it, and one that
// cannot be stored is held and stored before any other job goes out. A run
// marks the in-flight attempts a previous run left as interrupted and
// counts them against the job's retries.
//
// A run starts only when the driver can trace and the database can be made:
// a trace directory or a database directory that is missing or cannot be
// written is refused in one line naming it and saying how to create it,
// before the driver is loaded or the link started. The run hands the driver
// its trace directory in PBXLINK_TRACE_DIR, set before the library is
// loaded. What reaches standard output follows ShowMode; the database keeps
// every staff message whatever is shown.
#ifndef PBXHOST_HOST_H
#define PBXHOST_HOST_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "link.h"
#include "pbxlink/driver_context.h"

namespace pbxhost {

// What a run shows on standard output; the database keeps every staff
// message whatever is shown. All: every staff message the driver shows,
// the PBX's packets it echoes ("Primljen je paket: ...") among them, and
// pbxhost's own lines. Staff: the same without the echoed packets. None:
// only pbxhost's start and stop lines and its errors (the storage's
// faults, records quarantined).
enum class ShowMode { All, Staff, None };

// "all", "staff", "none".
const char* ShowModeName(ShowMode mode);

struct RunOptions;

// What a run hands the services it starts beside the driver (the HTTP API):
// its options, the driver it loaded and the link, valid until the services
// are stopped.
struct RunServices {
    const RunOptions& Options;
    const std::string& DriverPath;  // as dlopen was given it
    void* Driver;                   // dlopen's handle
    const Link& LinkInUse;
    // A line on standard output, among the run's own ("http ADDR:PORT").
    std::function<void(const std::string& line)> Print;
};

// Starts the run's services; what it answers keeps them going, and
// dropping it stops them. Null, with one line in `error`, when they cannot
// start: the run then stops with that line and exit 1.
using StartServicesHook = std::function<std::shared_ptr<void>(const RunServices& services, std::string* error)>;

struct RunOptions {
    LinkOptions Link;
    std::string Database = "pbxhost.db";
    std::string Driver;  // empty: the default
    std::string TraceName = "pbxhost";
    int32_t TraceNumber = 1;
    int Retries = 2;
    // A wake-up this many minutes past its time is refused "expired" (see
    // HostSession::SetWakeUpExpiry).
    int64_t WakeUpExpiryMinutes = 10;
    std::string TraceDir;  // empty: RunTraceDirectory's choice
    ShowMode Show = ShowMode::All;
    // Started once the session has started and the link begun, before the
    // driver runs; stopped once the driver has returned, before the link
    // stops and the session ends. Empty: none.
    StartServicesHook StartServices;
};

// Whether this executable runs from the build tree it was built in (its
// directory is that tree's and the driver built beside it is there).
bool RunsFromBuildTree();

// The driver a run loads when --driver is not given: the build tree's
// library when this executable runs from the build tree, otherwise
// "libpbxlink.so.0" by dlopen's own search.
std::string DefaultDriverPath();

// The database every command uses when --db is not given: pbxhost.db in
// the current directory when run from the build tree, otherwise the
// packaged service's database.
constexpr const char* kInstalledDatabase = "/var/lib/pbxlink/pbxhost.db";
std::string DefaultDatabasePath();

// The directory the packaged service keeps the driver's trace files in.
constexpr const char* kInstalledTraceDirectory = "/var/log/pbxlink";

// Where a run without --trace-dir has the driver trace: the directory the
// environment variable PBXLINK_TRACE_DIR names when it is set and not
// empty; else the directory of this executable when it runs from the build
// tree; else kInstalledTraceDirectory. A relative path is made absolute
// against the current directory, so that what the run records in the
// database names the directory wherever it is read.
std::string RunTraceDirectory();
std::string AbsolutePath(const std::string& path);

// A run shows ShowMode::All from the build tree and ShowMode::Staff
// installed, where its standard output goes to the journal.
ShowMode DefaultShowMode();

// Whether the driver can write its trace files in `directory`: it exists,
// is a directory and this process may create files in it. Otherwise false
// with one line naming it and saying how to make it.
bool TraceDirectoryReady(const std::string& directory, std::string* why);

// Whether the database at `path` can be opened or made: when it is not
// there yet, its directory exists and this process may create files in it.
// Otherwise false with one line naming the directory and saying how to make
// it (the packaged service's directories with their owner and mode).
bool DatabaseDirectoryReady(const std::string& path, std::string* why);

class Store;
struct Host;

// What the callbacks take from outside besides the database and the link;
// an empty member gets the real one (the steady clock, a sleep that ends
// early on a stop, SIGINT and SIGTERM, the terminal). Tests replace them.
struct HostSeams {
    std::function<std::chrono::steady_clock::time_point()> Now;
    std::function<void(std::chrono::milliseconds)> Sleep;
    std::function<bool()> StopRequested;
    std::function<void(int64_t at, const std::string& line)> Say;
};

// The driver's callbacks over one database and one link; Context() is what
// Run is given. The driver calls them from its one thread; OnLink may come
// from the link's own thread too.
class HostSession {
public:
    HostSession(Store* store, Link* link, int retries, HostSeams seams = {}, ShowMode show = ShowMode::All);
    ~HostSession();
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;

    DriverContext& Context() { return context_; }
    // The link's events (its sink).
    void OnLink(const std::string& event, const std::string& detail);
    // Records the running host's row: this pid from `startedAt`.
    void Started(int64_t pid, int64_t startedAt);
    // Run has returned: the open attempt is finished and the row cleared.
    void Ended();
    // Commits the run's heartbeat (host_state.heartbeat_at, heartbeat_unix,
    // updated_at) and, when anything came from the PBX since the last one,
    // last_rx_unix; the run calls it every 10 s from a thread of its own.
    // Nothing is written, and false returned, when the driver has not
    // called back for 20 s (it is hung), while storing a record or for the
    // job queue fails, or when the commit fails: a heartbeat says the run
    // works. Started writes the first.
    bool Beat();
    // Records the directory the driver traces into (host_state.trace_dir).
    void RecordTraceDirectory(const std::string& directory);
    // A wake-up whose time is more than this many seconds past when it
    // would be handed out is refused, its detail "expired", and never sent
    // to ring late (600 unless set).
    void SetWakeUpExpiry(int64_t seconds);

private:
    std::unique_ptr<Host> host_;
    DriverContext context_{};
};

// The whole run; the exit status (0 after Run returned, 1 with one line on
// standard error when it could not start).
int RunHost(const RunOptions& options);

}  // namespace pbxhost

#endif
