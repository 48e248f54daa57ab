// The pixel readout on the wire: the accesses of one pixel, the assembly of
// its value, the settle count, rows handed over only when complete, the
// interrupt mask around the end stamp, and the bounded waits.
#include <corvane/plugin.h>

#include "camera_script.h"
#include "link/pixel.h"
#include "link/rounding.h"
#include "plugin/state.h"
#include "scripted_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace {

using namespace corvane::test;

constexpr uint16_t Base = 0x378, Status = 0x379, Control = 0x37A;
constexpr uint16_t Untouched = 0xAAAA;

void CORVANE_CALL RecordingServer(uint16_t *y, uint16_t *, uint16_t *, uint16_t *, uint16_t *, uint16_t *,
                                  uint16_t *) {
    *y = 2026;
    ScriptedPort::Record(Stamp());
}

// The host's image: rows of exactly the image width, pre-filled so that
// untouched cells show.
struct HostImage {
    HostImage(int width, int height)
        : cells(static_cast<size_t>(width * height), Untouched), rows(static_cast<size_t>(height)) {
        for (int row = 0; row < height; ++row)
            rows[static_cast<size_t>(row)] = &cells[static_cast<size_t>(row * width)];
        table = rows.data();
    }
    std::vector<uint16_t> cells;
    std::vector<uint16_t *> rows;
    uint16_t **table;
};

class Readout : public ::testing::Test {
  protected:
    void SetUp() override {
        corvane::plugin::ResetState();
        ScriptedPort::Reset();
        PluginSetHourServer(&RecordingServer);
        PluginSetPort(Base);
        ASSERT_TRUE(PluginSetWindow(1, 1, 2, 2));
        ASSERT_TRUE(PluginSetBinning(1));
        ASSERT_TRUE(PluginSetPose(0.003));
        ASSERT_TRUE(PluginSetReadingDelay(1.0));
        PluginIsUsedUnderNT();
    }

    // Starts on an acknowledging camera and clears the trace, so that only the
    // readout's traffic is left to check.
    static void Start(int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
        ASSERT_TRUE(PluginSetWindow(x1, y1, x2, y2));
        ScriptedPort::SetStatus(AcknowledgingCamera(Base));
        ASSERT_TRUE(PluginStartPose());
        ScriptedPort::Reset();
    }

    static bool ReadInto(HostImage &image) { return PluginReadCCD(&image.table) == 1; }
};

TEST_F(Readout, OnePixelTrace) {
    Start(1, 1, 2, 2);
    corvane::plugin::State().ImageWidth = 1;
    corvane::plugin::State().ImageHeight = 1;
    ScriptedPort::SetStatus(PixelCamera(Base, {0x80, 0xC0, 0x90, 0xA0}));
    HostImage image(1, 1);
    ASSERT_TRUE(ReadInto(image));
    EXPECT_EQ(ScriptedPort::Trace(),
              (std::vector<Access>{Open(Base), Read(Status, 0x80), Write(Control, 0x04), Read(Status, 0xC0),
                                   Write(Control, 0x00), Read(Status, 0x90), Write(Control, 0x0A),
                                   Read(Status, 0xA0), Write(Control, 0x0E), Read(Status, 0x00),
                                   Read(Status, 0x00), Write(Control, 0x0C), Stamp()}))
        << Describe(ScriptedPort::Trace());
    EXPECT_EQ(image.cells[0], 0x0421);
}

TEST_F(Readout, PixelValues) {
    const struct {
        PixelReadings readings;
        uint16_t pixel;
    } cases[] = {
        {{0x80, 0x80, 0x80, 0x80}, 0x0000}, {{0x80, 0x70, 0x70, 0x70}, 0x0FFF},
        {{0xB0, 0x70, 0x70, 0x70}, 0x3FFF}, {{0x80, 0xC0, 0x90, 0xA0}, 0x0421},
        {{0x90, 0x00, 0x00, 0x00}, 0x1888}, {{0xFF, 0xFF, 0xFF, 0xFF}, 0x3777},
    };
    for (const auto &c : cases) {
        SetUp();
        Start(1, 1, 2, 2);
        ScriptedPort::SetStatus(PixelCamera(Base, c.readings));
        HostImage image(2, 2);
        ASSERT_TRUE(ReadInto(image));
        EXPECT_EQ(image.cells, std::vector<uint16_t>(4, c.pixel)) << std::hex << c.pixel;
        const auto &r = c.readings;
        EXPECT_EQ(corvane::link::AssemblePixel(r.r1, r.r2, r.r3, r.r4), c.pixel);
    }
}

// N status reads settle each step; the release wait adds one single read here.
TEST_F(Readout, SettleCountRoundsToNearestEven) {
    const struct {
        double readingDelay;
        uint64_t settleReads;
    } cases[] = {{2.6, 3}, {2.5, 2}, {3.5, 4}, {1.5, 2}, {0.51, 1}, {1.0, 1}, {7.0, 7}};
    for (const auto &c : cases) {
        SetUp();
        Start(1, 1, 4, 3);
        ASSERT_TRUE(PluginSetReadingDelay(c.readingDelay));
        ScriptedPort::SetStatus(PixelCamera(Base, {0x80, 0x80, 0x80, 0x80}));
        HostImage image(4, 3);
        ASSERT_TRUE(ReadInto(image)) << c.readingDelay;
        EXPECT_EQ(ScriptedPort::Reads(), 12 * (5 * c.settleReads + 1)) << c.readingDelay;
        EXPECT_EQ(ScriptedPort::Writes(), 12u * 5u) << c.readingDelay;
    }
}

