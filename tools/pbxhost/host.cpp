// host.cpp: the DriverContext's callbacks.
#include "host.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "outcome.h"
#include "pbxlink/driver_context.h"
#include "store.h"
#include "texts.h"

namespace pbxhost {

namespace {

// The one piece of process-wide state: a signal handler has nowhere else
// to put what it saw.
std::atomic<bool> g_stopSignal{false};

// Does no more than set the flag, since locking, printing or touching the database is not allowed
// inside a signal handler. The driver sees the flag through IsStopRequested.
void OnStopSignal(int) { g_stopSignal.store(true); }

// Lines are printed from the driver's thread and from the link's, and the lock keeps each one
// whole.
std::mutex g_consoleMutex;

// Takes characters 0 to 9 of the ISO text as the date and 11 to 18 as the time, which drops the
// separator and whatever follows the seconds. The text must have at least 11 characters, because
// substr throws beyond the end. The flush shows the line at once when stdout is a pipe or a file.
void Say(int64_t at, const std::string& line) {
    const std::string iso = IsoLocal(at);
    std::lock_guard<std::mutex> lock(g_consoleMutex);
    std::fprintf(stdout, "%s %s %s\n", iso.substr(0, 10).c_str(), iso.substr(11, 8).c_str(), line.c_str());
    std::fflush(stdout);
}

// ShowMessage recognises the two timeouts by comparing the driver's message with these texts byte
// for byte, so they have to change together with the driver's wording.
const char kJobTimeout[] = "Istek vremena za odgovor: Telefonska Centrala se ne odaziva";
const char kKeepAliveTimeout[] = "Telefonska centrala ne odgovara na poruku keepAlive";

// The shortest pause between two queries of an empty queue, however often the driver asks. A new
// job can wait this long before it is seen.
constexpr auto kIdleJobPoll = std::chrono::milliseconds(200);

// What the host remembers of the job it handed out last. GetJob fills it and Finished reads it,
// because a finished attempt from the tracker is matched to its label and start by job id alone.
struct OpenAttempt {
    int64_t JobId = 0;
    std::string Label;  // "checkin 101"
    int64_t StartedAt = 0;
    // The duration is measured on the steady clock, so setting the system time during an attempt
    // does not distort it; StartedAt is the wall-clock time for the record.
    std::chrono::steady_clock::time_point Started;
};

// The state behind DriverContext.Host, which the callbacks get back as a plain pointer. Db and
// Line must be set before the link begins, because link events write through them. Tracker, Open
// and the poll fields are used without a lock and must stay out of reach of the link's thread.
struct Host {
    Store* Db = nullptr;
    Link* Line = nullptr;
    int Retries = 2;
    int64_t Pid = 0;
    int64_t StartedAt = 0;

    AttemptTracker Tracker;
    OpenAttempt Open;
    std::chrono::steady_clock::time_point LastEmptyPoll{};
    // Set when a poll finds no job. Finished clears it, so after a stored outcome the next GetJob
    // reads the queue at once and finds a job that went back to pending.
    bool PolledEmpty = false;
    std::mutex StateMutex;  // the link's own thread reports events too
    bool LinkUp = false;
    int64_t LinkSince = 0;
    int Alarm = 0;

    bool Stopping() const { return g_stopSignal.load(); }
    // Marks what happens after a stop signal as part of the shutdown, so that it can be told from
    // a failure of the line.
    const char* Cause() const { return Stopping() ? "shutdown" : "link"; }

    void Fail(const std::string& what, const std::string& error) {
        Say(NowInstant(), "[database] " + what + " failed: " + error);
    }

    // Writes the whole state in one call. Callers hold StateMutex while the link can report
    // events; RunHost calls it without the lock before Begin and after Stop.
    void SaveState() {
        std::string error;
        if (!Db->SetHostState(Pid, StartedAt, LinkUp ? "up" : "down", LinkSince, Alarm, LinkUp ? Line->Peer() : "",
                              &error))
            Fail("storing the host state", error);
    }

