/*
 * Judges frames by summary statistics and keeps the table from which the reading delay is derived.
 * A reference frame has its outliers counted against its own median and spread, a trial against
 * the reference's, and Compare turns two such sets of numbers into a verdict with reasons. The
 * search class stores the reference, the limit and the table, and works out the next count and the
 * recommendation afresh at each call, so recording a trial is what moves it on. The formatting
 * functions lay the same numbers out in columns.
 */
#include "reading_delay_search.h"

#include "host/base/statistics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace corvane::host {
namespace {

// With ownBounds the median and spread passed in are ignored and replaced by those of the pixels
// themselves. The returned median and spread are the frame's own in either case; only the outlier
// bounds differ.
PixelStatistics Measure(std::span<const uint16_t> pixels, int32_t largestValue, double median, double spread,
                        bool ownBounds) {
    PixelStatistics statistics;
    statistics.pixels = static_cast<int64_t>(pixels.size());
    // Zero pixels marks a missing image: Compare refuses to match it and the table prints dashes
    // for it.
    if (pixels.empty())
        return statistics;
    std::vector<double> values(pixels.begin(), pixels.end());
    statistics.median = MedianOf(values);
    // The copy is overwritten with distances from the median, so the median has to be stored
    // first. The counting loop below goes back to the untouched pixels.
    for (double &value : values)
        value = std::fabs(value - statistics.median);
    statistics.spread = MadToSigma * MedianOf(values);
    if (ownBounds) {
        median = statistics.median;
        spread = statistics.spread;
    }
    // A spread below one ADU would count plain noise as outliers.
    const double reach = OutlierSpreads * std::max(spread, 1.0);
    // With median 100 and spread 3 the reach is 24: 76 and 124 still pass, 75 is low and 125 is
    // high. An impossible value is counted as high as well when it lies beyond the reach.
    for (const uint16_t value : pixels) {
        if (value > largestValue)
            ++statistics.impossible;
        if (value < median - reach)
            ++statistics.low;
        else if (value > median + reach)
            ++statistics.high;
    }
    return statistics;
}

// The tolerance grows with the root of the larger count, so the order of the arguments does not
// matter. 0 against 9 agrees (limit 9), 0 against 10 does not (limit about 9.3), and 100 against
// 120 agrees (limit about 24.9).
bool CountsAgree(int64_t trial, int64_t reference) {
    const double larger = static_cast<double>(std::max(trial, reference));
    return std::fabs(static_cast<double>(trial - reference)) <= 3 + 2 * std::sqrt(larger);
}

std::string Decimals(double value, int decimals) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

} // namespace

PixelStatistics MeasureReference(std::span<const uint16_t> pixels, int32_t largestValue) {
    return Measure(pixels, largestValue, 0, 0, true);
}

PixelStatistics MeasureTrial(std::span<const uint16_t> pixels, int32_t largestValue,
                             const PixelStatistics &reference) {
    return Measure(pixels, largestValue, reference.median, reference.spread, false);
}

Comparison Compare(const PixelStatistics &trial, const PixelStatistics &reference) {
    Comparison result;
    std::vector<std::string> differences;
    // Outlier counts mean the same thing only over equal numbers of pixels. The zero test also
    // keeps the divisions by root below valid.
    if (trial.pixels != reference.pixels || trial.pixels == 0) {
        result.why = "not the reference's window";
        return result;
    }
    const double root = std::sqrt(static_cast<double>(reference.pixels));
    if (trial.impossible > 0)
        differences.push_back(std::to_string(trial.impossible) + " values the camera cannot give");

    const double medianError = 1.2533 * reference.spread / root;
    // The largest of the three limits wins. For 4096 pixels of spread 10, six errors come to about
    // 1.2 ADU: at median 100 the floor of 2 decides, at median 1000 the one percent, 10 ADU.
    const double medianTolerance = std::max({2.0, 6 * medianError, 0.01 * std::fabs(reference.median)});
    if (std::fabs(trial.median - reference.median) > medianTolerance)
        differences.push_back("median " + Decimals(trial.median, 1) + ", not " +
                              Decimals(reference.median, 1));

    // The 7 / root term takes over only below 784 pixels. With more, the factor is 1.25, and a
    // reference spread of 4 accepts trials from 3.2 to 5.
    const double factor = 1 + std::max(0.25, 7 / root);
    // At very small spreads the ratio alone would be too strict: around 1.0 it allows 0.8 to 1.25,
    // while this allows 0.5 to 1.5.
    const bool spreadClose = std::fabs(trial.spread - reference.spread) <= 0.5;
    const bool spreadInRatio =
        trial.spread <= reference.spread * factor && trial.spread * factor >= reference.spread;
    if (!spreadClose && !spreadInRatio)
        differences.push_back("spread " + Decimals(trial.spread, 2) + ", not " +
                              Decimals(reference.spread, 2));

    // The two sides are compared separately, so a loss on one cannot hide a gain on the other.
    if (!CountsAgree(trial.low, reference.low) || !CountsAgree(trial.high, reference.high)) {
        differences.push_back(std::to_string(trial.low) + " low and " + std::to_string(trial.high) +
                              " high outliers, not " + std::to_string(reference.low) + " and " +
                              std::to_string(reference.high));
    }
    result.matches = differences.empty();
    for (std::size_t i = 0; i < differences.size(); ++i)
        result.why += (i == 0 ? "" : "; ") + differences[i];
    return result;
}

