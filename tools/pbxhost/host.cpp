// host.cpp: the DriverContext's callbacks.
#include "host.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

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

// The driver's echo of each packet the PBX sent; --show staff leaves it out.
const char kPacketEcho[] = "Primljen je paket: ";
// ShowMessage recognises the two timeouts by comparing the driver's message with these texts byte
// for byte, so they have to change together with the driver's wording.
const char kJobTimeout[] = "Istek vremena za odgovor: Telefonska Centrala se ne odaziva";
const char kKeepAliveTimeout[] = "Telefonska centrala ne odgovara na poruku keepAlive";

constexpr auto kIdleJobPoll = std::chrono::milliseconds(200);
constexpr auto kFirstBackOff = std::chrono::milliseconds(50);
constexpr auto kLastBackOff = std::chrono::milliseconds(2000);
constexpr auto kFaultLineEvery = std::chrono::minutes(1);
// For this long after a posting callback held the driver while the database
// would not take a record (longer than the driver's wait for an answer),
// the driver's time-outs, its alarm and its link resets are the storage's
// doing, not the link's.
constexpr auto kStorageBlame = std::chrono::seconds(30);
// The run's heartbeat is committed this often while the driver calls back
// (it does many times a second, the link quiet or down), and not at all
// once it has not for kDriverSilent or while storing fails.
constexpr auto kHeartbeatEvery = std::chrono::seconds(10);
constexpr auto kDriverSilent = std::chrono::seconds(20);
constexpr int64_t kNever = INT64_MIN;

using Clock = std::chrono::steady_clock;

void ConsoleSay(int64_t at, const std::string& line) { Say(at, line); }

struct OpenAttempt {
    int64_t JobId = 0;
    int64_t AttemptId = 0;  // its in-flight row
    std::string Label;      // "checkin 101"
    int64_t StartedAt = 0;
    Clock::time_point Started;
};

// An outcome not stored yet, with the words its line will say.
struct HeldOutcome {
    AttemptRecord Record;
    std::string Label;
};

// One storage fault's course: the back-off, and when the staff last heard.
struct FaultCourse {
    bool Active = false;
    Clock::time_point Since, LastSaid, NextTry;
    std::chrono::milliseconds Delay = kFirstBackOff;
};

enum class Kept { Stored, Refused, Stopped };

// A small JSON object of a record's fields, for the quarantine.
class JsonFields {
public:
    JsonFields& Text(const char* name, const std::string& value) {
        Name(name);
        Quoted(value);
        return *this;
    }
    JsonFields& Number(const char* name, int64_t value) {
        Name(name);
        out_ += std::to_string(value);
        return *this;
    }
    JsonFields& Amount(const char* name, double value) {
        Name(name);
        // JSON has no NaN or infinity: those go as text.
        if (std::isfinite(value))
            out_ += AmountText(value);
        else
            Quoted(AmountText(value));
        return *this;
    }
    std::string Done() const { return out_ + "}"; }

private:
    void Name(const char* name) {
        out_ += out_.size() > 1 ? "," : "";
        Quoted(name);
        out_ += ":";
    }
    void Quoted(const std::string& text) {
        static const char kHex[] = "0123456789abcdef";
        out_ += '"';
        for (const char ch : text) {
            const auto c = static_cast<unsigned char>(ch);
            if (c == '"' || c == '\\') {
                out_ += '\\';
                out_ += ch;
            } else if (c < 0x20) {
                out_ += "\\u00";
                out_ += kHex[c >> 4];
                out_ += kHex[c & 15];
            } else {
                out_ += ch;
            }
        }
        out_ += '"';
    }
    std::string out_ = "{";
};

}  // namespace

struct Host {
    Store* Db = nullptr;
    Link* Line = nullptr;
    int Retries = 2;
    int64_t WakeUpExpiry = 600;  // seconds
    HostSeams Seams;
    ShowMode Show = ShowMode::All;
    int64_t Pid = 0;
    int64_t StartedAt = 0;

    AttemptTracker Tracker;
    OpenAttempt Open;
    Clock::time_point LastEmptyPoll{};
    // Set when a poll finds no job. Finished clears it, so after a stored outcome the next GetJob
    // reads the queue at once and finds a job that went back to pending.
    bool PolledEmpty = false;
    std::mutex StateMutex;  // the link's own thread reports events too
    bool LinkUp = false;
    int64_t LinkSince = 0;
    int Alarm = 0;

