/*
 * Checks the translation between an INDI client's values and the host's camera settings, and the
 * wording of what the client is told. Frames and binning factors arrive as doubles and come out as
 * whole numbers or as a refusal with its reason; values too large for the host's integers are held
 * at a bound, not refused. The limits offered to a client are tried against the host's own window
 * check. The message tests cover how a reason is echoed, cut to length, made a sentence and given
 * advice by its kind.
 */
#include "indi/ccd_settings.h"
#include "indi/messages.h"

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

// GoogleTest finds PrintTo by the argument's namespace and uses it to name the case in a failure;
// without it the case would be shown as raw bytes.
void PrintTo(const FrameCase &c, std::ostream *out) {
    *out << FrameText(c.frame);
}

class FrameToWindow : public ::testing::TestWithParam<FrameCase> {};

// Origin from 0 and extent to columns and rows from 1, both ends included;
// off the sensor stays off it, however far, for the camera to refuse.
TEST_P(FrameToWindow, GivesTheOneBasedInclusiveWindowOrARefusal) {
    const FrameCase &c = GetParam();
    std::string refusal;
    const std::optional<host::Window> window = WindowFromFrame(c.frame, refusal);
    if (c.window) {
        ASSERT_TRUE(window) << refusal;
        // The first column is X + 1 and the last is X + width: X=100 with width 400 gives 101 to
        // 500. The way back, 500 - 101 + 1 = 400, must restore the client's frame exactly.
        EXPECT_EQ(*window, *c.window);
        EXPECT_EQ(FrameFromWindow(*window), c.frame);
    } else {
        EXPECT_FALSE(window);
        EXPECT_NE(refusal.find("refused: the camera takes whole pixels"), std::string::npos) << refusal;
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, FrameToWindow,
                         ::testing::Values(FrameCase{{0, 0, 768, 512}, host::Window{1, 1, 768, 512}},
                                           FrameCase{{100, 50, 400, 300}, host::Window{101, 51, 500, 350}},
                                           FrameCase{{766, 510, 2, 2}, host::Window{767, 511, 768, 512}},
                                           FrameCase{{700, 0, 768, 512}, host::Window{701, 1, 1468, 512}},
                                           FrameCase{{-1, 0, 1, 10}, host::Window{0, 1, 0, 10}},
                                           FrameCase{{0, 0, 0, 0}, host::Window{1, 1, 0, 0}},
                                           FrameCase{{0.5, 0, 10, 10}, std::nullopt},
                                           FrameCase{{0, 0, 10.5, 10}, std::nullopt},
                                           FrameCase{{NaN, 0, 10, 10}, std::nullopt},
                                           FrameCase{{0, 0, Infinity, 10}, std::nullopt}));

// The parameterised cases run as the suite Frames/FrameToWindow, so a plain test can use the bare
// name.
TEST(FrameToWindow, HoldsValuesFarOffTheSensorOffIt) {
    std::string refusal;
    const auto window = WindowFromFrame({1e300, -1e300, 1e300, 4}, refusal);
    ASSERT_TRUE(window) << refusal;
    // X is held at 2^30 and Y at -2^30 before the step to counting from 1, so the sums start from
    // numbers an int32_t can hold.
    EXPECT_EQ(window->x1, (1 << 30) + 1);
    EXPECT_EQ(window->y1, -(1 << 30) + 1);
    // The right edge is only required to lie past the left one; a sum that had wrapped round to a
    // negative number would fail here.
    EXPECT_GT(window->x2, window->x1);
    EXPECT_EQ(window->y2, -(1 << 30) + 4);
}

// Both factors as the client sends them, and the one factor expected; binning is empty where a
// refusal is expected.
struct BinningCase {
    double horizontal, vertical;
    std::optional<int32_t> binning;
    const char *refusal; // in the reason when refused
};

void PrintTo(const BinningCase &c, std::ostream *out) {
    *out << c.horizontal << " x " << c.vertical;
}

class BinningFactors : public ::testing::TestWithParam<BinningCase> {};

TEST_P(BinningFactors, AreOneWholeFactorForBothAxes) {
    const BinningCase &c = GetParam();
    std::string refusal;
    const std::optional<int32_t> binning = BinningFromFactors(c.horizontal, c.vertical, refusal);
    if (c.binning) {
        ASSERT_TRUE(binning) << refusal;
        EXPECT_EQ(*binning, *c.binning);
    } else {
        EXPECT_FALSE(binning);
        // NaN differs even from itself, so the NaN case is refused as "whole factors" only if
        // wholeness is judged before the two axes are compared.
        EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
    }
}

// Which factors exist is the camera's to say: 0, 5 or -3 pass through here.
INSTANTIATE_TEST_SUITE_P(Factors, BinningFactors,
                         ::testing::Values(BinningCase{1, 1, 1, ""}, BinningCase{4, 4, 4, ""},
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
    // Fractions and signs are kept, and 1e6 is written out in full where a stream's default format
    // would give 1e+06.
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
    // The smallest frame is 2 pixels wide and high, so the last origin that still leaves room for
    // it is 768 - 2 = 766 in x and 512 - 2 = 510 in y.
    EXPECT_EQ(frame.x, (Range{0, 766}));
    EXPECT_EQ(frame.y, (Range{0, 510}));
    EXPECT_EQ(frame.width, (Range{2, 768}));
    EXPECT_EQ(frame.height, (Range{2, 512}));
    EXPECT_EQ(BinningLimitsOf(camera), (Range{1, 4}));

    // Tried are the smallest frame at the first origin, the smallest at the last, which covers
    // columns 767 to 768, and the whole sensor. The last origin with the largest size is absent
    // because it ends off the sensor: 766 + 768 = 1534.
    for (const Frame corner : {Frame{frame.x.least, frame.y.least, frame.width.least, frame.height.least},
                               Frame{frame.x.most, frame.y.most, frame.width.least, frame.height.least},
                               Frame{frame.x.least, frame.y.least, frame.width.most, frame.height.most}}) {
        std::string refusal;
        const auto window = WindowFromFrame(corner, refusal);
        ASSERT_TRUE(window) << refusal;
        EXPECT_FALSE(host::RefuseWindow(camera, *window)) << FrameText(corner);
    }
}

// A client shows each driver message alone, and INDI carries at most 256
// characters of one: a value the user sent is echoed only in part, and a
// message is never longer than the bound nor continued in another.
TEST(Messages, EchoShortValuesWholeAndLongOnesByTheirLength) {
    struct Case {
        std::string value;
        std::string echoed;
    };
    // 24 characters are still echoed whole. The 100000 nines keep their first 22, followed by dots
    // and the full length.
    const Case cases[] = {
        {"0x378", "0x378"},
        {"", ""},
        {std::string(24, '7'), std::string(24, '7')},
        {std::string(100000, '9'), std::string(22, '9') + "... (100000 characters)"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Echo(c.value), c.echoed) << c.value.size();
}

TEST(Messages, StayWithinTheBoundAndAreNeverContinued) {
    struct Case {
        std::string text;
        std::string bounded;
    };
    const std::string words = [] {
        std::string text;
        while (text.size() < 400)
            text += "refused because ";
        return text;
    }();
    // A text exactly at the bound passes unchanged. With one character more, the last three places
    // go to the dots, so the result is again LongestMessage long.
    const std::string longest(LongestMessage, 'x');
    const Case cases[] = {
        {"Binning 5 refused.", "Binning 5 refused."},
        {longest, longest},
        {longest + "y", std::string(LongestMessage - 3, 'x') + "..."},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Bounded(c.text), c.bounded) << c.text.size();
    const std::string cut = Bounded(words);
    // Not an exact length, because the cut moves back to the end of a word and may leave the
    // message shorter than the bound.
    EXPECT_LE(cut.size(), LongestMessage);
    EXPECT_EQ(cut.substr(cut.size() - 3), "...");
    EXPECT_EQ(words.substr(0, cut.size() - 3), cut.substr(0, cut.size() - 3)) << "cut between words";
    // The first character dropped is a space, so the last word kept is whole and no blank stands
    // before the dots.
    EXPECT_EQ(words[cut.size() - 3], ' ');
}

TEST(Messages, RefusalsReadAsSentences) {
    // The first letter is raised and a full stop added.
    EXPECT_EQ(RefusalMessage(std::string("binning 5 refused: the camera takes binning 1, 2, 3, 4")),
              "Binning 5 refused: the camera takes binning 1, 2, 3, 4.");
    // This reason already ends in a full stop and gets no second one. The capital goes to the
    // start of the whole message, so "port" after the lead-in stays lower case.
    EXPECT_EQ(RefusalMessage(std::string("port 0x278 refused: an exposure is running."),
                             "a saved value was not taken: "),
              "A saved value was not taken: port 0x278 refused: an exposure is running.");
}

// Each kind of refusal is answered by its row: the property Alert, the
// advice after the reason, and a busy refusal's value to be sent again.
TEST(Messages, EachRefusalKindIsAnsweredByItsRow) {
    using host::RefusalKind;
    // The lead-in "binning 5 refused: " is the same for every case; detail is what the caller adds
    // about the time until the value can be taken.
    struct Case {
        RefusalKind kind;
        const char *reason;
        const char *detail;
        bool sendAgain;
        std::string message;
    };
    // For Busy the detail follows "Send it again then" after a semicolon, and with an empty detail
    // the sentence ends there. BadSetting and NoCamera add no advice: their reasons stand alone.
    const Case cases[] = {
        {RefusalKind::BadSetting, "the camera takes binning 1, 2, 3, 4", "", false,
         "Binning 5 refused: the camera takes binning 1, 2, 3, 4."},
        {RefusalKind::Busy, "an exposure is in progress", "until then the camera keeps binning 1 x 1", true,
         "Binning 5 refused: an exposure is in progress. Send it again then; until then the camera keeps "
         "binning 1 x 1."},
        {RefusalKind::Busy, "the camera is taken", "", true,
         "Binning 5 refused: the camera is taken. Send it again then."},
        {RefusalKind::Closing, "the session is closing", "", false,
         "Binning 5 refused: the session is closing. Connect again."},
        {RefusalKind::NoCamera, "no camera answering on port 0x378: check its power", "", false,
         "Binning 5 refused: no camera answering on port 0x378: check its power."},
        {RefusalKind::PluginRefused, "the camera plug-in refused binning 5", "", false,
         "Binning 5 refused: the camera plug-in refused binning 5. Disconnect and connect again; if it is "
         "refused again, reinstall the package."},
    };
    for (const Case &c : cases) {
        const host::Refusal refusal(c.kind, c.reason);
        EXPECT_EQ(RefusalMessage(refusal, "binning 5 refused: ", c.detail), c.message);
        // Compares the row's own kind with the one asked for, so a kind that was answered by
        // another kind's row would show up here.
        EXPECT_EQ(AnswerTo(refusal).kind, c.kind) << "every kind has its own row";
        EXPECT_EQ(AnswerTo(refusal).sendAgain, c.sendAgain) << c.reason;
        EXPECT_EQ(AnswerTo(refusal).state, IPS_ALERT) << "the value in force stays, shown as refused";
    }
}

} // namespace
} // namespace corvane::indi
