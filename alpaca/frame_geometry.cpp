/*
 * Treats the two axes separately with the same arithmetic, then joins them into one window.
 * RefuseSubframe has to accept a subframe before PlanFrame sees it, for the planning divides by
 * the binning and reports no errors. Both work in binned pixels; only the finished window is in
 * sensor pixels.
 */
#include "frame_geometry.h"

#include <algorithm>

namespace corvane::alpaca {
namespace {

struct AxisPlan {
    int32_t first; // sensor pixel, from 1
    int32_t last;
    int32_t offset; // binned pixels skipped before the subframe
    int32_t count;  // binned pixels read
};

AxisPlan PlanAxis(int32_t start, int32_t count, int32_t binning, int32_t sensorPixels,
                  int32_t smallestPixels) {
    // A partial bin at the far edge is left out: 101 sensor pixels at binning 2 give 50.
    const int32_t binnedLimit = sensorPixels / binning;
    // Rounded up: a smallest window of 2 sensor pixels takes 2 binned pixels at binning 1, but (2
    // + 2) / 3 = 1 at binning 3.
    const int32_t smallestCount = (smallestPixels + binning - 1) / binning;
    const int32_t read = std::min(std::max(count, smallestCount), binnedLimit);
    // Moves the read back when widening it would pass the far edge: start 99, count 1 of 100
    // pixels at binning 1 reads 2 from 98, which is sensor pixels 99 to 100 with offset 1.
    const int32_t begin = std::max(0, std::min(start, binnedLimit - read));
    return {begin * binning + 1, (begin + read) * binning, start - begin, read};
}

// Start and count are widened to 64 bits so that their sum cannot overflow: 2147483647 + 1 is
// still refused as past the limit. A subframe that ends exactly at the limit is accepted.
std::optional<std::string> RefuseAxis(const char *startName, const char *countName, int64_t start,
                                      int64_t count, int32_t binning, int32_t sensorPixels,
                                      const char *unit) {
    const int64_t limit = sensorPixels / binning;
    const std::string binningText = " at binning " + std::to_string(binning);
    if (start < 0)
        return std::string(startName) + " " + std::to_string(start) + ": the subframe starts at 0 or more";
    if (count < 1)
        return std::string(countName) + " " + std::to_string(count) + ": the subframe is at least 1 " + unit;
    if (start + count > limit) {
        return std::string(startName) + " " + std::to_string(start) + " + " + countName + " " +
               std::to_string(count) + " = " + std::to_string(start + count) + " is past the " +
               std::to_string(limit) + " binned " + (unit[0] == 'c' ? "columns" : "rows") + " of the sensor" +
               binningText;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> RefuseSubframe(const host::CameraDescription &camera, const Subframe &subframe) {
    // Comes first because RefuseAxis divides by the binning.
    if (subframe.binning < 1)
        return "binning " + std::to_string(subframe.binning) + ": the camera bins by 1 or more";
    if (auto refusal = RefuseAxis("StartX", "NumX", subframe.startX, subframe.numX, subframe.binning,
                                  camera.sensorWidth, "column"))
        return refusal;
    return RefuseAxis("StartY", "NumY", subframe.startY, subframe.numY, subframe.binning, camera.sensorHeight,
                      "row");
}

FramePlan PlanFrame(const host::CameraDescription &camera, const Subframe &subframe) {
    const AxisPlan x = PlanAxis(subframe.startX, subframe.numX, subframe.binning, camera.sensorWidth,
                                camera.smallestWindowPixels);
    const AxisPlan y = PlanAxis(subframe.startY, subframe.numY, subframe.binning, camera.sensorHeight,
                                camera.smallestWindowPixels);
    // The sizes are those of the image read, which may exceed NumX and NumY; the offsets locate
    // the client's pixels in it.
    return {{x.first, y.first, x.last, y.last}, x.offset, y.offset, x.count, y.count};
}

} // namespace corvane::alpaca
