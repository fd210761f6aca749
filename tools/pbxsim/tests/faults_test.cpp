// The fault decisions: probabilities, repeatability, the bytes of noise and
// the periodic windows.
#include "faults.h"

#include <gtest/gtest.h>

#include <set>

namespace pbxsim {
namespace {

// Checks the functions that decide on faults, apart from any link or clock. A test fills a
// FaultOptions, builds an Rng from a fixed seed and looks at what the plan functions return, so a
// run can be repeated exactly. Probabilities of 0 and 1 make an outcome certain and allow exact
// checks; otherwise many draws are held against bounds. The window functions take no generator:
// their answer follows from the options and the times passed in.
TEST(Rng, ChanceOfZeroNeverFiresAndOfOneAlwaysDoes) {
    Rng rng(5);
    int zero = 0, one = 0, half = 0;
    for (int i = 0; i < 10000; ++i) {
        zero += rng.Chance(0.0);
        one += rng.Chance(1.0);
        half += rng.Chance(0.5);
    }
    EXPECT_EQ(zero, 0);
    EXPECT_EQ(one, 10000);
    // A fair chance over 10000 draws has a standard deviation of 50, so these bounds lie ten
    // deviations from the expected 5000.
    EXPECT_GT(half, 4500);
    EXPECT_LT(half, 5500);
}

TEST(Rng, BetweenStaysInsideItsBoundsAndReachesBoth) {
    Rng rng(9);
    std::set<int64_t> seen;
    for (int i = 0; i < 1000; ++i) {
        const int64_t v = rng.Between(3, 7);
        ASSERT_GE(v, 3);
        ASSERT_LE(v, 7);
        seen.insert(v);
    }
    // The range 3 to 7 holds five values, so five distinct results inside it mean that both ends
    // were drawn.
    EXPECT_EQ(seen.size(), 5u);
}

TEST(Streams, TheSameSeedRepeatsAndOneStreamDoesNotShiftAnother) {
    FaultOptions f;
    f.LoseAck = 0.3;
    f.ErrorAck = 0.3;
    f.DelayProbability = 0.5;
    f.DelayMs = 100;
    // Both generators are built afresh on each call, so the two runs differ only in the extra
    // draws from t.
    auto answers = [&](bool drawTrafficBetween) {
        Rng a = MakeRng(42, Stream::Answers), t = MakeRng(42, Stream::Traffic);
        std::vector<int> out;
        for (int i = 0; i < 200; ++i) {
            if (drawTrafficBetween) t.Next();
            const AnswerPlan p = PlanAnswer(f, a);
            // Packs both parts of the plan into one number that can be compared: a fault of value
            // 2 with a delay of 100 gives 2100. The parts stay apart while the delay is below
            // 1000.
            out.push_back(static_cast<int>(p.Fault) * 1000 + static_cast<int>(p.DelayMs));
        }
        return out;
    };
    EXPECT_EQ(answers(false), answers(true));
    EXPECT_NE(MakeRng(42, Stream::Answers).Next(), MakeRng(43, Stream::Answers).Next());
    EXPECT_NE(MakeRng(42, Stream::Answers).Next(), MakeRng(42, Stream::Framing).Next());
}

TEST(Answers, LostWinsOverErrorAndTheDelayComesWithEither) {
    FaultOptions f;
    f.LoseAck = 1;
    f.ErrorAck = 1;
    f.DelayProbability = 1;
    f.DelayMs = 250;
    Rng rng(1);
    AnswerPlan p = PlanAnswer(f, rng);
    EXPECT_EQ(p.Fault, AnswerFault::Lost);
    EXPECT_EQ(p.DelayMs, 250);
    // ErrorAck is still 1, so the error hidden by the lost answer now shows.
    f.LoseAck = 0;
    p = PlanAnswer(f, rng);
    EXPECT_EQ(p.Fault, AnswerFault::Error);
    f.ErrorAck = 0;
    f.DelayProbability = 0;
    p = PlanAnswer(f, rng);
    EXPECT_EQ(p.Fault, AnswerFault::None);
    EXPECT_EQ(p.DelayMs, 0);
}

TEST(Split, CutsFallStrictlyInsideTheFrameAscendingAndDistinct) {
    FaultOptions f;
    f.Split = 1;
    Rng rng(3);
    // A frame of 2 bytes can only be cut at 1, and one of 3 bytes at 1 and 2, so the small sizes
    // have no room for three distinct cuts.
    for (size_t size : {2u, 3u, 10u, 500u}) {
        SCOPED_TRACE(size);
        for (int i = 0; i < 200; ++i) {
            const std::vector<size_t> cuts = PlanSplit(f, rng, size);
            ASSERT_FALSE(cuts.empty());
            ASSERT_LE(cuts.size(), 3u);
            for (size_t k = 0; k < cuts.size(); ++k) {
                ASSERT_GT(cuts[k], 0u);
                ASSERT_LT(cuts[k], size);
                if (k > 0) {
                    // Strictly rising cuts leave no empty piece between two of them.
                    ASSERT_LT(cuts[k - 1], cuts[k]);
                }
            }
        }
    }
    f.Split = 0;
    EXPECT_TRUE(PlanSplit(f, rng, 500).empty());
}

TEST(Noise, NeverHoldsTheBytesItsPlaceMustAvoid) {
    struct Case {
        NoiseKind Kind;
        std::string Forbidden;
    };
    // Outside a frame only STX would mislead a reader, as it opens a frame. Between packets ETX
    // would end the frame early and '<' could pass for the start of a tag. Inside a packet '<' is
    // allowed, since damage is the point there.
    const Case cases[] = {{NoiseKind::Outside, std::string(1, '\x02')},
                          {NoiseKind::Between, std::string("\x02\x03<", 3)},
                          {NoiseKind::Inside, std::string("\x02\x03", 2)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.Kind));
        Rng rng(11);
        for (int i = 0; i < 2000; ++i) {
            const std::string noise = MakeNoise(c.Kind, rng);
            ASSERT_GE(noise.size(), 1u);
            ASSERT_LE(noise.size(), 8u);
            ASSERT_EQ(noise.find_first_of(c.Forbidden), std::string::npos);
        }
    }
}

TEST(SequenceGap, SkipsOneToFiveNumbersOnlyWhenAsked) {
    FaultOptions f;
    Rng rng(2);
    EXPECT_EQ(PlanSequenceGap(f, rng), 0);
    f.SequenceGap = 1;
    for (int i = 0; i < 100; ++i) {
        const int32_t gap = PlanSequenceGap(f, rng);
        ASSERT_GE(gap, 1);
        ASSERT_LE(gap, 5);
    }
}

TEST(Windows, DropsComeEveryPeriodAfterTheConnectionOpened) {
    FaultOptions f;
    EXPECT_FALSE(DropDue(f, 0, 1000000));
    f.DropEveryMs = 30000;
    // Opened at 5000 with a period of 30000, the connection is due to drop at 35000 and not a
    // millisecond sooner.
    EXPECT_FALSE(DropDue(f, 5000, 34999));
    EXPECT_TRUE(DropDue(f, 5000, 35000));
}

TEST(Windows, SilenceFallsFromEveryWholePeriodForItsLength) {
    FaultOptions f;
    f.SilenceEveryMs = 10000;
    f.SilenceForMs = 3000;
    struct Row {
        int64_t At;
        bool Silent;
        int64_t End;
    };
    // Silence begins at each multiple of 10000 except 0, and its end is exclusive: 20500 is 500
    // into a window that ends at 23000, while 13000 is already outside. Outside a window
    // SilenceEnd returns the time it was given.
    const Row rows[] = {{0, false, 0},         {9999, false, 9999},  {10000, true, 13000}, {12999, true, 13000},
                        {13000, false, 13000}, {20500, true, 23000}, {29999, false, 29999}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.At);
        EXPECT_EQ(InSilence(f, r.At), r.Silent);
        EXPECT_EQ(SilenceEnd(f, r.At), r.End);
    }
    // A length of 0 turns silence off, even at the very start of a period.
    f.SilenceForMs = 0;
    EXPECT_FALSE(InSilence(f, 10000));
}

}  // namespace
}  // namespace pbxsim
