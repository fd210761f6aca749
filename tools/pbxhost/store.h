// store.h: pbxhost's SQLite database, the interface other programs share.
//
// What it guarantees: a database is ours only when its application_id says
// so (a fresh, empty file becomes ours); its schema is versioned with
// PRAGMA user_version and created or migrated at open, in one transaction,
// so a failed open leaves the file as it was; a schema newer than this
// program's is refused, never written to. The database runs in WAL mode
// with a busy time-out, so other processes may write jobs and read records
// while `run` runs. Every change is one transaction: a record is stored
// whole or not at all. Each time is stored twice: as ISO 8601 local time
// with its UTC offset for people, and as seconds since the epoch for
// ordering and ranges. Texts are UTF-8. All methods may be called from any
// thread; they take turns on one connection. A change that fails says in
// its Fault whether it may pass (the disk full, an I/O error, a lock held
// past the busy time-out: the same change may be stored later) or is
// refused for the record's content (a constraint, a mismatched type, too
// big: it never will be). A job's attempt is recorded in flight before the
// job goes out and completed by its outcome; in-flight attempts that a run
// left behind are marked interrupted and counted by the next run. Every
// record that is an event (a charge, a room status, a wake-up result, a job
// queued or finished, the link and the alarm) gets its row in `events` from
// a trigger in the statement that stores it, whoever writes it, so an event
// exists exactly when its record does; seqs, like ids, never repeat.
#ifndef PBXHOST_STORE_H
#define PBXHOST_STORE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "local_time.h"
#include "outcome.h"

struct sqlite3;

