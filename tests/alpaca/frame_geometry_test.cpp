// From the client's binned subframe to the plug-in's window, and back.
#include "frame_geometry.h"

#include <gtest/gtest.h>

namespace corvane::alpaca {
namespace {

// A 768 x 512 sensor gives 256 x 170 at binning 3, with two rows left over, and 192 x 128 at
// binning 4. The rows below rest on these limits.
host::CameraDescription Description() {
    host::CameraDescription camera;
    camera.sensorWidth = 768;
    camera.sensorHeight = 512;
    camera.binnings = {1, 2, 3, 4};
    return camera;
}

// Window corners count from 1 and include both ends, while subframes count binned pixels from 0.
// At binning 2, start 10 and width 100 give x1 = 10 * 2 + 1 = 21 and x2 = (10 + 100) * 2 = 220.
TEST(FrameGeometryTest, TheWindowCoversTheBinnedSubframe) {
    const struct {
        Subframe subframe;
        host::Window window;
        // left and top say where the client's subframe begins inside the image read. They are
        // nonzero only where the window had to grow towards the sensor's start: pixel 767 is read
        // as columns 767 to 768, so it lies at left 1.
        int32_t left, top, width, height;
    } rows[] = {
        {{0, 0, 768, 512, 1}, {1, 1, 768, 512}, 0, 0, 768, 512},
        {{0, 0, 384, 256, 2}, {1, 1, 768, 512}, 0, 0, 384, 256},
        {{0, 0, 256, 170, 3}, {1, 1, 768, 510}, 0, 0, 256, 170}, // 512 / 3 rows: the last two unread
        {{10, 20, 100, 50, 2}, {21, 41, 220, 140}, 0, 0, 100, 50},
        {{191, 127, 1, 1, 4}, {765, 509, 768, 512}, 0, 0, 1, 1},
        // Narrower than the camera reads: one more pixel, inside the sensor.
        {{0, 0, 1, 1, 1}, {1, 1, 2, 2}, 0, 0, 2, 2},
        {{767, 511, 1, 1, 1}, {767, 511, 768, 512}, 1, 1, 2, 2},
        {{300, 511, 9, 1, 1}, {301, 511, 309, 512}, 0, 1, 9, 2},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::to_string(row.subframe.startX) + "," + std::to_string(row.subframe.startY) + " " +
                     std::to_string(row.subframe.numX) + "x" + std::to_string(row.subframe.numY) + " bin " +
                     std::to_string(row.subframe.binning));
        // Planning is tried only on subframes that pass the check; a refusal ends the test here.
        ASSERT_FALSE(RefuseSubframe(Description(), row.subframe));
        const FramePlan plan = PlanFrame(Description(), row.subframe);
        EXPECT_EQ(plan.window, row.window);
        EXPECT_EQ(plan.left, row.left);
        EXPECT_EQ(plan.top, row.top);
        EXPECT_EQ(plan.imageWidth, row.width);
        EXPECT_EQ(plan.imageHeight, row.height);
        // The size is worked out again from the window's corners, so a plan whose window and image
        // size disagree fails.
        const host::ImageSize read = host::BinnedImageSize(plan.window.x1, plan.window.y1, plan.window.x2,
                                                           plan.window.y2, row.subframe.binning);
        EXPECT_EQ(read.width, plan.imageWidth) << "the plug-in's own arithmetic agrees";
        EXPECT_EQ(read.height, plan.imageHeight);
    }
}

// The two largest int32 values add up to 4294967294, which int32 cannot hold, so that row passes
// only if the sum is formed in a wider type.
TEST(FrameGeometryTest, ASubframeOffTheBinnedSensorIsRefusedByName) {
    const struct {
        Subframe subframe;
        const char *named;
    } rows[] = {
        {{0, 0, 769, 512, 1}, "NumX 769"},
        {{0, 0, 256, 171, 3}, "NumY 171 = 171 is past the 170 binned rows"},
        {{193, 0, 1, 1, 4}, "StartX 193"},
        {{-1, 0, 1, 1, 1}, "StartX -1"},
        {{0, -1, 1, 1, 1}, "StartY -1"},
        {{0, 0, 0, 1, 1}, "NumX 0"},
        {{0, 0, 1, -5, 1}, "NumY -5"},
        {{2147483647, 0, 2147483647, 1, 1}, "4294967294"},
        {{0, 0, 1, 1, 0}, "binning 0"},
    };
    for (const auto &row : rows) {
        const std::optional<std::string> refusal = RefuseSubframe(Description(), row.subframe);
        // Stops before the empty optional would be dereferenced below.
        ASSERT_TRUE(refusal) << row.named;
        EXPECT_NE(refusal->find(row.named), std::string::npos) << *refusal;
    }
}

} // namespace
} // namespace corvane::alpaca
