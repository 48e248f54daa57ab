/*
 * Measures how sharp the stars of a frame are, as the radius that holds half of a star's light.
 * The median and noise of the whole frame set a detection threshold, touching pixels above it are
 * gathered into groups, and a group that qualifies is measured in a round aperture with its own
 * local background. Stars that are clipped, crowded or too near the edge are dropped, not
 * estimated. The rest are sorted by flux and cut to the brightest, and the median of their radii
 * stands for the frame.
 */
#include "star_sharpness.h"

#include "host/base/statistics.h"

#include <algorithm>
#include <cmath>

namespace corvane::host {
namespace {

// Smaller groups, such as a lone hot pixel, are not measured as stars and do not count as
// neighbours that spoil one.
constexpr std::size_t SmallestStarPixels = 3;
constexpr double SmallestAperture = 4;
constexpr double LargestAperture = 40;
constexpr double RingWidth = 4;
constexpr int CentroidPasses = 3;
// The work grows with the square of this: 5 means 25 parts for each pixel.
constexpr int Subpixels = 5;

// A group of touching pixels above the detection threshold.
struct Group {
    std::size_t pixels = 0;
    int32_t peak = 0;
    int32_t peakX = 0;
    int32_t peakY = 0;
    double sumX = 0; // weighted by the value above the background
    double sumY = 0;
    double sum = 0;
    // Kept because the farthest member can be found only once the centre is known, after the whole
    // group is gathered.
    std::vector<std::pair<int32_t, int32_t>> members;
};

class PixelGrid {
  public:
    // Holds a view and not a copy, so the pixels must outlive the grid.
    PixelGrid(std::span<const uint16_t> pixels, int32_t width, int32_t height)
        : pixels_(pixels), width_(width), height_(height) {}
    int32_t Width() const { return width_; }
    int32_t Height() const { return height_; }
    // Rows lie one after another, and the coordinates are not checked: the caller must keep them
    // inside the frame.
    double At(int32_t x, int32_t y) const {
        return pixels_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
                       static_cast<std::size_t>(x)];
    }

