// The three acquisition entries: the request each builds from the state record
// for the link, what each refuses before the link is asked, and how the link's
// outcome becomes the host's answer. The link is the recording stand-in.
#include <corvane/plugin.h>

#include "plugin/state.h"
#include "recording_link.h"
#include "special_doubles.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

using corvane::link::ReadoutResult;
using corvane::link::StartResult;
using corvane::link::StopResult;
using corvane::plugin::State;
using corvane::test::Link;

using corvane::test::Inf;

class Acquisition : public ::testing::Test {
  protected:
    void SetUp() override {
        corvane::plugin::ResetState();
        corvane::test::ResetLink();
    }

    // Every setting given, as a host does before its first exposure.
    static void Configure() {
        PluginSetPort(0x378);
        ASSERT_TRUE(PluginSetWindow(1, 1, 768, 512));
        ASSERT_TRUE(PluginSetBinning(2));
        ASSERT_TRUE(PluginSetPose(1.0));
        ASSERT_TRUE(PluginSetEmptyingDelay(0.002));
        ASSERT_TRUE(PluginSetReadingDelay(2.0));
    }
};

struct StartRequestCase {
    const char *what;
    void (*arrange)();
    uint16_t port;
    corvane::link::ExposureWindow window;
    double exposureSeconds, emptyingDelaySeconds;
    int32_t imageWidth, imageHeight;
};

// The settings in force at the start, as given; the image size the readout will
// use, worked out and kept before the link is asked. Sizes and settings the
// link cannot serve are still handed over: the link refuses them.
TEST_F(Acquisition, StartHandsTheSettingsToTheLink) {
    const StartRequestCase cases[] = {
        {"worked frame", [] {}, 0x378, {1, 1, 768, 512, 2}, 1.0, 0.002, 384, 256},
        {"binning 3 drops the remainder",
         [] { PluginSetBinning(3); },
         0x378,
         {1, 1, 768, 512, 3},
         1.0,
         0.002,
         256,
         170},
        {"11 pixels at binning 2",
         [] { PluginSetWindow(10, 10, 20, 20); },
         0x378,
         {10, 10, 20, 20, 2},
         1.0,
         0.002,
         5,
         5},
        {"window narrower than the binning",
         [] { PluginSetWindow(1, 1, 2, 2), PluginSetBinning(4); },
         0x378,
         {1, 1, 2, 2, 4},
         1.0,
         0.002,
         0,
         0},
        {"exposure clamped by its setter",
         [] { PluginSetPose(60000.0); },
         0x378,
         {1, 1, 768, 512, 2},
         50331.645,
         0.002,
         384,
         256},
        {"exposure never set",
         [] { State().PoseSeconds = 0.0; },
         0x378,
         {1, 1, 768, 512, 2},
         0.0,
         0.002,
         384,
         256},
        {"emptying delay never set",
         [] { State().EmptyingDelay = 0.0; },
         0x378,
         {1, 1, 768, 512, 2},
         1.0,
         0.0,
         384,
         256},
        {"very long emptying delay",
         [] { PluginSetEmptyingDelay(1e300); },
         0x378,
         {1, 1, 768, 512, 2},
         1.0,
         1e300,
         384,
         256},
        {"port never set", [] { PluginSetPort(0); }, 0, {1, 1, 768, 512, 2}, 1.0, 0.002, 384, 256},
        {"another port", [] { PluginSetPort(0xE800); }, 0xE800, {1, 1, 768, 512, 2}, 1.0, 0.002, 384, 256},
    };
    for (const StartRequestCase &c : cases) {
        SetUp();
        Configure();
        c.arrange();
        Link().startOutcome = {StartResult::FrameTimeout, 0};
        EXPECT_EQ(PluginStartPose(), 0) << c.what;
        ASSERT_EQ(Link().starts, 1) << c.what;
        const corvane::link::ExposureRequest &request = Link().start;
        EXPECT_EQ(request.port, c.port) << c.what;
        EXPECT_EQ(request.window.x1, c.window.x1) << c.what;
        EXPECT_EQ(request.window.y1, c.window.y1) << c.what;
        EXPECT_EQ(request.window.x2, c.window.x2) << c.what;
        EXPECT_EQ(request.window.y2, c.window.y2) << c.what;
        EXPECT_EQ(request.window.binning, c.window.binning) << c.what;
        EXPECT_EQ(request.exposureSeconds, c.exposureSeconds) << c.what;
        EXPECT_EQ(request.emptyingDelaySeconds, c.emptyingDelaySeconds) << c.what;
        EXPECT_EQ(State().ImageWidth, c.imageWidth) << c.what << ": kept although the start failed";
        EXPECT_EQ(State().ImageHeight, c.imageHeight) << c.what << ": kept although the start failed";
    }
}

