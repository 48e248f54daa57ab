// Finding the reading delay: how many status reads each nibble of a pixel
// needs to settle on this PC, this cable and this camera.
//
// Frames of a small window are taken at a generous reference count and then
// at counts 1, 2, 3, ... and each is compared with the reference by robust
// statistics, never pixel by pixel (every exposure has fresh noise):
//   - values the camera cannot give: above the largest value of the binning;
//   - the median, within max(2 ADU, 6 standard errors, 1 % of the median);
//   - the spread (1.4826 x the median absolute deviation, the noise's sigma),
//     within a factor 1 + max(0.25, 7 / sqrt(pixels)), or 0.5 ADU;
//   - the pixels far out on either side (beyond the reference's median
//     +- 8 spreads: stars, hot pixels, and the wild values of a misread
//     nibble), within 3 + 2 x sqrt(count) of the reference's.
// A count too low shows the previous lines in some nibbles: values jump by
// multiples of 16 or 256, or lock to one value, and at least one of these moves.
//
// Recommendation, with its safety margin: the smallest count c above which
// every tried count matched, plus max(1, c / 2 rounded up), and only once that
// count itself was tried and matched. A count that only just settles on a
// cool evening may not on a warm one, or with the PC busy; the margin costs a
// little readout time and nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvane::host {

struct PixelStatistics {
    int64_t pixels = 0;
    double median = 0;
    double spread = 0;      // 1.4826 x median absolute deviation
    int64_t impossible = 0; // above the largest value the binning gives
    int64_t low = 0;        // below the reference's median - OutlierSpreads x spread
    int64_t high = 0;       // above its median + OutlierSpreads x spread
};

inline constexpr double OutlierSpreads = 8.0;
// A reference frame with less spread than this has no read noise: it is not a
// camera's image (a stuck line reads the same value everywhere).
inline constexpr double SmallestReferenceSpread = 0.5;

// The reference's own statistics; its outliers are counted against itself.
PixelStatistics MeasureReference(std::span<const uint16_t> pixels, int32_t largestValue);
// A trial's, its outliers counted against the reference's bounds.
PixelStatistics MeasureTrial(std::span<const uint16_t> pixels, int32_t largestValue,
                             const PixelStatistics &reference);

struct Comparison {
    bool matches = false;
    std::string why; // what differs, for the table; empty when it matches
};
Comparison Compare(const PixelStatistics &trial, const PixelStatistics &reference);

// Two frames taken at the reference count must be camera images and agree
// with each other, or no count can be judged against them. The refusal says
// what to check.
std::optional<std::string> RefuseReference(const PixelStatistics &first, const PixelStatistics &second,
                                           int32_t referenceReads, int32_t largestValue);

int32_t SafetyMargin(int32_t smallestMatching); // max(1, ceil(smallest / 2))

struct DelayTrial {
    int32_t settleReads = 0;
    PixelStatistics statistics;
    Comparison comparison;
};

// The counts to try, in order, and the verdict. Counts run 1, 2, 3, ... up to
// largestTrial, and stop as soon as a recommendation stands.
class ReadingDelaySearch {
  public:
    ReadingDelaySearch(PixelStatistics reference, int32_t largestTrial);

    // The next count to try; nothing when the search is over.
    std::optional<int32_t> NextCount() const;
    // The trial of NextCount(): compared with the reference and added to the table.
    const DelayTrial &Record(std::span<const uint16_t> pixels, int32_t largestValue);
    // A trial of NextCount() whose readout failed: a count too low can also
    // miss the camera's handshake. It counts as not matching.
    const DelayTrial &RecordFailure(const std::string &why);

    const PixelStatistics &Reference() const { return reference_; }
    const std::vector<DelayTrial> &Table() const { return table_; }
    // The smallest tried count above which every tried count matched.
    std::optional<int32_t> SmallestMatching() const;
    // SmallestMatching plus the margin, once it was tried and matched.
    std::optional<int32_t> Recommended() const;

  private:
    PixelStatistics reference_;
    int32_t largestTrial_;
    std::vector<DelayTrial> table_;
};

// The table as printed, one header line and one line per trial.
std::string FormatDelayTableHeader();
std::string FormatDelayTableRow(const DelayTrial &trial);
std::string FormatReferenceRow(int32_t referenceReads, const PixelStatistics &reference);

} // namespace corvane::host
