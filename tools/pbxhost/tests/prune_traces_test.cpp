// prune-traces: which trace files go beyond a budget of days and bytes,
// what is never touched, and the command's answers to bad arguments. Every
// case works in a temporary directory of its own.
#include "prune_traces.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace pbxhost {
namespace {

// A temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir() {
        // An unset TMPDIR and an empty one both fall back to /tmp; taking an empty value as it
        // stands would put the directory directly under the root.
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/prune-traces-XXXXXX";
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer that
        // ends in a null byte; the pattern string is copied for that.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        // When mkdtemp fails, path_ stays empty. That is the mark of a directory that was never
        // made, for the destructor and for callers that check Path().
        if (mkdtemp(name.data()) != nullptr) path_ = name.data();
    }
    ~TempDir() {
        // Nothing is run when no directory was made. rm -rf removes a symlink itself and does not
        // follow it, so a link's target in another directory is left to that directory's owner.
        if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
    }
    // Each object owns its directory; a copy would remove it while the other object still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }
    std::string In(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Writes exactly `bytes` characters, since the cases compare byte totals. The stream is flushed
// and closed on return, so the size is on disk before a prune looks at it.
void PutFile(const std::string& path, size_t bytes) {
    std::ofstream out(path, std::ios::binary);
    out << std::string(bytes, 'x');
}

bool Exists(const std::string& path) {
    // lstat looks at the entry itself, so a symlink counts as present whether or not its target
    // still exists.
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0;
}

// Today is 2027-01-01 in these cases, so the days before it cross a year.
const TraceDay kToday{2027, 1, 1};

// The names in a directory, in byte order.
std::vector<std::string> Names(const std::string& directory) {
    std::vector<std::string> names;
    DIR* listing = ::opendir(directory.c_str());
    // A directory that cannot be opened gives the same empty list as an empty one.
    if (listing == nullptr) return names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(listing);
    // readdir promises no order. Sorting lets the cases compare whole lists, but the expected list
    // must be in byte order too: capitals come before small letters, so "PBX" precedes "other".
    std::sort(names.begin(), names.end());
    return names;
}

using Strings = std::vector<std::string>;

bool Holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Keeps the report's own order, unsorted, because the cases also check the order in which files
// were removed.
std::vector<std::string> RemovedNames(const PruneTracesReport& report) {
    std::vector<std::string> names;
    for (const TraceFileEntry& file : report.Removed) names.push_back(file.Name);
    return names;
}

TEST(PruneTracesArguments, ByteSizesArePlainCountsOrCarryKMOrG) {
    struct Case {
        const char* Text;
        bool Valid;
        uint64_t Bytes;
    };
    // The large values sit on both sides of the 64-bit limit. 17179869183 is 2^34 - 1, and times
    // 2^30 that is 2^64 - 2^30, which fits; 17179869184G would be exactly 2^64 and is refused.
    // "0256M" is 256 in decimal: a leading zero does not mean octal.
    const Case cases[] = {
        {"0", true, 0},
        {"1000", true, 1000},
        {"1K", true, 1024},
        {"1k", true, 1024},
        {"2M", true, 2u << 20},
        {"3G", true, uint64_t{3} << 30},
        {"0256M", true, uint64_t{256} << 20},
        {"18446744073709551615", true, UINT64_MAX},
        {"17179869183G", true, uint64_t{17179869183} << 30},
        {"", false, 0},
        {"K", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {" 1", false, 0},
        {"1 ", false, 0},
        {"1.5G", false, 0},
        {"1KB", false, 0},
        {"1T", false, 0},
        {"1KK", false, 0},
        {"abc", false, 0},
        {"0x10", false, 0},
        {"18446744073709551616", false, 0},
        {"17179869184G", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("'") + c.Text + "'");
        // A value that no row expects, so the second check shows that a refused text leaves the
        // output as it was.
        uint64_t bytes = 12345;
        EXPECT_EQ(ParseByteSize(c.Text, &bytes), c.Valid);
        EXPECT_EQ(bytes, c.Valid ? c.Bytes : 12345u);
    }
}

TEST(PruneTracesArguments, KeepDaysIsAWholeNumberOfDays) {
    struct Case {
        const char* Text;
        bool Valid;
        int64_t Days;
    };
    // One million is the largest count accepted and one more is refused. The twenty-digit number
    // would not fit in int64_t at all, and must be refused rather than wrap round.
    const Case cases[] = {
        {"0", true, 0},
        {"30", true, 30},
        {"1000000", true, 1000000},
        {"1000001", false, 0},
        {"-1", false, 0},
        {"", false, 0},
        {"1d", false, 0},
        {"3.5", false, 0},
        {" 3", false, 0},
        {"+3", false, 0},
        {"99999999999999999999", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("'") + c.Text + "'");
        // Negative, so it can't be mistaken for a parsed count; it must survive each refused text.
        int64_t days = -7;
        EXPECT_EQ(ParseKeepDays(c.Text, &days), c.Valid);
        EXPECT_EQ(days, c.Valid ? c.Days : -7);
    }
}

TEST(PruneTracesNames, OnlyDriverTraceNamesWithARealDateCount) {
    struct Case {
        const char* Name;
        bool Trace;
    };
    // The date must exist: 29 February passes in 2024, a leap year, and fails in 2025. The part
    // between the date's hyphen and ".trace" may be empty or hold hyphens of its own, but the name
    // must start with the date and end in ".trace". A year below 1000 is refused.
    const Case cases[] = {
        {"20261231-PBX-1.trace", true},     {"20240229-pbx--3.trace", true}, {"20261231-.trace", true},
        {"20261231-a-b-c-1.trace", true},   {"20250229-PBX-1.trace", false}, {"20261301-PBX-1.trace", false},
        {"20261200-PBX-1.trace", false},    {"2026123-PBX-1.trace", false},  {"20261231PBX-1.trace", false},
        {"20261231-PBX-1.trace.gz", false}, {"20261231-PBX-1.log", false},   {"notes.trace", false},
        {"x20261231-PBX-1.trace", false},   {"09991231-PBX-1.trace", false}, {".trace", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TraceDay day;
        EXPECT_EQ(TraceDayOfName(c.Name, &day), c.Trace);
    }
    // The loop checks only the yes or no; this checks that the parts of the date arrive in the
    // right fields.
    TraceDay day;
    ASSERT_TRUE(TraceDayOfName("20240229-PBX-1.trace", &day));
    EXPECT_EQ(day.Year, 2024);
    EXPECT_EQ(day.Month, 2);
    EXPECT_EQ(day.Day, 29);
}

// Six days of one trace name, 100 bytes each, today's included; the budget
// decides which of the older ones go, oldest first.
TEST(PruneTraces, BudgetOfDaysAndBytesRemovesTheOldestFiles) {
    // Newest first, so an index is also the file's age in days: 20270101 is 0 and 20261227 is 5.
    const std::vector<std::string> days = {"20270101", "20261231", "20261230", "20261229", "20261228", "20261227"};
    struct Case {
        const char* Name;
        // No value means that limit is not applied, which differs from 0, the strictest limit.
        std::optional<int64_t> KeepDays;
        std::optional<uint64_t> KeepBytes;
        size_t KeptNewest;  // how many of the days, newest first, stay
    };
    // Keeping N days keeps ages 0 to N, so 3 days leave four files. With 399 bytes three files
    // make 300 and a fourth would make 400. With both limits the stricter one decides: 4 days
    // would leave five files, but 200 bytes leave two.
    const Case cases[] = {
        {"keep 0 days: all but today's", 0, std::nullopt, 1},
        {"keep 1 day: today and yesterday", 1, std::nullopt, 2},
        {"keep 3 days", 3, std::nullopt, 4},
        {"keep 5 days: the oldest is 5 days old and stays", 5, std::nullopt, 6},
        {"keep 30 days: nothing goes", 30, std::nullopt, 6},
        {"keep 0 bytes: only today's", std::nullopt, 0, 1},
        {"keep 99 bytes: today's alone is over, it stays", std::nullopt, 99, 1},
        {"keep 300 bytes: three files exactly", std::nullopt, 300, 3},
        {"keep 399 bytes: the fourth would pass", std::nullopt, 399, 3},
        {"keep 1K: all", std::nullopt, 1024, 6},
        {"both: the days decide", 2, 1024, 3},
        {"both: the bytes decide", 4, 200, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A new directory for each case, since the prune before it has deleted files.
        TempDir dir;
        ASSERT_FALSE(dir.Path().empty());
        for (const std::string& day : days) PutFile(dir.In(day + "-PBX-1.trace"), 100);
        PruneTracesReport report;
        std::string error;
        ASSERT_TRUE(PruneTraces(dir.Path(), TraceBudget{c.KeepDays, c.KeepBytes}, kToday, &report, &error)) << error;
        std::vector<std::string> kept, removed;
        for (size_t i = 0; i < days.size(); ++i)
            (i < c.KeptNewest ? kept : removed).push_back(days[i] + "-PBX-1.trace");
        // The names were gathered newest first, while Names() returns them in byte order.
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(Names(dir.Path()), kept);
        // Gathered newest first as well, so reading it backwards gives the order the report must
        // have.
        std::vector<std::string> removedOldestFirst(removed.rbegin(), removed.rend());
        EXPECT_EQ(RemovedNames(report), removedOldestFirst);
        EXPECT_EQ(report.Kept, c.KeptNewest);
        EXPECT_EQ(report.KeptBytes, 100 * c.KeptNewest);
        EXPECT_TRUE(report.Failures.empty());
    }
}

// The file being written is today's, whatever its trace name: it stays
// however large, and so does one dated later (a clock set back), while
// older days of every name are counted together from the newest.
TEST(PruneTraces, TodaysFilesOfEveryNameStay) {
    TempDir dir;
    PutFile(dir.In("20270101-PBX-1.trace"), 5000);
    PutFile(dir.In("20270101-other-2.trace"), 5000);
    PutFile(dir.In("20270102-PBX-1.trace"), 10);
    PutFile(dir.In("20261231-PBX-1.trace"), 10);
    PutFile(dir.In("20261231-other-2.trace"), 10);
    PruneTracesReport report;
    std::string error;
    // Today's two files alone come to 10000 bytes against a budget of 100, and still stay.
    ASSERT_TRUE(PruneTraces(dir.Path(), TraceBudget{0, 100}, kToday, &report, &error)) << error;
    EXPECT_EQ(Names(dir.Path()), (Strings{"20270101-PBX-1.trace", "20270101-other-2.trace", "20270102-PBX-1.trace"}));
    // Both files have the same date; the expected order between them is the byte order of their
    // names.
    EXPECT_EQ(RemovedNames(report), (Strings{"20261231-PBX-1.trace", "20261231-other-2.trace"}));
}

// Nothing but a trace file is removed: not other files, not a trace name
// with an impossible date, not a directory or a symlink under a trace
// file's name (nor the link's target, an old trace file elsewhere).
TEST(PruneTraces, EverythingButTraceFilesStays) {
    TempDir dir;
    TempDir elsewhere;
    PutFile(elsewhere.In("20200101-PBX-1.trace"), 10);
    // Each trace-like name here breaks one rule: a further suffix, a date of seven digits, month
    // 13, or another extension.
    const std::vector<std::string> others = {"notes.txt",           "20200101-PBX-1.trace.gz",
                                             "2020010-PBX-1.trace", "20201301-PBX-1.trace",
                                             "pbxhost.db",          "20200101-PBX-1.log"};
    for (const std::string& name : others) PutFile(dir.In(name), 10);
    ASSERT_EQ(::mkdir(dir.In("20200102-PBX-1.trace").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(elsewhere.In("20200101-PBX-1.trace").c_str(), dir.In("20200103-PBX-1.trace").c_str()), 0);
    // The one real trace file. Without it the case would also pass if the prune removed nothing at
    // all.
    PutFile(dir.In("20200104-PBX-1.trace"), 10);
    PruneTracesReport report;
    std::string error;
    ASSERT_TRUE(PruneTraces(dir.Path(), TraceBudget{0, 0}, kToday, &report, &error)) << error;
    EXPECT_EQ(RemovedNames(report), Strings{"20200104-PBX-1.trace"});
    for (const std::string& name : others) EXPECT_TRUE(Exists(dir.In(name))) << name;
    EXPECT_TRUE(Exists(dir.In("20200102-PBX-1.trace"))) << "the directory";
    EXPECT_TRUE(Exists(dir.In("20200103-PBX-1.trace"))) << "the symlink";
    EXPECT_TRUE(Exists(elsewhere.In("20200101-PBX-1.trace"))) << "the symlink's target";
}

TEST(PruneTraces, MissingDirectoryIsAnErrorAndRemovesNothing) {
    TempDir dir;
    PruneTracesReport report;
    std::string error;
    EXPECT_FALSE(PruneTraces(dir.In("missing"), TraceBudget{0, std::nullopt}, kToday, &report, &error));
    EXPECT_TRUE(Holds(error, "cannot read the trace directory")) << error;
    EXPECT_TRUE(report.Removed.empty());
}

// --- The command, run as a program -------------------------------------------

struct Outcome {
    // Stays -1 when the command could not be run or did not exit normally, so it matches no
    // expected exit status.
    int Status = -1;
    std::string Out, Err;
};

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// pbxhost with the arguments (each quoted), the environment's
// PBXLINK_TRACE_DIR set to `traceDir` (or unset when empty).
Outcome RunPbxhost(const TempDir& scratch, const std::string& traceDir, const std::vector<std::string>& args) {
    // The variable is removed explicitly, or a value inherited from the tester's environment would
    // reach the program.
    std::string command = traceDir.empty() ? "env -u PBXLINK_TRACE_DIR " : "env PBXLINK_TRACE_DIR='" + traceDir + "' ";
    command += "'" PBXHOST_EXECUTABLE "'";
    // The quotes keep an empty argument as an argument, which the empty --keep-bytes case needs.
    // An argument must not contain a single quote itself.
    for (const std::string& a : args) command += " '" + a + "'";
    // The output goes to the scratch directory, apart from the one being pruned, and each run
    // overwrites the last one's.
    command += " >'" + scratch.In("out") + "' 2>'" + scratch.In("err") + "' </dev/null";
    const int raw = std::system(command.c_str());
    Outcome outcome;
    // system() returns a wait status, not an exit code, so it has to be decoded first.
    outcome.Status = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    outcome.Out = ReadAll(scratch.In("out"));
    outcome.Err = ReadAll(scratch.In("err"));
    return outcome;
}

std::string DayName(int daysAgo) {
    // Steps back in units of 24 hours, so near midnight a clock change can shift the local date by
    // one day. Callers should keep their ages well away from the limit they test, as 40 and 2 are
    // from 30.
    std::time_t when = std::time(nullptr) - static_cast<std::time_t>(daysAgo) * 86400;
    std::tm local{};
    localtime_r(&when, &local);
    char name[16];
    std::strftime(name, sizeof name, "%Y%m%d", &local);
    return name;
}

TEST(PruneTracesCommand, BadArgumentsAreRefusedWithOneLineAndExit2) {
    TempDir scratch;
    TempDir dir;
    // Old enough for any budget of days, so a run that went on despite a bad argument would show
    // by its absence.
    PutFile(dir.In("20000101-PBX-1.trace"), 10);
    // The empty row gives no budget at all, which is refused too; the last one has a valid budget
    // followed by an unknown option.
    const std::vector<std::vector<std::string>> cases = {
        {"--keep-bytes", "10X"},
        {"--keep-bytes", "1.5G"},
        {"--keep-bytes", ""},
        {"--keep-bytes", "-1"},
        {"--keep-days", "-1"},
        {"--keep-days", "ten"},
        {"--keep-days", "3.5"},
        {},
        {"--keep-days", "1", "--unknown"},
    };
    // Taken by value, because the command and its directory are inserted in front below.
    for (std::vector<std::string> args : cases) {
        std::string shown;
        for (const std::string& a : args) shown += "'" + a + "' ";
        SCOPED_TRACE(shown);
        args.insert(args.begin(), {"prune-traces", "--dir", dir.Path()});
        const Outcome outcome = RunPbxhost(scratch, "", args);
        EXPECT_EQ(outcome.Status, 2);
        EXPECT_EQ(std::count(outcome.Err.begin(), outcome.Err.end(), '\n'), 1) << outcome.Err;
        EXPECT_EQ(outcome.Out, "");
        EXPECT_TRUE(Exists(dir.In("20000101-PBX-1.trace"))) << "nothing is removed";
    }
}

// Without --dir the directory is the driver's: PBXLINK_TRACE_DIR's. What
// goes is printed; today's file (by the real date) stays.
TEST(PruneTracesCommand, PrunesTheDriversDirectoryAndPrintsWhatWent) {
    TempDir scratch;
    TempDir dir;
    const std::string today = DayName(0) + "-PBX-1.trace";
    const std::string old = DayName(40) + "-PBX-1.trace";
    const std::string recent = DayName(2) + "-PBX-1.trace";
    PutFile(dir.In(today), 10);
    PutFile(dir.In(old), 10);
    PutFile(dir.In(recent), 10);
    PutFile(dir.In("notes.txt"), 10);
    const Outcome outcome = RunPbxhost(scratch, dir.Path(), {"prune-traces", "--keep-days", "30"});
    EXPECT_EQ(outcome.Status, 0) << outcome.Err;
    EXPECT_EQ(outcome.Err, "");
    EXPECT_TRUE(Holds(outcome.Out, "removed " + old + " (10 bytes)\n")) << outcome.Out;
    // The two kept are today's and the recent file, 10 bytes each; notes.txt is not a trace file
    // and is not counted.
    EXPECT_TRUE(Holds(outcome.Out, "removed 1 trace file (10 bytes), kept 2 (20 bytes) in " + dir.Path()))
        << outcome.Out;
    EXPECT_FALSE(Exists(dir.In(old)));
    // Named before the run: should midnight pass meanwhile, it is a day old.
    EXPECT_TRUE(Exists(dir.In(today)));
    EXPECT_TRUE(Exists(dir.In(recent)));
    EXPECT_TRUE(Exists(dir.In("notes.txt")));
}

}  // namespace
}  // namespace pbxhost
