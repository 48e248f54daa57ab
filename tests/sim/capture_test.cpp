// Whole captures through the plug-in's entries, with the virtual camera on the
// other end of the cable: the image a host receives against the camera's own
// record of what it sent, the reading delay against the camera's settle, the
// accesses of a pixel, a camera at the top of the I/O space, and a series of
// frames as a stacking pipeline gets it. The camera runs on virtual time.
// (Its pixel faults are in tests/faults.)
#include <corvane/plugin.h>

#include "frame_difference.h"
#include "guarded_image.h"
#include "sky_fields.h"
#include "time_source_stub.h"
#include "virtual_camera.h"

#include "link/port_seam.h"
#include "plugin/state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using corvane::sim::CameraConfig;
using corvane::sim::Fault;
using corvane::sim::OracleImage;
using corvane::test::GuardedImage;
using corvane::test::TimeSourceStub;

// The host's image: the camera's pixels inside, guards around.
using HostImage = GuardedImage;

struct Settings {
    int32_t x1 = 1, y1 = 1, x2 = 768, y2 = 512;
    int32_t binning = 1;
    double exposureSeconds = 0.001; // 0 ticks: the first pixel is ready when the readout starts
    double readingDelay = 1.0;
    uint16_t port = 0x378;
};

class Capture : public ::testing::Test {
  protected:
    void SetUp() override {
        corvane::plugin::ResetState();
        corvane::sim::Configure(CameraConfig{});
    }

    static void Give(const Settings &s) {
        PluginSetPort(s.port);
        ASSERT_TRUE(PluginSetWindow(s.x1, s.y1, s.x2, s.y2));
        ASSERT_TRUE(PluginSetBinning(s.binning));
        ASSERT_TRUE(PluginSetPose(s.exposureSeconds));
        ASSERT_TRUE(PluginSetEmptyingDelay(0.001));
        ASSERT_TRUE(PluginSetReadingDelay(s.readingDelay));
        PluginIsNotUsedUnderNT();
    }

    static int32_t Width(const Settings &s) { return (s.x2 - s.x1 + 1) / s.binning; }
    static int32_t Height(const Settings &s) { return (s.y2 - s.y1 + 1) / s.binning; }

    // The first rows of the host image that match the oracle.
    static int32_t RowsMatching(const HostImage &image, const OracleImage &oracle) {
        return image.LeadingRowsMatching(oracle.pixels, oracle.width);
    }
};

TEST_F(Capture, ReceivedImageIsTheOracle) {
    const Settings cases[] = {
        {.binning = 1},
        {.binning = 2},
        {.binning = 3},
        {.binning = 4},
        {.x1 = 10, .y1 = 20, .x2 = 30, .y2 = 40},
        {.x1 = 100, .y1 = 50, .x2 = 355, .y2 = 300, .binning = 3}, // remainders dropped
        {.x1 = 1, .y1 = 1, .x2 = 2, .y2 = 2},
        {.x1 = 767, .y1 = 511, .x2 = 768, .y2 = 512, .binning = 2},
        {.x1 = 5, .y1 = 7, .x2 = 700, .y2 = 9},
        {.x1 = 200, .y1 = 100, .x2 = 263, .y2 = 163, .binning = 4, .exposureSeconds = 0.5},
    };
    for (const Settings &s : cases) {
        SCOPED_TRACE(::testing::Message()
                     << s.x1 << "," << s.y1 << ".." << s.x2 << "," << s.y2 << " binning " << s.binning);
        Give(s);
        ASSERT_TRUE(PluginStartPose());
        HostImage image(Width(s), Height(s));
        ASSERT_TRUE(PluginReadCCD(image.Target()));
        const OracleImage oracle = corvane::sim::LastImage();
        ASSERT_EQ(oracle.width, Width(s));
        ASSERT_EQ(oracle.height, Height(s));
        EXPECT_EQ(RowsMatching(image, oracle), oracle.height);
        EXPECT_TRUE(image.GuardsIntact());
        EXPECT_FALSE(corvane::sim::InterruptsMasked());
    }
}