std::optional<std::string> RefuseReference(const PixelStatistics &first, const PixelStatistics &second,
                                           int32_t referenceReads, int32_t largestValue) {
    const std::string at = "at the reference count of " + std::to_string(referenceReads) + " settle reads";
    // Each frame is checked by itself before the two are compared, because two frames stuck at the
    // same value would agree perfectly.
    for (const PixelStatistics *frame : {&first, &second}) {
        if (frame->impossible > 0) {
            return "even " + at + " the image holds " + std::to_string(frame->impossible) + " values above " +
                   std::to_string(largestValue) +
                   ", which the camera cannot give: the link is not reliable; check the cable, its length "
                   "and the port's mode (SPP or bidirectional, not ECP) in the BIOS";
        }
        if (frame->spread < SmallestReferenceSpread) {
            return "even " + at + " the image has no read noise (median " + Decimals(frame->median, 1) +
                   "): no camera image comes through; check that the camera is connected and powered";
        }
    }
    const Comparison agree = Compare(second, first);
    if (!agree.matches) {
        return "two frames " + at + " disagree (" + agree.why +
               "): the scene must stay the same while the delay is found; cover the camera, or check the "
               "cable if it is covered";
    }
    return std::nullopt;
}

// Adding one before the integer division rounds the half up: 1 gives 1, 4 gives 2, 5 gives 3.
int32_t SafetyMargin(int32_t smallestMatching) {
    return std::max(1, (smallestMatching + 1) / 2);
}

ReadingDelaySearch::ReadingDelaySearch(PixelStatistics reference, int32_t largestTrial)
    : reference_(reference), largestTrial_(std::max(1, largestTrial)) {}

std::optional<int32_t> ReadingDelaySearch::NextCount() const {
    // The search ends as soon as a recommendation stands, even with counts left below the limit.
    if (Recommended())
        return std::nullopt;
    const int32_t next = table_.empty() ? 1 : table_.back().settleReads + 1;
    if (next > largestTrial_)
        return std::nullopt;
    return next;
}

// The returned reference points into the table and may dangle once another trial is recorded.
const DelayTrial &ReadingDelaySearch::Record(std::span<const uint16_t> pixels, int32_t largestValue) {
    DelayTrial trial;
    // Read before the push, since the next count depends on the last row. The fallback keeps the
    // numbering unbroken if a trial is recorded after the search has ended.
    trial.settleReads = NextCount().value_or(table_.empty() ? 1 : table_.back().settleReads + 1);
    trial.statistics = MeasureTrial(pixels, largestValue, reference_);
    trial.comparison = Compare(trial.statistics, reference_);
    table_.push_back(std::move(trial));
    return table_.back();
}

const DelayTrial &ReadingDelaySearch::RecordFailure(const std::string &why) {
    DelayTrial trial;
    trial.settleReads = NextCount().value_or(table_.empty() ? 1 : table_.back().settleReads + 1);
    // The statistics stay at zero pixels and matches stays false, so the row prints as having no
    // image and breaks any run of matches.
    trial.comparison.why = why;
    table_.push_back(std::move(trial));
    return table_.back();
}

std::optional<int32_t> ReadingDelaySearch::SmallestMatching() const {
    std::optional<int32_t> smallest;
    // Walks back from the newest trial to the first mismatch, so a lucky match lower down is
    // dropped: with 2, 4 and 5 matching but not 3, the result is 4. There is none if the newest
    // trial failed to match.
    for (auto trial = table_.rbegin(); trial != table_.rend() && trial->comparison.matches; ++trial)
        smallest = trial->settleReads;
    return smallest;
}

std::optional<int32_t> ReadingDelaySearch::Recommended() const {
    const std::optional<int32_t> smallest = SmallestMatching();
    if (!smallest)
        return std::nullopt;
    // A smallest match of 4 needs 6: after 5 there is still no answer, and once 6 has matched it
    // is returned.
    const int32_t recommended = *smallest + SafetyMargin(*smallest);
    // Every count from the smallest up matched, so the recommended one did if it was tried.
    if (table_.back().settleReads < recommended)
        return std::nullopt;
    return recommended;
}

std::string FormatDelayTableHeader() {
    return "settle reads    median    spread   low  high  >max  verdict";
}

namespace {
std::string Row(const std::string &reads, const PixelStatistics &s, const std::string &verdict) {
    // The widths follow the header's columns. The verdict is appended outside the buffer, so its
    // length is not limited by it.
    char text[96];
    std::snprintf(text, sizeof text, "%12s  %8.1f  %8.2f  %4lld  %4lld  %4lld  ", reads.c_str(), s.median,
                  s.spread, static_cast<long long>(s.low), static_cast<long long>(s.high),
                  static_cast<long long>(s.impossible));
    return text + verdict;
}
} // namespace

std::string FormatDelayTableRow(const DelayTrial &trial) {
    if (trial.statistics.pixels == 0) { // no image: the readout failed
        char text[64];
        std::snprintf(text, sizeof text, "%12d  %8s  %8s  %4s  %4s  %4s  ", trial.settleReads, "-", "-", "-",
                      "-", "-");
        return text + ("differs: " + trial.comparison.why);
    }
    return Row(std::to_string(trial.settleReads), trial.statistics,
               trial.comparison.matches ? "matches" : "differs: " + trial.comparison.why);
}

std::string FormatReferenceRow(int32_t referenceReads, const PixelStatistics &reference) {
    return Row(std::to_string(referenceReads), reference, "reference");
}

} // namespace corvane::host
