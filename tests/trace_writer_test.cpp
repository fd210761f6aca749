// The daily trace file: its name, its line formats and its failures.
#include "trace/trace_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/test_seams.h"
#include "support/test_host.h"

namespace {

using pbxtest::TestHost;
using ::testing::ElementsAre;

const char kTraceFailed[] = "Nije uspjelo zapisivanje u TRACE datoteku";

TEST(TraceWriter, LinesOfOneDayGoToOneFileInCallOrder) {
    TestHost host;
    host.SetTrace("PBX", 7);
    pbxlink::WriteTrace(&host.Context(), pbxlink::kTraceEvent, "Pokretanje komunikacije");
    host.AdvanceClock(65'000);
    pbxlink::WriteTrace(&host.Context(), pbxlink::kTraceRx, "<Msg \x9A>");

    EXPECT_THAT(host.TraceFiles(), ElementsAre("20070305-PBX-7.trace"));
    EXPECT_EQ(host.TraceText(),
              "14:30:00 Pokretanje komunikacije\r\n"
              "14:31:05 RX: <Msg \x9A> (3C 4D 73 67 20 9A 3E )\r\n");
    EXPECT_TRUE(host.Messages.empty());
}

TEST(TraceWriter, TransmittedPacketKeepsItsOwnLineBreaks) {
    TestHost host;
    pbxlink::WriteTrace(&host.Context(), pbxlink::kTraceTx, "</Msg>\r\n\r\n");
    EXPECT_EQ(host.TraceText(), "14:30:00 TX: </Msg>\r\n\r\n (3C 2F 4D 73 67 3E 0D 0A 0D 0A )\r\n");
}

TEST(TraceWriter, LineAfterMidnightGoesToTheNewDaysFile) {
    TestHost host;
    host.SetStartDateTime(2024, 1, 31, 23, 59, 59);
    pbxlink::WriteTrace(&host.Context(), pbxlink::kTraceEvent, "a");
    host.AdvanceClock(2'000);
    pbxlink::WriteTrace(&host.Context(), pbxlink::kTraceEvent, "b");
    EXPECT_THAT(host.TraceFiles(), ElementsAre("20240131-PBX-1.trace", "20240201-PBX-1.trace"));
}

TEST(TraceWriter, NegativeTraceNumberIsWrittenSigned) {
    TestHost host;
    host.SetTrace("Hotel", -3);
    pbxlink::WriteTrace(&host.Context(), pbxlink::kTraceEvent, "x");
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
    pbxlink::seams::SetTraceDirectory(blocked);
    pbxlink::WriteTrace(&host.Context(), pbxlink::kTraceEvent, "one");
    pbxlink::WriteTrace(&host.Context(), pbxlink::kTraceTx, "two");
    EXPECT_THAT(host.MessageTexts(), ElementsAre(kTraceFailed, kTraceFailed));
    pbxlink::seams::SetTraceDirectory(host.TraceDirectory());
}

TEST(TraceWriter, NamesThatWouldLeaveTheDirectoryAreRefused) {
    for (const char* name : {"../escape", "sub/name", "..\\escape", "/abs"}) {
        TestHost host;
        host.SetTrace(name, 1);
        pbxlink::WriteTrace(&host.Context(), pbxlink::kTraceEvent, "x");
        EXPECT_THAT(host.MessageTexts(), ElementsAre(kTraceFailed)) << name;
        EXPECT_TRUE(host.TraceFiles().empty()) << name;
    }
}

TEST(TraceWriter, NullTraceNameCountsAsEmpty) {
    TestHost host;
    host.Context().TraceName = nullptr;
    pbxlink::WriteTrace(&host.Context(), pbxlink::kTraceEvent, "x");
    EXPECT_THAT(host.TraceFiles(), ElementsAre("20070305--1.trace"));
}

}  // namespace