TEST_F(Capture, ReadingDelayAgainstTheCamerasSettle) {
    struct Case {
        uint32_t settleReads;
        double readingDelay;
        bool received; // the oracle, pixel for pixel
    };
    const Case cases[] = {
        {1, 1.0, true},  {2, 2.0, true},  {2, 5.0, true},  {3, 2.6, true},
        {2, 1.0, false}, {3, 2.0, false}, {4, 2.5, false}, // 2.5 rounds to 2
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "settle " << c.settleReads << ", reading delay " << c.readingDelay);
        CameraConfig config;
        config.nibbleSettleReads = c.settleReads;
        corvane::sim::Configure(config);
        const Settings s{.x1 = 101, .y1 = 101, .x2 = 164, .y2 = 132, .readingDelay = c.readingDelay};
        Give(s);
        ASSERT_TRUE(PluginStartPose());
        HostImage image(Width(s), Height(s));
        ASSERT_TRUE(PluginReadCCD(image.Target()));
        const OracleImage oracle = corvane::sim::LastImage();
        if (c.received) {
            EXPECT_EQ(RowsMatching(image, oracle), oracle.height);
        } else {
            int32_t wrong = 0;
            for (int32_t row = 0; row < oracle.height; ++row)
                for (int32_t column = 0; column < oracle.width; ++column)
                    wrong += image.At(column, row) !=
                             oracle.pixels[static_cast<size_t>(row * oracle.width + column)];
            EXPECT_GT(wrong, oracle.width * oracle.height / 2);
        }
    }
}

TEST_F(Capture, EndStampTakenWithInterruptsMasked) {
    static bool maskedAtStamp;
    maskedAtStamp = false;
    TimeSourceStub::Reset();
    TimeSourceStub::OnCall([] { maskedAtStamp = corvane::sim::InterruptsMasked(); });
    PluginSetHourServer(&TimeSourceStub::Stamp);
    const Settings s{.x1 = 1, .y1 = 1, .x2 = 16, .y2 = 16};
    Give(s);
    ASSERT_TRUE(PluginStartPose());
    EXPECT_EQ(TimeSourceStub::Calls(), 1u);
    EXPECT_FALSE(maskedAtStamp) << "the begin stamp is taken with interrupts on";
    HostImage image(Width(s), Height(s));
    ASSERT_TRUE(PluginReadCCD(image.Target()));
    EXPECT_EQ(TimeSourceStub::Calls(), 2u);
    EXPECT_TRUE(maskedAtStamp);
    EXPECT_FALSE(corvane::sim::InterruptsMasked());
    TimeSourceStub::Reset();
}

TEST_F(Capture, AbortMidExposure) {
    Settings s{.x1 = 1, .y1 = 1, .x2 = 32, .y2 = 32, .exposureSeconds = 0.2};
    Give(s);
    ASSERT_TRUE(PluginStartPose());
    EXPECT_TRUE(PluginStopPose());
    corvane::sim::AdvanceClock(300'000'000);
    // Past the exposure's end the camera offers nothing: BUSY high, ACK high.
    EXPECT_EQ(PortRead(0x379), 0x5F);
    EXPECT_TRUE(corvane::sim::LastImage().pixels.empty());

    s.exposureSeconds = 0.001;
    Give(s);
    ASSERT_TRUE(PluginStartPose());
    HostImage image(Width(s), Height(s));
    ASSERT_TRUE(PluginReadCCD(image.Target()));
    const OracleImage oracle = corvane::sim::LastImage();
    EXPECT_EQ(RowsMatching(image, oracle), oracle.height);
}

TEST_F(Capture, HandshakeFaultsRefuseTheStart) {
    struct Case {
        const char *name;
        Fault fault;
        uint16_t hostPort;
    };
    const Case cases[] = {
        {"no camera", Fault::NoCamera, 0x378},
        {"ACK stuck low", Fault::AckStuckLow, 0x378},
        {"ACK never lowered", Fault::AckNeverLowered, 0x378},
        {"camera on another port", Fault::None, 0x278},
    };
    for (const Case &c : cases) {
        CameraConfig config;
        config.fault = c.fault;
        corvane::sim::Configure(config);
        Give({.x1 = 1, .y1 = 1, .x2 = 16, .y2 = 16, .port = c.hostPort});
        EXPECT_FALSE(PluginStartPose()) << c.name;
        EXPECT_TRUE(PluginStopPose()) << c.name;
        EXPECT_TRUE(corvane::sim::LastImage().pixels.empty()) << c.name;
    }
}

// One pixel's accesses, as the wire diagram draws them.
struct PixelAccess {
    bool write;
    uint16_t address;
    uint8_t value; // written value; reads are checked for bit 7 below
};

