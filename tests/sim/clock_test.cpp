// The camera's clock on real time, as the link reads it: a host that reads it
// again and again with nothing between is waiting on it alone (the emptying
// delay), and each of its readings comes in a millisecond of its own instead
// of spinning; a reading after a port access is answered at once.
#include "usual_port.h"
#include "virtual_camera.h"

#include "link/port_seam.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using corvane::sim::CameraConfig;
using corvane::test::Status;

class RealTimeClock : public ::testing::Test {
  protected:
    void SetUp() override {
        CameraConfig config;
        config.realTime = true;
        corvane::sim::Configure(config);
    }
    void TearDown() override { corvane::sim::Configure(CameraConfig{}); }
};

TEST_F(RealTimeClock, ReadingsWithNothingBetweenComeEachInAMillisecondOfItsOwn) {
    uint64_t last = ClockMilliseconds();
    for (int i = 0; i < 20; ++i) {
        const uint64_t now = ClockMilliseconds();
        EXPECT_GT(now, last) << "reading " << i;
        last = now;
    }
}

TEST_F(RealTimeClock, AReadingAfterAPortAccessIsNotHeldBack) {
    // A thousand status reads take well under a millisecond each: readings
    // that waited for the next millisecond would all differ.
    int sameMillisecond = 0;
    uint64_t last = ClockMilliseconds();
    for (int i = 0; i < 1000; ++i) {
        PortRead(Status);
        const uint64_t now = ClockMilliseconds();
        sameMillisecond += now == last ? 1 : 0;
        last = now;
    }
    EXPECT_GT(sameMillisecond, 0);
}

} // namespace