    bool Recovered = false;           // the last run's in-flight attempts are marked
    std::optional<HeldOutcome> Held;  // an outcome to store before the next job
    FaultCourse JobFault;             // storing for the job queue fails
    // When a posting callback last held the driver in a storage wait (the
    // steady clock's count), kNever before any.
    std::atomic<int64_t> StorageHeldAt{kNever};
    // For the heartbeat: when the driver last called back (the steady
    // clock's count), whether anything came from the PBX since the last
    // heartbeat, and whether storing for the job queue fails.
    std::atomic<int64_t> DriverSeenAt{kNever};
    std::atomic<bool> Received{false};
    std::atomic<bool> JobStoreFailing{false};

    Clock::time_point Now() const { return Seams.Now(); }
    bool Stopping() const { return Seams.StopRequested(); }
    void NoteStorageHeld() { StorageHeldAt.store(Now().time_since_epoch().count()); }
    void DriverSeen() { DriverSeenAt.store(Now().time_since_epoch().count(), std::memory_order_relaxed); }
    bool Within(const std::atomic<int64_t>& at, Clock::duration span) const {
        const int64_t count = at.load();
        return count != kNever && Now() - Clock::time_point(Clock::duration(count)) < span;
    }
    // One heartbeat, with the last receipt when something came: committed
    // only while the driver calls back and storing works, so a hung driver
    // or a database that takes nothing stops it.
    bool Beat() {
        if (!Within(DriverSeenAt, kDriverSilent) || JobStoreFailing.load() || Within(StorageHeldAt, kHeartbeatEvery))
            return false;
        const int64_t now = NowInstant();
        const int64_t received = Received.exchange(false) ? now : 0;
        std::string error;
        if (Db->Heartbeat(now, received, &error)) return true;
        if (received != 0) Received.store(true);
        return false;
    }
    // What a time-out, an alarm or a link reset is put down to.
    const char* Cause() const {
        if (Stopping()) return "shutdown";
        const int64_t held = StorageHeldAt.load();
        if (held != kNever && Now() - Clock::time_point(Clock::duration(held)) < kStorageBlame) return "storage";
        return "link";
    }
    void Say(int64_t at, const std::string& line) const { Seams.Say(at, line); }
    // One of pbxhost's lines that tells what happened (a job's outcome, a
    // link event), not an error: --show none leaves it out.
    void Note(int64_t at, const std::string& line) const {
        if (Show != ShowMode::None) Say(at, line);
    }

    void Fail(const std::string& what, const std::string& error) {
        Say(NowInstant(), "[database] " + what + " failed: " + error);
    }

