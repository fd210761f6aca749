// prune_traces.cpp: the budget of the trace directory, applied oldest first.
//
// The directory is read once, every entry looked at with fstatat without
// following links, and each file removed with unlinkat relative to the one
// open directory, so a directory swapped in meanwhile is never pruned by
// name. The date of a file is the one in its name, the day the driver wrote
// it for, never its modification time, which other tools may change.
#include "prune_traces.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "host.h"
#include "texts.h"

namespace pbxhost {

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;
// The limit itself is accepted: ParseKeepDays takes 1000000 and refuses 1000001, and the command's
// usage message prints this number.
constexpr int64_t kMostKeepDays = 1'000'000;

// An empty text is refused too, so a size of only "K" fails once its suffix is cut off, and a sign
// or a space never reaches the number parsing.
bool AllDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The table is indexed without a check, so the month must already be known to lie in 1 to 12.
    return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a valid day (the civil-from-days inverse).
int64_t DayNumber(const TraceDay& d) {
    // The year is taken to begin in March, so that a leap day falls at its very end and shifts no
    // later month. January and February therefore count with the year before.
    const int64_t y = d.Month <= 2 ? d.Year - 1 : d.Year;
    // An era is 400 years, after which the calendar repeats. The correction by 399 makes the
    // division round down for a negative year as well.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yearOfEra = y - era * 400;
    // March is month 0 here, and the fraction gives the days before a month: 0 for March, 31 for
    // April, 61 for May, 92 for June.
    const int64_t dayOfYear = (153 * (d.Month + (d.Month > 2 ? -3 : 9)) + 2) / 5 + d.Day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // An era has 146097 days, and 719468 moves the origin from 1 March of year 0 to 1970-01-01.
    // For 2024-03-01 the era is 5 and the day of the era 8766, so the result is 730485 + 8766 -
    // 719468 = 19783.
    return era * 146097 + dayOfEra - 719468;
}

// The name breaks ties between files of one day, compared byte by byte. Names in one directory are
// unique, so the order is strict and the same on every run.
bool Before(const TraceFileEntry& a, const TraceFileEntry& b) {
    const int64_t da = DayNumber(a.Day), db = DayNumber(b.Day);
    return da != db ? da < db : a.Name < b.Name;
}

std::string SizeText(uint64_t bytes) { return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes"); }

int Complain(int status, const std::string& line) {
    std::fprintf(stderr, "pbxhost: %s\n", line.c_str());
    return status;
}

bool LocalToday(TraceDay* today) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // The local calendar is used rather than UTC because the result is compared with the local
    // days in the file names. tm_year counts from 1900 and tm_mon from 0, hence the two
    // corrections below.
    if (now == static_cast<std::time_t>(-1) || localtime_r(&now, &local) == nullptr) return false;
    *today = TraceDay{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
    return true;
}

// This executable's directory, its path read in full however long.
bool ExecutableDirectory(std::string* directory) {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n <= 0) return false;
        // readlink neither ends the text with a zero nor reports that it cut it short. Only a
        // result shorter than the buffer is known to be whole; one that fills it is read again
        // into twice the room.
        if (static_cast<size_t>(n) < buffer.size()) {
            const std::string path(buffer.data(), static_cast<size_t>(n));
            const size_t slash = path.rfind('/');
            if (slash == std::string::npos) return false;
            *directory = slash == 0 ? std::string("/") : path.substr(0, slash);
            return true;
        }
        // The last buffer tried holds 2 MiB; a path that fills even that is given up as
        // unreadable.
        if (buffer.size() > (size_t{1} << 20)) return false;
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

bool ParseByteSize(std::string_view text, uint64_t* bytes) {
    unsigned shift = 0;
    if (!text.empty()) {
        switch (text.back()) {
            case 'K':
            case 'k': shift = 10; break;
            case 'M':
            case 'm': shift = 20; break;
            case 'G':
            case 'g': shift = 30; break;
            default: break;
        }
    }
    if (shift != 0) text.remove_suffix(1);
    if (!AllDigits(text)) return false;
    uint64_t count = 0;
    // An all-digit text can still be too large for the type; from_chars then reports an error and
    // leaves the count alone.
    const std::from_chars_result read = std::from_chars(text.data(), text.data() + text.size(), count);
    if (read.ec != std::errc() || read.ptr != text.data() + text.size()) return false;
    // The check comes before the shift, which would silently drop the high bits. "10K" gives 10 <<
    // 10 = 10240, while with G the largest count that passes is 17179869183.
    if (shift != 0 && count > (UINT64_MAX >> shift)) return false;
    *bytes = count << shift;
    return true;
}

bool ParseKeepDays(std::string_view text, int64_t* days) {
    if (!AllDigits(text)) return false;
    int64_t count = 0;
    const std::from_chars_result read = std::from_chars(text.data(), text.data() + text.size(), count);
    if (read.ec != std::errc() || read.ptr != text.data() + text.size() || count > kMostKeepDays) return false;
    *days = count;
    return true;
}

bool TraceDayOfName(std::string_view name, TraceDay* day) {
    constexpr std::string_view kSuffix = ".trace";
    // The shortest name that passes has 15 characters, the date with its dash and the suffix.
    // Checking the length first keeps the two parts from overlapping and the index 8 inside the
    // name.
    if (name.size() < 9 + kSuffix.size() || name[8] != '-' || name.substr(name.size() - kSuffix.size()) != kSuffix)
        return false;
    if (!AllDigits(name.substr(0, 8))) return false;
    auto number = [name](size_t at, size_t count) {
        int value = 0;
        for (size_t i = at; i < at + count; ++i) value = value * 10 + (name[i] - '0');
        return value;
    };
    const TraceDay d{number(0, 4), number(4, 2), number(6, 2)};
    // The month is checked before DaysInMonth uses it as an index. 20230229 is refused here,
    // 20240229 is a day.
    if (d.Year < 1000 || d.Month < 1 || d.Month > 12 || d.Day < 1 || d.Day > DaysInMonth(d.Year, d.Month)) return false;
    *day = d;
    return true;
}

bool PruneTraces(const std::string& directory, const TraceBudget& budget, const TraceDay& today,
                 PruneTracesReport* report, std::string* error) {
    *report = PruneTracesReport{};
    const int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        *error = "cannot read the trace directory " + directory + ": " + std::strerror(errno);
        return false;
    }
    // fdopendir takes the descriptor over; a copy stays for the removals.
    const int listFd = ::dup(dirFd);
    DIR* listing = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (listing == nullptr) {
        *error = "cannot read the trace directory " + directory + ": " + std::strerror(errno);
        if (listFd >= 0) ::close(listFd);
        ::close(dirFd);
        return false;
    }
    std::vector<TraceFileEntry> files;
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        TraceFileEntry file;
        file.Name = entry->d_name;
        if (!TraceDayOfName(file.Name, &file.Day)) continue;
        struct stat info{};
        if (::fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
        file.Size = static_cast<uint64_t>(info.st_size);
        files.push_back(std::move(file));
        errno = 0;
    }
    // Kept before closedir, which may change errno. A listing that broke off is an error as a
    // whole, because a budget counted over part of the files would pick the wrong ones.
    const int listError = errno;
    ::closedir(listing);
    if (listError != 0) {
        ::close(dirFd);
        *error = "cannot read the trace directory " + directory + ": " + std::strerror(listError);
        return false;
    }

    // Newest first: the bytes are counted from the newest file on.
    std::sort(files.begin(), files.end(),
              [](const TraceFileEntry& a, const TraceFileEntry& b) { return Before(b, a); });
    const int64_t todayNumber = DayNumber(today);
    uint64_t total = 0;
    bool overBytes = false;
    std::vector<TraceFileEntry> doomed;
    for (TraceFileEntry& file : files) {
        const int64_t number = DayNumber(file.Day);
        // The sum stays at the largest value instead of wrapping round to a small one, which would
        // make a full directory look nearly empty.
        if (file.Size > UINT64_MAX - total) {
            total = UINT64_MAX;
        } else {
            total += file.Size;
        }
        // Once set, the flag stays set, so a small old file cannot slip back in. With a budget of
        // 100 and sizes 60, 50 and 5 from the newest on, the totals are 60, 110 and 115, and the
        // last two files go if they are from before today.
        if (budget.KeepBytes && total > *budget.KeepBytes) overBytes = true;
        // The comparison is strict: with 7 days, a file exactly 7 days old stays and one 8 days
        // old goes. With 0 days yesterday's file goes.
        const bool tooOld = budget.KeepDays && todayNumber - number > *budget.KeepDays;
        // Today's file (or a later one, under a clock set back) may be the
        // one being written.
        if (number < todayNumber && (tooOld || overBytes)) {
            doomed.push_back(std::move(file));
        } else {
            ++report->Kept;
            report->KeptBytes += file.Size;
        }
    }
    // The loop above collected the files newest first. Turned round, a run that is stopped partway
    // has removed the oldest ones.
    std::reverse(doomed.begin(), doomed.end());
    for (TraceFileEntry& file : doomed) {
        if (::unlinkat(dirFd, file.Name.c_str(), 0) == 0) {
            report->Removed.push_back(std::move(file));
        } else {
            report->Failures.push_back("cannot remove " + TerminalLine(file.Name) + ": " + std::strerror(errno));
            ++report->Kept;
            report->KeptBytes += file.Size;
        }
    }
    ::close(dirFd);
    // Files that could not be removed do not make the call fail; they are listed in the report,
    // and the command turns them into its exit status.
    return true;
}

bool DefaultTraceDirectory(std::string* directory) {
    // As the driver reads it: set and not empty wins, taken as it stands.
    const char* chosen = std::getenv("PBXLINK_TRACE_DIR");
    if (chosen != nullptr && *chosen != '\0') {
        *directory = chosen;
        return true;
    }
    // Installed, a run traces into the service's directory.
    if (!RunsFromBuildTree()) {
        *directory = kInstalledTraceDirectory;
        return true;
    }
    return ExecutableDirectory(directory);
}

int PruneTracesCommand(const PruneTracesArguments& arguments) {
    TraceBudget budget;
    if (arguments.HasKeepDays) {
        int64_t days = 0;
        if (!ParseKeepDays(arguments.KeepDays, &days))
            return Complain(kUsage, "--keep-days '" + arguments.KeepDays +
                                        "' is not a whole number of days from 0 to " + std::to_string(kMostKeepDays));
        budget.KeepDays = days;
    }
    if (arguments.HasKeepBytes) {
        uint64_t bytes = 0;
        if (!ParseByteSize(arguments.KeepBytes, &bytes))
            return Complain(kUsage, "--keep-bytes '" + arguments.KeepBytes +
                                        "' is not a byte count (digits, optionally followed by K, M or G)");
        budget.KeepBytes = bytes;
    }
    // The budget's fields are optional values, so a limit of 0 counts as given and only the lack
    // of both is refused.
    if (!budget.KeepDays && !budget.KeepBytes)
        return Complain(kUsage, "prune-traces needs --keep-days or --keep-bytes (see --help)");
    std::string directory = arguments.Directory;
    if (directory.empty()) {
        if (!DefaultTraceDirectory(&directory))
            return Complain(kFailed, "cannot tell the trace directory (give --dir)");
    }
    TraceDay today;
    if (!LocalToday(&today)) return Complain(kFailed, "cannot tell today's date");
    PruneTracesReport report;
    std::string error;
    if (!PruneTraces(directory, budget, today, &report, &error)) return Complain(kFailed, error);
    uint64_t removedBytes = 0;
    for (const TraceFileEntry& file : report.Removed) {
        std::printf("removed %s (%s)\n", TerminalLine(file.Name).c_str(), SizeText(file.Size).c_str());
        removedBytes += file.Size;
    }
    std::printf("removed %zu trace %s (%s), kept %zu (%s) in %s\n", report.Removed.size(),
                report.Removed.size() == 1 ? "file" : "files", SizeText(removedBytes).c_str(), report.Kept,
                SizeText(report.KeptBytes).c_str(), TerminalLine(directory).c_str());
    for (const std::string& failure : report.Failures) Complain(kFailed, failure);
    return report.Failures.empty() ? 0 : kFailed;
}

}  // namespace pbxhost