// Without a window or a binning there is no image size: the link is not asked
// and the last start's size stays.
TEST_F(Acquisition, StartWithoutWindowOrBinningNeverReachesTheLink) {
    const struct {
        const char *what;
        void (*arrange)();
    } cases[] = {
        {"window never set", [] { State().X1 = State().Y1 = State().X2 = State().Y2 = 0; }},
        {"binning never set", [] { State().Binning = 0; }},
    };
    for (const auto &c : cases) {
        SetUp();
        Configure();
        ASSERT_TRUE(PluginStartPose());
        c.arrange();
        EXPECT_EQ(PluginStartPose(), 0) << c.what;
        EXPECT_EQ(Link().starts, 1) << c.what;
        EXPECT_EQ(State().ImageWidth, 384) << c.what;
        EXPECT_EQ(State().ImageHeight, 256) << c.what;
    }
}

// Only a started exposure answers true and sets when the camera's exposure
// ends: the frame's acceptance plus the exposure, rounded up to the next
// millisecond (the readout waits for the first pixel from then on).
TEST_F(Acquisition, StartOutcomes) {
    const struct {
        StartResult result;
        double exposureSeconds;
        CorvaneBool answer;
        uint64_t exposureEndMs;
    } cases[] = {
        {StartResult::Started, 1.0, 1, 86'399'000 + 1000},
        {StartResult::Started, 0.0015, 1, 86'399'000 + 2},
        {StartResult::Started, 50331.645, 1, 86'399'000 + 50'331'645},
        {StartResult::Refused, 1.0, 0, 7},
        {StartResult::PortRefused, 1.0, 0, 7},
        {StartResult::AttentionTimeout, 1.0, 0, 7},
        {StartResult::FrameTimeout, 1.0, 0, 7},
    };
    for (const auto &c : cases) {
        SetUp();
        Configure();
        ASSERT_TRUE(PluginSetPose(c.exposureSeconds));
        State().ExposureEndMs = 7;
        Link().startOutcome = {c.result, 86'399'000};
        EXPECT_EQ(PluginStartPose(), c.answer) << static_cast<int>(c.result);
        EXPECT_EQ(State().ExposureEndMs, c.exposureEndMs) << static_cast<int>(c.result);
    }
}

TEST_F(Acquisition, StopHandsThePortOverAndAnswersTrueWhateverHappens) {
    for (const StopResult result :
         {StopResult::Sent, StopResult::Refused, StopResult::PortRefused, StopResult::Timeout}) {
        for (const uint16_t port : {uint16_t{0x278}, uint16_t{0}}) {
            SetUp();
            PluginSetPort(port);
            Link().stopResult = result;
            EXPECT_EQ(PluginStopPose(), 1) << static_cast<int>(result);
            EXPECT_EQ(Link().stops, 1);
            EXPECT_EQ(Link().stopPort, port);
        }
    }
}

struct ReadRequestCase {
    const char *what;
    void (*arrange)();
    uint16_t port;
    int32_t width, height;
    uint32_t settleReads;
    bool maskInterrupts;
};

