// The setters: what each accepts, what it stores, and that a refusal changes nothing.
#include <corvane/plugin.h>

#include "plugin/state.h"
#include "special_doubles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

namespace {

using corvane::plugin::PluginState;
using corvane::plugin::State;

using corvane::test::Inf;
using corvane::test::NaN;

// The settings record is one global for the whole process, so it is reset before each test;
// otherwise the settings of one test would reach the next.
class Settings : public ::testing::Test {
  protected:
    void SetUp() override { corvane::plugin::ResetState(); }

    // A record with every setting given, so that a refusal has something to keep.
    static void GiveEverySetting() {
        // Each value given here is nonzero, so a refusal that cleared a field would differ from
        // the snapshot. A failed ASSERT leaves only this helper: the test is marked as failed, but
        // its body goes on.
        PluginSetPort(0x278);
        ASSERT_TRUE(PluginSetWindow(10, 20, 30, 40));
        ASSERT_TRUE(PluginSetBinning(2));
        ASSERT_TRUE(PluginSetPose(1.25));
        ASSERT_TRUE(PluginSetEmptyingDelay(0.5));
        ASSERT_TRUE(PluginSetReadingDelay(3.0));
    }

    // memcpy takes the padding along with the fields, because Unchanged compares raw bytes.
    static PluginState Snapshot() {
        PluginState state;
        std::memcpy(&state, &State(), sizeof state);
        return state;
    }

