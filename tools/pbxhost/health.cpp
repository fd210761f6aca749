// health.cpp: the conditions, read from the run's flock, host_state, the
// job queue, the quarantine and statvfs.
#include "health.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "local_time.h"
#include "store.h"
#include "texts.h"

namespace pbxhost {

namespace {

// Judges whether a run is alive and well and puts the answer in one line with a matching exit
// status. CheckHealth first probes the lock on the database file, then reads the state, the oldest
// pending job and the quarantine count, and closes the store before it weighs anything. Findings
// gather in a critical and a warning list, and the worst one decides the state. If the file cannot
// be examined or read, the answer is Unknown at once, without measurements.
constexpr int64_t kHeartbeatCritical = 90;
// Decimal megabytes, matching the division by 1000000 in the low-space message.
constexpr uint64_t kLowSpaceBytes = 50ull * 1000 * 1000;

// The switch has no default, so a compiler can warn when an enumerator is added without a word.
// The last return covers a value outside the enumeration.
const char* Word(HealthState state) {
    switch (state) {
        case HealthState::Ok: return "OK";
        case HealthState::Warning: return "WARNING";
        case HealthState::Critical: return "CRITICAL";
        case HealthState::Unknown: return "UNKNOWN";
    }
    return "UNKNOWN";
}

HealthReport Unknown(const std::string& why) { return {HealthState::Unknown, "UNKNOWN: " + why}; }

// A missing field, a null and a value of another type all give no value, so callers handle them in
// one way.
std::optional<int64_t> IntField(const Row& row, const char* name) {
    const Value* v = FieldOf(row, name);
    if (v == nullptr) return std::nullopt;
    if (auto* n = std::get_if<int64_t>(v)) return *n;
    return std::nullopt;
}

// Stored text passes through TerminalLine before it reaches the report line. A missing or non-text
// field is an empty string, which callers take as absent.
std::string TextField(const Row& row, const char* name) {
    const Value* v = FieldOf(row, name);
    if (v == nullptr) return std::string();
    if (auto* t = std::get_if<std::string>(v)) return TerminalLine(*t);
    return std::string();
}

// "YYYY-MM-DDTHH:MM:SS+HH:MM", as IsoLocal writes it.
std::optional<int64_t> InstantOfIso(const std::string& text) {
    // Characters 0 to 18 are the date and time, 19 the sign, 20 and 21 the offset's hours, 22 a
    // colon, 23 and 24 its minutes: 25 in all. The fixed positions below rely on this check.
    if (text.size() != 25 || text[10] != 'T' || (text[19] != '+' && text[19] != '-') || text[22] != ':')
        return std::nullopt;
    std::string plain = text.substr(0, 19);
    plain[10] = ' ';
    WallTime wall;
    int hours = 0, minutes = 0;
    const char* p = text.data();
    if (!ParseDateOrDateTime(plain, &wall) || std::from_chars(p + 20, p + 22, hours).ec != std::errc() ||
        std::from_chars(p + 23, p + 25, minutes).ec != std::errc())
        return std::nullopt;
    const int64_t offset = (text[19] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
    // Days since 1899-12-30, of which 25569 lie before 1970.
    const double days = DateTimeFromWall(wall).Days - 25569.0;
    // Rounding removes the error of a day fraction held in a double. For
    // 1970-01-02T00:00:00+01:00, days is 1 and offset 3600, giving 86400 - 3600 = 82800.
    return std::llround(days * 86400.0) - offset;
}

// Units change only at two of the larger one, and the division cuts off: 119 gives "119 s", 120 "2
// min", 7199 "119 min" and 7200 "2 h".
std::string Age(int64_t seconds) {
    if (seconds < 120) return std::to_string(seconds) + " s";
    if (seconds < 2 * 3600) return std::to_string(seconds / 60) + " min";
    return std::to_string(seconds / 3600) + " h";
}

// Uses f_bavail, the blocks open to unprivileged users, so space reserved for root does not count
// as free. Both counts are in units of f_frsize, and the casts widen them before multiplying.
bool StatvfsSpace(const std::string& path, uint64_t* free, uint64_t* size) {
    struct statvfs info{};
    if (::statvfs(path.c_str(), &info) != 0) return false;
    *free = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
    *size = static_cast<uint64_t>(info.f_blocks) * info.f_frsize;
    return true;
}

// "a.db" gives ".", "/a.db" gives "/" and "/var/a.db" gives "/var". Without the case for slash 0
// the root would come out as an empty path, which CheckHealth skips.
std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// The limit is a twentieth of the file system, at most 50 MB: 10 MB on one of 200 MB, and 50 MB
// from 1 GB upwards. A fixed limit alone would keep a small file system in warning.
bool SpaceIsLow(uint64_t free, uint64_t size) { return free < std::min(kLowSpaceBytes, size / 20); }

// A bare number is in seconds: "90" gives 90, "5m" 300 and "2h" 7200. On failure the output is
// left untouched.
bool ParseDuration(const std::string& text, int64_t* seconds) {
    if (text.empty()) return false;
    int64_t unit = 1;
    size_t digits = text.size();
    switch (text.back()) {
        case 's': --digits; break;
        case 'm': unit = 60, --digits; break;
        case 'h': unit = 3600, --digits; break;
        default: break;
    }
    // A valid unit letter sits at index digits and so is not below it, and npos is larger still.
    // "m" fails with no digits, "1x5" fails at index 1.
    if (digits == 0 || text.find_first_not_of("0123456789") < digits) return false;
    int64_t n = 0;
    const auto r = std::from_chars(text.data(), text.data() + digits, n);
    // Dividing the maximum by the unit tests for overflow before the multiplication below can
    // happen.
    if (r.ec != std::errc() || r.ptr != text.data() + digits || n > INT64_MAX / unit) return false;
    *seconds = n * unit;
    return true;
}

HealthReport CheckHealth(const HealthOptions& options) {
    const std::string& db = options.Database;
    const std::string shown = TerminalLine(db);
    if (db.empty()) return Unknown("an empty --db names no database");
    // A nonzero Now replaces the clock, and all ages below are measured from this one reading.
    const int64_t now = options.Now != 0 ? options.Now : NowInstant();
    // The run holds an exclusive flock on the file; a shared one granted
    // here means no run does. Taken and dropped before SQLite opens the
    // file, since closing this descriptor later would drop SQLite's own
    // locks. Opened without waiting, so a FIFO put there cannot hold it.
    const int fd = ::open(db.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // Saved at once, since building the messages may change errno.
        const int e = errno;
        if (e == ENOENT) return Unknown("no database at " + shown);
        if (e == EACCES || e == EPERM)
            return Unknown("permission denied reading " + shown + " (run as a member of the database's group)");
        return Unknown("cannot open " + shown + ": " + std::strerror(e));
    }
    // Asks about the opened descriptor, not the path, so the file checked is the one whose lock is
    // probed next.
    struct stat info{};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return Unknown(shown + " is not a regular file, so no database");
    }
    // LOCK_NB makes a conflicting lock fail at once instead of waiting for the run to end. Only
    // EWOULDBLOCK means held; another failure counts as no run.
    const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);