namespace pbxhost {

constexpr int kSchemaVersion = 4;
constexpr int32_t kApplicationId = 0x50425848;  // "PBXH"

// Why a change was not stored.
enum class Fault {
    None,     // stored
    Passing,  // the database could not take it now; the same change may succeed later
    Content,  // refused for what the record holds; it never will be stored as it is
};
// The fault of an SQLite result code (primary or extended).
Fault FaultOfCode(int sqliteCode);

using Value = std::variant<std::nullptr_t, int64_t, double, std::string>;
struct Field {
    std::string Name;
    Value Data;
};
using Row = std::vector<Field>;

// A row's field by its column's name (the query's column or its alias),
// null when the row has none. Rows are read by name, never by position, so a
// column added to a query or moved in it moves no reader.
const Value* FieldOf(const Row& row, std::string_view name);
// The named field's integer; 0 when the row has no such field or it holds
// no integer.
int64_t IntOf(const Row& row, std::string_view name);
// The named field's text as stored; empty when the row has no such field or
// it holds no text.
std::string TextOf(const Row& row, std::string_view name);

struct QueuedJob {
    int64_t Id = 0;
    std::string KindText;  // as stored; may be a kind this program does not know
    std::string Room;
    std::string WakeUpDate;  // "YYYY-MM-DD" or empty
    std::string WakeUpTime;  // "HH:MM" or empty
    int Attempts = 0;
};

struct AttemptRecord {
    int64_t JobId = 0;
    int64_t AttemptId = 0;  // the in-flight attempt it completes; 0: a new, finished attempt
    int64_t StartedAt = 0;  // instants
    int64_t FinishedAt = 0;
    int64_t DurationMs = 0;
    Outcome Result = Outcome::Unconfirmed;
    std::string ErrorCode;
    std::string Detail;  // UTF-8
    bool DuringShutdown = false;
};

struct ChargeRecord {
    std::string Room, Number;  // UTF-8
    WallTime StartWall;        // as the PBX sent it
    int64_t Start = 0;         // its instant
    int64_t DurationSeconds = 0;
    double Amount = 0;
    int64_t ReceivedAt = 0;
};

struct ChargeResult {
    bool Stored = false;     // false on a database failure
    bool Duplicate = false;  // identical to a stored record, counted there
    int64_t Id = 0;
};

// CreateOrMigrate makes a new database or migrates an older one;
// ExistingOnly opens one already at this schema for reading and writing;
// ReadOnly opens one already at this schema read-only (SQLITE_OPEN_READONLY):
// a WAL reader that sees what other connections commit and never writes,
// never blocks a writer and is never blocked by one.
enum class OpenMode { CreateOrMigrate, ExistingOnly, ReadOnly };

// An API token as stored: never the token itself, only its hash.
struct TokenRecord {
    int64_t Id = 0;
    std::string Name;
    std::string Scope;  // "read" or "write"
    int64_t CreatedUnix = 0;
    int64_t LastUsedUnix = 0;  // 0: never used
    std::string Hash;          // the stored digest, for the caller's constant-time comparison
};

// An in-flight attempt a previous run left behind, and its job's state now.
struct InterruptedAttempt {
    int64_t JobId = 0;
    std::string JobState;  // "pending" or "unconfirmed" (the retries are spent)
};

// The shows: `what` is one of charges, status, wakeups, jobs, messages,
// link, quarantine.
bool IsShowName(const std::string& what);
// Whether a show's rows have a room (charges, status, wakeups, jobs) and a
// state (jobs) to filter on.
bool ShowHasRoom(const std::string& what);
bool ShowHasState(const std::string& what);
// pending, confirmed, refused, unconfirmed, cancelled.
bool IsJobState(const std::string& state);

// Which rows a show prints: from `Since` on (by the table's own time),
// only of `Room` and of `State` when they are given, and with a `Limit` the
// newest that many, still printed oldest first, as tail prints the end of a
// file.
struct ShowFilter {
    std::optional<int64_t> Since;
    int64_t Limit = 0;  // 0: every row
    std::string Room;   // empty: every room
    std::string State;  // empty: every state (jobs only)
};

// What `job cancel` and `job retry` found. Each change is one conditional
// UPDATE, so it cannot race a run: a job whose attempt is in flight (handed
// to the driver, its row still pending) is neither cancelled nor retried.
enum class JobChange {
    Done,        // cancelled, or pending again
    NoSuchJob,   // no job has that id
    WrongState,  // its state (in `state`) does not allow the change
    InFlight,    // an attempt of it is out with the driver now
    Failed,      // the database failed (`error`)
};

class Store {
public:
    // One line in `error` when it fails.
    static std::unique_ptr<Store> Open(const std::string& path, OpenMode mode, std::string* error);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // A transaction's statements, run on the Store's connection while
    // Transaction holds it: Query never takes the Store's lock again.
    class Tx {
    public:
        bool Query(const std::string& sql, const std::vector<Value>& binds, std::vector<Row>* rows, std::string* error);
        // The rowid of the last row an INSERT of this connection stored.
        int64_t LastInsertId() const;
        // The rows the last INSERT, UPDATE or DELETE changed.
        int Changes() const;

    private:
        friend class Store;
        explicit Tx(sqlite3* db) : db_(db) {}
        sqlite3* db_;
        int failedCode_ = 0;  // the extended code of the last statement that failed
    };
    // Runs `body` in one BEGIN IMMEDIATE transaction on this Store's
    // connection, under its lock (the body must not call the Store's other
    // methods), and commits when the body answers true. When the body
    // answers false or throws, or the commit fails, everything is rolled
    // back (an exception goes on to the caller). False with one line in
    // `error` (the body's own, or the database's) and in `fault` Passing
    // (busy, locked past the busy time-out, the disk full: it may pass),
    // Content (a constraint, or the body refused without a database
    // failure).
    bool Transaction(const std::function<bool(Tx&, std::string* error)>& body, std::string* error,
                     Fault* fault = nullptr);

    // API tokens. AddToken fails, saying so, when the name is taken;
    // `scope` is "read" or "write", `hash` TokenHash of the token.
    bool AddToken(const std::string& name, const std::string& scope, const std::string& hash, int64_t now,
                  std::string* error);
    // The token with that hash; nothing with `error` empty when there is
    // none, nothing with `error` set when the database failed.
    std::optional<TokenRecord> TokenByHash(const std::string& hash, std::string* error);
    // Records a use at `now`, written only when the last recorded use is
    // a minute old or more (callers should also keep from calling it on
    // every request: even an UPDATE that changes nothing takes the write
    // lock).
    bool TouchToken(int64_t id, int64_t now, std::string* error);
    // Each token's name, scope, created_at and last_used_at (null: never
    // used), by name; never its hash.
    bool ListTokens(std::vector<Row>* rows, std::string* error);
    // Removes the token of that name; `found` says whether there was one.
    bool RevokeToken(const std::string& name, bool* found, std::string* error);