// The ready wait looks only at the last read of each settle; the release wait
// at every read.
TEST_F(Readout, ReadyLooksAtTheLastReadOfASettleOnly) {
    Start(1, 1, 2, 2);
    corvane::plugin::State().ImageWidth = 1;
    corvane::plugin::State().ImageHeight = 1;
    ASSERT_TRUE(PluginSetReadingDelay(3.0));
    ScriptedPort::SetStatusSequence({
        0x80, 0x80, 0x00, // ready shows on the first two reads only: not taken
        0x00, 0x80, 0x80, // ready on the last read: R1
        0x70, 0x70, 0x70, // R2
        0x70, 0x70, 0x70, // R3
        0x70, 0x70, 0x70, // R4
        0x80, 0x80, 0x80, // the settle after the pixel is taken
        0x80, 0x80, 0x00, // released on the third single read
    });
    HostImage image(1, 1);
    ASSERT_TRUE(ReadInto(image));
    EXPECT_EQ(ScriptedPort::Reads(), 21u);
    EXPECT_EQ(image.cells[0], 0x0FFF);
}

TEST_F(Readout, InterruptsMaskedAroundThePixelsAndTheEndStamp) {
    Start(1, 1, 2, 2);
    PluginIsNotUsedUnderNT();
    ScriptedPort::SetStatus(PixelCamera(Base, {0x80, 0x80, 0x80, 0x80}));
    HostImage image(2, 2);
    ASSERT_TRUE(ReadInto(image));
    const std::vector<Access> &trace = ScriptedPort::Trace();
    ASSERT_GE(trace.size(), 4u);
    EXPECT_EQ(trace[0], Open(Base));
    EXPECT_EQ(trace[1], Disable()) << "masked before the first pixel";
    EXPECT_EQ(trace[trace.size() - 2], Stamp()) << "the end stamp is taken with interrupts masked";
    EXPECT_EQ(trace.back(), Enable());

    ScriptedPort::Reset();
    PluginIsUsedUnderNT();
    ScriptedPort::SetStatus(PixelCamera(Base, {0x80, 0x80, 0x80, 0x80}));
    ASSERT_TRUE(ReadInto(image));
    for (const Access &access : ScriptedPort::Trace()) {
        EXPECT_NE(access.kind, Access::Kind::DisableInterrupts);
        EXPECT_NE(access.kind, Access::Kind::EnableInterrupts);
    }
}

TEST_F(Readout, FullFrameSizes) {
    const struct {
        int32_t binning, width, height;
    } cases[] = {{1, 768, 512}, {2, 384, 256}, {3, 256, 170}, {4, 192, 128}};
    for (const auto &c : cases) {
        SetUp();
        ASSERT_TRUE(PluginSetBinning(c.binning));
        Start(1, 1, 768, 512);
        ScriptedPort::SetRecording(false);
        ScriptedPort::SetStatus(PixelCamera(Base, {0x80, 0xC0, 0x90, 0xA0}));
        HostImage image(c.width, c.height);
        ASSERT_TRUE(ReadInto(image));
        EXPECT_EQ(ScriptedPort::Writes(), static_cast<uint64_t>(c.width * c.height) * 5u) << c.binning;
        EXPECT_EQ(image.cells, std::vector<uint16_t>(image.cells.size(), 0x0421)) << c.binning;
    }
}

// A camera that delivers one row and one pixel, then stops offering: the first
// row is in the host's image, the second untouched although its first pixel
// was read, the end stamp kept, and the answer false within a second.
TEST_F(Readout, RowReachesTheHostOnlyWhenComplete) {
    Start(1, 1, 4, 2);
    PluginIsNotUsedUnderNT();
    const StatusScript camera = PixelCamera(Base, {0x80, 0xC0, 0x90, 0xA0});
    ScriptedPort::SetStatus([&](uint16_t address, uint64_t index) -> uint8_t {
        const std::vector<uint8_t> control = WritesTo(Control);
        const auto pixelsTaken = std::count(control.begin(), control.end(), uint8_t{0x0E});
        if (pixelsTaken >= 5 && LastWrite(Control) == 0x0C)
            return 0x00; // no longer offering
        return camera(address, index);
    });
    ScriptedPort::SetClockStep(10);
    const corvane::plugin::TimeStamp before = corvane::plugin::State().EndStamp;
    HostImage image(4, 2);
    EXPECT_FALSE(ReadInto(image));
    EXPECT_EQ(std::vector<uint16_t>(image.cells.begin(), image.cells.begin() + 4),
              std::vector<uint16_t>(4, 0x0421));
    EXPECT_EQ(std::vector<uint16_t>(image.cells.begin() + 4, image.cells.end()),
              std::vector<uint16_t>(4, Untouched));
    EXPECT_EQ(ScriptedPort::Trace().back(), Enable());
    EXPECT_FALSE(ScriptedPort::InterruptsMasked());
    EXPECT_EQ(corvane::plugin::State().EndStamp.year, before.year);
}

