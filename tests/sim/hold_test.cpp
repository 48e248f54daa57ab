// The hold-at fault: the camera holds a readout before pixel k while its hold
// file exists, so that a test can act at a known point of a readout (abort it,
// watch its progress) and then let it go on, waiting on the file rather than
// on time. The camera's clock stands still during the hold: no time-out of the
// host's runs out however long the test takes.
#include <corvane/plugin.h>

#include "clock.h"
#include "guarded_image.h"
#include "idle_status.h"
#include "settings.h"
#include "temp_dir.h"
#include "usual_port.h"
#include "virtual_camera.h"

#include "link/port_seam.h"
#include "plugin/state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using corvane::sim::CameraConfig;
using corvane::sim::Fault;
using corvane::test::GuardedImage;

using corvane::sim::testing::Idle;
using corvane::test::Status;
constexpr int32_t Side = 16;

class Hold : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.Path().empty());
        corvane::plugin::ResetState();
        corvane::sim::WatchSeam(nullptr, nullptr);
    }
    void TearDown() override {
        corvane::sim::WatchSeam(nullptr, nullptr);
        corvane::sim::Configure(CameraConfig{});
    }

    // The camera set up to hold before pixel k, on virtual time.
    void HoldAt(uint64_t k) {
        CameraConfig config;
        config.fault = Fault::HoldAtPixel;
        config.faultPixel = k;
        config.holdPath = holdFile_;
        corvane::sim::Configure(config);
    }

    static void StartSmallExposure() {
        PluginSetPort(0x378);
        ASSERT_TRUE(PluginSetWindow(1, 1, Side, Side));
        ASSERT_TRUE(PluginSetBinning(1));
        ASSERT_TRUE(PluginSetPose(0.001));
        ASSERT_TRUE(PluginSetEmptyingDelay(0.001));
        ASSERT_TRUE(PluginSetReadingDelay(1.0));
        PluginIsNotUsedUnderNT();
        ASSERT_TRUE(PluginStartPose());
    }

    bool Held() const { return std::filesystem::exists(holdFile_); }

    // Waits for the camera to make its hold file, or for the readout to end without it.
    void WaitForHold(const std::atomic<bool> &readoutDone) const {
        while (!Held() && !readoutDone)
            std::this_thread::yield();
    }

    corvane::testing::TempDir dir_;
    std::string holdFile_ = dir_ / "held";
};

TEST(HoldSettings, Grammar) {
    const CameraConfig config =
        corvane::sim::ParseSettings("fault=hold-at:0x20,hold-file=/x/y z", CameraConfig{});
    EXPECT_EQ(config.fault, Fault::HoldAtPixel);
    EXPECT_EQ(config.faultPixel, 32u);
    EXPECT_EQ(config.holdPath, "/x/y z");
    // Like every pixel fault, hold-at needs its pixel; an empty path keeps the last.
    const CameraConfig malformed = corvane::sim::ParseSettings("fault=hold-at,hold-file=", config);
    EXPECT_EQ(malformed.fault, Fault::HoldAtPixel);
    EXPECT_EQ(malformed.faultPixel, 32u);
    EXPECT_EQ(malformed.holdPath, "/x/y z");
}

// Held for many thousand clock readings of the plug-in (seconds of virtual time
// were the clock not stopped, past the one-second stall bound), then released:
// the readout goes on and the image is the camera's, pixel for pixel.
TEST_F(Hold, ReleasedReadoutCompletes) {
    constexpr uint64_t HeldReadings = 5000;
    const uint64_t pixels[] = {0, 1, 100, Side * Side - 1};
    for (const uint64_t k : pixels) {
        SCOPED_TRACE(::testing::Message() << "hold at " << k);
        HoldAt(k);
        static std::atomic<uint64_t> readings;
        readings = 0;
        corvane::sim::WatchSeam(
            [](const corvane::sim::SeamCall &call, void *) {
                if (call.kind == corvane::sim::SeamCall::Kind::ClockReading)
                    ++readings;
            },
            nullptr);
        StartSmallExposure();
        GuardedImage image(Side, Side);
        bool received = false;
        std::atomic<bool> done = false;
        std::thread readout([&] {
            received = PluginReadCCD(image.Target()) != 0;
            done = true;
        });
        WaitForHold(done);
        const uint64_t atHold = readings;
        while (readings < atHold + HeldReadings && !done)
            std::this_thread::yield();
        EXPECT_FALSE(done) << "the readout ended before it was released";
        EXPECT_TRUE(Held()) << "the hold ended by itself";
        std::filesystem::remove(holdFile_);
        readout.join();
        corvane::sim::WatchSeam(nullptr, nullptr);
        EXPECT_TRUE(received);
        const corvane::sim::OracleImage oracle = corvane::sim::LastImage();
        EXPECT_EQ(image.LeadingRowsMatching(oracle.pixels, oracle.width), Side);
        EXPECT_TRUE(image.GuardsIntact());
        EXPECT_FALSE(Held());
    }
}

// A readout that ends while held takes the hold file with it: the camera is
// idle, and nothing is left for a test to wait on.
TEST_F(Hold, HoldEndsWithTheReadout) {
    struct Case {
        const char *name;
        void (*end)();
    };
    const Case cases[] = {
        {"abort", [] { EXPECT_TRUE(PluginStopPose()); }},
        // A second's exposure: on virtual time it stays exposing here.
        {"new exposure",
         [] {
             ASSERT_TRUE(PluginSetPose(1.0));
             ASSERT_TRUE(PluginStartPose());
         }},
        {"new setup", [] { corvane::sim::Configure(CameraConfig{}); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The 0-tick exposure ends at the first status read: the hold begins there.
        HoldAt(0);
        StartSmallExposure();
        PortRead(Status);
        ASSERT_TRUE(Held());
        c.end();
        EXPECT_FALSE(Held());
        EXPECT_EQ(PortRead(Status), Idle);
    }
}

// A hold with no file to make (its folder is missing) holds nothing.
TEST_F(Hold, NoHoldWithoutItsFile) {
    CameraConfig config;
    config.fault = Fault::HoldAtPixel;
    config.faultPixel = 5;
    config.holdPath = dir_ / "missing/held";
    corvane::sim::Configure(config);
    StartSmallExposure();
    GuardedImage image(Side, Side);
    ASSERT_TRUE(PluginReadCCD(image.Target()));
    const corvane::sim::OracleImage oracle = corvane::sim::LastImage();
    EXPECT_EQ(image.LeadingRowsMatching(oracle.pixels, oracle.width), Side);
}

// The clock on real time stands still while held and goes on from there,
// behind the steady clock by the hold.
TEST(HoldClock, RealTimeStandsStill) {
    using Steady = std::chrono::steady_clock;
    corvane::sim::CameraClock clock;
    clock.Select(true, {0, 0});
    clock.Hold(true);
    const uint64_t held = clock.NowNanoseconds();
    const auto heldAt = Steady::now();
    while (Steady::now() - heldAt < std::chrono::milliseconds(2))
        std::this_thread::yield();
    EXPECT_EQ(clock.NowNanoseconds(), held);
    EXPECT_EQ(clock.ReadMilliseconds(), held / 1'000'000u);
    clock.Hold(false);
    const uint64_t after = clock.NowNanoseconds();
    const uint64_t steady = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count());
    EXPECT_GE(after, held);
    EXPECT_GE(steady - after, 2'000'000u);
}

} // namespace