    // The staff's line for a storage fault: at its start, then once a
    // minute while it lasts; to the terminal and, when it takes writes,
    // the messages table. It is never a link event or the alarm.
    void FaultLine(FaultCourse& c, const std::string& what, const std::string& error, const std::string& meanwhile) {
        const Clock::time_point now = Now();
        if (!c.Active) {
            c = FaultCourse{};
            c.Active = true;
            c.Since = now;
        } else if (now - c.LastSaid < kFaultLineEvery) {
            return;
        }
        c.LastSaid = now;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - c.Since).count();
        std::string line = "[database] " + what + " failed: " + error + "; " + meanwhile;
        if (seconds > 0) line += " (failing for " + std::to_string(seconds) + " s)";
        const int64_t at = NowInstant();
        Say(at, line);
        std::string ignored;
        Db->AddMessage(at, line, Stopping(), &ignored);
    }

    void FaultOver(FaultCourse& c, const std::string& what) {
        if (&c == &JobFault) JobStoreFailing.store(false);
        if (!c.Active) return;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Now() - c.Since).count();
        Say(NowInstant(), "[database] " + what + " works again, after " + std::to_string(seconds) + " s");
        c = FaultCourse{};
    }

    // Runs `attempt` until it stores, its record is refused for its
    // content (the refusal in `refusal`), or a stop is asked; a stop closes
    // the link first, so that the acknowledgment that follows never reaches
    // the PBX.
    Kept Keep(const std::string& what, const std::function<bool(std::string*, Fault*)>& attempt, std::string* refusal) {
        FaultCourse course;
        for (;;) {
            std::string error;
            Fault fault = Fault::None;
            if (course.Active) NoteStorageHeld();
            if (attempt(&error, &fault)) {
                FaultOver(course, "storing " + what);
                return Kept::Stored;
            }
            if (fault == Fault::Content) {
                FaultOver(course, "storing " + what);
                *refusal = error;
                return Kept::Refused;
            }
            FaultLine(course, "storing " + what, error, "the PBX keeps the record until it is stored");
            NoteStorageHeld();
            if (Stopping()) {
                Say(NowInstant(), "[database] stopping with " + what +
                                      " not stored: the link is closed unacknowledged, and the PBX sends it again");
                Line->Reset("the host is stopping with a record not stored");
                return Kept::Stopped;
            }
            Seams.Sleep(course.Delay);
            course.Delay =
                std::min(course.Delay * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kLastBackOff));
        }
    }

    // A record from the PBX: stored, or quarantined whole when refused for
    // what it holds, before the callback returns.
    void Post(const char* kind, const std::string& what, int64_t receivedAt, const std::string& fields,
              const std::function<bool(std::string*, Fault*)>& attempt) {
        Received.store(true);
        std::string refusal;
        if (Keep(what, attempt, &refusal) == Kept::Refused) Quarantine(kind, what, receivedAt, fields, refusal);
    }

    void Quarantine(const char* kind, const std::string& what, int64_t receivedAt, const std::string& fields,
                    const std::string& refusal) {
        Say(receivedAt, "[database] " + what + " was refused (" + refusal + "); kept in the quarantine: " + fields);
        std::string again;
        const auto quarantine = [&](std::string* error, Fault* fault) {
            return Db->AddQuarantine(kind, receivedAt, fields, refusal, error, fault);
        };
        if (Keep("a quarantined " + what, quarantine, &again) == Kept::Refused)
            Say(receivedAt, "[database] " + what + " could not be quarantined either (" + again + ")");
    }

    // A failure on the way to handing out a job: GetJob answers "no job
    // now" until the next try, which backs off as a posting does.
    void JobStoreFailed(const std::string& what, const std::string& error) {
        JobStoreFailing.store(true);
        FaultLine(JobFault, what, error, "no job goes out until it is stored");
        JobFault.NextTry = Now() + JobFault.Delay;
        JobFault.Delay =
            std::min(JobFault.Delay * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kLastBackOff));
    }

    // Writes the whole state in one call. Callers hold StateMutex while the link can report
    // events; RunHost calls it without the lock before Begin and after Stop.
    void SaveState() {
        std::string error;
        if (!Db->SetHostState(Pid, StartedAt, LinkUp ? "up" : "down", LinkSince, Alarm, LinkUp ? Line->Peer() : "",
                              &error))
            Fail("storing the host state", error);
    }

    void LinkEvent(const std::string& event, const std::string& cause, const std::string& detail) {
        const int64_t now = NowInstant();
        std::string error;
        if (!Db->AddLinkEvent(now, event, cause, detail, &error)) Fail("storing a link event", error);
        Note(now,
             "[link] " + event + (cause == "link" ? "" : " (" + cause + ")") + (detail.empty() ? "" : ": " + detail));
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

    // The in-flight attempts a previous run left: interrupted, counted.
    bool RecoverInFlight() {
        std::vector<InterruptedAttempt> found;
        std::string error;
        if (!Db->InterruptInFlight(NowInstant(), Retries, &found, &error)) {
            JobStoreFailed("marking the last run's attempts interrupted", error);
            return false;
        }
        Recovered = true;
        FaultOver(JobFault, "storing for the job queue");
        for (const InterruptedAttempt& i : found)
            Note(NowInstant(),
                 "[job " + std::to_string(i.JobId) +
                     "] interrupted: the last run stopped while it was out, and the PBX may have done it; " +
                     (i.JobState == "pending" ? "to be tried again" : "given up: " + i.JobState));
        return true;
    }

    // Stores an outcome; false when it is held for the next try.
    bool StoreOutcome(const HeldOutcome& held) {
        std::string error;
        Fault fault = Fault::None;
        const AttemptRecord& a = held.Record;
        const std::string state = Db->RecordAttempt(a, Retries, &error, &fault);
        if (state.empty() && fault != Fault::Content) {
            JobStoreFailed("storing the outcome of job " + std::to_string(a.JobId), error);
            return false;
        }
        FaultOver(JobFault, "storing for the job queue");
        if (state.empty()) {
            Fail("storing the outcome of job " + std::to_string(a.JobId) + " (" + OutcomeName(a.Result) + ")", error);
            return true;
        }
        std::string line = "[job " + std::to_string(a.JobId) + "] " + held.Label + ": " + OutcomeName(a.Result);
        if (!a.ErrorCode.empty()) line += " (" + a.ErrorCode + ")";
        if (state == "pending") line += a.DuringShutdown ? ", again at the next start" : ", to be tried again";
        Note(a.FinishedAt, line);
        PolledEmpty = false;
        return true;
    }

    void Finished(const std::optional<FinishedAttempt>& done) {
        if (!done) return;
        const bool open = Open.JobId == done->JobId;
        HeldOutcome held;
        held.Label = open ? Open.Label : "job";
        AttemptRecord& a = held.Record;
        a.JobId = done->JobId;
        a.AttemptId = open ? Open.AttemptId : 0;
        a.StartedAt = open ? Open.StartedAt : NowInstant();
        a.FinishedAt = NowInstant();
        a.DurationMs = open ? std::chrono::duration_cast<std::chrono::milliseconds>(Now() - Open.Started).count() : 0;
        a.Result = done->Result;
        a.ErrorCode = done->ErrorCode;
        a.Detail = Utf8FromCp1250(done->Detail);
        a.DuringShutdown = Stopping() && done->Result == Outcome::Unconfirmed;
        if (!done->Released) {
            // Taken as the host stopped: the driver sent nothing.
            if (a.AttemptId == 0) return;
            a.Result = Outcome::Unconfirmed;
            a.DuringShutdown = true;
            a.Detail = "not sent: pbxhost was stopping";
        }
        if (open) Open = OpenAttempt{};
        if (!StoreOutcome(held)) Held = std::move(held);
    }
};

