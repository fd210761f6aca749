// The small platform pieces: Windows-1250 case folding, the whole-second
// difference of clock readings, the executable's directory, and the
// system's platform table.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <clocale>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/clock.h"
#include "platform/module_path.h"
#include "platform/platform.h"
#include "platform/text_fold.h"
#include "support/test_host.h"

namespace {

TEST(TextFold, ComparesWindows1250WithoutRegardToCase) {
    struct Case {
        const char* A;
        const char* B;
        bool Equal;
    };
    const Case cases[] = {
        {"PostCharge", "POSTCHARGE", true},
        {"acknowledgment", "Acknowledgment", true},
        {"\x8A" "ALJEM",
         "\x9A" "aljem", true},  // S caron
        {"\xC8" "\x8E",
         "\xE8" "\x9E", true},  // C caron, Z caron
        {"\xA3" "\xA5",
         "\xB3" "\xB9", true},    // L stroke, A ogonek
        {"\xD7", "\xF7", false},  // multiplication and division signs
        {"Room", "Rooms", false},
        {"", "", true},
    };
    for (const Case& c : cases) EXPECT_EQ(pbxlink::EqualsNoCase(c.A, c.B), c.Equal) << c.A << " / " << c.B;
    EXPECT_LT(pbxlink::CompareNoCase("abc", "ABD"), 0);
    EXPECT_GT(pbxlink::CompareNoCase("b", "A"), 0);
    EXPECT_LT(pbxlink::CompareNoCase("Room", "ROOMS"), 0);
}

TEST(TextFold, DoesNotDependOnTheProcessLocale) {
    const char* before = std::setlocale(LC_ALL, nullptr);
    std::string saved = before ? before : "C";
    if (std::setlocale(LC_ALL, "tr_TR.UTF-8") == nullptr) std::setlocale(LC_ALL, "C.UTF-8");
    EXPECT_TRUE(pbxlink::EqualsNoCase("INFO", "info"));
    EXPECT_EQ(pbxlink::FoldByte(0x8A), 0x9A);
    std::setlocale(LC_ALL, saved.c_str());
}

TEST(DriverClock, WholeSecondsTruncateTowardsZeroAndNeverOverflow) {
    EXPECT_EQ(pbxlink::WholeSecondsBetween(0, 120'999), 120);
    EXPECT_EQ(pbxlink::WholeSecondsBetween(0, 121'000), 121);
    EXPECT_EQ(pbxlink::WholeSecondsBetween(5'000, 3'500), -1);
    EXPECT_EQ(pbxlink::WholeSecondsBetween(INT64_MIN, INT64_MAX), INT64_MAX / 1000);
    EXPECT_EQ(pbxlink::WholeSecondsBetween(INT64_MAX, INT64_MIN), INT64_MIN / 1000);
    // Past the 32-bit wrap of a millisecond count (24.8 days).
    EXPECT_EQ(pbxlink::WholeSecondsBetween(int64_t{INT32_MAX} - 1000, int64_t{INT32_MAX} + 121'000), 122);
}

TEST(DriverClock, RealClockIsMonotonic) {
    int64_t a = pbxlink::ClockMs(pbxlink::SystemPlatform());
    int64_t b = pbxlink::ClockMs(pbxlink::SystemPlatform());
    EXPECT_LE(a, b);
}

TEST(ModulePath, ExecutableDirectoryHoldsTheRunningTestBinary) {
    std::string dir;
    const pbxlink::Platform& system = pbxlink::SystemPlatform();
    ASSERT_TRUE(system.ExecutableDirectory(system.User, &dir));
    ASSERT_FALSE(dir.empty());
#ifdef _WIN32
    EXPECT_NE(dir.back(), '\\');
    EXPECT_EQ(access((dir + "\\pbxlink_tests.exe").c_str(), F_OK), 0) << dir;
#else
    EXPECT_NE(dir.back(), '/');
    EXPECT_EQ(access((dir + "/pbxlink_tests").c_str(), X_OK), 0) << dir;
#endif
}

#ifdef _WIN32
int setenv(const char* name, const char* value, int) { return SetEnvironmentVariableA(name, value) ? 0 : -1; }
int unsetenv(const char* name) { return SetEnvironmentVariableA(name, nullptr) ? 0 : -1; }
#endif

TEST(Environment, SystemTableReadsTheProcessEnvironment) {
    const pbxlink::Platform& system = pbxlink::SystemPlatform();
    ASSERT_EQ(setenv("PBXLINK_TEST_VARIABLE", "/var/log/pbx link", 1), 0);
    std::string value = "untouched";
    EXPECT_TRUE(system.EnvironmentValue(system.User, "PBXLINK_TEST_VARIABLE", &value));
    EXPECT_EQ(value, "/var/log/pbx link");
    // A value longer than any first guess at its size is read in full.
    const std::string deep = "C:\\" + std::string(1000, 'd') + "\\trace";
    ASSERT_EQ(setenv("PBXLINK_TEST_VARIABLE", deep.c_str(), 1), 0);
    EXPECT_TRUE(system.EnvironmentValue(system.User, "PBXLINK_TEST_VARIABLE", &value));
    EXPECT_EQ(value, deep);
    ASSERT_EQ(unsetenv("PBXLINK_TEST_VARIABLE"), 0);
    value = "untouched";
    EXPECT_FALSE(system.EnvironmentValue(system.User, "PBXLINK_TEST_VARIABLE", &value));
    EXPECT_EQ(value, "untouched");
}

// The root directory is a directory ("" before the name's separator); a path
// that could not be read, or one without any separator, names none. The
// separator is the system's own: '\\' on Windows, where '/' is not looked
// for (the executable's path never holds one there), and '/' elsewhere.
TEST(ModulePath, DirectoryOfPathTellsTheRootFromAFailure) {
    struct Case {
        const char* path;
        bool found;
        const char* directory;
    };
#ifdef _WIN32
    const Case cases[] = {
        {"C:\\Program Files\\Hotel\\host.exe", true, "C:\\Program Files\\Hotel"},
        {"\\host.exe", true, ""},
        {"C:\\Hotel\\", true, "C:\\Hotel"},
        {"\\\\server\\share\\host.exe", true, "\\\\server\\share"},
        {"", false, "untouched"},
        {"host.exe", false, "untouched"},
        {"C:/Hotel/host.exe", false, "untouched"},
    };
#else
    const Case cases[] = {
        {"/opt/hotel/pms/host", true, "/opt/hotel/pms"},
        {"/host", true, ""},
        {"/opt/hotel/", true, "/opt/hotel"},
        {"", false, "untouched"},
        {"host", false, "untouched"},
        {"C:\\Hotel\\host", false, "untouched"},
    };
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string dir = "untouched";
        EXPECT_EQ(pbxlink::DirectoryOfPath(c.path, &dir), c.found);
        EXPECT_EQ(dir, c.directory);
    }
}

// The seek to the end tells the file's size there, other openers' bytes
// included, and a write goes where the seek left the file.
TEST(TraceFile, SeekToEndTellsTheSizeWhateverWroteIt) {
    pbxtest::TestHost host;  // for its temporary directory
    const std::string path = host.TraceDirectory() + "/size.trace";
    const pbxlink::Platform& system = pbxlink::SystemPlatform();
    pbxlink::PlatformFile file;
    ASSERT_TRUE(system.OpenTraceFile(system.User, path, &file));
    uint64_t size = 99;
    ASSERT_TRUE(system.SeekToEnd(system.User, &file, &size));
    EXPECT_EQ(size, 0u) << "a new file is empty";
    ASSERT_TRUE(system.WriteToFile(system.User, &file, "abc", 3));

    FILE* other = fopen(path.c_str(), "ab");
    ASSERT_NE(other, nullptr);
    fputs("12345", other);
    fclose(other);
    ASSERT_TRUE(system.SeekToEnd(system.User, &file, &size));
    EXPECT_EQ(size, 8u) << "another opener's bytes count";
    ASSERT_TRUE(system.WriteToFile(system.User, &file, "d", 1));
    system.CloseFile(system.User, &file);

    FILE* in = fopen(path.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    char text[16] = {};
    const size_t n = fread(text, 1, sizeof text - 1, in);
    fclose(in);
    EXPECT_EQ(std::string(text, n), "abc12345d");
}

}  // namespace
