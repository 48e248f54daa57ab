#include "ccd_settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace corvane::indi {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Infinity = std::numeric_limits<double>::infinity();

struct FrameCase {
    Frame frame;
    std::optional<Window> window; // none: refused
};

class FrameMapping : public testing::TestWithParam<FrameCase> {};

TEST_P(FrameMapping, GivesTheOneBasedInclusiveWindowOrARefusal) {
    const FrameCase &c = GetParam();
    const Checked<Window> mapped = WindowFromFrame(c.frame);
    if (c.window) {
        ASSERT_TRUE(mapped) << mapped.refusal;
        EXPECT_EQ(*mapped.value, *c.window);
    } else {
        EXPECT_FALSE(mapped);
        EXPECT_FALSE(mapped.refusal.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, FrameMapping,
    testing::Values(FrameCase{{0, 0, 768, 512}, Window{1, 1, 768, 512}},
                    FrameCase{{100, 50, 400, 300}, Window{101, 51, 500, 350}},
                    FrameCase{{0, 0, 2, 2}, Window{1, 1, 2, 2}},
                    FrameCase{{766, 510, 2, 2}, Window{767, 511, 768, 512}},
                    FrameCase{{-1, 0, 10, 10}, std::nullopt}, FrameCase{{0, -1, 10, 10}, std::nullopt},
                    FrameCase{{0, 0, 1, 10}, std::nullopt}, FrameCase{{0, 0, 10, 1}, std::nullopt},
                    FrameCase{{0, 0, 0, 0}, std::nullopt}, FrameCase{{0, 0, 769, 512}, std::nullopt},
                    FrameCase{{0, 0, 768, 513}, std::nullopt}, FrameCase{{700, 0, 69, 10}, std::nullopt},
                    FrameCase{{0, 500, 10, 13}, std::nullopt}, FrameCase{{767, 0, 2, 10}, std::nullopt},
                    FrameCase{{0.5, 0, 10, 10}, std::nullopt}, FrameCase{{0, 0, 10.5, 10}, std::nullopt},
                    FrameCase{{NaN, 0, 10, 10}, std::nullopt},
                    FrameCase{{0, 0, Infinity, 10}, std::nullopt}));

struct BinningCase {
    double horizontal, vertical;
    std::optional<int32_t> binning;
};

class BinningFactors : public testing::TestWithParam<BinningCase> {};

TEST_P(BinningFactors, AreOneWholeFactorForBothAxes) {
    const BinningCase &c = GetParam();
    const Checked<int32_t> binning = BinningFromFactors(c.horizontal, c.vertical);
    if (c.binning) {
        ASSERT_TRUE(binning) << binning.refusal;
        EXPECT_EQ(*binning.value, *c.binning);
    } else {
        EXPECT_FALSE(binning);
        EXPECT_FALSE(binning.refusal.empty());
    }
}

// 0 and 5 pass here: the range is the plug-in's to refuse.
INSTANTIATE_TEST_SUITE_P(Factors, BinningFactors,
                         testing::Values(BinningCase{1, 1, 1}, BinningCase{3, 3, 3}, BinningCase{4, 4, 4},
                                         BinningCase{5, 5, 5}, BinningCase{0, 0, 0},
                                         BinningCase{2, 1, std::nullopt}, BinningCase{1, 2, std::nullopt},
                                         BinningCase{1.5, 1.5, std::nullopt},
                                         BinningCase{NaN, NaN, std::nullopt},
                                         BinningCase{1e12, 1e12, std::nullopt}));

struct ImageSizeCase {
    Window window;
    int32_t binning;
    bool accepted;
};

class ImageSize : public testing::TestWithParam<ImageSizeCase> {};

TEST_P(ImageSize, NeedsOneBinnedPixelEachWay) {
    const ImageSizeCase &c = GetParam();
    EXPECT_EQ(ImageSizeRefusal(c.window, c.binning).empty(), c.accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, ImageSize,
    testing::Values(ImageSizeCase{{1, 1, 768, 512}, 4, true}, ImageSizeCase{{1, 1, 2, 2}, 2, true},
                    ImageSizeCase{{1, 1, 2, 2}, 3, false}, ImageSizeCase{{1, 1, 4, 3}, 4, false},
                    ImageSizeCase{{1, 1, 3, 4}, 4, false}, ImageSizeCase{{10, 10, 13, 13}, 4, true},
                    ImageSizeCase{{1, 1, 768, 512}, 0, false}));

struct PortCase {
    const char *text;
    std::optional<uint16_t> address;
};

class PortAddress : public testing::TestWithParam<PortCase> {};

TEST_P(PortAddress, ReadsHexadecimalOrDecimal) {
    const PortCase &c = GetParam();
    const Checked<uint16_t> address = ParsePortAddress(c.text);
    if (c.address) {
        ASSERT_TRUE(address) << address.refusal;
        EXPECT_EQ(*address.value, *c.address);
    } else {
        EXPECT_FALSE(address) << "took " << *address.value;
        EXPECT_FALSE(address.refusal.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, PortAddress,
                         testing::Values(PortCase{"0x378", 0x378}, PortCase{"888", 0x378},
                                         PortCase{"0X3bc", 0x3BC}, PortCase{" 0xE800\t", 0xE800},
                                         PortCase{"0xFFFF", 0xFFFF}, PortCase{"65535", 0xFFFF},
                                         PortCase{"", std::nullopt}, PortCase{"0", std::nullopt},
                                         PortCase{"0x0", std::nullopt}, PortCase{"0x", std::nullopt},
                                         PortCase{"0x10000", std::nullopt}, PortCase{"65536", std::nullopt},
                                         PortCase{"-1", std::nullopt}, PortCase{"+888", std::nullopt},
                                         PortCase{"378h", std::nullopt}, PortCase{"0x37 8", std::nullopt},
                                         PortCase{"lpt1", std::nullopt}));

TEST(PortAddressText, IsWrittenAsUsersFindItInProcIoports) {
    EXPECT_EQ(FormatPortAddress(0x378), "0x378");
    EXPECT_EQ(FormatPortAddress(0xE800), "0xE800");
    EXPECT_EQ(ParsePortAddress(FormatPortAddress(0xBC)).value, 0xBC);
}

struct DelayCase {
    double value;
    bool accepted;
};

class EmptyingDelay : public testing::TestWithParam<DelayCase> {};
class ReadingDelay : public testing::TestWithParam<DelayCase> {};

TEST_P(EmptyingDelay, IsPositiveAndBounded) {
    EXPECT_EQ(static_cast<bool>(CheckEmptyingDelay(GetParam().value)), GetParam().accepted);
}

TEST_P(ReadingDelay, RoundsToAtLeastOneSettleReadAndIsBounded) {
    EXPECT_EQ(static_cast<bool>(CheckReadingDelay(GetParam().value)), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(Seconds, EmptyingDelay,
                         testing::Values(DelayCase{0.001, true}, DelayCase{60, true}, DelayCase{0, false},
                                         DelayCase{-1, false}, DelayCase{60.001, false},
                                         DelayCase{NaN, false}, DelayCase{Infinity, false}));

INSTANTIATE_TEST_SUITE_P(SettleReads, ReadingDelay,
                         testing::Values(DelayCase{1, true}, DelayCase{2.5, true}, DelayCase{100000, true},
                                         DelayCase{0.5, false}, DelayCase{0.99, false}, DelayCase{0, false},
                                         DelayCase{100001, false}, DelayCase{NaN, false},
                                         DelayCase{Infinity, false}));

} // namespace
} // namespace corvane::indi