    std::string error;
    std::unique_ptr<Store> store = Store::Open(db, OpenMode::ExistingOnly, &error);
    if (!store) {
        if (error.find("readonly") != std::string::npos || error.find("unable to open") != std::string::npos)
            return Unknown("permission denied: " + TerminalLine(error));
        return Unknown(TerminalLine(error));
    }
    Row state;
    std::vector<Row> pending, quarantine;
    // The query yields at most one row, the oldest pending job, with the lower id first among
    // equal times. The first read that fails skips the rest and leaves its error for the message.
    if (!store->HostState(&state, &error) ||
        !store->Query("SELECT id, created_unix FROM jobs WHERE state = 'pending' ORDER BY created_unix, id LIMIT 1", {},
                      &pending, &error) ||
        !store->Query("SELECT count(*) AS n FROM quarantine", {}, &quarantine, &error))
        return Unknown("cannot read " + shown + ": " + TerminalLine(error));
    store.reset();

    std::vector<std::string> critical, warning;
    std::string perf;
    if (!held) critical.push_back("no pbxhost run holds " + shown);
    // Without a run, the heartbeat and link fields are only what an earlier one left behind, so
    // they are not judged.
    if (held) {
        const std::optional<int64_t> beat = IntField(state, "heartbeat_unix");
        if (!beat) {
            critical.push_back("the run has written no heartbeat");
        } else {
            const int64_t age = now - *beat;
            // Measurements are written as value;warning;critical. The heartbeat has no warning
            // limit, hence the empty place: an age of 12 gives "heartbeat_age=12s;;90".
            perf += " heartbeat_age=" + std::to_string(age) + "s;;" + std::to_string(kHeartbeatCritical);
            if (age > kHeartbeatCritical)
                critical.push_back("the run's heartbeat is " + Age(age) + " old (it cannot write, or it is hung)");
        }
        const std::string link = TextField(state, "link");
        // A missing link field reads as empty and so also counts as down.
        if (link != "up") {
            const std::string since = TextField(state, "link_since");
            critical.push_back("link down" + (since.empty() ? std::string() : " since " + since));
        }
        if (IntField(state, "alarm").value_or(0) != 0) warning.push_back("the link's alarm is raised");
        std::optional<int64_t> heard = IntField(state, "last_rx_unix");
        const std::optional<int64_t> started = InstantOfIso(TextField(state, "started_at"));
        // Nothing heard in this run: counted from its start.
        if (started && (!heard || *heard < *started)) heard.reset();
        // If the run started at 1000 and the last reception was at 900, heard was dropped above
        // and silence counts from 1000. With neither time known, silence is not judged.
        const std::optional<int64_t> quietFrom = heard ? heard : started;
        if (quietFrom) {
            const int64_t quiet = now - *quietFrom;
            perf += " silence=" + std::to_string(quiet) + "s;" + std::to_string(options.MaxSilenceSeconds);
            if (quiet > options.MaxSilenceSeconds)
                warning.push_back(
                    (heard ? "nothing came from the PBX for " : "nothing came from the PBX since the run started, ") +
                    Age(quiet) + (heard ? "" : " ago"));
        }
    }
    if (!pending.empty()) {
        // Checked with or without a run. A job without a readable creation time gets age 0 and
        // raises no warning.
        const int64_t age = now - IntField(pending[0], "created_unix").value_or(now);
        perf += " pending_age=" + std::to_string(age) + "s;" + std::to_string(options.MaxPendingSeconds);
        if (age > options.MaxPendingSeconds)
            warning.push_back("the oldest pending job (" + std::to_string(IntField(pending[0], "id").value_or(0)) +
                              ") has waited " + Age(age));
    }
    const int64_t quarantined = quarantine.empty() ? 0 : IntField(quarantine[0], "n").value_or(0);
    perf += " quarantine=" + std::to_string(quarantined) + ";0";
    if (quarantined > 0)
        warning.push_back(std::to_string(quarantined) + (quarantined == 1 ? " record" : " records") +
                          " in quarantine (see show quarantine)");
    const auto freeSpace = options.FreeSpace ? options.FreeSpace : StatvfsSpace;
    const std::string traceDir = TextField(state, "trace_dir");
    struct Place {
        const char* What;
        std::string Path;
    } const places[] = {{"the database's", DirectoryOf(db)}, {"the trace directory's", traceDir}};
    for (const Place& p : places) {
        uint64_t free = 0, size = 0;
        // An unknown directory, a failed measurement and enough space are all passed over in
        // silence, so only a measured shortage warns.
        if (p.Path.empty() || !freeSpace(p.Path, &free, &size) || !SpaceIsLow(free, size)) continue;
        warning.push_back(std::string("low space: ") + std::to_string(free / 1000000) + " MB free on " + p.What +
                          " file system (" + TerminalLine(p.Path) + ")");
    }

    HealthReport report;
    // Critical findings come first in the line, but warnings are still named beside them.
    std::vector<std::string> named = critical;
    named.insert(named.end(), warning.begin(), warning.end());
    report.State = !critical.empty()  ? HealthState::Critical
                   : !warning.empty() ? HealthState::Warning
                                      : HealthState::Ok;
    std::string text;
    for (const std::string& n : named) text += (text.empty() ? "" : "; ") + n;
    // Ok is reached only with a run holding the file and its link up, so these fields describe the
    // current link.
    if (report.State == HealthState::Ok)
        text = "link up since " + TextField(state, "link_since") + " to " + TextField(state, "peer");
    report.Line = std::string(Word(report.State)) + ": " + text + (perf.empty() ? "" : " |" + perf);
    return report;
}

// The exit status is the enumerator's own number, so renumbering HealthState would change what
// calling scripts see.
int HealthCommand(const HealthOptions& options) {
    const HealthReport report = CheckHealth(options);
    std::printf("%s\n", report.Line.c_str());
    std::fflush(stdout);
    return static_cast<int>(report.State);
}

}  // namespace pbxhost
