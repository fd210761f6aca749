// health.h: `pbxhost health`, a check in the monitoring plugins' way.
//
// What it guarantees: one line on standard output that begins with the
// state's word and names every condition that holds, then "|" and perfdata;
// the exit status is the state's: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN.
//   CRITICAL: no run holds the database (the run's flock); the run's
//     heartbeat is older than 90 s or missing (a run that cannot write, as
//     with a full disk, or one that is hung); the link is down.
//   WARNING: the link's alarm is raised; the oldest pending job has waited
//     longer than MaxPending; nothing came from the PBX for MaxSilence (since
//     the run started, when nothing ever came); the file system of the
//     database or of the run's trace directory has less free than the
//     smaller of 50 MB and 5 %; records wait in the quarantine.
//   UNKNOWN: the database cannot be read, and why: permission denied,
//     missing, not a regular file, not ours, a schema this program does not
//     read.
// The run's own conditions (heartbeat, link, alarm, silence) are judged
// only while a run holds the database. Nothing is written; the database is
// never opened when it is not a regular file, so a FIFO cannot hang it.
#ifndef PBXHOST_HEALTH_H
#define PBXHOST_HEALTH_H

#include <cstdint>
#include <functional>
#include <string>

namespace pbxhost {

enum class HealthState { Ok = 0, Warning = 1, Critical = 2, Unknown = 3 };

struct HealthOptions {
    std::string Database;
    int64_t MaxPendingSeconds = 5 * 60;
    int64_t MaxSilenceSeconds = 10 * 60;
    int64_t Now = 0;  // the instant judged at; 0: now
    // The free bytes (for an unprivileged user) and the size of the file
    // system that holds `path`; false when it cannot be told. Empty:
    // statvfs. Tests replace it.
    std::function<bool(const std::string& path, uint64_t* free, uint64_t* size)> FreeSpace;
};

struct HealthReport {
    HealthState State = HealthState::Unknown;
    std::string Line;  // "CRITICAL: ...; ... | perfdata"
};

// Less free than the smaller of 50 MB and 5 % of the size.
bool SpaceIsLow(uint64_t free, uint64_t size);

// A duration as given to --max-pending and --max-silence: a whole number of
// seconds, or one followed by s, m or h; false when it is not one.
bool ParseDuration(const std::string& text, int64_t* seconds);

HealthReport CheckHealth(const HealthOptions& options);

// Prints the report's line and returns its state as the exit status.
int HealthCommand(const HealthOptions& options);

}  // namespace pbxhost

#endif