std::vector<PixelAccess> PixelAccesses(int settleReads) {
    std::vector<PixelAccess> accesses;
    const auto settle = [&] {
        for (int i = 0; i < settleReads; ++i)
            accesses.push_back({false, 0x379, 0});
    };
    settle();                                // 1. ready
    accesses.push_back({true, 0x37A, 0x04}); // 2.
    settle();
    accesses.push_back({true, 0x37A, 0x00}); // 3.
    settle();
    accesses.push_back({true, 0x37A, 0x0A}); // 4.
    settle();
    accesses.push_back({true, 0x37A, 0x0E}); // 5.
    settle();                                // 7. settle, then the release read
    accesses.push_back({false, 0x379, 0});
    accesses.push_back({true, 0x37A, 0x0C}); // 8.
    return accesses;
}

TEST_F(Capture, AccessesOfAPixel) {
    for (const int settleReads : {1, 3}) {
        SCOPED_TRACE(::testing::Message() << "N = " << settleReads);
        const Settings s{
            .x1 = 1, .y1 = 1, .x2 = 2, .y2 = 2, .readingDelay = static_cast<double>(settleReads)};
        Give(s);
        ASSERT_TRUE(PluginStartPose());
        HostImage image(2, 2);
        const uint64_t before = corvane::sim::PortAccesses();
        corvane::sim::StartTrace(1000);
        ASSERT_TRUE(PluginReadCCD(image.Target()));
        corvane::sim::StopTrace();
        const uint64_t perPixel = 5u * static_cast<uint64_t>(settleReads) + 1u + 5u;
        EXPECT_EQ(corvane::sim::PortAccesses() - before, 4u * perPixel);

        const std::vector<corvane::sim::PortAccess> trace = corvane::sim::Trace();
        const std::vector<PixelAccess> pixel = PixelAccesses(settleReads);
        ASSERT_EQ(trace.size(), 4 * pixel.size());
        for (size_t i = 0; i < trace.size(); ++i) {
            const PixelAccess &want = pixel[i % pixel.size()];
            EXPECT_EQ(trace[i].write, want.write) << i;
            EXPECT_EQ(trace[i].address, want.address) << i;
            if (want.write) {
                EXPECT_EQ(trace[i].value, want.value) << i;
            }
        }
        // Ready on every read of the first settle; released on the read that ends the wait.
        for (size_t p = 0; p < 4; ++p) {
            const size_t first = p * pixel.size();
            for (int i = 0; i < settleReads; ++i)
                EXPECT_NE(trace[first + static_cast<size_t>(i)].value & 0x80, 0) << "pixel " << p;
            EXPECT_EQ(trace[first + pixel.size() - 2].value & 0x80, 0) << "pixel " << p;
        }
    }
}

// A camera at the top of the I/O space. At base 0xFFFD its registers end at
// 0xFFFF and the plug-in reaches them there. At 0xFFFE and 0xFFFF they would
// wrap to 0x0000 and 0x0001: the camera answers there (see the wire tests),
// but the plug-in refuses such a base before touching the port.
TEST_F(Capture, CameraAtTheTopOfTheIoSpace) {
    struct Case {
        uint16_t base;
        bool served;
    };
    for (const Case c : {Case{0xFFFD, true}, Case{0xFFFE, false}, Case{0xFFFF, false}}) {
        SCOPED_TRACE(::testing::Message() << "base 0x" << std::hex << c.base);
        CameraConfig config;
        config.base = c.base;
        corvane::sim::Configure(config);
        const Settings s{.x1 = 1, .y1 = 1, .x2 = 4, .y2 = 2, .port = c.base};
        Give(s);
        const uint64_t before = corvane::sim::PortAccesses();
        corvane::sim::StartTrace(10000);
        EXPECT_EQ(PluginStartPose() == 1, c.served);
        HostImage image(Width(s), Height(s));
        EXPECT_EQ(PluginReadCCD(image.Target()) == 1, c.served);
        corvane::sim::StopTrace();
        if (!c.served) {
            EXPECT_EQ(corvane::sim::PortAccesses(), before);
            continue;
        }
        EXPECT_EQ(RowsMatching(image, corvane::sim::LastImage()), 2);
        const std::vector<corvane::sim::PortAccess> trace = corvane::sim::Trace();
        ASSERT_FALSE(trace.empty());
        for (const corvane::sim::PortAccess &access : trace)
            ASSERT_TRUE(access.address == 0xFFFD || access.address == 0xFFFE || access.address == 0xFFFF)
                << std::hex << access.address;
    }
}