  private:
    std::span<const uint16_t> pixels_;
    int32_t width_;
    int32_t height_;
};

// Fills each group from its first pixel in row order, through all eight neighbours, so pixels
// touching at a corner belong together. The explicit stack keeps a large bright area from
// recursing deeply.
std::vector<Group> FindGroups(const PixelGrid &frame, double background, double threshold) {
    const std::size_t count =
        static_cast<std::size_t>(frame.Width()) * static_cast<std::size_t>(frame.Height());
    std::vector<bool> seen(count, false);
    std::vector<Group> groups;
    std::vector<std::pair<int32_t, int32_t>> stack;
    const auto index = [&](int32_t x, int32_t y) {
        return static_cast<std::size_t>(y) * static_cast<std::size_t>(frame.Width()) +
               static_cast<std::size_t>(x);
    };
    for (int32_t y = 0; y < frame.Height(); ++y) {
        for (int32_t x = 0; x < frame.Width(); ++x) {
            if (seen[index(x, y)] || frame.At(x, y) <= threshold)
                continue;
            Group group;
            seen[index(x, y)] = true;
            stack.assign(1, {x, y});
            while (!stack.empty()) {
                const auto [px, py] = stack.back();
                stack.pop_back();
                const double value = frame.At(px, py);
                group.members.emplace_back(px, py);
                ++group.pixels;
                if (value > group.peak) {
                    group.peak = static_cast<int32_t>(value);
                    group.peakX = px;
                    group.peakY = py;
                }
                // Weighting by the excess over the background draws the centre to the bright
                // pixels: over a background of 100, 110 at x = 5 and 130 at x = 6 give (50 + 180)
                // / 40 = 5.75.
                const double weight = value - background;
                group.sumX += weight * px;
                group.sumY += weight * py;
                group.sum += weight;
                for (int32_t dy = -1; dy <= 1; ++dy) {
                    for (int32_t dx = -1; dx <= 1; ++dx) {
                        const int32_t nx = px + dx;
                        const int32_t ny = py + dy;
                        // Must come before the lookups below, which do not check their
                        // coordinates.
                        if (nx < 0 || ny < 0 || nx >= frame.Width() || ny >= frame.Height())
                            continue;
                        if (seen[index(nx, ny)] || frame.At(nx, ny) <= threshold)
                            continue;
                        // Marked when pushed, not when popped; otherwise a pixel reached from two
                        // neighbours would be stacked twice and its light summed twice.
                        seen[index(nx, ny)] = true;
                        stack.emplace_back(nx, ny);
                    }
                }
            }
            groups.push_back(std::move(group));
        }
    }
    return groups;
}

// The star in its aperture: local background from the ring, centroid refined
// within the aperture, then the radius that holds half its flux.
std::optional<StarMeasurement> Measure(const PixelGrid &frame, const Group &group,
                                       const std::vector<Group> &groups) {
    // Needs a positive sum, which MeasureSharpness checks before it calls this.
    double cx = group.sumX / group.sum;
    double cy = group.sumY / group.sum;
    double reach = 0;
    for (const auto &[x, y] : group.members)
        reach = std::max(reach, std::hypot(x - cx, y - cy));
    // A radius in pixels: a reach of 3 gives 8, a reach of 0.5 is raised from 3 to 4, and a reach
    // of 25 is cut from 52 to 40.
    const double aperture = std::clamp(2 * reach + 2, SmallestAperture, LargestAperture);
    const double outer = aperture + RingWidth;
    // Besides dropping stars whose ring would leave the frame, this keeps the rounded box below
    // inside it, so the loops can read pixels without further checks.
    if (cx - outer < 0 || cy - outer < 0 || cx + outer > frame.Width() - 1 || cy + outer > frame.Height() - 1)
        return std::nullopt;
    // A second star in the aperture would pull the centroid and widen the radius.
    for (const Group &other : groups) {
        // The star itself is recognised by its address, so group must be an element of groups and
        // not a copy.
        if (&other != &group && other.pixels >= SmallestStarPixels &&
            std::hypot(other.peakX - cx, other.peakY - cy) <= aperture)
            return std::nullopt;
    }

    const int32_t left = static_cast<int32_t>(std::floor(cx - outer));
    const int32_t right = static_cast<int32_t>(std::ceil(cx + outer));
    const int32_t top = static_cast<int32_t>(std::floor(cy - outer));
    const int32_t bottom = static_cast<int32_t>(std::ceil(cy + outer));
    std::vector<double> ring;
    for (int32_t y = top; y <= bottom; ++y) {
        for (int32_t x = left; x <= right; ++x) {
            const double r = std::hypot(x - cx, y - cy);
            if (r > aperture && r <= outer)
                ring.push_back(frame.At(x, y));
        }
    }
    // The median keeps a few bright pixels in the ring from raising the background.
    const double background = MedianOf(ring);

    // Centroid passes, then the measurement at the last centroid.
    for (int pass = 0; pass < CentroidPasses; ++pass) {
        // The aperture follows the centroid from pass to pass, while the box and background stay
        // as first found; the ring's width leaves the aperture room to shift.
        double weight = 0, sumX = 0, sumY = 0;
        for (int32_t y = top; y <= bottom; ++y) {
            for (int32_t x = left; x <= right; ++x) {
                if (std::hypot(x - cx, y - cy) > aperture)
                    continue;
                // Values below the background count as zero, since negative weights could push the
                // centroid away from the star.
                const double positive = std::max(frame.At(x, y) - background, 0.0);
                weight += positive;
                sumX += positive * x;
                sumY += positive * y;
            }
        }
        // Without light above the background there is no centroid, and the divisions below would
        // be by zero.
        if (!(weight > 0))
            return std::nullopt;
        cx = sumX / weight;
        cy = sumY / weight;
    }

    // The growth curve: each pixel's flux spread evenly over its area, taken
    // in Subpixels x Subpixels parts, summed outwards from the centroid; the
    // half-flux radius is where the sum reaches half the aperture's flux,
    // between the two parts that straddle it.
    std::vector<std::pair<double, double>> parts; // distance, flux
    double flux = 0;
    for (int32_t y = top; y <= bottom; ++y) {
        for (int32_t x = left; x <= right; ++x) {
            // A pixel centred just outside the aperture can still have parts inside it, as its
            // corners lie about 0.71 from its centre. The parts are tested one by one below.
            if (std::hypot(x - cx, y - cy) > aperture + 1)
                continue;
            // Not clamped as in the centroid passes: noise below the background has to cancel
            // noise above it, or the flux would come out too large.
            const double value = (frame.At(x, y) - background) / (Subpixels * Subpixels);
            for (int sy = 0; sy < Subpixels; ++sy) {
                for (int sx = 0; sx < Subpixels; ++sx) {
                    // The centres of the parts: for x = 10 they lie at 9.6, 9.8, 10.0, 10.2 and
                    // 10.4.
                    const double px = x - 0.5 + (sx + 0.5) / Subpixels;
                    const double py = y - 0.5 + (sy + 0.5) / Subpixels;
                    const double r = std::hypot(px - cx, py - cy);
                    if (r > aperture)
                        continue;
                    parts.emplace_back(r, value);
                    flux += value;
                }
            }
        }
    }
    if (!(flux > 0))
        return std::nullopt;
    // Pairs sort by distance first, which makes the running sum below grow outwards.
    std::sort(parts.begin(), parts.end());
    const double half = flux / 2;
    double sum = 0;
    double lastRadius = 0;
    std::optional<double> radius;
    for (const auto &[r, value] : parts) {
        // Parts may be negative, so only a positive one can be the crossing and the divisor. With
        // half 45, a sum of 40 at radius 2.0 and a part of 10 at 2.2, the radius is 2.0 + 0.2 x 5
        // / 10 = 2.1.
        if (sum + value >= half && value > 0) {
            radius = lastRadius + (r - lastRadius) * (half - sum) / value;
            break;
        }
        sum += value;
        lastRadius = r;
    }
    if (!radius || !(*radius > 0))
        return std::nullopt;
    StarMeasurement star;
    star.x = cx;
    star.y = cy;
    star.flux = flux;
    // The peak is the raw pixel value with the background still in it, unlike the flux.
    star.peak = group.peak;
    star.hfr = *radius;
    return star;
}

} // namespace

