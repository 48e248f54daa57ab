/*
 * Tests a search that raises a settle count until camera frames look like a reference frame, with
 * synthetic images in place of a camera. Frame draws a seeded star field, corruptions spoils it,
 * and the measuring and comparing functions must tell the two apart. The first group of tests
 * checks those statistics alone; the second drives whole searches, where each count asked for is
 * answered by recording one frame or one failure. The seeds fix the noise, so a run repeats
 * exactly with the same standard library.
 */
#include "host/analysis/reading_delay_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>

namespace corvane::host {
namespace {

// A frame has 64 x 64 = 4096 pixels, so the corruption of every hundredth pixel touches 41 of them
// and that of every thousandth touches 5.
constexpr int32_t Side = 64;
constexpr int32_t Largest = 4095;

// A small window of a covered or dim camera: bias 200, read noise 4.5 ADU
// (fresh for each seed), and the same three stars and a hot pixel in every frame.
std::vector<uint16_t> Frame(uint32_t seed, int32_t binning = 1) {
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0, 4.5);
    std::vector<uint16_t> pixels(static_cast<std::size_t>(Side * Side));
    const struct { double x, y, peak; } stars[] = {{12.3, 40.7, 3000}, {50.5, 10.2, 800}, {33.0, 33.0, 150}};
    for (int32_t y = 0; y < Side; ++y) {
        for (int32_t x = 0; x < Side; ++x) {
            // Binning adds up binning x binning pixels: the signal grows with that number, but
            // independent noise only with its square root. At 2x2 the bias is 800 and the noise 9.
            double value = 200 * binning * binning + noise(random) * binning;
            for (const auto &star : stars)
                value +=
                    star.peak * binning * binning *
                    std::exp(-((x - star.x) * (x - star.x) + (y - star.y) * (y - star.y)) / (2 * 1.2 * 1.2));
            pixels[static_cast<std::size_t>(y * Side + x)] = static_cast<uint16_t>(std::lround(value));
        }
    }
    // Written last, over the noise, so the hot pixel is exactly 1800 in every unbinned frame and
    // 7200 at 2x2.
    pixels[static_cast<std::size_t>(20 * Side + 20)] = static_cast<uint16_t>(1800 * binning * binning);
    return pixels;
}

using Corruption = std::function<void(std::vector<uint16_t> &)>;

// The ways a reading delay too short shows, as the camera's nibbles would.
const struct {
    const char *name;
    Corruption corrupt;
} corruptions[] = {
    {"every nibble shows the previous lines", [](auto &p) { std::fill(p.begin(), p.end(), 0x444); }},
    {"low nibble shows the nibble before",
     [](auto &p) {
         // 200 is 0x0C8 and becomes 0x0C0, which is 192. Background values below 256 all end in a
         // zero nibble, so their noise turns into steps of 16.
         for (auto &v : p)
             v = static_cast<uint16_t>((v & 0xFF0) | ((v >> 8) & 0xF));
     }},
    {"bits 7..4 show the low nibble",
     [](auto &p) {
         // 200 (0x0C8) becomes 0x088, or 136, and 199 becomes 0x077, or 119: one unit of noise is
         // now 17.
         for (auto &v : p)
             v = static_cast<uint16_t>((v & 0xF0F) | ((v & 0xF) << 4));
     }},
    {"high nibble lost: stars vanish",
     [](auto &p) {
         // The background lies below 256 and passes unchanged, so median and spread barely move.
         // Only bright pixels tell: the hot one falls from 1800 (0x708) to 8.
         for (auto &v : p)
             v = static_cast<uint16_t>(v & 0x0FF);
     }},
    {"one pixel in a hundred has bit 8 flipped",
     [](auto &p) {
         // A background pixel of 200 becomes 456, far outside the noise, but too few change to
         // shift the median.
         for (std::size_t i = 0; i < p.size(); i += 100)
             p[i] = static_cast<uint16_t>(p[i] ^ 0x100);
     }},
    {"a few values past 12 bits",
     [](auto &p) {
         for (std::size_t i = 0; i < p.size(); i += 1000)
             p[i] = static_cast<uint16_t>(p[i] | 0x1000);
     }},
};

TEST(ReadingDelayStatistics, MedianSpreadAndOutliersOfAKnownFrame) {
    std::vector<uint16_t> pixels(100, 200);
    for (std::size_t i = 0; i < 50; ++i)
        pixels[i] = static_cast<uint16_t>(i % 2 == 0 ? 196 : 204); // |deviation| 4 for half the pixels
    pixels[0] = 5000;                                              // past 12 bits, and high
    pixels[1] = 100;                                               // low: 200 - 8 x 1.4826 x 4 = 152.6
    // Sorted, the pixels are 100, then 24 of 196, 50 of 200, 24 of 204, and 5000, so both middle
    // values are 200.
    const PixelStatistics s = MeasureReference(pixels, Largest);
    EXPECT_EQ(s.pixels, 100);
    EXPECT_DOUBLE_EQ(s.median, 200);
    EXPECT_NEAR(s.spread, 1.4826 * 2, 1e-9); // deviations: 50 of 0 and 50 of 4 (or more): MAD is 2
    // The pixel of 5000 counts twice, here and as high; one count does not exclude the other.
    EXPECT_EQ(s.impossible, 1);
    EXPECT_EQ(s.high, 1);
    EXPECT_EQ(s.low, 1);
}

TEST(ReadingDelayStatistics, FreshNoiseOfTheSameSceneMatches) {
    const PixelStatistics reference = MeasureReference(Frame(1), Largest);
    // Starts at 2 because seed 1 made the reference, which would match itself trivially.
    for (uint32_t seed = 2; seed < 40; ++seed) {
        const Comparison c = Compare(MeasureTrial(Frame(seed), Largest, reference), reference);
        EXPECT_TRUE(c.matches) << "seed " << seed << ": " << c.why;
    }
    // The sum of four pixels at full scale, 4 x 4095.
    const int32_t largest2x2 = 16380;
    const PixelStatistics binned = MeasureReference(Frame(1, 2), largest2x2);
    const Comparison c = Compare(MeasureTrial(Frame(7, 2), largest2x2, binned), binned);
    EXPECT_TRUE(c.matches) << c.why;
}

TEST(ReadingDelayStatistics, EveryMisreadNibbleIsCaught) {
    const PixelStatistics reference = MeasureReference(Frame(1), Largest);
    for (const auto &corruption : corruptions) {
        // Seed 2 matches in the test above when left alone, so a mismatch here comes from the
        // corruption.
        std::vector<uint16_t> pixels = Frame(2);
        corruption.corrupt(pixels);
        const Comparison c = Compare(MeasureTrial(pixels, Largest, reference), reference);
        EXPECT_FALSE(c.matches) << corruption.name;
        EXPECT_FALSE(c.why.empty()) << corruption.name;
    }
}

TEST(ReadingDelayStatistics, AReferenceThatIsNoCameraImageIsRefused) {
    const PixelStatistics good = MeasureReference(Frame(1), Largest);
    const PixelStatistics fresh = MeasureReference(Frame(2), Largest);
    // An empty answer means the pair is accepted; otherwise it holds the reason.
    EXPECT_FALSE(RefuseReference(good, fresh, 100, Largest));

    std::vector<uint16_t> stuck(static_cast<std::size_t>(Side * Side), 0x444);
    // The bad frame is the first argument here and the second in the cases below, so a fault in
    // either one must be noticed.
    const auto noNoise = RefuseReference(MeasureReference(stuck, Largest), fresh, 100, Largest);
    ASSERT_TRUE(noNoise);
    EXPECT_NE(noNoise->find("no read noise"), std::string::npos) << *noNoise;

    std::vector<uint16_t> wild = Frame(3);
    wild[5] = 9000;
    const auto impossible = RefuseReference(good, MeasureReference(wild, Largest), 100, Largest);
    ASSERT_TRUE(impossible);
    EXPECT_NE(impossible->find("4095"), std::string::npos) << *impossible;

    std::vector<uint16_t> brighter = Frame(4);
    // The median rises to about 500 while the brightest star stays below 4095, so the refusal can
    // only be for the change and not for impossible values.
    for (auto &v : brighter)
        v = static_cast<uint16_t>(v + 300); // the light changed between the two
    const auto unsteady = RefuseReference(good, MeasureReference(brighter, Largest), 100, Largest);
    ASSERT_TRUE(unsteady);
    EXPECT_NE(unsteady->find("disagree"), std::string::npos) << *unsteady;
}

TEST(ReadingDelaySearch, SafetyMarginIsHalfTheCountRoundedUpAndAtLeastOne) {
    // In whole numbers this is (smallest + 1) / 2: 5 gives 3 and 10 gives 5.
    const std::pair<int32_t, int32_t> cases[] = {{1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {10, 5}, {33, 17}};
    for (const auto &[smallest, margin] : cases)
        EXPECT_EQ(SafetyMargin(smallest), margin) << smallest;
}

// A camera whose nibbles need `settle` reads: fewer give the image corrupted.
struct SearchRun {
    std::vector<int32_t> tried;
    std::optional<int32_t> smallest;
    std::optional<int32_t> recommended;
};
// Runs one search to its end. readsRight decides which counts give a good frame, and corruption
// picks the entry of corruptions that spoils the others.
SearchRun Search(const std::function<bool(int32_t)> &readsRight, int32_t largestTrial,
                 std::size_t corruption = 0) {
    ReadingDelaySearch search(MeasureReference(Frame(1), Largest), largestTrial);
    SearchRun run;
    // Seeds from 100 up give every trial its own noise, none of it shared with the reference of
    // seed 1.
    uint32_t seed = 100;
    // The search ends itself by returning no count, either because it is satisfied or because
    // largestTrial is reached.
    while (const std::optional<int32_t> count = search.NextCount()) {
        std::vector<uint16_t> pixels = Frame(seed++);
        if (!readsRight(*count))
            corruptions[corruption].corrupt(pixels);
        const DelayTrial &trial = search.Record(pixels, Largest);
        EXPECT_EQ(trial.settleReads, *count);
        EXPECT_EQ(trial.comparison.matches, readsRight(*count)) << *count << ": " << trial.comparison.why;
        run.tried.push_back(*count);
    }
    run.smallest = search.SmallestMatching();
    run.recommended = search.Recommended();
    return run;
}

TEST(ReadingDelaySearch, FindsEachSettleCountAndRecommendsItWithItsMargin) {
    for (const int32_t settle : {1, 2, 3, 5, 8, 13, 20}) {
        for (std::size_t corruption = 0; corruption < std::size(corruptions); ++corruption) {
            // The limit of 64 leaves room for the largest case: 20 needs a margin of 10, so the
            // search stops at 30.
            const SearchRun run = Search([&](int32_t count) { return count >= settle; }, 64, corruption);
            EXPECT_EQ(run.smallest, settle) << corruptions[corruption].name;
            const int32_t recommended = settle + SafetyMargin(settle);
            EXPECT_EQ(run.recommended, recommended);
            // Every count from 1 to the recommended one was tried, and no more.
            ASSERT_FALSE(run.tried.empty());
            EXPECT_EQ(run.tried.back(), recommended);
            EXPECT_EQ(run.tried.size(), static_cast<std::size_t>(recommended));
        }
    }
}

TEST(ReadingDelaySearch, OnlyACountAboveWhichEveryTriedCountMatched) {
    // 1 happens to read right, 2 and 3 do not, 4 and above do.
    const SearchRun run = Search([](int32_t count) { return count == 1 || count >= 4; }, 64);
    // The lone match at 1 is dropped once 2 fails. The unbroken run starts at 4, and its margin of
    // 2 gives 6.
    EXPECT_EQ(run.smallest, 4);
    EXPECT_EQ(run.recommended, 6);
    // A count that fails again after matching moves the smallest up.
    const SearchRun flaky = Search([](int32_t count) { return count >= 3 && count != 5; }, 64);
    // 3 would be confirmed at 3 + 2 = 5, the very count that fails. The run restarts at 6, whose
    // margin of 3 gives 9.
    EXPECT_EQ(flaky.smallest, 6);
    EXPECT_EQ(flaky.recommended, 9);
}

TEST(ReadingDelaySearch, AFailedReadoutIsATrialThatDoesNotMatch) {
    ReadingDelaySearch search(MeasureReference(Frame(1), Largest), 64);
    EXPECT_FALSE(search.RecordFailure("the camera stopped after 12 rows").comparison.matches);
    // The failure used up count 1. Asking does not use up a count: the loop below asks again and
    // still has to find 2 as the smallest.
    EXPECT_EQ(search.NextCount(), 2);
    for (uint32_t seed = 10; search.NextCount(); ++seed)
        search.Record(Frame(seed), Largest);
    EXPECT_EQ(search.SmallestMatching(), 2);
    EXPECT_EQ(search.Recommended(), 3);
    const std::string row = FormatDelayTableRow(search.Table().front());
    EXPECT_NE(row.find("differs: the camera stopped after 12 rows"), std::string::npos) << row;
}

TEST(ReadingDelaySearch, NoRecommendationUnlessItsCountWasTried) {
    const SearchRun never = Search([](int32_t) { return false; }, 12);
    EXPECT_EQ(never.tried.size(), 12u);
    EXPECT_FALSE(never.smallest);
    EXPECT_FALSE(never.recommended);
    // 10 matches, but 10 + 5 is past the largest count tried.
    const SearchRun late = Search([](int32_t count) { return count >= 10; }, 12);
    // The smallest is still reported, though the search ended before 15 could confirm it.
    EXPECT_EQ(late.smallest, 10);
    EXPECT_FALSE(late.recommended);
}

TEST(ReadingDelaySearch, TableRowsShowTheFiguresAndTheVerdict) {
    ReadingDelaySearch search(MeasureReference(Frame(1), Largest), 8);
    std::vector<uint16_t> stuck(static_cast<std::size_t>(Side * Side), 0x444);
    const std::string bad = FormatDelayTableRow(search.Record(stuck, Largest));
    // The count is right-aligned in 12 columns, the width of the header's "settle reads". Median
    // and spread take 10 each, and the spread is 0.00 because all pixels are equal.
    EXPECT_EQ(bad.substr(0, 33), "           1    1092.0      0.00 ");
    EXPECT_NE(bad.find("differs: median 1092.0, not 200.0"), std::string::npos) << bad;
    const std::string good = FormatDelayTableRow(search.Record(Frame(5), Largest));
    EXPECT_NE(good.find("matches"), std::string::npos) << good;
    EXPECT_EQ(FormatDelayTableHeader().substr(0, 12), "settle reads");
}

} // namespace
} // namespace corvane::host
