// The pixel readout on the wire, driven through link::ReadImage: the accesses
// of one pixel, the assembly of its value, the settle count, rows handed over
// only when complete, the interrupt mask around the end stamp, and the bounded
// waits.
#include "camera_script.h"
#include "guarded_image.h"
#include "link/pixel.h"
#include "link/readout.h"
#include "link/rounding.h"
#include "link_values.h"
#include "scripted_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

namespace {

using namespace corvane::test;
using corvane::link::ReadoutOutcome;
using corvane::link::ReadoutRequest;
using corvane::link::ReadoutResult;

ReadoutRequest Request(int32_t width, int32_t height, uint32_t settleReads = 1, bool maskInterrupts = false) {
    return {Base, width, height, settleReads, maskInterrupts, 0};
}

class Readout : public ::testing::Test {
  protected:
    void SetUp() override { ScriptedPort::Reset(); }

    static ReadoutOutcome ReadInto(const ReadoutRequest &request, GuardedImage &image) {
        return corvane::link::ReadImage(request, image.Rows().data(), Stamping);
    }
};

TEST_F(Readout, OnePixelTrace) {
    ScriptedPort::SetStatus(PixelCamera(Base, {0x80, 0xC0, 0x90, 0xA0}));
    GuardedImage image(1, 1);
    const ReadoutOutcome outcome = ReadInto(Request(1, 1), image);
    EXPECT_EQ(outcome.result, ReadoutResult::Complete);
    EXPECT_EQ(outcome.rowsCompleted, 1);
    EXPECT_EQ(ScriptedPort::Trace(),
              (std::vector<Access>{Open(Base), Read(Status, 0x80), Write(Control, 0x04), Read(Status, 0xC0),
                                   Write(Control, 0x00), Read(Status, 0x90), Write(Control, 0x0A),
                                   Read(Status, 0xA0), Write(Control, 0x0E), Read(Status, 0x00),
                                   Read(Status, 0x00), Write(Control, 0x0C), Stamp()}))
        << Describe(ScriptedPort::Trace());
    EXPECT_EQ(image.Row(0), std::vector<uint16_t>{0x0421});
    EXPECT_TRUE(image.GuardsIntact()) << "written outside the host's image";
}

TEST_F(Readout, PixelValues) {
    const struct {
        PixelReadings readings;
        uint16_t pixel;
    } cases[] = {
        {{0x80, 0x80, 0x80, 0x80}, 0x0000}, {{0x80, 0x70, 0x70, 0x70}, 0x0FFF},
        {{0xB0, 0x70, 0x70, 0x70}, 0x3FFF}, {{0x80, 0xC0, 0x90, 0xA0}, 0x0421},
        {{0x90, 0x00, 0x00, 0x00}, 0x1888}, {{0xFF, 0xFF, 0xFF, 0xFF}, 0x3777},
        {{0x8F, 0x8F, 0x8F, 0x8F}, 0x0000}, // status bits 3..0 are not used
    };
    for (const auto &c : cases) {
        const auto &r = c.readings;
        EXPECT_EQ(corvane::link::AssemblePixel(r.r1, r.r2, r.r3, r.r4), c.pixel) << std::hex << c.pixel;
        SetUp();
        ScriptedPort::SetStatus(PixelCamera(Base, r));
        GuardedImage image(2, 2);
        ASSERT_EQ(ReadInto(Request(2, 2), image).result, ReadoutResult::Complete);
        EXPECT_EQ(image.Row(0), std::vector<uint16_t>(2, c.pixel)) << std::hex << c.pixel;
        EXPECT_EQ(image.Row(1), std::vector<uint16_t>(2, c.pixel)) << std::hex << c.pixel;
    }
}

// The reading delay rounded to nearest, ties to even; empty when it would be 0
// or would not fit in 32 bits.
TEST_F(Readout, SettleCountRounding) {
    const struct {
        double readingDelay;
        std::optional<uint32_t> settleReads;
    } cases[] = {
        {2.6, 3},
        {2.5, 2},
        {3.5, 4},
        {1.5, 2},
        {0.51, 1},
        {1.0, 1},
        {7.0, 7},
        {4294967295.4, 4294967295u},
        {0.5, {}},
        {0.0, {}},
        {-1.0, {}},
        {4294967295.5, {}},
        {std::numeric_limits<double>::infinity(), {}},
        {std::numeric_limits<double>::quiet_NaN(), {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(corvane::link::SettleReads(c.readingDelay), c.settleReads) << c.readingDelay;
}

// N status reads settle each step; the release wait adds one single read here.
TEST_F(Readout, SettleCountIsReadsPerStep) {
    for (const uint32_t settleReads : {1u, 2u, 3u, 7u}) {
        SetUp();
        ScriptedPort::SetStatus(PixelCamera(Base, {0x80, 0x80, 0x80, 0x80}));
        GuardedImage image(4, 3);
        ASSERT_EQ(ReadInto(Request(4, 3, settleReads), image).result, ReadoutResult::Complete) << settleReads;
        EXPECT_EQ(ScriptedPort::Reads(), 12 * (5 * settleReads + 1)) << settleReads;
        EXPECT_EQ(ScriptedPort::Writes(), 12u * 5u) << settleReads;
    }
}

// The ready wait looks only at the last read of each settle; the release wait
// at every read.
TEST_F(Readout, ReadyLooksAtTheLastReadOfASettleOnly) {
    ScriptedPort::SetStatusSequence({
        0x80, 0x80, 0x00, // ready shows on the first two reads only: not taken
        0x00, 0x80, 0x80, // ready on the last read: R1
        0x70, 0x70, 0x70, // R2
        0x70, 0x70, 0x70, // R3
        0x70, 0x70, 0x70, // R4
        0x80, 0x80, 0x80, // the settle after the pixel is taken
        0x80, 0x80, 0x00, // released on the third single read
    });
    GuardedImage image(1, 1);
    ASSERT_EQ(ReadInto(Request(1, 1, 3), image).result, ReadoutResult::Complete);
    EXPECT_EQ(ScriptedPort::Reads(), 21u);
    EXPECT_EQ(image.Row(0), std::vector<uint16_t>{0x0FFF});
}

TEST_F(Readout, InterruptsMaskedAroundThePixelsAndTheEndStamp) {
    ScriptedPort::SetStatus(PixelCamera(Base, {0x80, 0x80, 0x80, 0x80}));
    GuardedImage image(2, 2);
    ASSERT_EQ(ReadInto(Request(2, 2, 1, true), image).result, ReadoutResult::Complete);
    const std::vector<Access> &trace = ScriptedPort::Trace();
    ASSERT_GE(trace.size(), 4u);
    EXPECT_EQ(trace[0], Open(Base));
    EXPECT_EQ(trace[1], Disable()) << "masked before the first pixel";
    EXPECT_EQ(trace[trace.size() - 2], Stamp()) << "the end stamp is taken with interrupts masked";
    EXPECT_EQ(trace.back(), Enable());

    ScriptedPort::Reset();
    ScriptedPort::SetStatus(PixelCamera(Base, {0x80, 0x80, 0x80, 0x80}));
    ASSERT_EQ(ReadInto(Request(2, 2, 1, false), image).result, ReadoutResult::Complete);
    for (const Access &access : ScriptedPort::Trace()) {
        EXPECT_NE(access.kind, Access::Kind::DisableInterrupts);
        EXPECT_NE(access.kind, Access::Kind::EnableInterrupts);
    }
}

// The image sizes of the full sensor at each binning.
TEST_F(Readout, FullFrameSizes) {
    const struct { int32_t width, height; } cases[] = {{768, 512}, {384, 256}, {256, 170}, {192, 128}};
    for (const auto &c : cases) {
        SetUp();
        ScriptedPort::SetRecording(false);
        ScriptedPort::SetStatus(PixelCamera(Base, {0x80, 0xC0, 0x90, 0xA0}));
        GuardedImage image(c.width, c.height);
        const ReadoutOutcome outcome = ReadInto(Request(c.width, c.height), image);
        ASSERT_EQ(outcome.result, ReadoutResult::Complete) << c.width;
        EXPECT_EQ(outcome.rowsCompleted, c.height) << c.width;
        EXPECT_EQ(ScriptedPort::Writes(), static_cast<uint64_t>(c.width * c.height) * 5u) << c.width;
        for (size_t row = 0; row < image.Rows().size(); ++row) {
            ASSERT_EQ(image.Row(row), std::vector<uint16_t>(static_cast<size_t>(image.Width()), 0x0421))
                << c.width << ", row " << row;
        }
        EXPECT_TRUE(image.GuardsIntact()) << c.width << ": written outside the host's image";
    }
}

// A camera that delivers one row and one pixel, then stops offering: the first
// row is in the host's image, the second untouched although its first pixel
// was read, no end stamp, interrupts unmasked, and the answer within a second
// of the last pixel.
TEST_F(Readout, RowReachesTheHostOnlyWhenComplete) {
    const StatusScript camera = PixelCamera(Base, {0x80, 0xC0, 0x90, 0xA0});
    ScriptedPort::SetStatus([&](uint16_t address, uint64_t index) -> uint8_t {
        const std::vector<uint8_t> control = WritesTo(Control);
        const auto pixelsTaken = std::count(control.begin(), control.end(), uint8_t{0x0E});
        if (pixelsTaken >= 5 && LastWrite(Control) == 0x0C)
            return 0x00; // no longer offering
        return camera(address, index);
    });
    ScriptedPort::SetClockStep(10);
    GuardedImage image(4, 2);
    const ReadoutOutcome outcome = ReadInto(Request(4, 2, 1, true), image);
    EXPECT_EQ(outcome.result, ReadoutResult::ReadyTimeout);
    EXPECT_EQ(outcome.rowsCompleted, 1);
    EXPECT_EQ(image.Row(0), std::vector<uint16_t>(4, 0x0421));
    EXPECT_EQ(image.Row(1), std::vector<uint16_t>(4, GuardedImage::UnwrittenValue));
    EXPECT_EQ(ScriptedPort::Trace().back(), Enable());
    EXPECT_EQ(std::count(ScriptedPort::Trace().begin(), ScriptedPort::Trace().end(), Stamp()), 0);
    EXPECT_FALSE(ScriptedPort::InterruptsMasked());
    EXPECT_NEAR(static_cast<double>(ScriptedPort::ClockCalls() * 10), 1000.0, 20.0);
}

// Each wait gives up on the clock, never on an unbounded loop; the clock here
// advances 10 ms per reading, so the number of readings shows the bound.
TEST_F(Readout, WaitsAreBounded) {
    const struct {
        const char *what;
        StatusScript camera;
        ReadoutResult result;
    } cases[] = {
        {"first pixel never offered, exposure already over",
         [](uint16_t, uint64_t) -> uint8_t { return 0x00; }, ReadoutResult::FirstPixelTimeout},
        {"pixel never released",
         [](uint16_t, uint64_t) -> uint8_t {
             return LastWrite(Control) == 0x0E ? 0x80 : PixelCamera(Base, {0x80, 0x80, 0x80, 0x80})(0, 0);
         },
         ReadoutResult::ReleaseTimeout},
    };
    for (const auto &c : cases) {
        SetUp();
        ScriptedPort::SetClock(100'000);
        ScriptedPort::SetClockStep(10);
        ScriptedPort::SetStatus(c.camera);
        ScriptedPort::SetRecording(false);
        GuardedImage image(2, 2);
        const ReadoutOutcome outcome = ReadInto(Request(2, 2, 1, true), image);
        EXPECT_EQ(outcome.result, c.result) << c.what;
        EXPECT_EQ(outcome.rowsCompleted, 0) << c.what;
        EXPECT_NEAR(static_cast<double>(ScriptedPort::ClockCalls() * 10), 1000.0, 20.0) << c.what;
        EXPECT_FALSE(ScriptedPort::InterruptsMasked()) << c.what;
        EXPECT_TRUE(image.Untouched()) << c.what;
    }
}

// The first pixel may come as late as 10 s after the exposure's end.
TEST_F(Readout, FirstPixelWaitRunsTenSecondsPastTheExposure) {
    ScriptedPort::SetClock(40'000);
    ScriptedPort::SetClockStep(10);
    ScriptedPort::SetRecording(false);
    ScriptedPort::SetStatusSequence({0x00});
    ReadoutRequest request = Request(2, 2);
    request.exposureEndMs = 50'000;
    GuardedImage image(2, 2);
    EXPECT_EQ(ReadInto(request, image).result, ReadoutResult::FirstPixelTimeout);
    EXPECT_NEAR(static_cast<double>(ScriptedPort::ClockCalls() * 10), 20'000.0, 20.0);
}

} // namespace