Sharpness MeasureSharpness(std::span<const uint16_t> pixels, int32_t width, int32_t height,
                           int32_t clippedValue, const SharpnessOptions &options) {
    Sharpness result;
    // The grid finds pixels from width and height alone, so a size that does not fit returns the
    // default result before anything is read.
    if (width <= 0 || height <= 0 ||
        pixels.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height))
        return result;
    std::vector<double> values(pixels.begin(), pixels.end());
    result.background = MedianOf(values);
    for (double &value : values)
        value = std::fabs(value - result.background);
    result.noise = MadToSigma * MedianOf(values);

    const PixelGrid frame(pixels, width, height);
    // A frame with almost no noise (a bias of a quiet camera) would take every
    // ripple for a star: the noise counts as at least one ADU.
    const double threshold = result.background + options.detectionSpreads * std::max(result.noise, 1.0);
    const std::vector<Group> groups = FindGroups(frame, result.background, threshold);
    for (const Group &group : groups) {
        // A clipped star has lost its top, which makes its half-flux radius come out too wide. The
        // sum test protects the first division in Measure.
        if (group.pixels < SmallestStarPixels || group.peak >= clippedValue || !(group.sum > 0))
            continue;
        if (const std::optional<StarMeasurement> star = Measure(frame, group, groups))
            result.stars.push_back(*star);
    }
    // Sorting has to precede the cut, which keeps the front of the list.
    std::sort(result.stars.begin(), result.stars.end(),
              [](const StarMeasurement &a, const StarMeasurement &b) { return a.flux > b.flux; });
    if (result.stars.size() > options.brightestStars)
        result.stars.resize(options.brightestStars);
    // Without stars hfr keeps its default. The median lets one odd star pass without effect: 2.1,
    // 2.2 and 6.0 give 2.2.
    if (!result.stars.empty()) {
        std::vector<double> radii;
        for (const StarMeasurement &star : result.stars)
            radii.push_back(star.hfr);
        result.hfr = MedianOf(radii);
    }
    return result;
}

} // namespace corvane::host
