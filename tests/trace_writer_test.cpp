// The daily trace file: its name, its line formats and its failures.
#include "trace/trace_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/date_time.h"
#include "support/test_host.h"

namespace {

using pbxtest::TestHost;
using ::testing::ElementsAre;

const char kTraceFailed[] = "Nije uspjelo zapisivanje u TRACE datoteku";

// Paths as this system writes them: the fake executable's path is cut at
// the system's own separator.
#ifdef _WIN32
constexpr char kSeparator[] = "\\";
int MakeDirectory(const std::string& path) { return mkdir(path.c_str()); }
#else
constexpr char kSeparator[] = "/";
int MakeDirectory(const std::string& path) { return mkdir(path.c_str(), 0700); }
#endif
std::string In(const std::string& directory, const char* name) { return directory + kSeparator + name; }

TEST(TraceWriter, LinesOfOneDayGoToOneFileInCallOrder) {
    TestHost host;
    host.SetTrace("PBX", 7);
    pbxlink::WriteTrace(host.Host(), host.Trace(), pbxlink::kTraceEvent, "Pokretanje komunikacije");
    host.AdvanceClock(65'000);
    pbxlink::WriteTrace(host.Host(), host.Trace(), pbxlink::kTraceRx, "<Msg \x9A>");

    EXPECT_THAT(host.TraceFiles(), ElementsAre("20070305-PBX-7.trace"));
    EXPECT_EQ(host.TraceText(),
              "14:30:00 Pokretanje komunikacije\r\n" "14:31:05 RX: <Msg \x9A> (3C 4D 73 67 20 9A 3E )\r\n");
    EXPECT_TRUE(host.Messages.empty());
}

TEST(TraceWriter, TransmittedPacketKeepsItsOwnLineBreaks) {
    TestHost host;
    pbxlink::WriteTrace(host.Host(), host.Trace(), pbxlink::kTraceTx, "</Msg>\r\n\r\n");
    EXPECT_EQ(host.TraceText(), "14:30:00 TX: </Msg>\r\n\r\n (3C 2F 4D 73 67 3E 0D 0A 0D 0A )\r\n");
}

TEST(TraceWriter, LineAfterMidnightGoesToTheNewDaysFile) {
    TestHost host;
    host.SetStartDateTime(2024, 1, 31, 23, 59, 59);
    pbxlink::WriteTrace(host.Host(), host.Trace(), pbxlink::kTraceEvent, "a");
    host.AdvanceClock(2'000);
    pbxlink::WriteTrace(host.Host(), host.Trace(), pbxlink::kTraceEvent, "b");
    EXPECT_THAT(host.TraceFiles(), ElementsAre("20240131-PBX-1.trace", "20240201-PBX-1.trace"));
}

// The file's date and the line's time are those FormatDateTime gives for
// the reading: a year of three digits unpadded, and every field of one
// digit with its leading zero.
TEST(TraceWriter, DateAndTimeAreWrittenAsTheirFormats) {
    struct Case {
        int Year, Month, Day, Hour, Minute, Second;
    };
    const Case cases[] = {
        {999, 1, 2, 3, 4, 5}, {2024, 12, 31, 23, 59, 59}, {100, 1, 1, 0, 0, 0}, {9999, 10, 9, 8, 7, 6}};
    for (const Case& c : cases) {
        const DateTime when = pbxlink::MakeDateTime(c.Year, c.Month, c.Day, c.Hour, c.Minute, c.Second);
        const std::string date = pbxlink::FormatDateTime(when, "%Y%m%d");
        SCOPED_TRACE(date);
        TestHost host;
        host.SetStartDateTime(c.Year, c.Month, c.Day, c.Hour, c.Minute, c.Second);
        pbxlink::WriteTrace(host.Host(), host.Trace(), pbxlink::kTraceTx, "x");
        EXPECT_THAT(host.TraceFiles(), ElementsAre(date + "-PBX-1.trace"));
        EXPECT_EQ(host.TraceText(), pbxlink::FormatDateTime(when, "%H:%M:%S") + " TX: x (78 )\r\n");
    }
}

TEST(TraceWriter, NegativeTraceNumberIsWrittenSigned) {
    TestHost host;
    host.SetTrace("Hotel", -3);
    pbxlink::WriteTrace(host.Host(), host.Trace(), pbxlink::kTraceEvent, "x");
    EXPECT_THAT(host.TraceFiles(), ElementsAre("20070305-Hotel--3.trace"));
}

TEST(TraceWriter, HexDumpIsUpperCaseWithASpaceAfterEveryByte) {
    EXPECT_EQ(pbxlink::HexDump(""), "");
    EXPECT_EQ(pbxlink::HexDump("\x9A"), "9A ");
    EXPECT_EQ(pbxlink::HexDump(std::string("\x00\xff\x0a", 3)), "00 FF 0A ");
}

TEST(TraceWriter, UnwritableDirectoryShowsTheFailureOnEveryCall) {
    TestHost host;
    std::string blocked = host.TraceDirectory() + "/not-a-directory";
    FILE* f = fopen(blocked.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    host.SetExecutablePath(In(blocked, "pbxhost"));
    pbxlink::WriteTrace(host.Host(), host.Trace(), pbxlink::kTraceEvent, "one");
    pbxlink::WriteTrace(host.Host(), host.Trace(), pbxlink::kTraceTx, "two");
    EXPECT_THAT(host.MessageTexts(), ElementsAre(kTraceFailed, kTraceFailed));
}

TEST(TraceWriter, NamesThatWouldLeaveTheDirectoryAreRefused) {
    for (const char* name : {"../escape", "sub/name", "..\\escape", "/abs"}) {
        SCOPED_TRACE(name);
        TestHost host;
        host.SetTrace(name, 1);
        pbxlink::WriteTrace(host.Host(), host.Trace(), pbxlink::kTraceEvent, "x");
        EXPECT_THAT(host.MessageTexts(), ElementsAre(kTraceFailed));
        EXPECT_TRUE(host.TraceFiles().empty());
    }
}

#ifndef _WIN32
// Whatever stands under the day's file name in place of a regular file is
// never written through: a symlink to another file, a dangling one (which
// would create its target), a FIFO (which would also block the driver), a
// directory.
TEST(TraceWriter, OnlyARegularFileUnderTheDaysNameIsWritten) {
    enum Kind { LinkToFile, DanglingLink, Fifo, Directory };
    for (Kind kind : {LinkToFile, DanglingLink, Fifo, Directory}) {
        SCOPED_TRACE(kind == LinkToFile     ? "a link to a file"
                     : kind == DanglingLink ? "a dangling link"
                     : kind == Fifo         ? "a FIFO"
                                            : "a directory");
        TestHost host;
        const std::string dir = host.TraceDirectory();
        const std::string trace = dir + "/20070305-PBX-1.trace";
        const std::string target = dir + "/target";
        if (kind == LinkToFile) {
            FILE* f = fopen(target.c_str(), "w");
            ASSERT_NE(f, nullptr);
            fputs("kept", f);
            fclose(f);
        }
        if (kind == Fifo) {
            ASSERT_EQ(mkfifo(trace.c_str(), 0600), 0);
        } else if (kind == Directory) {
            ASSERT_EQ(MakeDirectory(trace), 0);
        } else {
            ASSERT_EQ(symlink(target.c_str(), trace.c_str()), 0);
        }
        pbxlink::WriteTrace(host.Host(), host.Trace(), pbxlink::kTraceEvent, "x");
        EXPECT_THAT(host.MessageTexts(), ElementsAre(kTraceFailed));
        struct stat info{};
        if (kind == LinkToFile) {
            ASSERT_EQ(stat(target.c_str(), &info), 0);
            EXPECT_EQ(info.st_size, 4) << "the link's target was written";
        }
        if (kind == DanglingLink) {
            EXPECT_NE(stat(target.c_str(), &info), 0) << "the link's target was created";
        }
        if (kind == Directory) {
            EXPECT_EQ(rmdir(trace.c_str()), 0) << "the directory was written into";
        }
        unlink(trace.c_str());
        unlink(target.c_str());
    }
}

// Characters that Windows file names cannot hold are ordinary characters of
// a file name here: a trace name holding them is used as it is.
TEST(TraceWriter, NamesWithCharactersWindowsForbidsAreUsedOnThisSystem) {
    for (const char* name : {"a:b", "a*b", "a?b", "a\"b", "a<b", "a>b", "a|b", "a\x01" "b", "a\x1F" "b"}) {
        SCOPED_TRACE(pbxlink::HexDump(name));
        TestHost host;
        host.SetTrace(name, 1);
        pbxlink::WriteTrace(host.Host(), host.Trace(), pbxlink::kTraceEvent, "x");
        EXPECT_TRUE(host.MessageTexts().empty());
        EXPECT_THAT(host.TraceFiles(), ElementsAre(std::string("20070305-") + name + "-1.trace"));
    }
}
#else
// A directory found under the day's file name is never written into.
TEST(TraceWriter, ADirectoryUnderTheDaysNameIsRefused) {
    TestHost host;
    const std::string trace = host.TraceDirectory() + "\\20070305-PBX-1.trace";
    ASSERT_TRUE(CreateDirectoryA(trace.c_str(), nullptr));
    pbxlink::WriteTrace(host.Host(), host.Trace(), pbxlink::kTraceEvent, "x");
    EXPECT_THAT(host.MessageTexts(), ElementsAre(kTraceFailed));
    EXPECT_TRUE(RemoveDirectoryA(trace.c_str())) << "the directory was written into";
}

// A symbolic link under the day's file name, to a file or to nothing, is a
// reparse point: it is refused, never followed, so its target is neither
// written nor created. Wine accepts CreateSymbolicLinkA but makes no link,
// so there the rows are skipped.
TEST(TraceWriter, ALinkUnderTheDaysNameIsNeverFollowed) {
    for (bool targetExists : {true, false}) {
        SCOPED_TRACE(targetExists ? "a link to a file" : "a dangling link");
        TestHost host;
        const std::string trace = host.TraceDirectory() + "\\20070305-PBX-1.trace";
        const std::string target = host.TraceDirectory() + "\\target";
        if (targetExists) {
            FILE* f = fopen(target.c_str(), "w");
            ASSERT_NE(f, nullptr);
            fputs("kept", f);
            fclose(f);
        }
        const DWORD unprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
        if (!CreateSymbolicLinkA(trace.c_str(), target.c_str(), unprivileged)) {
            GTEST_SKIP() << "this system makes no symbolic links (error " << GetLastError() << ")";
        }
        const DWORD attributes = GetFileAttributesA(trace.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
            DeleteFileA(trace.c_str());
            GTEST_SKIP() << "CreateSymbolicLinkA made no reparse point here (Wine)";
        }
        pbxlink::WriteTrace(host.Host(), host.Trace(), pbxlink::kTraceEvent, "x");
        EXPECT_THAT(host.MessageTexts(), ElementsAre(kTraceFailed));
        struct stat info{};
        if (targetExists) {
            ASSERT_EQ(stat(target.c_str(), &info), 0);
            EXPECT_EQ(info.st_size, 4) << "the link's target was written";
        } else {
            EXPECT_NE(stat(target.c_str(), &info), 0) << "the link's target was created";
        }
        DeleteFileA(trace.c_str());
        DeleteFileA(target.c_str());
    }
}

// On Windows a trace name may not hold what its file names cannot: ':'
// would write into an alternate data stream of another file, and * ? " < >
// | and control characters make no valid name. Each is refused as '/' and
// '\\' are.
TEST(TraceWriter, NamesWithCharactersWindowsForbidsAreRefused) {
    for (const char* name : {"a:b", "a*b", "a?b", "a\"b", "a<b", "a>b", "a|b", "a\x01" "b", "a\x1F" "b"}) {
        SCOPED_TRACE(pbxlink::HexDump(name));
        TestHost host;
        host.SetTrace(name, 1);
        EXPECT_EQ(pbxlink::TraceFilePath(host.Host(), host.Trace(), "20070305"), "");
        pbxlink::WriteTrace(host.Host(), host.Trace(), pbxlink::kTraceEvent, "x");
        EXPECT_THAT(host.MessageTexts(), ElementsAre(kTraceFailed));
        EXPECT_TRUE(host.TraceFiles().empty());
    }
}
#endif

// The file goes next to the executable. When its path cannot be read there
// is no such place: nothing is written, not even at the root of the file
// system; an executable that does stand in the root directory traces there.
TEST(TraceWriter, UnreadableExecutablePathWritesNothing) {
    TestHost host;
    host.SetExecutablePath("");
    EXPECT_EQ(pbxlink::TraceFilePath(host.Host(), host.Trace(), "20070305"), "");
    pbxlink::WriteTrace(host.Host(), host.Trace(), pbxlink::kTraceEvent, "x");
    EXPECT_THAT(host.MessageTexts(), ElementsAre(kTraceFailed));

    TestHost inRoot;
    inRoot.SetExecutablePath(In("", "pbxhost"));
    EXPECT_EQ(pbxlink::TraceFilePath(inRoot.Host(), inRoot.Trace(), "20070305"), In("", "20070305-PBX-1.trace"));
}

// The executable's directory never changes while the process lives: a
// session asks the platform for it once, at its first trace line, and
// keeps the answer, a failure included, for every line after.
TEST(TraceWriter, DirectoryIsReadOncePerSession) {
    TestHost host;
    host.LinkStates({0});
    host.QueueJob(pbxtest::MakeJob("78", "101"));
    host.AnswerAcks();
    host.StopAfterPass(3);
    EXPECT_EQ(host.DirectoryReads, 0) << "nothing is read before the first line";
    EXPECT_EQ(host.Run(), 0);
    EXPECT_GE(pbxtest::Occurrences(host.TraceText(), "\r\n"), 3) << "start, TX and RX lines";
    EXPECT_EQ(host.DirectoryReads, 1);

    TestHost unreadable;
    unreadable.SetExecutablePath("");
    for (int i = 0; i < 3; ++i) pbxlink::WriteTrace(unreadable.Host(), unreadable.Trace(), pbxlink::kTraceEvent, "x");
    EXPECT_THAT(unreadable.MessageTexts(), ElementsAre(kTraceFailed, kTraceFailed, kTraceFailed));
    EXPECT_EQ(unreadable.DirectoryReads, 1);
}

// An installed host's own directory is seldom writable, so the trace may be
// sent elsewhere with PBXLINK_TRACE_DIR; set and not empty, it wins over the
// executable's directory, which is then never asked for.
TEST(TraceWriter, TraceDirectoryVariableChoosesWhereFilesGo) {
    struct Case {
        const char* name;
        const char* variable;  // nullptr: not set; a leading '+' is below the test's directory
        bool executableReadable;
        bool writtenThere;   // into the variable's directory
        bool writtenBeside;  // beside the executable
        int directoryReads;
    };
    const Case cases[] = {
        {"set: there, executable's directory never read", "+logs", true, true, false, 0},
        {"set: there, even when the executable's path cannot be read", "+logs", false, true, false, 0},
        {"empty: beside the executable", "", true, false, true, 1},
        {"not set: beside the executable", nullptr, true, false, true, 1},
        {"set to a missing directory: the failure, nowhere else", "+missing", true, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHost host;
        const std::string logs = host.TraceDirectory() + "/logs";
        ASSERT_EQ(MakeDirectory(logs), 0);
        const std::string beside = host.TraceDirectory() + "/bin";
        ASSERT_EQ(MakeDirectory(beside), 0);
        host.SetExecutablePath(c.executableReadable ? In(beside, "pbxhost") : "");
        if (c.variable != nullptr) {
            std::string value = c.variable;
            if (!value.empty() && value[0] == '+') value = host.TraceDirectory() + "/" + value.substr(1);
            host.SetEnvironment("PBXLINK_TRACE_DIR", value);
        }
        pbxlink::WriteTrace(host.Host(), host.Trace(), pbxlink::kTraceEvent, "one");
        pbxlink::WriteTrace(host.Host(), host.Trace(), pbxlink::kTraceEvent, "two");
        const bool anyWritten = c.writtenThere || c.writtenBeside;
        EXPECT_EQ(host.MessageTexts().size(), anyWritten ? 0u : 2u);
        EXPECT_EQ(access((logs + "/20070305-PBX-1.trace").c_str(), F_OK) == 0, c.writtenThere);
        EXPECT_EQ(access((beside + "/20070305-PBX-1.trace").c_str(), F_OK) == 0, c.writtenBeside);
        EXPECT_EQ(host.DirectoryReads, c.directoryReads);
    }
}

// The names that would leave the directory stay refused wherever it is.
TEST(TraceWriter, TraceDirectoryVariableKeepsNamesRefused) {
    TestHost host;
    host.SetEnvironment("PBXLINK_TRACE_DIR", host.TraceDirectory());
    host.SetTrace("../escape", 1);
    pbxlink::WriteTrace(host.Host(), host.Trace(), pbxlink::kTraceEvent, "x");
    EXPECT_THAT(host.MessageTexts(), ElementsAre(kTraceFailed));
    EXPECT_TRUE(host.TraceFiles().empty());
}

// --- The size limit of a day's file ------------------------------------------

const char kTraceFull[] = "TRACE datoteka je puna za danas; zapisivanje se nastavlja sutra";

std::string FileText(const std::string& path) {
    std::string text;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return text;
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    fclose(f);
    return text;
}

void PutFile(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(fwrite(text.data(), 1, text.size(), f), text.size());
    fclose(f);
}

// An event line at 14:30:00 is 11 bytes longer than its text.
std::string EventLine(const std::string& text) { return "14:30:00 " + text + "\r\n"; }

TEST(TraceWriterLimit, LimitIsReadFromTheEnvironmentAsAPositiveByteCount) {
    struct Case {
        const char* Value;  // nullptr: not set
        uint64_t Bytes;
    };
    const uint64_t fallback = pbxlink::kTraceDefaultMaxBytes;
    const Case cases[] = {
        {nullptr, fallback},
        {"1000", 1000},
        {"1", 1},
        {"0268435456", 268435456},
        {"18446744073709551615", UINT64_MAX},
        {"", fallback},
        {"0", fallback},
        {"000", fallback},
        {"abc", fallback},
        {"-5", fallback},
        {"+5", fallback},
        {" 1000", fallback},
        {"1000 ", fallback},
        {"1000x", fallback},
        {"1K", fallback},
        {"1e6", fallback},
        {"18446744073709551616", fallback},
        {"99999999999999999999999999999999", fallback},
    };
    EXPECT_EQ(fallback, uint64_t{268435456});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Value ? std::string("\"") + c.Value + "\"" : std::string("not set"));
        TestHost host;
        if (c.Value != nullptr) host.SetEnvironment("PBXLINK_TRACE_MAX_BYTES", c.Value);
        EXPECT_EQ(pbxlink::FindTraceMaxBytes(host.Session().Platform), c.Bytes);
    }
}

// The line that would take the file past the limit is written as the full
// line instead; a line that reaches the limit exactly still fits, so the
// line after it is the one replaced.
TEST(TraceWriterLimit, LineThatWouldPassTheLimitIsReplacedByTheFullLine) {
    struct Case {
        const char* Name;
        size_t Limit;
        std::vector<std::string> Texts;  // event lines written, in order
        size_t WrittenLines;             // how many of them reach the file
    };
    const std::string twenty(20, 'a');    // a line of 31 bytes
    const std::string nineteen(19, 'b');  // 30 bytes: 31 + 30 = 61
    const Case cases[] = {
        {"the second line would pass", 50, {twenty, twenty, "x"}, 1},
        {"the second line reaches the limit exactly", 61, {twenty, nineteen, "x"}, 2},
        {"the second line passes by one byte", 60, {twenty, nineteen, "x"}, 1},
        {"the first line alone is over the limit", 10, {twenty, "x"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TestHost host;
        host.SetEnvironment("PBXLINK_TRACE_MAX_BYTES", std::to_string(c.Limit));
        for (const std::string& text : c.Texts) {
            pbxlink::WriteTrace(host.Host(), host.Trace(), pbxlink::kTraceEvent, text);
        }
        std::string want;
        for (size_t i = 0; i < c.WrittenLines; ++i) want += EventLine(c.Texts[i]);
        want += EventLine(kTraceFull);
        EXPECT_EQ(host.TraceText(), want);
        EXPECT_LE(host.TraceText().size(), c.Limit + EventLine(kTraceFull).size());
        EXPECT_THAT(host.MessageTexts(), ElementsAre(kTraceFailed)) << "once, when the file became full";
    }
}

// Once full, the day's file gets nothing more: not a short line that would
// still fit after the full line, not an RX line with its dump; the staff
// see the failure once, and the next day's file gets lines again.
TEST(TraceWriterLimit, FullDayWritesNothingMoreAndTheNextDayTracesAgain) {
    TestHost host;
    host.SetStartDateTime(2024, 1, 31, 23, 0, 0);
    host.SetEnvironment("PBXLINK_TRACE_MAX_BYTES", "200");
    const std::string big(150, 'z');
    pbxlink::WriteTrace(host.Host(), host.Trace(), pbxlink::kTraceEvent, "Pokretanje komunikacije");
    pbxlink::WriteTrace(host.Host(), host.Trace(), pbxlink::kTraceRx, big);
    for (int i = 0; i < 50; ++i) {
        host.AdvanceClock(1'000);
        pbxlink::WriteTrace(host.Host(), host.Trace(), i % 2 ? pbxlink::kTraceRx : pbxlink::kTraceEvent, "x");
    }
    const std::string first = host.TraceDirectory() + "/20240131-PBX-1.trace";
    EXPECT_EQ(FileText(first), "23:00:00 Pokretanje komunikacije\r\n" "23:00:00 " + std::string(kTraceFull) + "\r\n");
    EXPECT_THAT(host.MessageTexts(), ElementsAre(kTraceFailed));

    host.AdvanceClock(3'600'000);  // 00:00:50 of the next day
    pbxlink::WriteTrace(host.Host(), host.Trace(), pbxlink::kTraceTx, "y");
    EXPECT_THAT(host.TraceFiles(), ElementsAre("20240131-PBX-1.trace", "20240201-PBX-1.trace"));
    EXPECT_EQ(FileText(host.TraceDirectory() + "/20240201-PBX-1.trace"), "00:00:50 TX: y (79 )\r\n");
    EXPECT_THAT(host.MessageTexts(), ElementsAre(kTraceFailed)) << "the new day's line is no failure";
}

// The size that counts is the file's own, other writers' lines included: a
// file that another run filled past the limit gets no line and no full
// line, and one that others grew near it takes the full line sooner.
TEST(TraceWriterLimit, SizeIsTheFilesOwnWhateverWroteIt) {
    struct Case {
        const char* Name;
        size_t Before;  // bytes already in today's file
        bool LineFits;  // both lines of the case fit
        bool FullLineWritten;
    };
    const Case cases[] = {
        {"an empty file takes the line", 0, true, false},
        {"others' lines leave room for both", 40, true, false},
        {"others' lines leave no room: the full line", 80, false, true},
        {"at the limit exactly: the full line", 100, false, true},
        {"past the limit already: nothing", 101, false, false},
        {"far past it: nothing", 5000, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TestHost host;
        host.SetEnvironment("PBXLINK_TRACE_MAX_BYTES", "100");
        const std::string path = host.TraceDirectory() + "/20070305-PBX-1.trace";
        const std::string before(c.Before, '#');
        if (c.Before > 0) PutFile(path, before);
        pbxlink::WriteTrace(host.Host(), host.Trace(), pbxlink::kTraceEvent, std::string(29, 'e'));  // 40 bytes
        pbxlink::WriteTrace(host.Host(), host.Trace(), pbxlink::kTraceEvent, "f");
        std::string want = before;
        if (c.LineFits) want += EventLine(std::string(29, 'e'));
        if (c.FullLineWritten) want += EventLine(kTraceFull);
        if (c.LineFits) want += EventLine("f");
        EXPECT_EQ(FileText(path), want);
        EXPECT_EQ(host.MessageTexts().size(), c.LineFits ? 0u : 1u);
    }
}

// Every session reads the limit once, with the directory, at its first
// line; a value set later changes nothing for it.
TEST(TraceWriterLimit, LimitIsReadOncePerSession) {
    TestHost host;
    host.SetEnvironment("PBXLINK_TRACE_MAX_BYTES", "1000000");
    pbxlink::WriteTrace(host.Host(), host.Trace(), pbxlink::kTraceEvent, "one");
    host.SetEnvironment("PBXLINK_TRACE_MAX_BYTES", "1");
    pbxlink::WriteTrace(host.Host(), host.Trace(), pbxlink::kTraceEvent, "two");
    EXPECT_EQ(host.TraceText(), EventLine("one") + EventLine("two"));
    EXPECT_TRUE(host.MessageTexts().empty());
}

// A flood from the PBX, run through the driver: the day's file stops at the
// limit with the full line last, and the staff see the failure once.
TEST(TraceWriterLimit, FloodOfFramesStopsAtTheLimitWithOneMessage) {
    TestHost host;
    host.SetEnvironment("PBXLINK_TRACE_MAX_BYTES", "4096");
    host.LinkStates({0});
    const std::string frame = pbxtest::Framed(pbxtest::Packet("KeepAlive", 1));
    std::string flood;
    for (int i = 0; i < 40; ++i) flood += frame;
    host.Bytes(flood);
    host.StopAfterPass(45);
    EXPECT_EQ(host.Run(), 0);
    const std::string text = host.TraceText();
    EXPECT_LE(text.size(), 4096 + EventLine(kTraceFull).size());
    EXPECT_GT(text.size(), 4096 - 1000u) << "lines were written up to the limit";
    const std::string fullLine = std::string(" ") + kTraceFull + "\r\n";
    ASSERT_GE(text.size(), fullLine.size());
    EXPECT_EQ(text.substr(text.size() - fullLine.size()), fullLine) << "the full line is the file's last";
    EXPECT_EQ(pbxtest::Occurrences(text, kTraceFull), 1);
    EXPECT_EQ(pbxtest::CountOf(host.MessageTexts(), kTraceFailed), 1);
}

TEST(TraceWriter, NullTraceNameCountsAsEmpty) {
    TestHost host;
    host.Context().TraceName = nullptr;
    pbxlink::WriteTrace(host.Host(), host.Trace(), pbxlink::kTraceEvent, "x");
    EXPECT_THAT(host.TraceFiles(), ElementsAre("20070305--1.trace"));
}

}  // namespace
