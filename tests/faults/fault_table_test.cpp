// The plug-in against a camera that misbehaves: each fault switch of the
// virtual camera at the first pixel, mid-row and the last pixel, and the host's
// own irregular calls (an abort mid-exposure, settings changed before the
// readout, capture after capture).
//
// For every case: the entry answers as it must and within its bound,
// interrupts are unmasked on return, nothing outside the host's image is
// written, the rows completed before the fault are the camera's own, the
// failed call leaves its stamp alone, and a capture after the fault clears is
// the camera's image exactly.
#include <corvane/plugin.h>

#include "plugin/state.h"
#include "virtual_camera.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace sim = corvane::sim;
using sim::Fault;
using Clock = std::chrono::steady_clock;

constexpr uint16_t Base = 0x378;
constexpr double ExposureSeconds = 0.01;
constexpr double EmptyingDelaySeconds = 0.001;
// What the plug-in promises: the first pixel may come until 10 s past the end
// of the exposure (never less than 1 s after the call); mid-frame the camera
// may pause 1 s between two steps of progress.
constexpr double FirstPixelGraceSeconds = 10.0;
constexpr double StallSeconds = 1.0;
// A correctness bound, not a speed goal: what a loaded machine may add.
constexpr double SlackSeconds = 2.0;

// Never a pixel value (14 bits at most): cells that show them were not written.
constexpr uint16_t GuardValue = 0xA5A5;
constexpr uint16_t UnwrittenValue = 0xC3C3;
constexpr int32_t GuardCells = 8; // before and after each row
constexpr int32_t GuardRows = 2;  // before and after the image

// The host's image: rows exactly width cells wide in one block, each with
// guard cells on both sides, and guard rows above and below; the row table
// has exactly height entries.
class GuardedImage {
  public:
    GuardedImage(int32_t width, int32_t height)
        : width_(width), height_(height), stride_(width + 2 * GuardCells),
          cells_(static_cast<size_t>(stride_) * static_cast<size_t>(height + 2 * GuardRows), GuardValue),
          rows_(static_cast<size_t>(height)) {
        for (int32_t row = 0; row < height; ++row) {
            uint16_t *cells = &cells_[Index(row, 0)];
            std::fill(cells, cells + width, UnwrittenValue);
            rows_[static_cast<size_t>(row)] = cells;
        }
        table_ = rows_.data();
    }

    uint16_t ***Target() { return &table_; }
    uint16_t At(int32_t column, int32_t row) const { return cells_[Index(row, column)]; }

    // Cells outside the image that no longer hold the guard value.
    int GuardsTouched() const {
        int touched = 0;
        for (int32_t row = -GuardRows; row < height_ + GuardRows; ++row) {
            for (int32_t column = -GuardCells; column < width_ + GuardCells; ++column) {
                const bool inside = row >= 0 && row < height_ && column >= 0 && column < width_;
                if (!inside && At(column, row) != GuardValue)
                    ++touched;
            }
        }
        return touched;
    }

    // Rows of the image equal to the oracle's, and whether every row from
    // `kept` on is still unwritten.
    int RowsMatching(const sim::OracleImage &oracle, int32_t rows) const {
        int matching = 0;
        for (int32_t row = 0; row < rows && row < height_; ++row) {
            bool same = oracle.width == width_;
            for (int32_t column = 0; same && column < width_; ++column)
                same = At(column, row) == oracle.pixels[static_cast<size_t>(row * oracle.width + column)];
            matching += same ? 1 : 0;
        }
        return matching;
    }
    bool UnwrittenFrom(int32_t firstRow) const {
        for (int32_t row = firstRow; row < height_; ++row) {
            for (int32_t column = 0; column < width_; ++column) {
                if (At(column, row) != UnwrittenValue)
                    return false;
            }
        }
        return true;
    }

  private:
    size_t Index(int32_t row, int32_t column) const {
        return static_cast<size_t>(row + GuardRows) * static_cast<size_t>(stride_) +
               static_cast<size_t>(column + GuardCells);
    }

    int32_t width_, height_, stride_;
    std::vector<uint16_t> cells_;
    std::vector<uint16_t *> rows_;
    uint16_t **table_;
};

// A time source whose every stamp differs from the one before.
uint16_t stampsTaken = 0;
void CORVANE_CALL CountingTimeSource(uint16_t *year, uint16_t *month, uint16_t *day, uint16_t *hour,
                                     uint16_t *minute, uint16_t *second, uint16_t *millisecond) {
    ++stampsTaken;
    *year = static_cast<uint16_t>(2000 + stampsTaken);
    *month = 12;
    *day = 22;
    *hour = 10;
    *minute = 30;
    *second = 36;
    *millisecond = stampsTaken;
}