    // Prints the event even if storing it failed, so the console still shows it. It takes no lock
    // on StateMutex, and its callers lock only afterwards.
    void LinkEvent(const std::string& event, const std::string& cause, const std::string& detail) {
        const int64_t now = NowInstant();
        std::string error;
        if (!Db->AddLinkEvent(now, event, cause, detail, &error)) Fail("storing a link event", error);
        Say(now,
            "[link] " + event + (cause == "shutdown" ? " (shutdown)" : "") + (detail.empty() ? "" : ": " + detail));
    }

    // Records each event, but only "connected", "lost" and "reset" change the stored state; others
    // return early. The lock is held through SaveState, so the database gets the changes in the
    // order they were made.
    void OnLink(const std::string& event, const std::string& detail) {
        const std::string cause = event == "reset" || event == "lost" ? Cause() : "link";
        LinkEvent(event, cause, detail);
        std::lock_guard<std::mutex> lock(StateMutex);
        if (event == "connected") {
            LinkUp = true;
            LinkSince = NowInstant();
        } else if (event == "lost" || event == "reset") {
            LinkUp = false;
            LinkSince = NowInstant();
        } else {
            return;
        }
        SaveState();
    }

    // The one place where tracker results become stored attempts. Nothing is written without a
    // result or while Released is unset, so an error that the driver reports for a job waits here
    // until the tracker marks the attempt as released.
    void Finished(const std::optional<FinishedAttempt>& done) {
        if (!done || !done->Released) return;
        AttemptRecord a;
        a.JobId = done->JobId;
        // If the finished job is not the one in Open, its start is unknown: the attempt then
        // starts now and lasts 0 ms.
        a.StartedAt = Open.JobId == done->JobId ? Open.StartedAt : NowInstant();
        a.FinishedAt = NowInstant();
        a.DurationMs =
            Open.JobId == done->JobId
                ? std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Open.Started)
                      .count()
                : 0;
        a.Result = done->Result;
        a.ErrorCode = done->ErrorCode;
        a.Detail = Utf8FromCp1250(done->Detail);
        // Only an unconfirmed attempt is put down to the shutdown; a job confirmed while stopping
        // is recorded like any other.
        a.DuringShutdown = Stopping() && done->Result == Outcome::Unconfirmed;
        std::string error;
        // Returns the new state of the job, or an empty string if storing failed. "pending" means
        // that the job will be handed out again.
        const std::string state = Db->RecordAttempt(a, Retries, &error);
        if (state.empty()) {
            Fail("storing the outcome of job " + std::to_string(a.JobId), error);
            return;
        }
        std::string line = "[job " + std::to_string(a.JobId) + "] " + Open.Label + ": " + OutcomeName(a.Result);
        if (!a.ErrorCode.empty()) line += " (" + a.ErrorCode + ")";
        if (state == "pending") line += a.DuringShutdown ? ", again at the next start" : ", to be tried again";
        Say(a.FinishedAt, line);
        PolledEmpty = false;
    }
};

Host* Of(void* host) { return static_cast<Host*>(host); }

// Falls back to the reference for a null or unconvertible value. A caller that must tell this from
// a real time passes usable, as PostWakeUpEvent does.
int64_t InstantOf(const DateTime* value, int64_t reference, bool* usable = nullptr) {
    WallTime wall;
    const bool ok = value != nullptr && WallFromDateTime(*value, &wall);
    if (usable) *usable = ok;
    return ok ? InstantOfWall(wall, reference) : reference;
}

// Cuts the text to PBX_JOB_TEXT_SIZE - 1 bytes and ends it with a NUL. Taking the array by
// reference makes the compiler reject a field of another size.
void CopyText(char (&field)[PBX_JOB_TEXT_SIZE], const std::string& text) {
    const size_t n = std::min(text.size(), static_cast<size_t>(PBX_JOB_TEXT_SIZE - 1));
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

// Reads back the id that GetJob wrote into Text14: job 17 travels as "17". strnlen stays inside
// the field even without a NUL. A null record or a text that is no 32-bit number gives 0.
int64_t JobIdOf(const JobRecord* job) {
    if (job == nullptr) return 0;
    const std::string text(job->Text14, strnlen(job->Text14, PBX_JOB_TEXT_SIZE));
    int32_t id = 0;
    return ParseInt32(text, &id) ? id : 0;
}

// A job the driver must not see (a room it would send wrongly): refused here.
void RefuseUnsendable(Host* h, const QueuedJob& job, const std::string& why) {
    AttemptRecord a;
    a.JobId = job.Id;
    // Start and end are the same instant, since the job is never handed to the driver.
    a.StartedAt = a.FinishedAt = NowInstant();
    a.Result = Outcome::Refused;
    a.Detail = why;
    std::string error;
    if (h->Db->RecordAttempt(a, h->Retries, &error).empty())
        h->Fail("refusing job " + std::to_string(job.Id), error);
    else
        Say(a.FinishedAt, "[job " + std::to_string(job.Id) + "] refused: " + why);
}

// Returns 0 with the record filled, or 1 when there is nothing to do. Jobs with an invalid room
// are refused inside the loop, so the driver gets the next sendable one in the same call.
int32_t GetJob(void* host, JobRecord* job) {
    Host* h = Of(host);
    const auto now = std::chrono::steady_clock::now();
    if (h->PolledEmpty && now - h->LastEmptyPoll < kIdleJobPoll) return 1;
    for (;;) {
        std::string error;
        const std::optional<QueuedJob> next = h->Db->NextPendingJob(&error);
        if (!next) {
            if (!error.empty()) h->Fail("reading the job queue", error);
            // A failed read is treated like an empty queue, so a broken database is asked, and
            // reported, at most once per poll interval.
            h->PolledEmpty = true;
            h->LastEmptyPoll = now;
            return 1;
        }
        std::string why;
        if (!IsValidRoom(next->Room, &why)) {
            RefuseUnsendable(h, *next, why);
            continue;
        }
        const std::optional<JobKind> kind = KindFromName(next->KindText);
        // A kind this program does not know goes out under its own name as
        // the code; the driver reports it back as unknown ("0003").
        CopyText(job->Code, kind ? KindCode(*kind) : next->KindText);
        CopyText(job->Extension, next->Room);
        if (kind && IsWakeUpKind(*kind)) {
            WallTime day, time;
            const bool ok = ParseDate(next->WakeUpDate, &day) && ParseHourMinute(next->WakeUpTime, &time);
            if (ok) {
                job->WakeUpDay = DateTimeFromWall(day);
                job->WakeUpTime = DateTimeFromWall(WallTime{1899, 12, 30, time.Hour, time.Minute, 0});
                // Keeps only the fraction of the day, whatever whole days the conversion yields:
                // 6:30 becomes 6.5 / 24, about 0.2708.
                job->WakeUpTime.Days -= std::floor(job->WakeUpTime.Days);
            } else {
                // If either text does not parse, both fields go out with a nonzero status, and the
                // job still reaches the driver.
                job->WakeUpDay = DateTime{0.0, 1};
                job->WakeUpTime = DateTime{0.0, 1};
            }
        }
        // The id travels in the record, which is how ReleaseJob and SetJobError know the job they
        // are called for.
        CopyText(job->Text14, std::to_string(next->Id));
        // Begin can hand back an earlier attempt. It has to be finished before the lines below
        // overwrite Open, from which Finished takes its label and start.
        h->Finished(h->Tracker.Begin(next->Id, kind.value_or(JobKind::CheckIn)));
        h->Open.JobId = next->Id;
        h->Open.Label = next->KindText + " " + next->Room;
        h->Open.StartedAt = NowInstant();
        h->Open.Started = std::chrono::steady_clock::now();
        return 0;
    }
}

int32_t ReleaseJob(void* host, JobRecord* job) {
    Host* h = Of(host);
    h->Finished(h->Tracker.Released(JobIdOf(job)));
    return 0;
}

// A null code counts as an empty one. The result goes through Finished like the others, so it is
// stored only if the tracker has it released.
int32_t SetJobError(void* host, const char* code, JobRecord* job) {
    Host* h = Of(host);
    h->Finished(h->Tracker.JobError(JobIdOf(job), code ? code : ""));
    return 0;
}

int32_t ReadByte(void* host, unsigned char* byte) { return Of(host)->Line->ReadByte(byte); }

int32_t WriteData(void* host, const char* bytes, int32_t count) {
    if (count < 0) return 1;
    return Of(host)->Line->Write(bytes, count);
}

// The way a stop reaches the driver: the signal sets the flag, the driver asks here, and RunHost
// goes on once Run has returned.
int32_t IsStopRequested(void* host) { return Of(host)->Stopping() ? 1 : 0; }

// Returns 0 whether or not the charge was stored; failures appear only on the console. A charge
// without a usable start is dropped before it reaches the database.
int32_t PostCallCharge(void* host, int32_t, const DateTime* start, const DateTime*, const DateTimeSpan* duration,
                       const char* room, int32_t, double charge, const char* calledNumber) {
    Host* h = Of(host);
    ChargeRecord c;
    c.ReceivedAt = NowInstant();
    if (start == nullptr || !WallFromDateTime(*start, &c.StartWall)) {
        Say(c.ReceivedAt, "[charge] a charge with an unusable start was not stored");
        return 0;
    }
    c.Start = InstantOfWall(c.StartWall, c.ReceivedAt);
    c.Room = Utf8FromCp1250(room ? room : "");
    c.Number = Utf8FromCp1250(calledNumber ? calledNumber : "");
    // The span counts days, so 90 seconds arrive as about 0.00104167. Rounding is needed because
    // the fraction is inexact and cutting it off could give 89. Infinite or NaN spans become 0, as
    // llround has no defined result for them.
    c.DurationSeconds =
        duration && duration->Status == 0 && std::isfinite(duration->Days) ? std::llround(duration->Days * 86400.0) : 0;
    c.Amount = charge;
    std::string error;
    const ChargeResult r = h->Db->AddCharge(c, &error);
    if (!r.Stored)
        h->Fail("storing a call charge", error);
    else if (r.Duplicate)
        Say(c.ReceivedAt, "[charge] room " + c.Room + " " + c.Number + " " + IsoLocal(c.Start) +
                              ": the same as charge " + std::to_string(r.Id) + ", not billed again");
    return 0;
}

int32_t PostRoomStatus(void* host, const char*, const DateTime*, const DateTime* reported, const char* room,
                       const char* employer, const char* status) {
    Host* h = Of(host);
    const int64_t now = NowInstant();
    std::string error;
    if (!h->Db->AddRoomStatus(now, InstantOf(reported, now), Utf8FromCp1250(room ? room : ""),
                              Utf8FromCp1250(employer ? employer : ""), Utf8FromCp1250(status ? status : ""), &error))
        h->Fail("storing a room status", error);
    return 0;
}

// Stores what the exchange reports about a wake-up call. Codes "14" and "15" confirm a setting or
// a cancellation and are tied to the open job; other codes get job id 0.
int32_t PostWakeUpEvent(void* host, const char* code, const DateTime*, const DateTime* wakeUp, const char* room,
                        const DateTime*, const char* status) {
    Host* h = Of(host);
    const int64_t now = NowInstant();
    const std::string c = code ? code : "";
    const std::string kind = c == "22"   ? "status"
                             : c == "14" ? "set-confirmed"
                             : c == "15" ? "cancel-confirmed"
                                         : "other";
    bool usable = false;
    const int64_t at = InstantOf(wakeUp, now, &usable);
    // Read before WakeUpConfirmed below, which can end the attempt and with it the open job.
    const int64_t jobId = c == "14" || c == "15" ? h->Tracker.OpenJob() : 0;
    std::string error;
    // An unusable time is stored as no time at all, not as the fallback value of InstantOf.
    if (!h->Db->AddWakeUpEvent(now, c, kind, Utf8FromCp1250(room ? room : ""),
                               usable ? std::optional<int64_t>(at) : std::nullopt, Utf8FromCp1250(status ? status : ""),
                               jobId, &error))
        h->Fail("storing a wake-up event", error);
    h->Finished(h->Tracker.WakeUpConfirmed(c));
    return 0;
}

// The tracker and the two timeout checks get the raw bytes, before conversion and before line ends
// are cut off, so those comparisons are exact. The database and the console get the trimmed UTF-8
// text.
int32_t ShowMessage(void* host, const DateTime* when, const char* text) {
    Host* h = Of(host);
    const std::string raw = text ? text : "";
    h->Tracker.Shown(raw);
    const int64_t at = InstantOf(when, NowInstant());
    std::string utf8 = Utf8FromCp1250(raw);
    while (!utf8.empty() && (utf8.back() == '\n' || utf8.back() == '\r')) utf8.pop_back();
    std::string error;
    if (!h->Db->AddMessage(at, utf8, h->Stopping(), &error)) h->Fail("storing a staff message", error);
    Say(at, TerminalLine(utf8));
    if (raw == kJobTimeout) h->LinkEvent("timeout", h->Cause(), "");
    if (raw == kKeepAliveTimeout) h->LinkEvent("keepalive_timeout", h->Cause(), "");
    return 0;
}

// The event is recorded before the lock is taken, as in OnLink. Clearing an alarm is put down to
// the link even during a shutdown.
int32_t SetAlarm(void* host, int32_t raised) {
    Host* h = Of(host);
    h->LinkEvent(raised ? "alarm_raised" : "alarm_cleared", raised ? h->Cause() : "link", "");
    std::lock_guard<std::mutex> lock(h->StateMutex);
    h->Alarm = raised ? 1 : 0;
    h->SaveState();
    return 0;
}

int32_t GetLinkState(void* host) { return Of(host)->Line->State(); }

int32_t ResetLink(void* host) {
    Host* h = Of(host);
    h->Line->Reset(h->Stopping() ? "the host is stopping" : "asked by the driver");
    return 0;
}

std::string ExecutableDirectory() {
    std::vector<char> buffer(4096);
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    // readlink adds no NUL and cuts a long path silently, so a completely filled buffer counts as
    // a failure and gives an empty string.
    if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return std::string();
    std::string path(buffer.data(), static_cast<size_t>(n));
    return path.substr(0, path.rfind('/'));
}

}  // namespace

// Needs both the program in its build directory and a readable driver there, so an installed copy
// uses the installed defaults even on a machine that has a build tree.
bool RunsFromBuildTree() {
#if defined(PBXHOST_BUILD_DIR) && defined(PBXHOST_BUILD_DRIVER)
    return ExecutableDirectory() == PBXHOST_BUILD_DIR && ::access(PBXHOST_BUILD_DRIVER, R_OK) == 0;
#else
    return false;
#endif
}

std::string DefaultDriverPath() {
#if defined(PBXHOST_BUILD_DRIVER)
    if (RunsFromBuildTree()) return PBXHOST_BUILD_DRIVER;
#endif
    // Without a slash in the name, dlopen looks in the system's library search path.
    return "libpbxlink.so.0";
}

std::string DefaultDatabasePath() { return RunsFromBuildTree() ? "pbxhost.db" : kInstalledDatabase; }

// Sets things up in a fixed order: driver library, link, database, lock, state, signals. Failures
// on the way return 1. It then blocks until the driver's Run returns and takes things down again.
int RunHost(const RunOptions& options) {
    auto fail = [](const std::string& line) {
        std::fprintf(stderr, "pbxhost: %s\n", line.c_str());
        return 1;
    };
    const std::string driverPath = options.Driver.empty() ? DefaultDriverPath() : options.Driver;
    // RTLD_NOW makes a missing symbol fail here, with a message, instead of in the middle of a
    // run.
    void* library = dlopen(driverPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return fail("cannot load the driver " + driverPath + ": " + dlerror());
    using RunFunction = int32_t (*)(DriverContext*);
    auto run = reinterpret_cast<RunFunction>(dlsym(library, "Run"));
    if (run == nullptr) return fail(driverPath + " has no Run: it is not the pbxlink driver");

    Host host;
    host.Retries = options.Retries;
    host.Pid = static_cast<int64_t>(getpid());
    host.StartedAt = NowInstant();
    // The callback keeps a reference to host, which is declared first so that it is destroyed
    // after the link.
    Link link(options.Link,
              [&host](const std::string& event, const std::string& detail) { host.OnLink(event, detail); });
    host.Line = &link;

    // The link first: a port in use or a missing device writes nothing.
    // It connects only once this run holds the database.
    std::string error;
    if (!link.Start(&error)) return fail(error);

    std::unique_ptr<Store> store = Store::Open(options.Database, OpenMode::CreateOrMigrate, &error);
    if (!store) return fail(error);
    // One run per database: the lock lives as long as this descriptor,
    // which is closed only after the database (closing any descriptor of
    // the file would drop SQLite's own locks).
    const int lockFd = ::open(options.Database.c_str(), O_RDONLY | O_CLOEXEC);
    // LOCK_NB makes a second run fail at once instead of waiting for the first one to end.
    if (lockFd < 0 || flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        store.reset();
        if (lockFd >= 0) ::close(lockFd);
        return fail("another pbxhost run holds " + options.Database);
    }
    host.Db = store.get();
    host.SaveState();
    // From here on link events can arrive, and OnLink writes them through host.Db, which therefore
    // has to be set first.
    link.Begin();

    struct sigaction action{};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Writing to a connection that the other side has closed then returns an error instead of
    // killing the process.
    signal(SIGPIPE, SIG_IGN);

    if (options.Link.Kind == LinkOptions::Mode::Listen) {
        std::lock_guard<std::mutex> lock(g_consoleMutex);
        std::fprintf(stdout, "listening %s:%u\n", options.Link.Host.c_str(), static_cast<unsigned>(link.ListenPort()));
        std::fflush(stdout);
    }

    DriverContext context{};
    context.Host = &host;
    context.GetJob = GetJob;
    context.ReleaseJob = ReleaseJob;
    context.SetJobError = SetJobError;
    context.ReadByte = ReadByte;
    context.WriteData = WriteData;
    context.IsStopRequested = IsStopRequested;
    context.PostCallCharge = PostCallCharge;
    context.PostRoomStatus = PostRoomStatus;
    context.PostWakeUpEvent = PostWakeUpEvent;
    context.ShowMessage = ShowMessage;
    context.SetAlarm = SetAlarm;
    context.GetLinkState = GetLinkState;
    context.ResetLink = ResetLink;
    // Only the pointer is handed over; options outlives the driver's thread, which is joined
    // before this function returns.
    context.TraceName = options.TraceName.c_str();
    context.TraceNumber = options.TraceNumber;

    std::thread driver([&] { run(&context); });
    driver.join();

    // An attempt still open when the driver returns is closed here, while the database is still
    // there to take it.
    host.Finished(host.Tracker.End());
    link.Stop();
    // Changed without StateMutex, which relies on the link reporting nothing more after Stop. Pid
    // 0 takes this process out of the stored state.
    host.LinkUp = false;
    host.Pid = 0;
    host.SaveState();
    Say(NowInstant(), "[host] stopped");
    store.reset();
    ::close(lockFd);
    // The library stays loaded: nothing of it runs any more, and unloading
    // it gains nothing before the process ends.
    return 0;
}

}  // namespace pbxhost