// Each wait gives up on the clock, never on an unbounded loop; the clock here
// advances 10 ms per reading, so the number of readings shows the bound.
TEST_F(Readout, WaitsAreBounded) {
    const struct {
        const char *what;
        StatusScript camera;
        uint64_t minimumElapsedMs, maximumElapsedMs;
    } cases[] = {
        {"first pixel never offered, exposure already over",
         [](uint16_t, uint64_t) -> uint8_t { return 0x00; }, 1000, 1020},
        {"pixel never released",
         [](uint16_t, uint64_t) -> uint8_t {
             return LastWrite(Control) == 0x0E ? 0x80 : PixelCamera(Base, {0x80, 0x80, 0x80, 0x80})(0, 0);
         },
         1000, 1020},
    };
    for (const auto &c : cases) {
        SetUp();
        Start(1, 1, 2, 2);
        corvane::plugin::State().ExposureEndMs = 0;
        PluginIsNotUsedUnderNT();
        ScriptedPort::SetClock(100'000);
        ScriptedPort::SetClockStep(10);
        ScriptedPort::SetStatus(c.camera);
        ScriptedPort::SetRecording(false);
        HostImage image(2, 2);
        EXPECT_FALSE(ReadInto(image)) << c.what;
        const uint64_t elapsedMs = ScriptedPort::ClockCalls() * 10;
        EXPECT_GE(elapsedMs, c.minimumElapsedMs) << c.what;
        EXPECT_LE(elapsedMs, c.maximumElapsedMs) << c.what;
        EXPECT_FALSE(ScriptedPort::InterruptsMasked()) << c.what;
    }
}

// The first pixel may come as late as 10 s after the exposure's end.
TEST_F(Readout, FirstPixelWaitRunsTenSecondsPastTheExposure) {
    Start(1, 1, 2, 2);
    corvane::plugin::State().ExposureEndMs = 50'000;
    ScriptedPort::SetClock(40'000);
    ScriptedPort::SetClockStep(10);
    ScriptedPort::SetRecording(false);
    ScriptedPort::SetStatusSequence({0x00});
    HostImage image(2, 2);
    EXPECT_FALSE(ReadInto(image));
    EXPECT_NEAR(static_cast<double>(ScriptedPort::ClockCalls() * 10), 20'000.0, 20.0);
}

TEST_F(Readout, RefusedReadoutsTouchNothing) {
    HostImage image(2, 2);
    uint16_t **nullTable = nullptr;
    const struct {
        const char *what;
        void (*arrange)(HostImage &);
        uint16_t ***argument;
    } cases[] = {
        {"port never set", [](HostImage &) { PluginSetPort(0); }, &image.table},
        {"no exposure sized the image", [](HostImage &) { corvane::plugin::State().ImageWidth = 0; },
         &image.table},
        {"image variable null", [](HostImage &) {}, nullptr},
        {"row table null", [](HostImage &) {}, &nullTable},
        {"a row null", [](HostImage &host) { host.rows[1] = nullptr; }, &image.table},
        {"settle count 0", [](HostImage &) { PluginSetReadingDelay(0.5); }, &image.table},
        {"reading delay never set", [](HostImage &) { corvane::plugin::State().ReadingDelay = 0; },
         &image.table},
        {"settle count over 32 bits", [](HostImage &) { PluginSetReadingDelay(4294967295.5); }, &image.table},
        {"settle count infinite",
         [](HostImage &) { PluginSetReadingDelay(std::numeric_limits<double>::infinity()); }, &image.table},
        {"port access refused", [](HostImage &) { ScriptedPort::RefuseOpen(true); }, &image.table},
    };
    for (const auto &c : cases) {
        SetUp();
        Start(1, 1, 2, 2);
        PluginIsNotUsedUnderNT();
        image.rows[1] = &image.cells[2];
        c.arrange(image);
        ScriptedPort::SetStatus(PixelCamera(Base, {0x80, 0x80, 0x80, 0x80}));
        EXPECT_EQ(PluginReadCCD(c.argument), 0) << c.what;
        EXPECT_EQ(ScriptedPort::Reads() + ScriptedPort::Writes(), 0u) << c.what;
        for (const Access &access : ScriptedPort::Trace())
            EXPECT_TRUE(access.kind == Access::Kind::Open) << c.what << ": " << Describe(access);
        EXPECT_EQ(image.cells, std::vector<uint16_t>(4, Untouched)) << c.what;
    }
}

// The largest settle count that fits is taken.
TEST_F(Readout, LargestSettleCountIsAccepted) {
    ASSERT_TRUE(PluginSetReadingDelay(4294967295.4));
    EXPECT_EQ(corvane::link::SettleReads(corvane::plugin::State().ReadingDelay), 4294967295u);
}

} // namespace