// The size of the last start, the reading delay rounded to a settle count, the
// interrupt mask unless the host runs on NT, and the host's own row table.
TEST_F(Acquisition, ReadHandsTheLastStartAndTheSettingsToTheLink) {
    const ReadRequestCase cases[] = {
        {"as started", [] {}, 0x378, 384, 256, 2, true},
        {"settings changed after the start", [] { PluginSetBinning(1), PluginSetWindow(1, 1, 4, 4); }, 0x378,
         384, 256, 2, true},
        {"host on NT", [] { PluginIsUsedUnderNT(); }, 0x378, 384, 256, 2, false},
        {"reading delay 2.6", [] { PluginSetReadingDelay(2.6); }, 0x378, 384, 256, 3, true},
        {"reading delay 2.5, ties to even", [] { PluginSetReadingDelay(2.5); }, 0x378, 384, 256, 2, true},
        {"largest settle count", [] { PluginSetReadingDelay(4294967295.4); }, 0x378, 384, 256, 4294967295u,
         true},
        {"port changed after the start", [] { PluginSetPort(0x278); }, 0x278, 384, 256, 2, true},
        {"port never set", [] { PluginSetPort(0); }, 0, 384, 256, 2, true},
        {"no start yet", [] { State().ImageWidth = State().ImageHeight = 0; }, 0x378, 0, 0, 2, true},
    };
    std::vector<uint16_t *> rows(256);
    uint16_t **table = rows.data();
    for (const ReadRequestCase &c : cases) {
        SetUp();
        Configure();
        Link().startOutcome = {StartResult::Started, 1234};
        ASSERT_TRUE(PluginStartPose());
        c.arrange();
        EXPECT_EQ(PluginReadCCD(&table), 1) << c.what;
        ASSERT_EQ(Link().readouts, 1) << c.what;
        const corvane::link::ReadoutRequest &request = Link().readout;
        EXPECT_EQ(request.port, c.port) << c.what;
        EXPECT_EQ(request.width, c.width) << c.what;
        EXPECT_EQ(request.height, c.height) << c.what;
        EXPECT_EQ(request.settleReads, c.settleReads) << c.what;
        EXPECT_EQ(request.maskInterrupts, c.maskInterrupts) << c.what;
        EXPECT_EQ(request.exposureEndMs, 1234u + 1000u) << c.what;
        EXPECT_EQ(Link().rows, table) << c.what;
    }
}

// What the entry itself must refuse: an image variable it cannot look into, and
// a reading delay with no settle count. Everything else is the link's to check,
// a missing row table included.
TEST_F(Acquisition, ReadRefusals) {
    std::vector<uint16_t *> rows(256);
    uint16_t **table = rows.data();
    uint16_t **noTable = nullptr;
    const struct {
        const char *what;
        void (*arrange)();
        uint16_t ***image;
        int readouts;
    } cases[] = {
        {"image variable null", [] {}, nullptr, 0},
        {"reading delay never set", [] { State().ReadingDelay = 0.0; }, &table, 0},
        {"settle count 0", [] { PluginSetReadingDelay(0.5); }, &table, 0},
        {"settle count past 32 bits", [] { PluginSetReadingDelay(4294967295.5); }, &table, 0},
        {"settle count infinite", [] { PluginSetReadingDelay(Inf); }, &table, 0},
        {"row table null, for the link to refuse",
         [] {
             Link().readoutOutcome = {ReadoutResult::Refused, 0};
         },
         &noTable, 1},
    };
    for (const auto &c : cases) {
        SetUp();
        Configure();
        ASSERT_TRUE(PluginStartPose());
        c.arrange();
        EXPECT_EQ(PluginReadCCD(c.image), 0) << c.what;
        EXPECT_EQ(Link().readouts, c.readouts) << c.what;
        if (c.readouts == 1) {
            EXPECT_EQ(Link().rows, nullptr) << c.what;
        }
    }
}

TEST_F(Acquisition, ReadOutcomes) {
    const struct {
        ReadoutResult result;
        CorvaneBool answer;
    } cases[] = {
        {ReadoutResult::Complete, 1},     {ReadoutResult::Refused, 0},
        {ReadoutResult::PortRefused, 0},  {ReadoutResult::FirstPixelTimeout, 0},
        {ReadoutResult::ReadyTimeout, 0}, {ReadoutResult::ReleaseTimeout, 0},
    };
    std::vector<uint16_t *> rows(256);
    uint16_t **table = rows.data();
    for (const auto &c : cases) {
        SetUp();
        Configure();
        ASSERT_TRUE(PluginStartPose());
        Link().readoutOutcome = {c.result, 3};
        EXPECT_EQ(PluginReadCCD(&table), c.answer) << static_cast<int>(c.result);
    }
}

} // namespace