    // Compares all fields at once, so it also catches a refusal that wrote to a field other than
    // its own, and it covers fields added later without a change here. It is stricter than ==: 0.0
    // and -0.0 count as different.
    static bool Unchanged(const PluginState &before) {
        return std::memcmp(&before, &State(), sizeof before) == 0;
    }
};

// Apart from the port, zero is a value the numeric setters refuse, so a field that is still zero
// was never given.
TEST_F(Settings, InitialRecordIsZero) {
    const PluginState &state = State();
    EXPECT_EQ(state.Port, 0);
    EXPECT_EQ(state.X1, 0);
    EXPECT_EQ(state.X2, 0);
    EXPECT_EQ(state.Binning, 0);
    EXPECT_EQ(state.PoseSeconds, 0.0);
    EXPECT_EQ(state.EmptyingDelay, 0.0);
    EXPECT_EQ(state.ReadingDelay, 0.0);
    EXPECT_FALSE(state.UsedUnderNT);
    EXPECT_EQ(state.TimeSource, nullptr);
}

// The port setter returns no answer and does not judge the address. A base whose registers would
// run past 0xFFFF is stored like the others and refused only at the start.
TEST_F(Settings, PortTakesAnyValue) {
    for (const uint16_t port : {uint16_t{0x378}, uint16_t{0}, uint16_t{0xFFFF}, uint16_t{0xE800}}) {
        PluginSetPort(port);
        EXPECT_EQ(State().Port, port);
    }
}

// The corners are inclusive and count from 1. The table follows the rule 1 <= x1 < x2 <= 768 and 1
// <= y1 < y2 <= 512, so the smallest window is 2 x 2.
struct WindowCase {
    int32_t x1, y1, x2, y2;
    bool accepted;
};

TEST_F(Settings, WindowBounds) {
    // Each refused row breaks one limit alone, so a setter that lost any single check would fail a
    // row. The INT32 extremes guard against overflow: with x1 = INT32_MIN, a width computed as x2
    // - x1 does not fit in 32 bits, so the corners have to be compared before they are subtracted.
    const WindowCase cases[] = {
        {1, 1, 768, 512, true},        {0, 1, 768, 512, false},
        {1, 0, 768, 512, false},       {1, 1, 769, 512, false},
        {1, 1, 768, 513, false},       {768, 1, 768, 512, false},
        {5, 5, 5, 10, false},          {10, 5, 5, 10, false},
        {5, 10, 10, 10, false},        {1, 1, 2, 2, true},
        {767, 511, 768, 512, true},    {-1, 1, 768, 512, false},
        {1, 1, INT32_MAX, 512, false}, {INT32_MIN, 1, 2, 2, false},
        {1, 1, 768, INT32_MAX, false},
    };
    for (const WindowCase &c : cases) {
        // Given afresh for each row, because an accepted row overwrites the window and a refusal
        // must be measured against known settings.
        GiveEverySetting();
        const PluginState before = Snapshot();
        const CorvaneBool answer = PluginSetWindow(c.x1, c.y1, c.x2, c.y2);
        EXPECT_EQ(answer, c.accepted ? 1 : 0) << c.x1 << "," << c.y1 << "," << c.x2 << "," << c.y2;
        if (c.accepted) {
            EXPECT_EQ(State().X1, c.x1);
            EXPECT_EQ(State().Y1, c.y1);
            EXPECT_EQ(State().X2, c.x2);
            EXPECT_EQ(State().Y2, c.y2);
        } else {
            EXPECT_TRUE(Unchanged(before)) << c.x1 << "," << c.y1 << "," << c.x2 << "," << c.y2;
        }
    }
}

TEST_F(Settings, Binning) {
    // 257 is refused although its low byte is 1: the setter judges the whole 32-bit value, unlike
    // PluginIsAValidBinning, whose parameter holds only the low byte. 3 is accepted here though
    // that entry answers 0 for it.
    const struct {
        int32_t value;
        bool accepted;
    } cases[] = {{1, true},  {2, true},   {3, true},    {4, true},         {0, false},
                 {5, false}, {-1, false}, {257, false}, {INT32_MIN, false}};
    for (const auto &c : cases) {
        GiveEverySetting();
        const PluginState before = Snapshot();
        EXPECT_EQ(PluginSetBinning(c.value), c.accepted ? 1 : 0) << c.value;
        if (c.accepted)
            EXPECT_EQ(State().Binning, c.value);
        else
            EXPECT_TRUE(Unchanged(before)) << c.value;
    }
}

// The three real-valued setters, each with what it refuses and what it stores.
struct RealCase {
    const char *entry;
    CorvaneBool (*set)(double);
    // A pointer to member, so that one loop can read back whichever field the row's setter writes.
    double PluginState::*field;
    double given;
    bool accepted;
    // Kept apart from given because a long pose is capped: 60000.0 is accepted but stored as
    // 50331.645. Refused rows do not use it.
    double stored;
};

TEST_F(Settings, RealValuedSetters) {
    // The setters treat infinity differently: the pose caps it, the emptying delay refuses it, the
    // reading delay stores it as it is. NaN is refused by all three; since it fails every ordered
    // comparison, a check written as value <= 0 would let it through. -0.0 compares equal to 0.0
    // and is refused with it.
    const RealCase cases[] = {
        {"PluginSetPose", &PluginSetPose, &PluginState::PoseSeconds, 1.0, true, 1.0},
        {"PluginSetPose", &PluginSetPose, &PluginState::PoseSeconds, 1e-9, true, 1e-9},
        {"PluginSetPose", &PluginSetPose, &PluginState::PoseSeconds, 0.0, false, 0},
        {"PluginSetPose", &PluginSetPose, &PluginState::PoseSeconds, -0.0, false, 0},
        {"PluginSetPose", &PluginSetPose, &PluginState::PoseSeconds, -1.0, false, 0},
        {"PluginSetPose", &PluginSetPose, &PluginState::PoseSeconds, NaN, false, 0},
        {"PluginSetPose", &PluginSetPose, &PluginState::PoseSeconds, -Inf, false, 0},
        {"PluginSetPose", &PluginSetPose, &PluginState::PoseSeconds, 60000.0, true, 50331.645},
        {"PluginSetPose", &PluginSetPose, &PluginState::PoseSeconds, Inf, true, 50331.645},
        {"PluginSetPose", &PluginSetPose, &PluginState::PoseSeconds, 50331.645, true, 50331.645},
        {"PluginSetEmptyingDelay", &PluginSetEmptyingDelay, &PluginState::EmptyingDelay, 0.0, false, 0},
        {"PluginSetEmptyingDelay", &PluginSetEmptyingDelay, &PluginState::EmptyingDelay, -2.0, false, 0},
        {"PluginSetEmptyingDelay", &PluginSetEmptyingDelay, &PluginState::EmptyingDelay, NaN, false, 0},
        {"PluginSetEmptyingDelay", &PluginSetEmptyingDelay, &PluginState::EmptyingDelay, 0.001, true, 0.001},
        {"PluginSetEmptyingDelay", &PluginSetEmptyingDelay, &PluginState::EmptyingDelay, 1e12, true, 1e12},
        {"PluginSetEmptyingDelay", &PluginSetEmptyingDelay, &PluginState::EmptyingDelay, Inf, false, 0},
        {"PluginSetEmptyingDelay", &PluginSetEmptyingDelay, &PluginState::EmptyingDelay, 1e300, true, 1e300},
        {"PluginSetReadingDelay", &PluginSetReadingDelay, &PluginState::ReadingDelay, 0.0, false, 0},
        {"PluginSetReadingDelay", &PluginSetReadingDelay, &PluginState::ReadingDelay, -1.0, false, 0},
        {"PluginSetReadingDelay", &PluginSetReadingDelay, &PluginState::ReadingDelay, NaN, false, 0},
        {"PluginSetReadingDelay", &PluginSetReadingDelay, &PluginState::ReadingDelay, 2.6, true, 2.6},
        {"PluginSetReadingDelay", &PluginSetReadingDelay, &PluginState::ReadingDelay, 0.3, true, 0.3},
        {"PluginSetReadingDelay", &PluginSetReadingDelay, &PluginState::ReadingDelay, Inf, true, Inf},
    };
    for (const RealCase &c : cases) {
        GiveEverySetting();
        const PluginState before = Snapshot();
        // Accepted values are then compared exactly: a reading delay of 2.6 must come back as 2.6,
        // so any rounding to whole reads belongs to the readout, not to the setter.
        EXPECT_EQ(c.set(c.given), c.accepted ? 1 : 0) << c.entry << "(" << c.given << ")";
        if (c.accepted)
            EXPECT_EQ(State().*c.field, c.stored) << c.entry << "(" << c.given << ")";
        else
            EXPECT_TRUE(Unchanged(before)) << c.entry << "(" << c.given << ")";
    }
}

// The switch is off after a reset, so it is turned on first: in the other order the clearing entry
// would pass even if it did nothing.
TEST_F(Settings, NtSwitch) {
    PluginIsUsedUnderNT();
    EXPECT_TRUE(State().UsedUnderNT);
    PluginIsNotUsedUnderNT();
    EXPECT_FALSE(State().UsedUnderNT);
}

// No setter looks at another field: a window narrower than the binning is taken.
TEST_F(Settings, WindowIsNotCheckedAgainstBinning) {
    // At binning 4 a 2 x 2 window holds 2 / 4 = 0 whole pixels each way, and still both setters
    // answer 1. An accepted setting is therefore no proof that the settings fit together.
    ASSERT_TRUE(PluginSetBinning(4));
    EXPECT_TRUE(PluginSetWindow(1, 1, 2, 2));
}

} // namespace