namespace {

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
    HeldOutcome held;
    held.Label = job.KindText + " " + job.Room;
    held.Record.JobId = job.Id;
    held.Record.StartedAt = held.Record.FinishedAt = NowInstant();
    held.Record.Result = Outcome::Refused;
    held.Record.Detail = why;
    if (!h->StoreOutcome(held)) h->Held = std::move(held);
}

// A wake-up another program queued for a time the clock skips (the hour
// lost when clocks go forward) would ring an hour late: refused here, as
// `pbxhost job` refuses it. A date or time that does not parse goes out
// invalid, and the driver refuses it.
bool RingsAtItsTime(const QueuedJob& job, std::string* why) {
    if (KindFromName(job.KindText) != JobKind::WakeUp) return true;
    WallTime at, time;
    if (!ParseDate(job.WakeUpDate, &at) || !ParseHourMinute(job.WakeUpTime, &time)) return true;
    at.Hour = time.Hour;
    at.Minute = time.Minute;
    int64_t rings = 0;
    if (WakeUpInstant(at, &rings)) return true;
    *why = "a wake-up at " + job.WakeUpDate + " " + job.WakeUpTime +
           " cannot ring: the local clock skips that time when it goes forward";
    return false;
}

// A wake-up whose time passed while it waited in the queue (the link was
// down, the run stopped) would ring late, perhaps hours late: more than
// `expiry` seconds past its time at `now`, it is refused with the detail
// "expired" and never sent. One less late goes out and rings at once.
bool StillInTime(const QueuedJob& job, int64_t now, int64_t expiry, int64_t* late) {
    if (KindFromName(job.KindText) != JobKind::WakeUp) return true;
    WallTime at, time;
    if (!ParseDate(job.WakeUpDate, &at) || !ParseHourMinute(job.WakeUpTime, &time)) return true;
    at.Hour = time.Hour;
    at.Minute = time.Minute;
    int64_t rings = 0;
    if (!WakeUpInstant(at, &rings)) return true;  // RingsAtItsTime's to refuse
    *late = now - rings;
    return *late <= expiry;
}

int32_t GetJob(void* host, JobRecord* job) {
    Host* h = Of(host);
    h->DriverSeen();
    if (h->Stopping()) return 1;
    const Clock::time_point now = h->Now();
    if (h->JobFault.Active && now < h->JobFault.NextTry) return 1;
    if (!h->Recovered && !h->RecoverInFlight()) return 1;
    // A released wake-up still waiting for its confirmation ends here, so
    // that its outcome is stored before its row could be chosen again.
    if (h->Tracker.OpenJob() != 0) h->Finished(h->Tracker.End());
    // No job goes out while an outcome is unstored: its row is still
    // pending and would be handed out again.
    if (h->Held) {
        if (!h->StoreOutcome(*h->Held)) return 1;
        h->Held.reset();
    }
    if (h->PolledEmpty && now - h->LastEmptyPoll < kIdleJobPoll) return 1;
    int64_t gone = 0;  // a job that left the queue while it was taken
    for (;;) {
        std::string error;
        const std::optional<QueuedJob> next = h->Db->NextPendingJob(&error);
        if (!next) {
            if (!error.empty()) h->Fail("reading the job queue", error);
            h->PolledEmpty = true;
            h->LastEmptyPoll = now;
            return 1;
        }
        std::string why;
        if (!IsValidRoom(next->Room, &why) || !RingsAtItsTime(*next, &why)) {
            RefuseUnsendable(h, *next, why);
            if (h->Held) return 1;
            continue;
        }
        int64_t late = 0;
        if (!StillInTime(*next, NowInstant(), h->WakeUpExpiry, &late)) {
            h->Say(NowInstant(), "[job " + std::to_string(next->Id) + "] the wake-up at " + next->WakeUpDate + " " +
                                     next->WakeUpTime + " in room " + next->Room + " is " + std::to_string(late / 60) +
                                     " min past its time (more than " + std::to_string(h->WakeUpExpiry / 60) +
                                     " min): expired, not sent");
            RefuseUnsendable(h, *next, "expired");
            if (h->Held) return 1;
            continue;
        }
        // Committed before anything is sent: a run killed while the job is
        // out leaves it in flight, and the next run counts it.
        Fault fault = Fault::None;
        const int64_t attemptId = h->Db->BeginAttempt(next->Id, NowInstant(), &error, &fault);
        if (attemptId <= 0) {
            // Cancelled since it was read: the next one (once, so that a
            // job that can never be begun is not tried without end).
            if (fault == Fault::Content && next->Id != gone) {
                gone = next->Id;
                continue;
            }
            h->JobStoreFailed("recording an attempt of job " + std::to_string(next->Id), error);
            return 1;
        }
        h->FaultOver(h->JobFault, "storing for the job queue");
        const std::optional<JobKind> kind = KindFromName(next->KindText);
        *job = JobRecord{};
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
                job->WakeUpTime.Days -= std::floor(job->WakeUpTime.Days);
            } else {
                job->WakeUpDay = DateTime{0.0, 1};
                job->WakeUpTime = DateTime{0.0, 1};
            }
        }
        CopyText(job->Text14, std::to_string(next->Id));
        h->Finished(h->Tracker.Begin(next->Id, kind.value_or(JobKind::CheckIn)));
        h->Open.JobId = next->Id;
        h->Open.AttemptId = attemptId;
        h->Open.Label = next->KindText + " " + next->Room;
        h->Open.StartedAt = NowInstant();
        h->Open.Started = h->Now();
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