// A series of frames of one field, as a stacking pipeline gets it: the stars
// stay where they are, the noise is new in every frame, so the mean of N
// frames has 1/sqrt(N) of one frame's noise.
//
// Two stacks A and B of N frames each: the difference of two frames holds
// twice one frame's noise variance and nothing of the field, the difference
// of the two means twice the stack's. Over 16384 pixels each deviation is
// estimated to about 0.6 %, so the ratio to 1/sqrt(N) should hold to a few
// percent; 3 % is five standard errors.
TEST_F(Capture, StackedFramesLoseNoiseAsTheSquareRootOfTheirNumber) {
    constexpr int32_t Frames = 16;
    constexpr int32_t Side = 128;
    CameraConfig config;
    config.seed = 6;
    config.sky.ra = 56.60; // the Pleiades
    config.sky.dec = 24.30;
    // A window round a star of the field just short of saturating in 1 s.
    const std::optional<corvane::sim::Star> star = corvane::sim::testing::StarPeakingWithin(
        corvane::sim::testing::LightScene(6, config.sky), 2200.0, 3600.0, Side / 2 + 1);
    ASSERT_TRUE(star) << "no star of that brightness in the field";
    corvane::sim::Configure(config);
    const int32_t x1 = static_cast<int32_t>(std::lround(star->x)) - Side / 2;
    const int32_t y1 = static_cast<int32_t>(std::lround(star->y)) - Side / 2;
    const Settings s{.x1 = x1, .y1 = y1, .x2 = x1 + Side - 1, .y2 = y1 + Side - 1, .exposureSeconds = 1.0};
    Give(s);
    const auto pixels = static_cast<size_t>(Side) * Side;

    std::vector<std::vector<uint16_t>> frames;
    for (int32_t frame = 0; frame < 2 * Frames; ++frame) {
        ASSERT_TRUE(PluginStartPose());
        HostImage image(Side, Side);
        ASSERT_TRUE(PluginReadCCD(image.Target()));
        frames.push_back(image.Pixels());
        ASSERT_EQ(frames.back(), corvane::sim::LastImage().pixels) << "the oracle is what the host got";
    }
    EXPECT_NE(frames[0], frames[1]) << "the same noise twice";
    ASSERT_GT(*std::max_element(frames[0].begin(), frames[0].end()), 2000) << "no star in the window";

    // Pixels that reach full scale or zero in any frame are clipped, and carry no noise.
    std::vector<bool> clipped(pixels, false);
    for (const std::vector<uint16_t> &frame : frames)
        for (size_t i = 0; i < pixels; ++i)
            clipped[i] = clipped[i] || frame[i] == 0 || frame[i] >= 4095;
    const auto usable = static_cast<size_t>(std::count(clipped.begin(), clipped.end(), false));
    ASSERT_GT(usable, pixels * 9 / 10);

    // Deviation of a per-pixel difference over the usable pixels.
    const auto deviation = [&](auto difference) {
        double sum = 0.0, squares = 0.0;
        for (size_t i = 0; i < pixels; ++i) {
            if (clipped[i])
                continue;
            const double d = difference(i);
            sum += d;
            squares += d * d;
        }
        const auto n = static_cast<double>(usable);
        return std::sqrt(squares / n - (sum / n) * (sum / n));
    };
    double singleVariance = 0.0;
    for (int32_t pair = 0; pair < Frames; ++pair) {
        const std::vector<uint16_t> &a = frames[static_cast<size_t>(pair)];
        const std::vector<uint16_t> &b = frames[static_cast<size_t>(Frames + pair)];
        const double d =
            deviation([&](size_t i) { return static_cast<double>(a[i]) - static_cast<double>(b[i]); });
        singleVariance += d * d / 2.0 / Frames;
    }
    const double stack = deviation([&](size_t i) {
                             double a = 0.0, b = 0.0;
                             for (int32_t frame = 0; frame < Frames; ++frame) {
                                 a += frames[static_cast<size_t>(frame)][i];
                                 b += frames[static_cast<size_t>(Frames + frame)][i];
                             }
                             return (a - b) / Frames;
                         }) /
                         std::sqrt(2.0);
    const double single = std::sqrt(singleVariance);
    RecordProperty("single_frame_noise_adu", std::to_string(single));
    RecordProperty("stack_noise_adu", std::to_string(stack));

    // One frame's noise is the sensor's: read noise, and the shot noise of the
    // sky, the dark charge and the stars. At the least, read noise and the
    // background's shot noise: sqrt(16 + 11.5 / 2.3) = 4.6 ADU. A star that
    // moved between frames would leave thousands of ADU in the differences.
    EXPECT_GT(single, 4.5);
    EXPECT_LT(single, 6.0) << "more than noise differs between frames: the field moved";
    EXPECT_NEAR(stack / single, 1.0 / std::sqrt(double{Frames}), 0.03 / std::sqrt(double{Frames}));
}

