// The virtual camera seen from the host's side of the cable, one port access at
// a time: the byte handshake, which exposure frames it takes, the abort order,
// the pixel nibbles and their settle, the line-level faults, the camera's clock,
// and a camera at the top of the I/O space. Every host access here is written
// out by hand. The camera runs on virtual time; where a test times the camera
// it takes the access step away and moves the clock by hand, to the nanosecond.
#include "idle_status.h"
#include "sky_fields.h"
#include "usual_port.h"
#include "virtual_camera.h"

#include "link/port_seam.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

namespace {

using corvane::sim::CameraConfig;
using corvane::sim::Fault;

using corvane::sim::testing::Idle;
using corvane::test::Control;
using corvane::test::Data;
using corvane::test::Status;

// Idle with ACK low.
constexpr uint8_t IdleAckLow = 0x1F;
constexpr uint8_t Floating = 0x7F;

std::vector<uint8_t> ReadStatus(int count) {
    std::vector<uint8_t> readings;
    for (int i = 0; i < count; ++i)
        readings.push_back(PortRead(Status));
    return readings;
}

// The host's byte handshake, scripted: ACK high, data, STROBE, ACK low, release.
bool SendByte(uint8_t value) {
    constexpr int limit = 100;
    int polls = 0;
    while ((PortRead(Status) & 0x40) == 0)
        if (++polls == limit)
            return false;
    PortWrite(value, Data);
    PortWrite(0x0D, Control);
    polls = 0;
    while ((PortRead(Status) & 0x40) != 0)
        if (++polls == limit)
            return false;
    PortWrite(0x0C, Control);
    return true;
}

// The exposure start as the plug-in sends it: 0xFF, the attention byte with
// STROBE held two writes and no wait for ACK high, then the frame.
bool StartExposure(const std::vector<uint8_t> &frame) {
    PortWrite(0xFF, Data);
    PortWrite(0x81, Data);
    PortWrite(0x0C, Control);
    PortWrite(0x0C, Control);
    PortWrite(0x0D, Control);
    PortWrite(0x0D, Control);
    int polls = 0;
    while ((PortRead(Status) & 0x40) != 0)
        if (++polls == 100)
            return false;
    PortWrite(0x0C, Control);
    for (const uint8_t byte : frame)
        if (!SendByte(byte))
            return false;
    PortWrite(0x0C, Control);
    PortWrite(0x0C, Control);
    return true;
}

bool Ready(uint8_t status) {
    return (status & 0x80) != 0;
}

class Wire : public ::testing::Test {
  protected:
    void SetUp() override { corvane::sim::Configure(CameraConfig{}); }
};

// A camera whose clock moves only when the test moves it.
CameraConfig StillClock(CameraConfig config = CameraConfig{}) {
    config.accessNanoseconds = 0;
    config.clockReadingNanoseconds = 0;
    return config;
}

constexpr uint64_t NsPerMs = 1'000'000;

struct HandshakeCase {
    const char *name;
    Fault fault;
    uint8_t before;               // status before the strobe
    std::vector<uint8_t> strobed; // status reads while STROBE is low
    uint8_t released;             // first read after release
};

TEST_F(Wire, ByteHandshakeAndItsFaults) {
    const HandshakeCase cases[] = {
        {"camera", Fault::None, Idle, {Idle, Idle, IdleAckLow, IdleAckLow}, Idle},
        {"ack never lowered", Fault::AckNeverLowered, Idle, {Idle, Idle, Idle, Idle}, Idle},
        {"ack stuck low",
         Fault::AckStuckLow,
         IdleAckLow,
         {IdleAckLow, IdleAckLow, IdleAckLow, IdleAckLow},
         IdleAckLow},
        {"no camera", Fault::NoCamera, Floating, {Floating, Floating, Floating, Floating}, Floating},
    };
    for (const HandshakeCase &c : cases) {
        CameraConfig config;
        config.fault = c.fault;
        corvane::sim::Configure(config);
        EXPECT_EQ(PortRead(Status), c.before) << c.name;
        PortWrite(0x42, Data);
        PortWrite(0x0D, Control);
        EXPECT_EQ(ReadStatus(4), c.strobed) << c.name;
        PortWrite(0x0C, Control);
        EXPECT_EQ(PortRead(Status), c.released) << c.name;
    }
}

TEST_F(Wire, StrobeHeldOverTwoWritesIsOneByte) {
    PortWrite(0x81, Data);
    PortWrite(0x0D, Control);
    PortWrite(0x0D, Control);
    EXPECT_EQ(ReadStatus(3), (std::vector<uint8_t>{Idle, Idle, IdleAckLow}));
    PortWrite(0x0D, Control);
    EXPECT_EQ(PortRead(Status), IdleAckLow);
    PortWrite(0x0C, Control);
    EXPECT_EQ(PortRead(Status), Idle);
}

TEST_F(Wire, OtherAddressesReachNoCamera) {
    EXPECT_EQ(PortRead(0x279), Floating);
    EXPECT_EQ(PortRead(0x3BD), Floating);
    PortWrite(0x42, 0x278);
    PortWrite(0x0D, 0x27A);
    EXPECT_EQ(ReadStatus(4), (std::vector<uint8_t>{Idle, Idle, Idle, Idle}));

    CameraConfig config;
    config.base = 0x3BC;
    corvane::sim::Configure(config);
    EXPECT_EQ(PortRead(Status), Floating);
    EXPECT_EQ(PortRead(0x3BD), Idle);
}

struct FrameCase {
    const char *name;
    std::vector<uint8_t> frame; // 14 bytes after the attention byte, zero ticks
    int32_t width, height;      // 0 x 0: ignored
};

TEST_F(Wire, WhichFramesStartAnExposure) {
    const FrameCase cases[] = {
        {"window 1..8 x 1..6, binning 2",
         {0x96, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x08, 0x00, 0x06, 0x22, 0x01},
         4,
         3},
        {"whole sensor, binning 4",
         {0x96, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x03, 0x00, 0x02, 0x00, 0x44, 0x01},
         192,
         128},
        {"whole sensor, binning 3",
         {0x96, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x03, 0x00, 0x02, 0x00, 0x33, 0x01},
         256,
         170},
        {"smallest window at the far corner",
         {0x96, 0x00, 0x00, 0x00, 0x02, 0xFF, 0x01, 0xFF, 0x03, 0x00, 0x02, 0x00, 0x11, 0x01},
         2,
         2},
        {"0x4C inside a frame is data: x2 = 76",
         {0x96, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x4C, 0x00, 0x02, 0x11, 0x01},
         76,
         2},
        {"bad first byte",
         {0x97, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x08, 0x00, 0x06, 0x22, 0x01},
         0,
         0},
        {"bad last byte",
         {0x96, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x08, 0x00, 0x06, 0x22, 0x00},
         0,
         0},
        {"x1 = 0",
         {0x96, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x08, 0x00, 0x06, 0x22, 0x01},
         0,
         0},
        {"y1 = 0",
         {0x96, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x08, 0x00, 0x06, 0x22, 0x01},
         0,
         0},
        {"x2 = 769",
         {0x96, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x03, 0x01, 0x00, 0x06, 0x22, 0x01},
         0,
         0},
        {"y2 = 513",
         {0x96, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x08, 0x02, 0x01, 0x22, 0x01},
         0,
         0},
        {"x1 = x2",
         {0x96, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x01, 0x00, 0x08, 0x00, 0x06, 0x22, 0x01},
         0,
         0},
        {"y1 > y2",
         {0x96, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x07, 0x00, 0x08, 0x00, 0x06, 0x22, 0x01},
         0,
         0},
        {"binning 0x12",
         {0x96, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x08, 0x00, 0x06, 0x12, 0x01},
         0,
         0},
        {"binning 0x55",
         {0x96, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x08, 0x00, 0x06, 0x55, 0x01},
         0,
         0},
        {"binning 0x00",
         {0x96, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x08, 0x00, 0x06, 0x00, 0x01},
         0,
         0},
    };
    for (const FrameCase &c : cases) {
        corvane::sim::Configure(CameraConfig{});
        ASSERT_TRUE(StartExposure(c.frame)) << c.name;
        // Zero ticks: an accepted frame's first pixel is offered on the next read.
        const bool started = c.width > 0;
        EXPECT_EQ(Ready(PortRead(Status)), started) << c.name;
        const corvane::sim::OracleImage image = corvane::sim::LastImage();
        EXPECT_EQ(image.width, c.width) << c.name;
        EXPECT_EQ(image.height, c.height) << c.name;
        EXPECT_EQ(image.pixels.size(), static_cast<size_t>(c.width * c.height)) << c.name;
    }
}

// Window 1..4 x 1..4, binning 2, zero ticks: a 2 x 2 image.
const std::vector<uint8_t> GoodFrame = {0x96, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,
                                        0x01, 0x00, 0x04, 0x00, 0x04, 0x22, 0x01};

TEST_F(Wire, InterruptedStartsDoNotJamTheCamera) {
    // An attention byte on its own (a start that got no further), then a whole start.
    ASSERT_TRUE(SendByte(0x81));
    ASSERT_TRUE(StartExposure(GoodFrame));
    EXPECT_TRUE(Ready(PortRead(Status)));
    EXPECT_EQ(corvane::sim::LastImage().width, 2);

    // A frame broken off after five bytes is dropped once more than a second
    // has passed without the next; until then the next bytes continue it.
    struct Gap {
        uint64_t nanoseconds;
        bool dropped;
    };
    for (const Gap gap : {Gap{1000 * NsPerMs, false}, Gap{1000 * NsPerMs + 1, true}}) {
        corvane::sim::Configure(StillClock());
        for (const uint8_t byte : std::vector<uint8_t>{0x81, 0x96, 0x00, 0x00, 0x00, 0x00})
            ASSERT_TRUE(SendByte(byte));
        corvane::sim::AdvanceClock(gap.nanoseconds);
        // The rest of the broken-off frame: 2 x 2 at binning 1 if it continues.
        for (const uint8_t byte : std::vector<uint8_t>{0x01, 0x00, 0x01, 0x00, 0x02, 0x00, 0x02, 0x11, 0x01})
            ASSERT_TRUE(SendByte(byte));
        EXPECT_EQ(Ready(PortRead(Status)), !gap.dropped) << gap.nanoseconds;
        EXPECT_EQ(corvane::sim::LastImage().width, gap.dropped ? 0 : 2) << gap.nanoseconds;
        if (gap.dropped) {
            ASSERT_TRUE(StartExposure(GoodFrame));
            EXPECT_TRUE(Ready(PortRead(Status)));
            EXPECT_EQ(corvane::sim::LastImage().width, 2);
        }
    }
}

// Window 1..2 x 1..2, binning 1, with the tick bytes given.
std::vector<uint8_t> SmallFrame(uint8_t ticksHigh, uint8_t ticksMiddle, uint8_t ticksLow) {
    return {0x96, ticksHigh, ticksMiddle, ticksLow, 0x00, 0x01, 0x00,
            0x01, 0x00,      0x02,        0x00,     0x02, 0x11, 0x01};
}

TEST_F(Wire, ExposureLastsItsTicks) {
    struct Case {
        std::vector<uint8_t> frame;
        uint64_t exposureNanoseconds;
    };
    const Case cases[] = {
        {SmallFrame(0x00, 0x00, 0x64), 300 * NsPerMs},             // 100 ticks
        {SmallFrame(0x01, 0x00, 0x01), 65537ull * 3 * NsPerMs},    // the high byte counts 65536 ticks
        {SmallFrame(0xFF, 0xFF, 0xFF), 16777215ull * 3 * NsPerMs}, // the longest: 50331.645 s
    };
    for (const Case &c : cases) {
        corvane::sim::Configure(StillClock());
        ASSERT_TRUE(StartExposure(c.frame));
        corvane::sim::AdvanceClock(c.exposureNanoseconds - 1);
        EXPECT_FALSE(Ready(PortRead(Status))) << c.exposureNanoseconds;
        EXPECT_TRUE(corvane::sim::LastImage().pixels.empty());
        corvane::sim::AdvanceClock(1);
        EXPECT_TRUE(Ready(PortRead(Status))) << c.exposureNanoseconds;
        EXPECT_EQ(corvane::sim::LastImage().width, 2);
    }
}

TEST_F(Wire, ExposureEndsByTheHostsPollingAlone) {
    // The default steps: every access moves virtual time on by 1 us, so a host
    // that only polls the status sees a 300 ms exposure end after 300000 reads.
    ASSERT_TRUE(StartExposure(SmallFrame(0x00, 0x00, 0x64)));
    uint64_t reads = 1;
    while (!Ready(PortRead(Status)) && reads < 1'000'000)
        ++reads;
    EXPECT_GE(reads, 299'990u);
    EXPECT_LE(reads, 300'000u);
}

TEST_F(Wire, AbortStopsTheExposureAndTheReadout) {
    ASSERT_TRUE(StartExposure(SmallFrame(0x00, 0x00, 0x21))); // 99 ms
    ASSERT_TRUE(SendByte(0x4C));
    corvane::sim::AdvanceClock(150 * NsPerMs);
    EXPECT_EQ(ReadStatus(3), (std::vector<uint8_t>{Idle, Idle, Idle}));
    EXPECT_TRUE(corvane::sim::LastImage().pixels.empty());

    ASSERT_TRUE(StartExposure(SmallFrame(0x00, 0x00, 0x00)));
    ASSERT_TRUE(Ready(PortRead(Status)));
    ASSERT_TRUE(SendByte(0x4C));
    EXPECT_EQ(ReadStatus(3), (std::vector<uint8_t>{Idle, Idle, Idle}));

    // Idle again: the next frame is taken.
    ASSERT_TRUE(StartExposure(SmallFrame(0x00, 0x00, 0x00)));
    EXPECT_TRUE(Ready(PortRead(Status)));
}

// Status readings of one pixel value as the wire table gives them: ready with
// bits 13, 12 on PAPER END, SELECT; each nibble on BUSY (inverted), ACK, PAPER
// END, SELECT; bits 3..0 high.
struct Readings {
    uint8_t r1, r2, r3, r4;
};
Readings Expected(uint16_t v) {
    const auto nibble = [](unsigned n) { return static_cast<uint8_t>(((n ^ 0x8u) << 4) | 0x0Fu); };
    return {static_cast<uint8_t>(0xC0u | ((v >> 8) & 0x30u) | 0x0Fu), nibble((v >> 8) & 0xFu),
            nibble(v & 0xFu), nibble((v >> 4) & 0xFu)};
}

// Pixel steps 1 to 8 with one read per settle; the readings and the status right after 0x0E.
struct PixelSeen {
    Readings readings;
    uint8_t afterTaken;
};
PixelSeen ReadOnePixel() {
    PixelSeen seen{};
    seen.readings.r1 = PortRead(Status);
    PortWrite(0x04, Control);
    seen.readings.r2 = PortRead(Status);
    PortWrite(0x00, Control);
    seen.readings.r3 = PortRead(Status);
    PortWrite(0x0A, Control);
    seen.readings.r4 = PortRead(Status);
    PortWrite(0x0E, Control);
    seen.afterTaken = PortRead(Status);
    PortWrite(0x0C, Control);
    return seen;
}

TEST_F(Wire, PixelNibbles) {
    // 0.3 s on a 32 x 32 window at binning 2 round a bright star of the
    // Pleiades: values from the background to the cap, bits 13 and 12 included.
    CameraConfig config;
    config.seed = 3;
    config.sky.ra = 56.60;
    config.sky.dec = 24.30;
    const std::optional<corvane::sim::Star> star = corvane::sim::testing::StarPeakingWithin(
        corvane::sim::testing::LightScene(3, config.sky), 2e5, 1e9, 20.0);
    ASSERT_TRUE(star) << "no bright star in the field";
    const auto x1 = static_cast<uint16_t>(std::lround(star->x) - 15);
    const auto y1 = static_cast<uint16_t>(std::lround(star->y) - 15);
    const auto x2 = static_cast<uint16_t>(x1 + 31), y2 = static_cast<uint16_t>(y1 + 31);
    corvane::sim::Configure(config);
    ASSERT_TRUE(StartExposure(
        {0x96, 0x00, 0x00, 0x64, static_cast<uint8_t>(x1 >> 8), static_cast<uint8_t>(x1),
         static_cast<uint8_t>(y1 >> 8), static_cast<uint8_t>(y1), static_cast<uint8_t>(x2 >> 8),
         static_cast<uint8_t>(x2), static_cast<uint8_t>(y2 >> 8), static_cast<uint8_t>(y2), 0x22, 0x01}));
    while (!Ready(PortRead(Status))) {
    }
    const corvane::sim::OracleImage image = corvane::sim::LastImage();
    ASSERT_EQ(image.width, 16);
    ASSERT_EQ(image.height, 16);
    bool sawBit13 = false, sawBit12 = false;
    for (size_t i = 0; i < image.pixels.size(); ++i) {
        const uint16_t v = image.pixels[i];
        sawBit13 = sawBit13 || (v & 0x2000) != 0;
        sawBit12 = sawBit12 || (v & 0x1000) != 0;
        const PixelSeen seen = ReadOnePixel();
        const Readings want = Expected(v);
        ASSERT_EQ(seen.readings.r1, want.r1) << "pixel " << i << " value " << v;
        ASSERT_EQ(seen.readings.r2, want.r2) << "pixel " << i << " value " << v;
        ASSERT_EQ(seen.readings.r3, want.r3) << "pixel " << i << " value " << v;
        ASSERT_EQ(seen.readings.r4, want.r4) << "pixel " << i << " value " << v;
        ASSERT_EQ(seen.afterTaken, Idle) << "pixel " << i;
    }
    EXPECT_TRUE(sawBit13 && sawBit12);
    // The last pixel taken: the camera is idle.
    EXPECT_EQ(ReadStatus(2), (std::vector<uint8_t>{Idle, Idle}));
}

TEST_F(Wire, NibbleShowsAfterItsSettleReads) {
    CameraConfig config;
    config.nibbleSettleReads = 3;
    corvane::sim::Configure(config);
    ASSERT_TRUE(StartExposure(SmallFrame(0x00, 0x00, 0x00)));
    const uint8_t r1 = PortRead(Status);
    ASSERT_TRUE(Ready(r1));
    const Readings want = Expected(corvane::sim::LastImage().pixels[0]);
    ASSERT_EQ(r1, want.r1);
    PortWrite(0x04, Control);
    EXPECT_EQ(ReadStatus(4), (std::vector<uint8_t>{r1, r1, want.r2, want.r2}));
    PortWrite(0x00, Control);
    EXPECT_EQ(ReadStatus(3), (std::vector<uint8_t>{want.r2, want.r2, want.r3}));
    // Selected again before it showed: the lines still show what they showed.
    PortWrite(0x0A, Control);
    EXPECT_EQ(PortRead(Status), want.r3);
    PortWrite(0x04, Control);
    EXPECT_EQ(ReadStatus(3), (std::vector<uint8_t>{want.r3, want.r3, want.r2}));
    PortWrite(0x0E, Control);
    EXPECT_EQ(PortRead(Status), Idle);
}

TEST_F(Wire, PauseBeforeEachPixel) {
    CameraConfig config = StillClock();
    config.pixelPauseMicroseconds = 200000;
    corvane::sim::Configure(config);
    // The pause starts when the exposure ends, and again at the end of each pixel (0x0C).
    ASSERT_TRUE(StartExposure(SmallFrame(0x00, 0x00, 0x00)));
    for (int pixel = 0; pixel < 2; ++pixel) {
        EXPECT_FALSE(Ready(PortRead(Status))) << pixel;
        corvane::sim::AdvanceClock(200 * NsPerMs - 1);
        EXPECT_FALSE(Ready(PortRead(Status))) << pixel;
        corvane::sim::AdvanceClock(1);
        EXPECT_TRUE(Ready(PortRead(Status))) << pixel;
        PortWrite(0x0E, Control);
        EXPECT_EQ(PortRead(Status), Idle);
        PortWrite(0x0C, Control);
    }
}

// Readings for pixel faults at pixel 1 of the 2 x 2 window.
TEST_F(Wire, PixelFaults) {
    struct Case {
        const char *name;
        Fault fault;
        int pixelsRead;     // pixels offered and released as usual
        uint8_t thenStatus; // what the lines then show, read five times
    };
    const Case cases[] = {
        {"stall after pixel 1", Fault::StallAfterPixel, 2, Idle},
        {"fewer pixels: 1", Fault::FewerPixels, 1, Idle},
        {"unplugged at pixel 1", Fault::UnplugAtPixel, 1, Floating},
    };
    for (const Case &c : cases) {
        CameraConfig config;
        config.fault = c.fault;
        config.faultPixel = 1;
        corvane::sim::Configure(config);
        ASSERT_TRUE(StartExposure(SmallFrame(0x00, 0x00, 0x00))) << c.name;
        const corvane::sim::OracleImage image = corvane::sim::LastImage();
        for (int i = 0; i < c.pixelsRead; ++i) {
            const PixelSeen seen = ReadOnePixel();
            EXPECT_EQ(seen.readings.r1, Expected(image.pixels[static_cast<size_t>(i)]).r1) << c.name;
            EXPECT_EQ(seen.afterTaken, Idle) << c.name;
        }
        EXPECT_EQ(ReadStatus(5), std::vector<uint8_t>(5, c.thenStatus)) << c.name;
    }
}

TEST_F(Wire, ShortReadyPulseShowsOnOneRead) {
    CameraConfig config;
    config.fault = Fault::ShortReadyPulse;
    config.faultPixel = 1;
    corvane::sim::Configure(config);
    ASSERT_TRUE(StartExposure(SmallFrame(0x00, 0x00, 0x00)));
    ReadOnePixel();
    const Readings want = Expected(corvane::sim::LastImage().pixels[1]);
    EXPECT_EQ(ReadStatus(4), (std::vector<uint8_t>{want.r1, Idle, Idle, Idle}));
    // The pixel is still there to be taken by a host that saw the pulse.
    PortWrite(0x04, Control);
    EXPECT_EQ(PortRead(Status), want.r2);
    PortWrite(0x0E, Control);
    EXPECT_EQ(PortRead(Status), Idle);
    PortWrite(0x0C, Control);
    EXPECT_TRUE(Ready(PortRead(Status)));
}

TEST_F(Wire, NeverReleasedPixel) {
    CameraConfig config;
    config.fault = Fault::NeverRelease;
    config.faultPixel = 0;
    corvane::sim::Configure(config);
    ASSERT_TRUE(StartExposure(SmallFrame(0x00, 0x00, 0x00)));
    const Readings want = Expected(corvane::sim::LastImage().pixels[0]);
    const PixelSeen seen = ReadOnePixel();
    EXPECT_EQ(seen.afterTaken, want.r1);
    PortWrite(0x0E, Control);
    EXPECT_EQ(ReadStatus(3), (std::vector<uint8_t>{want.r1, want.r1, want.r1}));
}

TEST_F(Wire, TheCamerasClockIsTheLinksClock) {
    CameraConfig config;
    config.accessNanoseconds = 700;
    config.clockReadingNanoseconds = 2 * NsPerMs;
    corvane::sim::Configure(config);
    corvane::sim::SetClock(5000 * NsPerMs - 1);
    EXPECT_EQ(corvane::sim::ClockNanoseconds(), 5000 * NsPerMs - 1) << "reading it here moves nothing";

    // A reading answers whole milliseconds, then moves on by its step.
    EXPECT_EQ(ClockMilliseconds(), 4999u);
    EXPECT_EQ(corvane::sim::ClockNanoseconds(), 5002 * NsPerMs - 1);
    EXPECT_EQ(ClockMilliseconds(), 5001u);
    // Each port access, at any address, moves it on by the access step.
    PortRead(Status);
    PortWrite(0x00, 0x1234);
    EXPECT_EQ(corvane::sim::ClockNanoseconds(), 5004 * NsPerMs - 1 + 1400);

    // Setting the camera up again keeps the time: the clock never goes back.
    corvane::sim::Configure(StillClock());
    EXPECT_EQ(corvane::sim::ClockNanoseconds(), 5004 * NsPerMs - 1 + 1400);
    EXPECT_EQ(ClockMilliseconds(), 5004u);
    EXPECT_EQ(ClockMilliseconds(), 5004u) << "a still clock";
}

TEST_F(Wire, RealTimeIsTheSteadyClock) {
    CameraConfig config;
    config.realTime = true;
    corvane::sim::Configure(config);
    corvane::sim::SetClock(0);
    const auto steadyNs = [] {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    };
    const uint64_t before = steadyNs();
    const uint64_t cameraNs = corvane::sim::ClockNanoseconds();
    const uint64_t linkMs = ClockMilliseconds();
    const uint64_t after = steadyNs();
    EXPECT_GE(cameraNs, before);
    EXPECT_LE(cameraNs, after);
    EXPECT_GE(linkMs, before / NsPerMs);
    EXPECT_LE(linkMs, after / NsPerMs);
    corvane::sim::Configure(CameraConfig{});
}

// The camera's three registers at base, base + 1 and base + 2, as 16-bit I/O
// addresses: at the top of the space they wrap to 0x0000 and 0x0001.
TEST_F(Wire, RegistersWrapAtTheTopOfTheIoSpace) {
    struct Case {
        uint16_t base, data, status, control;
    };
    const Case cases[] = {
        {0x378, 0x378, 0x379, 0x37A},     {0xFFFD, 0xFFFD, 0xFFFE, 0xFFFF}, {0xFFFE, 0xFFFE, 0xFFFF, 0x0000},
        {0xFFFF, 0xFFFF, 0x0000, 0x0001}, {0x0000, 0x0000, 0x0001, 0x0002},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "base 0x" << std::hex << c.base);
        CameraConfig config;
        config.base = c.base;
        corvane::sim::Configure(config);
        EXPECT_EQ(PortRead(c.status), Idle);
        // The registers read back what the host left in them.
        PortWrite(0x42, c.data);
        EXPECT_EQ(PortRead(c.data), 0x42);
        EXPECT_EQ(PortRead(c.control), 0x0C);
        // The byte handshake on the wrapped addresses: ACK low two reads after STROBE.
        PortWrite(0x0D, c.control);
        const std::vector<uint8_t> strobed = {PortRead(c.status), PortRead(c.status), PortRead(c.status)};
        EXPECT_EQ(strobed, (std::vector<uint8_t>{Idle, Idle, IdleAckLow}));
        PortWrite(0x0C, c.control);
        EXPECT_EQ(PortRead(c.status), Idle);
        // Past the control register the camera is not there: base + 3 floats.
        EXPECT_EQ(PortRead(static_cast<uint16_t>(c.base + 3)), Floating);
    }
}

} // namespace