int32_t ReadByte(void* host, unsigned char* byte) {
    Host* h = Of(host);
    h->DriverSeen();
    const int32_t answer = h->Line->ReadByte(byte);
    if (answer == 0) h->Received.store(true, std::memory_order_relaxed);
    return answer;
}

int32_t WriteData(void* host, const char* bytes, int32_t count) {
    if (count < 0) return 1;
    return Of(host)->Line->Write(bytes, count);
}

int32_t IsStopRequested(void* host) {
    Host* h = Of(host);
    h->DriverSeen();
    return h->Stopping() ? 1 : 0;
}

int32_t PostCallCharge(void* host, int32_t, const DateTime* start, const DateTime*, const DateTimeSpan* duration,
                       const char* room, int32_t, double charge, const char* calledNumber) {
    Host* h = Of(host);
    ChargeRecord c;
    c.ReceivedAt = NowInstant();
    c.Room = Utf8FromCp1250(room ? room : "");
    c.Number = Utf8FromCp1250(calledNumber ? calledNumber : "");
    c.DurationSeconds =
        duration && duration->Status == 0 && std::isfinite(duration->Days) ? std::llround(duration->Days * 86400.0) : 0;
    c.Amount = charge;
    if (start == nullptr || !WallFromDateTime(*start, &c.StartWall)) {
        // Not billable as it stands, and not to be lost either.
        const std::string fields = JsonFields()
                                       .Text("room", c.Room)
                                       .Text("number", c.Number)
                                       .Text("start_pbx", "")
                                       .Number("duration_s", c.DurationSeconds)
                                       .Amount("amount", c.Amount)
                                       .Done();
        h->Quarantine("charge", "a call charge", c.ReceivedAt, fields, "its start is no usable date and time");
        return 0;
    }
    c.Start = InstantOfWall(c.StartWall, c.ReceivedAt);
    const std::string fields = JsonFields()
                                   .Text("room", c.Room)
                                   .Text("number", c.Number)
                                   .Text("start_pbx", WallText(c.StartWall))
                                   .Text("start", IsoLocal(c.Start))
                                   .Number("duration_s", c.DurationSeconds)
                                   .Amount("amount", c.Amount)
                                   .Done();
    ChargeResult r;
    h->Post("charge", "a call charge", c.ReceivedAt, fields, [&](std::string* error, Fault* fault) {
        r = h->Db->AddCharge(c, error, fault);
        return r.Stored;
    });
    if (r.Stored && r.Duplicate)
        h->Note(c.ReceivedAt, "[charge] room " + c.Room + " " + c.Number + " " + IsoLocal(c.Start) +
                                  ": the same as charge " + std::to_string(r.Id) + ", not billed again");
    return 0;
}

int32_t PostRoomStatus(void* host, const char*, const DateTime*, const DateTime* reported, const char* room,
                       const char* employer, const char* status) {
    Host* h = Of(host);
    const int64_t now = NowInstant();
    const int64_t at = InstantOf(reported, now);
    const std::string r = Utf8FromCp1250(room ? room : ""), e = Utf8FromCp1250(employer ? employer : ""),
                      s = Utf8FromCp1250(status ? status : "");
    const std::string fields =
        JsonFields().Text("reported_at", IsoLocal(at)).Text("room", r).Text("employer", e).Text("status", s).Done();
    h->Post("room_status", "a room status", now, fields,
            [&](std::string* error, Fault* fault) { return h->Db->AddRoomStatus(now, at, r, e, s, error, fault); });
    return 0;
}

