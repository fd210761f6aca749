// prune_traces.h: `pbxhost prune-traces`: the driver's oldest trace files
// removed beyond a budget of days and of bytes.
//
// What it guarantees:
// - Only trace files are ever removed: regular files (a symlink is never
//   followed nor removed) directly in the directory, named as the driver
//   names them, YYYYMMDD-NAME-NUMBER.trace, whose date exists. Everything
//   else in the directory is left alone.
// - The file being written is never removed: no file of today's date or
//   later (by the date in its name, whatever its trace name and number).
// - Files go oldest first: by the date in the name, newest first when the
//   bytes are counted, names of one day in name order. With --keep-days N a
//   file whose date is more than N days before today goes; with
//   --keep-bytes SIZE the files are counted from the newest (today's
//   included) and, from the first that takes the total past SIZE, it and
//   every older one go. Both given: a file goes when either says so.
// - What it removes is printed, one line a file; a file it cannot remove is
//   named on standard error and makes the exit status 1.
// - Bad arguments are refused with one line and exit 2, before anything is
//   removed.
#ifndef PBXHOST_PRUNE_TRACES_H
#define PBXHOST_PRUNE_TRACES_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pbxhost {

// A byte count: digits, optionally followed by K, M or G (1024, 1024^2,
// 1024^3; either case). False for anything else, and for a count that does
// not fit in 64 bits.
bool ParseByteSize(std::string_view text, uint64_t* bytes);

// A whole number of days from 0 to 1,000,000, digits only.
bool ParseKeepDays(std::string_view text, int64_t* days);

// A day of the calendar, as the trace file names carry it.
struct TraceDay {
    int Year = 0, Month = 0, Day = 0;
};

// The day a trace file is for, read from its name; false when the name is
// not YYYYMMDD-<anything>.trace with a date that exists.
bool TraceDayOfName(std::string_view name, TraceDay* day);

struct TraceBudget {
    std::optional<int64_t> KeepDays;
    std::optional<uint64_t> KeepBytes;
};

struct TraceFileEntry {
    std::string Name;
    TraceDay Day;
    uint64_t Size = 0;
};

struct PruneTracesReport {
    std::vector<TraceFileEntry> Removed;  // oldest first
    std::vector<std::string> Failures;    // one line each: a file not removed and why
    size_t Kept = 0;                      // trace files left
    uint64_t KeptBytes = 0;
};

// Removes the trace files of `directory` beyond the budget, today being
// `today` (the local date). False, with *error, when the directory cannot
// be read; then nothing was removed.
bool PruneTraces(const std::string& directory, const TraceBudget& budget, const TraceDay& today,
                 PruneTracesReport* report, std::string* error);

// The directory `pbxhost run` without --trace-dir has the driver trace
// into: the one PBXLINK_TRACE_DIR names when it is set and not empty, else
// the packaged service's /var/log/pbxlink for an installed pbxhost, else
// (run from the build tree) the directory of this executable. False when
// that cannot be told.
bool DefaultTraceDirectory(std::string* directory);

// The command line's values, as given.
struct PruneTracesArguments {
    std::string Directory;
    bool HasKeepDays = false;
    std::string KeepDays;
    bool HasKeepBytes = false;
    std::string KeepBytes;
};

// The whole command: checks the arguments, prunes the directory as of the
// local date now and prints what it removed; the exit status (0 done, 1 a
// directory or file that could not be read or removed, 2 bad arguments).
int PruneTracesCommand(const PruneTracesArguments& arguments);

}  // namespace pbxhost

#endif
