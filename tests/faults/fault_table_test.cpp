// The plug-in against a camera that misbehaves: each fault switch of the
// virtual camera at the first pixel, mid-row and the last pixel, and the host's
// own irregular calls (an abort mid-exposure, settings changed before the
// readout, capture after capture).
//
// For every case: the entry answers as it must and gives up exactly at its
// bound, interrupts are unmasked on return, nothing outside the host's image
// is written, the rows completed before the fault are the camera's own, the
// failed call leaves its stamp alone, and a capture after the fault clears is
// the camera's image exactly.
//
// The camera runs on virtual time, which moves on only as the plug-in polls
// it: the 10 s and 1 s bounds cost polls, not seconds, and are checked to the
// millisecond of the link's clock.
#include <corvane/plugin.h>

#include "guarded_image.h"
#include "plugin/state.h"
#include "time_source_stub.h"
#include "virtual_camera.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ostream>

namespace {

namespace sim = corvane::sim;
using corvane::test::BeginStamp;
using corvane::test::EndStamp;
using corvane::test::GuardedImage;
using corvane::test::StampCells;
using corvane::test::TimeSourceStub;
using sim::Fault;

constexpr uint16_t Base = 0x378;
constexpr uint16_t ControlRegister = Base + 2;
constexpr double ExposureSeconds = 0.01;
constexpr double EmptyingDelaySeconds = 0.001;
// What the plug-in promises: the first pixel may come until 10 s past the end
// of the exposure (never less than 1 s after the call); mid-frame the camera
// may pause 1 s between two steps of progress.
constexpr uint64_t FirstPixelGraceMs = 10000;
constexpr uint64_t StallMs = 1000;
// What polling adds to a deadline on the camera's virtual time (1 ms a clock
// reading, 1 us a port access): the reading that finds the deadline passed,
// and one that may have crossed a millisecond on the reads of a settle.
constexpr uint64_t PollMs = 2;
// Virtual time at the start of each case: well past the grace of an exposure
// that ended at 0, as on a machine that has been up for a while.
constexpr uint64_t StartNs = 100'000'000'000;
constexpr uint64_t NsPerMs = 1'000'000;

uint64_t NowMs() {
    return sim::ClockNanoseconds() / NsPerMs;
}

// The plug-in's progress through a readout, seen on the seam: each pixel taken
// (control 0x0E) or finished (0x0C), and the longest gap between two.
struct Progress {
    bool armed = false;
    bool seen = false;
    uint64_t lastMs = 0;
    uint64_t longestGapMs = 0;
    uint64_t clockReadings = 0;

    void Arm() { *this = Progress{.armed = true}; }