int32_t PostWakeUpEvent(void* host, const char* code, const DateTime*, const DateTime* wakeUp, const char* room,
                        const DateTime*, const char* status) {
    Host* h = Of(host);
    const int64_t now = NowInstant();
    const std::string c = code ? code : "";
    const std::string kind = c == "22"   ? "status"
                             : c == "14" ? "set-confirmed"
                             : c == "15" ? "cancel-confirmed"
                                         : "other";
    // A wake-up rings when the clock first shows its time: in the hour that
    // repeats, the first pass, however late the report comes.
    bool usable = false;
    const int64_t at = InstantOf(wakeUp, INT64_MIN, &usable);
    const std::optional<int64_t> wakeUpAt = usable ? std::optional<int64_t>(at) : std::nullopt;
    const int64_t jobId = c == "14" || c == "15" ? h->Tracker.OpenJob() : 0;
    const std::string r = Utf8FromCp1250(room ? room : ""), s = Utf8FromCp1250(status ? status : "");
    JsonFields fields;
    fields.Text("code", c).Text("kind", kind).Text("room", r).Text("wakeup_at", usable ? IsoLocal(at) : "");
    fields.Text("status", s).Number("job_id", jobId);
    h->Post("wakeup_event", "a wake-up event", now, fields.Done(), [&](std::string* error, Fault* fault) {
        return h->Db->AddWakeUpEvent(now, c, kind, r, wakeUpAt, s, jobId, error, fault);
    });
    h->Finished(h->Tracker.WakeUpConfirmed(c));
    return 0;
}

int32_t ShowMessage(void* host, const DateTime* when, const char* text) {
    Host* h = Of(host);
    const std::string raw = text ? text : "";
    h->Tracker.Shown(raw);
    const int64_t at = InstantOf(when, NowInstant());
    std::string utf8 = Utf8FromCp1250(raw);
    while (!utf8.empty() && (utf8.back() == '\n' || utf8.back() == '\r')) utf8.pop_back();
    std::string error;
    if (!h->Db->AddMessage(at, utf8, h->Stopping(), &error)) h->Fail("storing a staff message", error);
    const bool echo = raw.compare(0, sizeof kPacketEcho - 1, kPacketEcho) == 0;
    if (h->Show == ShowMode::All || (h->Show == ShowMode::Staff && !echo)) h->Say(at, TerminalLine(utf8));
    if (raw == kJobTimeout) h->LinkEvent("timeout", h->Cause(), "");
    if (raw == kKeepAliveTimeout) h->LinkEvent("keepalive_timeout", h->Cause(), "");
    return 0;
}

