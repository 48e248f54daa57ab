#include "indi/ccd_settings.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <limits>

namespace corvane::indi {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Infinity = std::numeric_limits<double>::infinity();

struct FrameCase {
    Frame frame;
    std::optional<host::Window> window; // none: refused
};

void PrintTo(const FrameCase &c, std::ostream *out) {
    *out << FrameText(c.frame);
}

class FrameToWindow : public testing::TestWithParam<FrameCase> {};

// Origin from 0 and extent to columns and rows from 1, both ends included;
// off the sensor stays off it, however far, for the camera to refuse.
TEST_P(FrameToWindow, GivesTheOneBasedInclusiveWindowOrARefusal) {
    const FrameCase &c = GetParam();
    std::string refusal;
    const std::optional<host::Window> window = WindowFromFrame(c.frame, refusal);
    if (c.window) {
        ASSERT_TRUE(window) << refusal;
        EXPECT_EQ(*window, *c.window);
        EXPECT_EQ(FrameFromWindow(*window), c.frame);
    } else {
        EXPECT_FALSE(window);
        EXPECT_NE(refusal.find("refused: the camera takes whole pixels"), std::string::npos) << refusal;
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, FrameToWindow,
                         testing::Values(FrameCase{{0, 0, 768, 512}, host::Window{1, 1, 768, 512}},
                                         FrameCase{{100, 50, 400, 300}, host::Window{101, 51, 500, 350}},
                                         FrameCase{{766, 510, 2, 2}, host::Window{767, 511, 768, 512}},
                                         FrameCase{{700, 0, 768, 512}, host::Window{701, 1, 1468, 512}},
                                         FrameCase{{-1, 0, 1, 10}, host::Window{0, 1, 0, 10}},
                                         FrameCase{{0, 0, 0, 0}, host::Window{1, 1, 0, 0}},
                                         FrameCase{{0.5, 0, 10, 10}, std::nullopt},
                                         FrameCase{{0, 0, 10.5, 10}, std::nullopt},
                                         FrameCase{{NaN, 0, 10, 10}, std::nullopt},
                                         FrameCase{{0, 0, Infinity, 10}, std::nullopt}));

TEST(FrameToWindow, HoldsValuesFarOffTheSensorOffIt) {
    std::string refusal;
    const auto window = WindowFromFrame({1e300, -1e300, 1e300, 4}, refusal);
    ASSERT_TRUE(window) << refusal;
    EXPECT_EQ(window->x1, (1 << 30) + 1);
    EXPECT_EQ(window->y1, -(1 << 30) + 1);
    EXPECT_GT(window->x2, window->x1);
    EXPECT_EQ(window->y2, -(1 << 30) + 4);
}

struct BinningCase {
    double horizontal, vertical;
    std::optional<int32_t> binning;
    const char *refusal; // in the reason when refused
};

void PrintTo(const BinningCase &c, std::ostream *out) {
    *out << c.horizontal << " x " << c.vertical;
}

class BinningFactors : public testing::TestWithParam<BinningCase> {};

TEST_P(BinningFactors, AreOneWholeFactorForBothAxes) {
    const BinningCase &c = GetParam();
    std::string refusal;
    const std::optional<int32_t> binning = BinningFromFactors(c.horizontal, c.vertical, refusal);
    if (c.binning) {
        ASSERT_TRUE(binning) << refusal;
        EXPECT_EQ(*binning, *c.binning);
    } else {
        EXPECT_FALSE(binning);
        EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
    }
}

// Which factors exist is the camera's to say: 0, 5 or -3 pass through here.
INSTANTIATE_TEST_SUITE_P(Factors, BinningFactors,
                         testing::Values(BinningCase{1, 1, 1, ""}, BinningCase{4, 4, 4, ""},
                                         BinningCase{5, 5, 5, ""}, BinningCase{0, 0, 0, ""},
                                         BinningCase{-3, -3, -3, ""}, BinningCase{1e12, 1e12, 1 << 30, ""},
                                         BinningCase{2, 1, std::nullopt,
                                                     "binning 2 x 1 refused: the camera "
                                                     "bins by the same factor in x and y"},
                                         BinningCase{1.5, 1.5, std::nullopt, "whole factors"},
                                         BinningCase{NaN, NaN, std::nullopt, "whole factors"},
                                         BinningCase{Infinity, Infinity, std::nullopt, "whole factors"}));

TEST(FrameText, ShowsTheFrameAsTheClientSentIt) {
    EXPECT_EQ(FrameText({700, 0, 768, 512}), "X=700, Y=0, 768 x 512");
    EXPECT_EQ(FrameText({10.5, -1, 2, 1e6}), "X=10.5, Y=-1, 2 x 1000000");
}

// Every frame inside the limits that also ends on the sensor is one the
// camera takes, and the limits reach each of its edges.
TEST(Limits, OfferWhatTheCameraTakesAndNoLess) {
    host::CameraDescription camera;
    camera.sensorWidth = 768;
    camera.sensorHeight = 512;
    camera.binnings = {1, 2, 3, 4};
    const FrameLimits frame = FrameLimitsOf(camera);
    EXPECT_EQ(frame.x, (Range{0, 766}));
    EXPECT_EQ(frame.y, (Range{0, 510}));
    EXPECT_EQ(frame.width, (Range{2, 768}));
    EXPECT_EQ(frame.height, (Range{2, 512}));
    EXPECT_EQ(BinningLimitsOf(camera), (Range{1, 4}));

    for (const Frame corner : {Frame{frame.x.least, frame.y.least, frame.width.least, frame.height.least},
                               Frame{frame.x.most, frame.y.most, frame.width.least, frame.height.least},
                               Frame{frame.x.least, frame.y.least, frame.width.most, frame.height.most}}) {
        std::string refusal;
        const auto window = WindowFromFrame(corner, refusal);
        ASSERT_TRUE(window) << refusal;
        EXPECT_FALSE(host::RefuseWindow(camera, *window)) << FrameText(corner);
    }
}

// INDI would cut a long refusal at 256 characters, its end (often what to
// do) lost: it goes out in pieces, cut between words.
TEST(MessagePieces, CutsBetweenWordsAndLosesNothing) {
    struct Case {
        std::string text;
        size_t longest;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"short", 12, {"short"}},
        {"twelve chars", 12, {"twelve chars"}},
        {"one two three four five", 12, {"one two", "... three", "... four", "... five"}},
        {"abcdefghijklmnopqrstuvwxyz", 12, {"abcdefghijkl", "... mnopqrst", "... uvwxyz"}},
        {"", 12, {""}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(MessagePieces(c.text, c.longest), c.pieces) << c.text;

    // A session's long refusal: every piece fits, and every word is kept, in order.
    std::string text;
    for (int word = 0; word < 120; ++word)
        text += (word > 0 ? " " : "") + std::string(static_cast<size_t>(word % 9 + 1), char('a' + word % 26));
    const std::vector<std::string> pieces = MessagePieces(text);
    ASSERT_GT(pieces.size(), 1u);
    std::string joined;
    for (size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_LE(pieces[i].size(), LongestMessage) << i;
        joined += i == 0 ? pieces[i] : " " + pieces[i].substr(4);
        if (i > 0) {
            EXPECT_EQ(pieces[i].substr(0, 4), "... ");
        }
    }
    EXPECT_EQ(joined, text);
}

} // namespace
} // namespace corvane::indi
