// The packet text, frames, the cutter and the reader.
#include "wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pbxsim {
namespace {

// Both expected strings are written out in full rather than rebuilt with the code under test, so a
// changed space, quote or attribute order fails here. The second case pins the empty item list:
// the end tag follows the start tag directly.
TEST(PacketText, IsLaidOutAsTheDriverLaysOutItsOwn) {
    EXPECT_EQ(
        FormatPacket("Acknowledgment", 17, {{"Success", "TRUE"}, {"ErrorCode", "0"}, {"ErrorMsg", "OK"}}),
        "<Msg Command=\"Acknowledgment\" Sequence=\"17\"><Data Field=\"Success\" Value=\"TRUE\"/>" "<Data Field=\"ErrorCode\" Value=\"0\"/><Data Field=\"ErrorMsg\" Value=\"OK\"/></Msg>\r\n\r\n");
    EXPECT_EQ(FormatPacket("KeepAlive", 0, {}), "<Msg Command=\"KeepAlive\" Sequence=\"0\"></Msg>\r\n\r\n");
}

TEST(Frame, IsStxTwoLengthBytesPayloadEtx) {
    const std::string payload(300, 'x');
    const std::string frame = Frame(payload);
    // 300 payload bytes plus STX, two length bytes and ETX. It is an ASSERT because the lines
    // below index into the frame.
    ASSERT_EQ(frame.size(), 304u);
    EXPECT_EQ(frame[0], kStx);
    EXPECT_EQ(static_cast<unsigned char>(frame[1]), 1u);  // 300 = 0x012C
    EXPECT_EQ(static_cast<unsigned char>(frame[2]), 0x2Cu);
    EXPECT_EQ(frame.substr(3, 300), payload);
    EXPECT_EQ(frame.back(), kEtx);
}

const std::string kOne = "<Msg Command=\"CheckIn\" Sequence=\"1\"><Data Field=\"Room\" Value=\"101\"/></Msg>";
// Lower-case start mark and upper-case end mark, so the cutter tests also cover matching without
// regard to case.
const std::string kTwo = "<msg Command=\"CheckOut\" Sequence=\"2\"></MSG>";

TEST(Cutter, CutsByTheMarksWhateverTheStreamWasCutInto) {
    // "<Msg>" lacks the space that ends the start mark, so it must be passed over as noise and not
    // open a packet that swallows kTwo.
    const std::string stream = "\r\nnoise" + kOne + "\r\n\r\n<Msg>" + kTwo + "tail";
    // Every way of cutting the stream in two gives the same two packets.
    for (size_t at = 0; at <= stream.size(); ++at) {
        SCOPED_TRACE(at);
        PacketCutter cutter;
        std::vector<std::string> got = cutter.Feed(stream.substr(0, at));
        // Packets from both feeds are gathered in order, since a cut after the end of kOne
        // delivers it in the first feed and a cut inside it only in the second.
        for (std::string& p : cutter.Feed(stream.substr(at))) got.push_back(p);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0], kOne);
        EXPECT_EQ(got[1], kTwo);
    }
}

TEST(Cutter, FedOneByteAtATimeFindsEveryPacket) {
    const std::string stream = kOne + kTwo + kOne;
    PacketCutter cutter;
    std::vector<std::string> got;
    for (char c : stream)
        for (std::string& p : cutter.Feed(std::string(1, c))) got.push_back(p);
    // The first and third packets are equal on purpose: a repeated text is handed out again, not
    // merged.
    EXPECT_EQ(got, (std::vector<std::string>{kOne, kTwo, kOne}));
}

TEST(Cutter, HoldsAnUnfinishedPacketAndDropsWhatCannotStartOne) {
    PacketCutter cutter;
    EXPECT_TRUE(cutter.Feed(std::string(1000, 'z')).empty());
    EXPECT_LT(cutter.Pending(), 5u);  // only what could begin "<Msg "
    EXPECT_TRUE(cutter.Feed("<Msg Command=\"A\" Sequence=\"1\">").empty());
    EXPECT_GT(cutter.Pending(), 20u);
    // The end mark completes the held 30 bytes; the text returned starts at "<Msg ", so the four
    // 'z' bytes kept from the first feed are gone.
    const std::vector<std::string> got = cutter.Feed("</Msg>");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "<Msg Command=\"A\" Sequence=\"1\"></Msg>");
    EXPECT_EQ(cutter.Pending(), 0u);
}

TEST(Reader, GivesCommandSequenceAndItemsInOrder) {
    const auto p = ParsePacket(
        FormatPacket("SetWakeUp", 4, {{"Room", "101"}, {"WakeUpDate", "06.03.2007"}, {"WakeUpTime", "07:30:00"}}));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Command, "SetWakeUp");
    EXPECT_EQ(p->Sequence, 4);
    EXPECT_TRUE(p->SequenceIsNumber);
    ASSERT_EQ(p->Data.size(), 3u);
    EXPECT_EQ(p->Data[1], (Item{"WakeUpDate", "06.03.2007"}));
    // The name is asked for in lower case although the item is "WakeUpTime"; the next line checks
    // that an absent field gives nullopt, not an empty string.
    EXPECT_EQ(FindItem(p->Data, "wakeuptime"), "07:30:00");
    EXPECT_FALSE(FindItem(p->Data, "Status"));
}

TEST(Reader, RefusesTextWithoutAMsgElementAndFlagsABadSequence) {
    EXPECT_FALSE(ParsePacket("<Msg Command=\"A\" Sequence=\"1\">"));  // not well formed
    EXPECT_FALSE(ParsePacket("<Other/>"));
    // A bad sequence does not refuse the packet: digits followed by "x" leave the flag false and
    // the number 0, not 12.
    const auto p = ParsePacket("<Msg Command=\"A\" Sequence=\"12x\"></Msg>");
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->SequenceIsNumber);
    EXPECT_EQ(p->Sequence, 0);
}

TEST(Reader, TakesBytesAsLatin1SoTheLogGetsValidUtf8) {
    const auto p = ParsePacket("<Msg Command=\"A\" Sequence=\"1\"><Data Field=\"Room\" Value=\"\xE8\"/></Msg>");
    ASSERT_TRUE(p);
    // Latin-1 byte E8 is U+00E8, which UTF-8 writes as the two bytes C3 A8.
    EXPECT_EQ(p->Data[0].second, "\xC3\xA8");
}

}  // namespace
}  // namespace pbxsim