int32_t SetAlarm(void* host, int32_t raised) {
    Host* h = Of(host);
    const std::string cause = raised ? h->Cause() : "link";
    h->LinkEvent(raised ? "alarm_raised" : "alarm_cleared", cause, "");
    std::lock_guard<std::mutex> lock(h->StateMutex);
    // The link's alarm only: one the host's storage wait brought about is
    // stored as such, and the link is not reported in alarm.
    h->Alarm = raised && cause != "storage" ? 1 : 0;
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

// A path as one word for a shell command line: quoted unless it is plain.
std::string ShellWord(const std::string& text) {
    if (!text.empty() &&
        text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+,:@") ==
            std::string::npos)
        return text;
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// How to make a missing directory: the packaged service's two with the
// owner and the mode the package gives them (set-group-ID, so that what a
// member of the group makes there stays the group's), any other as is.
std::string HowToCreate(const std::string& directory) {
    const std::string word = ShellWord(directory);
    const std::string database = kInstalledDatabase;
    if (directory == kInstalledTraceDirectory || directory == database.substr(0, database.rfind('/')))
        return "install -d -o pbxlink -g pbxlink -m 2770 " + word;
    return "mkdir -p " + word;
}

// `directory` exists, is one, and this process may make files in it.
bool DirectoryReady(const std::string& directory, const char* role, const char* option, std::string* why) {
    const std::string shown = TerminalLine(directory);
    struct stat info{};
    if (::stat(directory.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            *why = std::string(role) + " " + shown +
                   " does not exist; create it with: " + TerminalLine(HowToCreate(directory)) +
                   " (or give another with " + option + ")";
        } else {
            *why = std::string("cannot reach ") + role + " " + shown + ": " + std::strerror(errno);
        }
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        *why = std::string(role) + " " + shown + " is not a directory (give another with " + option + ")";
        return false;
    }
    if (::faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        *why = std::string("cannot write in ") + role + " " + shown + " (" + std::strerror(errno) +
               "): run as its owner or a member of its group (the service's user is pbxlink), or give another with " +
               option;
        return false;
    }
    return true;
}

}  // namespace

namespace {

// The run's exclusive lock on the database file. `health` tests it by
// taking a shared lock for a moment, so a lock refused at once may only
// mean a check was looking: it is asked for again for up to two seconds.
bool TakeRunLock(int fd) {
    for (int tries = 0;; ++tries) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK || tries == 40) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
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

const char* ShowModeName(ShowMode mode) {
    switch (mode) {
        case ShowMode::All: return "all";
        case ShowMode::Staff: return "staff";
        case ShowMode::None: return "none";
    }
    return "all";
}

ShowMode DefaultShowMode() { return RunsFromBuildTree() ? ShowMode::All : ShowMode::Staff; }

std::string AbsolutePath(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return error ? path : absolute.lexically_normal().string();
}

std::string RunTraceDirectory() {
    // As the driver reads it: set and not empty wins, taken as it stands.
    const char* chosen = std::getenv("PBXLINK_TRACE_DIR");
    if (chosen != nullptr && *chosen != '\0') return AbsolutePath(chosen);
    if (RunsFromBuildTree()) return ExecutableDirectory();
    return kInstalledTraceDirectory;
}

bool TraceDirectoryReady(const std::string& directory, std::string* why) {
    return DirectoryReady(directory, "the trace directory", "--trace-dir", why);
}

bool DatabaseDirectoryReady(const std::string& path, std::string* why) {
    struct stat info{};
    if (::stat(path.c_str(), &info) == 0 || errno != ENOENT) return true;  // the open tells what else is wrong
    const size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    return DirectoryReady(directory, "the database's directory", "--db", why);
}

HostSession::HostSession(Store* store, Link* link, int retries, HostSeams seams, ShowMode show)
    : host_(std::make_unique<Host>()) {
    if (!seams.Now) seams.Now = [] { return Clock::now(); };
    if (!seams.StopRequested) seams.StopRequested = [] { return g_stopSignal.load(); };
    if (!seams.Sleep)
        seams.Sleep = [stop = seams.StopRequested](std::chrono::milliseconds d) {
            // In short steps, so that a stop asked meanwhile is seen soon.
            const Clock::time_point until = Clock::now() + d;
            for (Clock::time_point now = Clock::now(); now < until && !stop(); now = Clock::now())
                std::this_thread::sleep_for(std::min<Clock::duration>(until - now, std::chrono::milliseconds(20)));
        };
    if (!seams.Say) seams.Say = ConsoleSay;
    host_->Db = store;
    host_->Line = link;
    host_->Retries = retries;
    host_->Seams = std::move(seams);
    host_->Show = show;

    context_.Host = host_.get();
    context_.GetJob = GetJob;
    context_.ReleaseJob = ReleaseJob;
    context_.SetJobError = SetJobError;
    context_.ReadByte = ReadByte;
    context_.WriteData = WriteData;
    context_.IsStopRequested = IsStopRequested;
    context_.PostCallCharge = PostCallCharge;
    context_.PostRoomStatus = PostRoomStatus;
    context_.PostWakeUpEvent = PostWakeUpEvent;
    context_.ShowMessage = ShowMessage;
    context_.SetAlarm = SetAlarm;
    context_.GetLinkState = GetLinkState;
    context_.ResetLink = ResetLink;
}

HostSession::~HostSession() = default;

void HostSession::OnLink(const std::string& event, const std::string& detail) { host_->OnLink(event, detail); }

void HostSession::Started(int64_t pid, int64_t startedAt) {
    host_->Pid = pid;
    host_->StartedAt = startedAt;
    {
        std::lock_guard<std::mutex> lock(host_->StateMutex);
        host_->SaveState();
    }
    host_->DriverSeen();
    std::string error;
    if (!host_->Db->Heartbeat(NowInstant(), 0, &error)) host_->Fail("storing the heartbeat", error);
    // Now, so that a run without jobs marks them too; GetJob tries again
    // when it fails.
    host_->RecoverInFlight();
}

void HostSession::SetWakeUpExpiry(int64_t seconds) { host_->WakeUpExpiry = seconds; }

bool HostSession::Beat() { return host_->Beat(); }

void HostSession::RecordTraceDirectory(const std::string& directory) {
    std::string error;
    if (!host_->Db->SetTraceDirectory(directory, &error)) host_->Fail("storing the trace directory", error);
}

void HostSession::Ended() {
    Host& h = *host_;
    h.Finished(h.Tracker.End());
    if (h.Held && h.StoreOutcome(*h.Held)) h.Held.reset();
    if (h.Held)
        h.Say(NowInstant(), "[database] the outcome of job " + std::to_string(h.Held->Record.JobId) +
                                " is not stored: the next run counts its attempt as interrupted");
    std::lock_guard<std::mutex> lock(h.StateMutex);
    h.LinkUp = false;
    h.Pid = 0;
    h.SaveState();
}

int RunHost(const RunOptions& options) {
    auto fail = [](const std::string& line) {
        std::fprintf(stderr, "pbxhost: %s\n", line.c_str());
        return 1;
    };
    // The trace directory and the database's are checked before anything
    // starts: a run that could not trace would say so at every line, and one
    // without its database's directory would fail only once the link is up.
    const std::string traceDir = options.TraceDir.empty() ? RunTraceDirectory() : AbsolutePath(options.TraceDir);
    std::string why;
    if (!TraceDirectoryReady(traceDir, &why) || !DatabaseDirectoryReady(options.Database, &why)) return fail(why);
    // The driver reads it once, when it first traces.
    if (::setenv("PBXLINK_TRACE_DIR", traceDir.c_str(), 1) != 0)
        return fail("cannot set PBXLINK_TRACE_DIR: " + std::string(std::strerror(errno)));
    const std::string driverPath = options.Driver.empty() ? DefaultDriverPath() : options.Driver;
    void* library = dlopen(driverPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return fail("cannot load the driver " + driverPath + ": " + dlerror());
    using RunFunction = int32_t (*)(DriverContext*);
    auto run = reinterpret_cast<RunFunction>(dlsym(library, "Run"));
    if (run == nullptr) return fail(driverPath + " has no Run: it is not the pbxlink driver");

    // The session is made once the database is open; the link reports
    // nothing before Begin.
    std::unique_ptr<HostSession> session;
    Link link(options.Link, [&session](const std::string& event, const std::string& detail) {
        if (session) session->OnLink(event, detail);
    });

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
    if (lockFd < 0 || !TakeRunLock(lockFd)) {
        store.reset();
        if (lockFd >= 0) ::close(lockFd);
        return fail("another pbxhost run holds " + options.Database);
    }
    session = std::make_unique<HostSession>(store.get(), &link, options.Retries, HostSeams{}, options.Show);
    session->SetWakeUpExpiry(options.WakeUpExpiryMinutes * 60);

    struct sigaction action{};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    Say(NowInstant(), "[host] started: database " + TerminalLine(options.Database) + ", trace directory " +
                          TerminalLine(traceDir) + ", showing " + ShowModeName(options.Show));
    session->Started(static_cast<int64_t>(getpid()), NowInstant());
    link.Begin();

    if (options.Link.Kind == LinkOptions::Mode::Listen) {
        std::lock_guard<std::mutex> lock(g_consoleMutex);
        std::fprintf(stdout, "listening %s:%u\n", options.Link.Host.c_str(), static_cast<unsigned>(link.ListenPort()));
        std::fflush(stdout);
    }

    DriverContext& context = session->Context();
    context.TraceName = options.TraceName.c_str();
    context.TraceNumber = options.TraceNumber;

    session->RecordTraceDirectory(traceDir);
    // The services (the HTTP API) run on threads of their own beside the
    // driver; one that cannot start stops the run before the driver does.
    std::shared_ptr<void> services;
    if (options.StartServices) {
        const RunServices given{options, driverPath, library, link, [](const std::string& line) {
                                    std::lock_guard<std::mutex> lock(g_consoleMutex);
                                    std::fprintf(stdout, "%s\n", line.c_str());
                                    std::fflush(stdout);
                                }};
        std::string why;
        services = options.StartServices(given, &why);
        if (!services) {
            link.Stop();
            session->Ended();
            session.reset();
            store.reset();
            ::close(lockFd);
            return fail(why.empty() ? "the run's services could not start" : why);
        }
    }
    // The heartbeat's own thread, which ends with the driver's.
    std::atomic<bool> driverDone{false};
    std::thread heartbeat([&] {
        for (Clock::time_point next = Clock::now() + kHeartbeatEvery; !driverDone.load();) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (Clock::now() < next) continue;
            session->Beat();
            next = Clock::now() + kHeartbeatEvery;
        }
    });
    std::thread driver([&] { run(&context); });
    driver.join();
    driverDone = true;
    heartbeat.join();

    services.reset();
    link.Stop();
    session->Ended();
    Say(NowInstant(), "[host] stopped");
    session.reset();
    store.reset();
    ::close(lockFd);
    // The library stays loaded: nothing of it runs any more, and unloading
    // it gains nothing before the process ends.
    return 0;
}

}  // namespace pbxhost