    // Runs the migration steps from the database's user_version up to
    // `version`, inside the caller's transaction.
    static bool MigrateTo(sqlite3* db, int version, std::string* error);

    int64_t EnqueueJob(JobKind kind, const std::string& room, const std::string& wakeUpDate,
                       const std::string& wakeUpTime, int64_t now, std::string* error);
    std::optional<QueuedJob> NextPendingJob(std::string* error);
    // A pending job with no attempt in flight becomes cancelled and is never
    // handed out again; its earlier attempts (an unconfirmed one may have
    // reached the PBX) stay. `state` gets the job's state when it is not.
    JobChange CancelJob(int64_t id, int64_t now, std::string* state, std::string* error);
    // A refused or unconfirmed job becomes pending again for one more
    // attempt: its earlier attempts stay and `attempts` counts on.
    JobChange RetryJob(int64_t id, std::string* state, std::string* error);
    // Commits an in-flight attempt of a pending job, counted in its
    // attempts, before the job goes out; the attempt's id, 0 on failure
    // (with Fault::Content when the job is no longer pending, as when it
    // was cancelled since it was read).
    int64_t BeginAttempt(int64_t jobId, int64_t startedAt, std::string* error, Fault* fault = nullptr);
    // Stores one attempt's outcome (completing its in-flight row, or as a
    // new row without one) and the job's new state; returns that state,
    // empty on failure.
    std::string RecordAttempt(const AttemptRecord& attempt, int retries, std::string* error, Fault* fault = nullptr);
    // Marks every in-flight attempt interrupted at `now`, each counted
    // against its job's retries, in one transaction.
    bool InterruptInFlight(int64_t now, int retries, std::vector<InterruptedAttempt>* interrupted, std::string* error,
                           Fault* fault = nullptr);

    ChargeResult AddCharge(const ChargeRecord& charge, std::string* error, Fault* fault = nullptr);
    bool AddRoomStatus(int64_t receivedAt, int64_t reportedAt, const std::string& room, const std::string& employer,
                       const std::string& status, std::string* error, Fault* fault = nullptr);
    bool AddWakeUpEvent(int64_t receivedAt, const std::string& code, const std::string& kind, const std::string& room,
                        std::optional<int64_t> wakeUpAt, const std::string& status, int64_t jobId, std::string* error,
                        Fault* fault = nullptr);
    // A record refused for its content, whole: `kind` is charge,
    // room_status or wakeup_event, `record` a JSON object of its fields.
    bool AddQuarantine(const std::string& kind, int64_t receivedAt, const std::string& record, const std::string& why,
                       std::string* error, Fault* fault = nullptr);
    bool AddMessage(int64_t at, const std::string& text, bool duringShutdown, std::string* error);
    bool AddLinkEvent(int64_t at, const std::string& event, const std::string& cause, const std::string& detail,
                      std::string* error);
    // The running host's row: pid 0 when no run holds the database. The
    // heartbeat, the trace directory and the last receipt are kept.
    bool SetHostState(int64_t pid, int64_t startedAt, const std::string& link, int64_t linkSince, int alarm,
                      const std::string& peer, std::string* error);
    // The run's heartbeat at `at`, one commit with updated_at and, when
    // `lastReceived` is not 0, the time something last came from the PBX;
    // false, with nothing advanced, when the commit fails.
    bool Heartbeat(int64_t at, int64_t lastReceived, std::string* error);
    // The directory the run's driver traces into.
    bool SetTraceDirectory(const std::string& directory, std::string* error);