struct Stamps {
    uint16_t beginYear, beginMs, endYear, endMs;
    bool operator==(const Stamps &) const = default;
};

Stamps ReadStamps() {
    Stamps stamps{};
    uint16_t month, day, hour, minute, second;
    PluginGetCCDDateBegin(&stamps.beginYear, &month, &day);
    PluginGetCCDTimeBegin(&hour, &minute, &second, &stamps.beginMs);
    PluginGetCCDDateEnd(&stamps.endYear, &month, &day);
    PluginGetCCDTimeEnd(&hour, &minute, &second, &stamps.endMs);
    return stamps;
}

double SecondsSince(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

struct Window {
    int32_t x1, y1, x2, y2, binning;
    int32_t Width() const { return (x2 - x1 + 1) / binning; }
    int32_t Height() const { return (y2 - y1 + 1) / binning; }
};

constexpr Window Small{1, 1, 8, 4, 1};         // 8 x 4, pixels 0..31
constexpr Window Binned3{5, 3, 28, 14, 3};     // 8 x 4 after binning 3
constexpr Window FullFrame{1, 1, 768, 512, 1}; // 768 x 512

void Configure(const Window &window, double readingDelay) {
    PluginSetPort(Base);
    ASSERT_TRUE(PluginSetWindow(window.x1, window.y1, window.x2, window.y2));
    ASSERT_TRUE(PluginSetBinning(window.binning));
    ASSERT_TRUE(PluginSetPose(ExposureSeconds));
    ASSERT_TRUE(PluginSetEmptyingDelay(EmptyingDelaySeconds));
    ASSERT_TRUE(PluginSetReadingDelay(readingDelay));
    PluginIsNotUsedUnderNT();
    PluginSetHourServer(&CountingTimeSource);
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
// readSeconds: how long its readout took.
void ExpectGoodCapture(const Window &window, double readingDelay, double *readSeconds = nullptr) {
    ASSERT_TRUE(PluginSetWindow(window.x1, window.y1, window.x2, window.y2));
    ASSERT_TRUE(PluginSetBinning(window.binning));
    ASSERT_TRUE(PluginSetReadingDelay(readingDelay));
    const Stamps before = ReadStamps();
    ASSERT_EQ(PluginStartPose(), 1);
    EXPECT_FALSE(sim::InterruptsMasked());
    GuardedImage image(window.Width(), window.Height());
    const Clock::time_point called = Clock::now();
    ASSERT_EQ(PluginReadCCD(image.Target()), 1);
    if (readSeconds != nullptr)
        *readSeconds = SecondsSince(called);
    EXPECT_FALSE(sim::InterruptsMasked());
    const sim::OracleImage oracle = sim::LastImage();
    ASSERT_EQ(oracle.width, window.Width());
    ASSERT_EQ(oracle.height, window.Height());
    EXPECT_EQ(image.RowsMatching(oracle, window.Height()), window.Height());
    EXPECT_EQ(image.GuardsTouched(), 0);
    const Stamps after = ReadStamps();
    EXPECT_NE(after.beginMs, before.beginMs);
    EXPECT_NE(after.endMs, before.endMs);
}

// How long the readout may take to give up.
enum class Bound {
    FirstPixel, // the camera never offers its first pixel
    Stall,      // it stops offering or releasing mid-frame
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
// (a row is 8 pixels, the last pixel is 31), FullFrame 768 x 512 (last 393215).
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
    // it; a settle of three looks at its last read and misses it, and the
    // camera does not offer that pixel again. At the first pixel the readout
    // waits for the exposure to end first: otherwise the pulse would fall on
    // whichever read of a settle happens to see the exposure end.
    {"ShortReadyFirstPixelOneRead", Fault::ShortReadyPulse, 0, Small, 1.0, true, true, 4, Bound::None, 0, 0,
     true},
    {"ShortReadyMidRowOneRead", Fault::ShortReadyPulse, 13, Small, 1.0, true, true, 4, Bound::None},
    {"ShortReadyLastPixelOneRead", Fault::ShortReadyPulse, 31, Small, 1.0, true, true, 4, Bound::None},
    {"ShortReadyFirstPixelThreeReads", Fault::ShortReadyPulse, 0, Small, 3.0, true, false, 0,
     Bound::FirstPixel, 0, 0, true},
    {"ShortReadyMidRowThreeReads", Fault::ShortReadyPulse, 13, Small, 3.0, true, false, 1, Bound::Stall},
    {"ShortReadyLastPixelThreeReads", Fault::ShortReadyPulse, 31, Small, 3.0, true, false, 3, Bound::Stall},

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
        stampsTaken = 0;
    }
};

TEST_P(FaultTableTest, AnswersWithinItsBoundAndRecovers) {
    const FaultCase &entry = GetParam();
    const Window &window = entry.window;
    ConfigureCamera(entry.fault, entry.faultPixel, entry.pixelPauseMicroseconds);
    Configure(window, entry.readingDelay);

    // Start.
    const Stamps beforeStart = ReadStamps();
    const uint64_t accessesBefore = sim::PortAccesses();
    const Clock::time_point startCalled = Clock::now();
    ASSERT_EQ(PluginStartPose(), entry.startAnswers ? 1 : 0);
    const double startSeconds = SecondsSince(startCalled);
    const Clock::time_point startReturned = Clock::now();
    EXPECT_LE(startSeconds, SlackSeconds) << "a handshake time-out is 10000 polls";
    EXPECT_FALSE(sim::InterruptsMasked());
    if (!entry.startAnswers) {
        EXPECT_EQ(ReadStamps(), beforeStart) << "a failed start leaves the begin stamp alone";
        EXPECT_EQ(sim::PortAccesses() - accessesBefore, entry.failedStartAccesses);
    }

    // Readout, into an image of the size the start derived.
    GuardedImage image(window.Width(), window.Height());
    if (entry.readAfterExposure)
        std::this_thread::sleep_until(startReturned + std::chrono::duration<double>(2 * ExposureSeconds));
    const Stamps beforeRead = ReadStamps();
    const Clock::time_point readCalled = Clock::now();
    EXPECT_EQ(PluginReadCCD(image.Target()), entry.readAnswers ? 1 : 0);
    const double readSeconds = SecondsSince(readCalled);
    EXPECT_FALSE(sim::InterruptsMasked()) << "interrupts left masked";

    double boundSeconds = 0;
    switch (entry.bound) {
    case Bound::FirstPixel: {
        // Without a successful start there is no exposure end to wait for.
        const double sinceExposureEnd =
            entry.startAnswers ? std::chrono::duration<double>(readCalled - startReturned).count() : 1e9;
        boundSeconds = std::max(FirstPixelGraceSeconds - sinceExposureEnd + ExposureSeconds, StallSeconds);
        break;
    }
    case Bound::Stall:
        boundSeconds = StallSeconds;
        break;
    case Bound::None:
        boundSeconds = window.Width() * window.Height() * (entry.pixelPauseMicroseconds / 1e6);
        break;
    }

    EXPECT_EQ(image.GuardsTouched(), 0) << "written outside the host's image";
    if (entry.startAnswers) {
        const sim::OracleImage oracle = sim::LastImage();
        ASSERT_EQ(oracle.width, window.Width());
        ASSERT_EQ(oracle.height, window.Height());
        EXPECT_EQ(image.RowsMatching(oracle, entry.rowsKept), entry.rowsKept) << "completed rows lost";
    }
    EXPECT_TRUE(image.UnwrittenFrom(entry.rowsKept)) << "a row written before all its pixels were in";
    const Stamps afterRead = ReadStamps();
    if (!entry.readAnswers) {
        EXPECT_EQ(afterRead.endYear, beforeRead.endYear) << "a failed readout leaves the end stamp alone";
    }

    // The fault clears: the next capture is the camera's image. Its readout
    // time stands for the pixels delivered before the fault, which the bound
    // does not count.
    ConfigureCamera(Fault::None, 0);
    double goodReadSeconds = 0;
    ExpectGoodCapture(window, entry.readingDelay, &goodReadSeconds);
    EXPECT_LE(readSeconds, boundSeconds + goodReadSeconds + SlackSeconds);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTableTest, ::testing::ValuesIn(FaultTable),
                         [](const ::testing::TestParamInfo<FaultCase> &param) { return param.param.name; });

// The host's own irregular sequences, on a healthy camera.
class HostSequences : public ::testing::Test {
  protected:
    void SetUp() override {
        corvane::plugin::ResetState();
        stampsTaken = 0;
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
    const Clock::time_point called = Clock::now();
    ExpectGoodCapture(Small, 2.0);
    EXPECT_LE(SecondsSince(called), StallSeconds + SlackSeconds)
        << "the aborted 30 s exposure was waited out";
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
    EXPECT_EQ(image.RowsMatching(oracle, Small.Height()), Small.Height());
    EXPECT_EQ(image.GuardsTouched(), 0);
}

} // namespace