// Every run of the camera has noise of its own: a camera set up twice with the
// same settings and no noise seed, as two runs of the library set it up, gives two bias frames
// that differ by noise alone (no mean, sqrt(2) x the read noise), unless the
// settings name the noise seed.
TEST_F(Capture, EachRunHasNoiseOfItsOwn) {
    const Settings s{.x1 = 1, .y1 = 1, .x2 = 256, .y2 = 128};
    const auto bias = [&](const CameraConfig &config) {
        corvane::sim::Configure(config);
        Give(s);
        EXPECT_TRUE(PluginStartPose());
        HostImage image(Width(s), Height(s));
        EXPECT_TRUE(PluginReadCCD(image.Target()));
        return image.Pixels();
    };
    CameraConfig config;
    config.scene = corvane::sim::SceneKind::Covered;
    config.noiseSeed.reset(); // as the shipped library is set up
    const std::vector<uint16_t> first = bias(config), second = bias(config);
    const auto [mean, deviation] = corvane::sim::testing::DifferenceOf(first, second);
    // 32768 pixels: the mean of the difference to 0.03 ADU, its deviation to 0.4 %.
    EXPECT_NEAR(mean, 0.0, 0.2);
    EXPECT_NEAR(deviation, std::sqrt(2.0 * (16.0 + 1.0 / 12.0)), 0.15);

    config.noiseSeed = 42;
    EXPECT_EQ(bias(config), bias(config)) << "noise-seed names the noise";
}

// The side channel: the state file the host writes before each exposure is
// read when the exposure frame arrives, so each frame is of what the host said.
TEST_F(Capture, SideChannelSaysWhatEachFrameIs) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("corvane-sky-state-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::filesystem::path state = folder / "state";
    CameraConfig config;
    config.skyStatePath = state.string();
    corvane::sim::Configure(config);
    const Settings s{.exposureSeconds = 5.0};
    Give(s);
    const auto frame = [&](const std::string &text) {
        {
            std::ofstream out(state);
            out << text;
        }
        EXPECT_TRUE(PluginStartPose());
        HostImage image(768, 512);
        EXPECT_TRUE(PluginReadCCD(image.Target()));
        std::vector<uint16_t> pixels = image.Pixels();
        std::sort(pixels.begin(), pixels.end());
        return pixels;
    };
    // Light at the Pleiades: saturated stars. Dark at the same place: the
    // hot pixels stand out of the dark charge, nothing else.
    const std::vector<uint16_t> light = frame("ra=56.75\ndec=24.12\nfocal-length=300\ntype=light\n");
    EXPECT_EQ(light.back(), 4095);
    EXPECT_GT(light[light.size() - 200], 1000) << "more than a few pixels of starlight";
    const std::vector<uint16_t> dark = frame("ra=56.75\ndec=24.12\nfocal-length=300\ntype=dark\n");
    EXPECT_LT(dark[dark.size() - 11], 208 + 6 * 4.3) << "light in a dark";
    // A flat: the screen's light on every pixel, 7500 ADU in 5 s: all clip.
    const std::vector<uint16_t> flat = frame("type=flat\n");
    EXPECT_EQ(flat[flat.size() / 100], 4095);
    // A field without bright stars: the host's pointing is the one drawn.
    const std::vector<uint16_t> empty = frame("ra=250.42\ndec=36.46\nfocal-length=300\n");
    EXPECT_LT(empty[empty.size() - 200], light[light.size() - 200]);
    // The file gone: the host said nothing, and the camera's settings hold.
    std::filesystem::remove_all(folder);
    const std::vector<uint16_t> unsaid = frame("");
    std::filesystem::remove_all(folder);
    EXPECT_GT(unsaid[unsaid.size() / 2], 200);
}

TEST_F(Capture, FullFrameAccessCount) {
    const Settings s{};
    Give(s);
    ASSERT_TRUE(PluginStartPose());
    HostImage image(768, 512);
    const uint64_t before = corvane::sim::PortAccesses();
    ASSERT_TRUE(PluginReadCCD(image.Target()));
    EXPECT_EQ(corvane::sim::PortAccesses() - before, 768u * 512u * 11u);
}

} // namespace