    bool Show(const std::string& what, std::optional<int64_t> since, int64_t limit, std::vector<Row>* rows,
              std::string* error);
    bool Show(const std::string& what, const ShowFilter& filter, std::vector<Row>* rows, std::string* error);
    bool ShowJob(int64_t id, Row* job, std::vector<Row>* attempts, std::string* error);
    // pid, started_at, link, link_since, alarm, peer, updated_at,
    // heartbeat_at, heartbeat_unix, trace_dir, last_rx_unix; no fields when
    // no run has written the row.
    bool HostState(Row* state, std::string* error);

    // Copies the whole database, as one consistent snapshot of what is
    // committed (the WAL's pages too), into the SQLite file `file` with the
    // online backup API, while other connections go on writing; the copy is
    // checked (quick_check) and closed, not synced. `file` must be new or
    // empty; on failure it may hold part of a copy.
    bool Backup(const std::string& file, std::string* error);

    // The charges that started in [from, to), oldest first; MarkExported
    // records that the caller has written them out whole. Each row is
    // id, room, number, start, duration_s, amount.
    bool ChargesBetween(int64_t from, int64_t to, std::vector<Row>* rows, std::string* error);
    bool MarkExported(const std::vector<int64_t>& ids, int64_t now, std::string* error);

    // The billing export. ExportUnexported takes every charge in no batch
    // yet, whatever its date, into a new batch (an export_batches row
    // naming `file`) and hands the batch to `write`, all inside one
    // IMMEDIATE transaction that commits only once `write` returns true:
    // when writing fails, or the commit does, no charge is in the batch and
    // the next export takes them again, so a charge may be written twice
    // but never skipped. With no charge to take, `write` gets batch 0 and
    // nothing is stored. ChargesOfBatch gives a batch's charges again, to
    // write it anew; it fails, saying why, for a batch that does not exist
    // or whose charges were pruned since.
    struct ExportBatch {
        int64_t Id = 0;
        std::vector<Row> Charges;  // id, room, number, start, duration_s, amount; by id
    };
    using BatchWriter = std::function<bool(const ExportBatch& batch, std::string* error)>;
    bool ExportUnexported(int64_t now, const std::string& file, const BatchWriter& write, ExportBatch* batch,
                          std::string* error);
    bool ChargesOfBatch(int64_t id, ExportBatch* batch, std::string* error);

    // Removes what is older than `before`: staff messages, link events,
    // room status, wake-up events, finished jobs (by the time they
    // finished; never a pending one) with their attempts, events (the
    // highest seq removed is kept in settings as events_pruned_through;
    // seqs never repeat), and idempotency keys a day older than `now`
    // (0: the clock's now). With `charges` it removes the charges that
    // started before it and that every consumer in use has taken: the
    // billing export (in a batch) once any export batch exists, the PMS
    // (posted) once any charge was marked posted; with no consumer ever in
    // use none. Tokens and moves are kept.
    struct PruneCounts {
        int64_t Messages = 0, LinkEvents = 0, RoomStatus = 0, WakeUpEvents = 0, Charges = 0, Jobs = 0, JobAttempts = 0,
                Events = 0, IdempotencyKeys = 0;
    };
    bool Prune(int64_t before, bool charges, PruneCounts* counts, std::string* error, int64_t now = 0);

    // Any statement, for tests and tools.
    bool Query(const std::string& sql, const std::vector<Value>& binds, std::vector<Row>* rows, std::string* error);
    // How long a statement waits for another connection's lock (5 s when
    // opened); tests shorten it.
    void SetBusyTimeout(int milliseconds);

private:
    explicit Store(sqlite3* db) : db_(db) {}
    bool QueryLocked(const std::string& sql, const std::vector<Value>& binds, std::vector<Row>* rows,
                     std::string* error);
    // One conditional UPDATE of job `id` in its own transaction, and why
    // it touched no row.
    JobChange ChangeJob(const std::string& sql, const std::vector<Value>& binds, int64_t id, std::string* state,
                        std::string* error);
    // Notes the connection's last failure in `fault`; always false.
    bool Failed(Fault* fault) const;

    sqlite3* db_ = nullptr;
    std::mutex mutex_;
};

}  // namespace pbxhost

#endif