    static void Watch(const sim::SeamCall &call, void *context) {
        auto &progress = *static_cast<Progress *>(context);
        if (!progress.armed)
            return;
        if (call.kind == sim::SeamCall::Kind::ClockReading)
            ++progress.clockReadings;
        const bool step = call.kind == sim::SeamCall::Kind::Write && call.address == ControlRegister &&
                          (call.value == 0x0E || call.value == 0x0C);
        if (!step)
            return;
        const uint64_t atMs = call.nanoseconds / NsPerMs;
        if (progress.seen)
            progress.longestGapMs = std::max(progress.longestGapMs, atMs - progress.lastMs);
        progress.seen = true;
        progress.lastMs = atMs;
    }
};

Progress progress;

struct Window {
    int32_t x1, y1, x2, y2, binning;
    int32_t Width() const { return (x2 - x1 + 1) / binning; }
    int32_t Height() const { return (y2 - y1 + 1) / binning; }
};

constexpr Window Small{1, 1, 8, 4, 1};         // 8 x 4, pixels 0..31
constexpr Window Binned3{5, 3, 28, 14, 3};     // 8 x 4 after binning 3
constexpr Window TenWide{51, 61, 60, 66, 1};   // 10 x 6 away from the corner, pixels 0..59
constexpr Window FullFrame{1, 1, 768, 512, 1}; // 768 x 512

void Configure(const Window &window, double readingDelay) {
    PluginSetPort(Base);
    ASSERT_TRUE(PluginSetWindow(window.x1, window.y1, window.x2, window.y2));
    ASSERT_TRUE(PluginSetBinning(window.binning));
    ASSERT_TRUE(PluginSetPose(ExposureSeconds));
    ASSERT_TRUE(PluginSetEmptyingDelay(EmptyingDelaySeconds));
    ASSERT_TRUE(PluginSetReadingDelay(readingDelay));
    PluginIsNotUsedUnderNT();
    PluginSetHourServer(&TimeSourceStub::Stamp);
}

void ConfigureCamera(Fault fault, uint64_t faultPixel, uint32_t pixelPauseMicroseconds = 0) {
    sim::CameraConfig config;
    config.base = Base;
    config.fault = fault;
    config.faultPixel = faultPixel;
    config.pixelPauseMicroseconds = pixelPauseMicroseconds;
    sim::Configure(config);
}

// One capture that must succeed: the host's image is the camera's own.
void ExpectGoodCapture(const Window &window, double readingDelay) {
    ASSERT_TRUE(PluginSetWindow(window.x1, window.y1, window.x2, window.y2));
    ASSERT_TRUE(PluginSetBinning(window.binning));
    ASSERT_TRUE(PluginSetReadingDelay(readingDelay));
    const StampCells beginBefore = BeginStamp(), endBefore = EndStamp();
    ASSERT_EQ(PluginStartPose(), 1);
    EXPECT_FALSE(sim::InterruptsMasked());
    GuardedImage image(window.Width(), window.Height());
    ASSERT_EQ(PluginReadCCD(image.Target()), 1);
    EXPECT_FALSE(sim::InterruptsMasked());
    const sim::OracleImage oracle = sim::LastImage();
    ASSERT_EQ(oracle.width, window.Width());
    ASSERT_EQ(oracle.height, window.Height());
    EXPECT_EQ(image.LeadingRowsMatching(oracle.pixels, oracle.width), window.Height());
    EXPECT_EQ(image.GuardsTouched(), 0);
    EXPECT_NE(BeginStamp(), beginBefore);
    EXPECT_NE(EndStamp(), endBefore);
}

// Where the readout must give up, on the link's clock.
enum class Bound {
    FirstPixel, // the camera never offers its first pixel: the grace after the exposure's end
    Stall,      // it stops offering or releasing mid-frame: 1 s after the last progress
    None,       // it delivers every pixel
};

struct FaultCase {
    const char *name;
    Fault fault;
    uint64_t faultPixel;
    Window window;
    double readingDelay;
    bool startAnswers;
    bool readAnswers;
    int32_t rowsKept; // rows the host gets, equal to the oracle's
    Bound bound;
    uint32_t pixelPauseMicroseconds = 0;
    // Port accesses of a start that fails: the handshake gives up after exactly 10000 polls.
    uint64_t failedStartAccesses = 0;
    // Call the readout only once the exposure is over, so that the camera
    // offers the first pixel on the readout's very first status read.
    bool readAfterExposure = false;
};

std::ostream &operator<<(std::ostream &out, const FaultCase &entry) {
    return out << entry.name;
}

// Pixel indices count in readout order from 0; Small and Binned3 are 8 x 4
// (a row is 8 pixels, the last pixel is 31), TenWide 10 x 6, FullFrame 768 x
// 512 (last 393215).
const FaultCase FaultTable[] = {
    // The command handshake fails: no exposure, and a readout asked for all
    // the same finds no first pixel. An unanswered attention byte costs data
    // 0xFF and 0x81, control 0x0C 0x0C 0x0D 0x0D and 10000 polls; with ACK
    // stuck low it is answered at the first poll, then control 0x0C and 10000
    // polls for ACK high before the first frame byte.
    {"NoCamera", Fault::NoCamera, 0, Small, 1.0, false, false, 0, Bound::FirstPixel, 0, 10006},
    {"AckNeverLowered", Fault::AckNeverLowered, 0, Small, 1.0, false, false, 0, Bound::FirstPixel, 0, 10006},
    {"AckStuckLow", Fault::AckStuckLow, 0, Small, 1.0, false, false, 0, Bound::FirstPixel, 0, 10008},

    // Pixels 0..k delivered, then none offered; after the last pixel there is nothing left to stall.
    {"StallAfterFirstPixel", Fault::StallAfterPixel, 0, Small, 1.0, true, false, 0, Bound::Stall},
    {"StallMidRow", Fault::StallAfterPixel, 11, Small, 1.0, true, false, 1, Bound::Stall},
    {"StallBeforeLastPixel", Fault::StallAfterPixel, 30, Small, 1.0, true, false, 3, Bound::Stall},
    {"StallAfterLastPixel", Fault::StallAfterPixel, 31, Small, 1.0, true, true, 4, Bound::None},
    {"StallMidRowBinned", Fault::StallAfterPixel, 19, Binned3, 2.0, true, false, 2, Bound::Stall},

    // Pixel k offered and taken, BUSY never released.
    {"NeverReleaseFirstPixel", Fault::NeverRelease, 0, Small, 1.0, true, false, 0, Bound::Stall},
    {"NeverReleaseMidRow", Fault::NeverRelease, 12, Small, 1.0, true, false, 1, Bound::Stall},
    {"NeverReleaseLastPixel", Fault::NeverRelease, 31, Small, 1.0, true, false, 3, Bound::Stall},
    {"NeverReleaseLastPixelFullFrame", Fault::NeverRelease, 393215, FullFrame, 1.0, true, false, 511,
     Bound::Stall},

    // Pixel k's ready shows on one status read only: a settle of one read sees
    // it; a settle of two or three looks at its last read and misses it, and
    // the camera does not offer that pixel again. At the first pixel the
    // readout waits for the exposure to end first: otherwise the pulse would
    // fall on whichever read of a settle happens to see the exposure end.
    {"ShortReadyFirstPixelOneRead", Fault::ShortReadyPulse, 0, Small, 1.0, true, true, 4, Bound::None, 0, 0,
     true},
    {"ShortReadyMidRowOneRead", Fault::ShortReadyPulse, 13, Small, 1.0, true, true, 4, Bound::None},
    {"ShortReadyLastPixelOneRead", Fault::ShortReadyPulse, 31, Small, 1.0, true, true, 4, Bound::None},
    {"ShortReadyFirstPixelThreeReads", Fault::ShortReadyPulse, 0, Small, 3.0, true, false, 0,
     Bound::FirstPixel, 0, 0, true},
    {"ShortReadyMidRowThreeReads", Fault::ShortReadyPulse, 13, Small, 3.0, true, false, 1, Bound::Stall},
    {"ShortReadyLastPixelThreeReads", Fault::ShortReadyPulse, 31, Small, 3.0, true, false, 3, Bound::Stall},
    {"ShortReadyMidRowTwoReads", Fault::ShortReadyPulse, 25, TenWide, 2.0, true, false, 2, Bound::Stall},

    // Pixels 0..k-1 delivered, then the lines float.
    {"UnplugAtFirstPixel", Fault::UnplugAtPixel, 0, Small, 1.0, true, false, 0, Bound::FirstPixel},
    {"UnplugMidRow", Fault::UnplugAtPixel, 20, Small, 1.0, true, false, 2, Bound::Stall},
    {"UnplugAtLastPixel", Fault::UnplugAtPixel, 31, Small, 1.0, true, false, 3, Bound::Stall},

    // Only k pixels offered, then the camera idles as if the frame were done.
    {"NoPixelsAtAll", Fault::FewerPixels, 0, Small, 1.0, true, false, 0, Bound::FirstPixel},
    {"FewerPixelsMidRow", Fault::FewerPixels, 4, Small, 1.0, true, false, 0, Bound::Stall},
    {"FewerPixelsAllButLast", Fault::FewerPixels, 31, Small, 1.0, true, false, 3, Bound::Stall},
    {"FewerPixelsAllButLastBinned", Fault::FewerPixels, 31, Binned3, 2.0, true, false, 3, Bound::Stall},

    // A slow camera, each pixel 0.3 s apart: over 1 s in all, but never 1 s without progress.
    {"SlowButSteadyCamera", Fault::None, 0, Window{1, 1, 2, 2, 1}, 1.0, true, true, 2, Bound::None, 300000},
};

class FaultTableTest : public ::testing::TestWithParam<FaultCase> {
  protected:
    void SetUp() override {
        corvane::plugin::ResetState();
        TimeSourceStub::Reset();
        sim::SetClock(StartNs);
        sim::WatchSeam(&Progress::Watch, &progress);
        progress = Progress{};
    }
    void TearDown() override { sim::WatchSeam(nullptr, nullptr); }
};

TEST_P(FaultTableTest, AnswersAtItsBoundAndRecovers) {
    const FaultCase &entry = GetParam();
    const Window &window = entry.window;
    ConfigureCamera(entry.fault, entry.faultPixel, entry.pixelPauseMicroseconds);
    Configure(window, entry.readingDelay);

    // Start.
    const StampCells beforeStart = BeginStamp();
    const uint64_t accessesBefore = sim::PortAccesses();
    progress.Arm();
    ASSERT_EQ(PluginStartPose(), entry.startAnswers ? 1 : 0);
    EXPECT_FALSE(sim::InterruptsMasked());
    if (!entry.startAnswers) {
        EXPECT_EQ(BeginStamp(), beforeStart) << "a failed start leaves the begin stamp alone";
        EXPECT_EQ(sim::PortAccesses() - accessesBefore, entry.failedStartAccesses);
        EXPECT_EQ(progress.clockReadings, 0u) << "a failed start waited out the emptying delay";
    }

    // Readout, into an image of the size the start derived.
    GuardedImage image(window.Width(), window.Height());
    if (entry.readAfterExposure)
        sim::AdvanceClock(static_cast<uint64_t>(2 * ExposureSeconds * 1e9));
    const StampCells endBefore = EndStamp();
    const uint64_t calledMs = NowMs();
    progress.Arm();
    EXPECT_EQ(PluginReadCCD(image.Target()), entry.readAnswers ? 1 : 0);
    const uint64_t returnedMs = NowMs();
    EXPECT_FALSE(sim::InterruptsMasked()) << "interrupts left masked";

    // The camera's clock is the link's: the bound is exact to a poll.
    EXPECT_LE(progress.longestGapMs, StallMs + PollMs) << "over 1 s without progress";
    switch (entry.bound) {
    case Bound::FirstPixel: {
        ASSERT_FALSE(progress.seen) << "a pixel was taken";
        const uint64_t deadlineMs =
            std::max(corvane::plugin::State().ExposureEndMs + FirstPixelGraceMs, calledMs + StallMs);
        EXPECT_GE(returnedMs, deadlineMs) << "gave up before the first pixel's grace ran out";
        EXPECT_LE(returnedMs, deadlineMs + PollMs) << "waited past the first pixel's grace";
        break;
    }
    case Bound::Stall:
        ASSERT_TRUE(progress.seen) << "no pixel was taken";
        EXPECT_GE(returnedMs, progress.lastMs + StallMs) << "gave up before 1 s without progress";
        EXPECT_LE(returnedMs, progress.lastMs + StallMs + PollMs) << "waited over 1 s without progress";
        break;
    case Bound::None: {
        // Each pixel's pause is waited out by the poll that sees it end.
        const uint64_t pixels =
            static_cast<uint64_t>(window.Width()) * static_cast<uint64_t>(window.Height());
        const uint64_t pausesMs = pixels * entry.pixelPauseMicroseconds / 1000;
        EXPECT_GE(returnedMs - calledMs, pausesMs);
        EXPECT_LE(returnedMs - calledMs, pausesMs + pixels * PollMs + PollMs);
        break;
    }
    }

    EXPECT_EQ(image.GuardsTouched(), 0) << "written outside the host's image";
    if (entry.startAnswers) {
        const sim::OracleImage oracle = sim::LastImage();
        ASSERT_EQ(oracle.width, window.Width());
        ASSERT_EQ(oracle.height, window.Height());
        EXPECT_EQ(image.LeadingRowsMatching(oracle.pixels, oracle.width), entry.rowsKept)
            << "completed rows lost";
    }
    EXPECT_TRUE(image.UnwrittenFrom(entry.rowsKept)) << "a row written before all its pixels were in";
    if (!entry.readAnswers) {
        EXPECT_EQ(EndStamp(), endBefore) << "a failed readout leaves the end stamp alone";
    }

    // The fault clears: the next capture is the camera's image.
    ConfigureCamera(Fault::None, 0);
    ExpectGoodCapture(window, entry.readingDelay);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTableTest, ::testing::ValuesIn(FaultTable),
                         [](const ::testing::TestParamInfo<FaultCase> &param) { return param.param.name; });

// The host's own irregular sequences, on a healthy camera.
class HostSequences : public ::testing::Test {
  protected:
    void SetUp() override {
        corvane::plugin::ResetState();
        TimeSourceStub::Reset();
        sim::SetClock(StartNs);
        ConfigureCamera(Fault::None, 0);
        Configure(Small, 2.0);
    }
};

TEST_F(HostSequences, AbortDuringExposureThenImmediateCapture) {
    ASSERT_TRUE(PluginSetPose(30.0));
    ASSERT_EQ(PluginStartPose(), 1);
    EXPECT_EQ(PluginStopPose(), 1);
    EXPECT_FALSE(sim::InterruptsMasked());
    ASSERT_TRUE(PluginSetPose(ExposureSeconds));
    const uint64_t calledMs = NowMs();
    ExpectGoodCapture(Small, 2.0);
    // The new exposure, its emptying wait and a few milliseconds of readout.
    EXPECT_LE(NowMs() - calledMs, 100u) << "the aborted 30 s exposure was waited out";
}

TEST_F(HostSequences, ThreeCyclesInARow) {
    const Window windows[] = {Small, {3, 5, 40, 20, 2}, {100, 7, 355, 302, 4}};
    for (const Window &window : windows) {
        SCOPED_TRACE(testing::Message() << window.Width() << " x " << window.Height());
        ExpectGoodCapture(window, 2.0);
    }
}

TEST_F(HostSequences, ReadoutUsesTheSizeOfTheLastStart) {
    ASSERT_EQ(PluginStartPose(), 1);
    ASSERT_TRUE(PluginSetWindow(1, 1, 768, 512));
    ASSERT_TRUE(PluginSetBinning(4));
    ASSERT_TRUE(PluginSetPose(5.0));
    GuardedImage image(Small.Width(), Small.Height());
    ASSERT_EQ(PluginReadCCD(image.Target()), 1);
    EXPECT_FALSE(sim::InterruptsMasked());
    const sim::OracleImage oracle = sim::LastImage();
    ASSERT_EQ(oracle.width, Small.Width());
    ASSERT_EQ(oracle.height, Small.Height());
    EXPECT_EQ(image.LeadingRowsMatching(oracle.pixels, oracle.width), Small.Height());
    EXPECT_EQ(image.GuardsTouched(), 0);
}

} // namespace
