/*
 * Runs the frames behind a reading-delay search and turns the outcome into a message. The settings
 * are fixed and checked first; two frames at the reference count are then measured and must agree
 * before a search is built on the first of them. From there the search names a count, a frame is
 * taken at it, and its pixels or its readout failure go back into the search, which decides the
 * next count. An early return leaves searched false and puts the cause in the message.
 */
#include "reading_delay_finder.h"

#include <algorithm>

namespace corvane::host {
namespace {

// The finder reports by its table; a frame's own progress is not shown.
class QuietObserver : public FrameObserver {
  public:
    void Finished(FrameResult) override {}
};

std::string Reads(int32_t count) {
    return std::to_string(count) + (count == 1 ? " settle read" : " settle reads");
}

} // namespace

CameraSettings FinderSettings(const CameraDescription &camera, const CameraSettings &base) {
    CameraSettings settings = base;
    if (!settings.window) {
        // Window coordinates start at 1 and include both ends, hence the + 1 and - 1. A 768 x 512
        // sensor gives side 64, x 353 to 416 and y 225 to 288. A sensor smaller than 64 in either
        // direction shrinks both sides, so the window stays square.
        const int32_t side = std::min({FinderWindowSide, camera.sensorWidth, camera.sensorHeight});
        const int32_t x1 = (camera.sensorWidth - side) / 2 + 1;
        const int32_t y1 = (camera.sensorHeight - side) / 2 + 1;
        settings.window = Window{x1, y1, x1 + side - 1, y1 + side - 1};
    }
    return settings;
}

ReadingDelayFinding FindReadingDelay(CameraSession &session, const CameraSettings &base,
                                     const ReadingDelayFinderOptions &options,
                                     const std::function<void(const std::string &)> &line,
                                     const std::function<bool()> &stopRequested) {
    ReadingDelayFinding finding;
    const CameraDescription &camera = session.Description();
    CameraSettings settings = FinderSettings(camera, base);
    // Set before RefuseSettings runs, so that the settings are checked with the reference count in
    // them.
    settings.readingDelay = options.referenceReads;
    if (Refusal refused = RefuseReadingDelay(options.referenceReads)) {
        finding.message = "reference count: " + *refused;
        return finding;
    }
    // Trials run upwards from 1 and must stay below the reference, or a count would be judged
    // against a frame that had no more time to settle than its own.
    if (options.largestTrial < 1 || options.largestTrial >= options.referenceReads) {
        finding.message = "the largest count tried (" + std::to_string(options.largestTrial) +
                          ") must be at least 1 and below the reference count (" +
                          std::to_string(options.referenceReads) + ")";
        return finding;
    }
    if (Refusal refused = RefuseSettings(camera, settings)) {
        finding.message = *refused;
        return finding;
    }
    // FinderSettings fills in a missing window, so there is one to dereference here.
    const Window window = *settings.window;
    const ImageSize size = BinnedImageSize(window.x1, window.y1, window.x2, window.y2, settings.binning);
    // The size is taken after binning, because the statistics see image pixels and not sensor
    // pixels. 48 x 48 gives 2304 and passes; 48 x 47 gives 2256 and is refused.
    if (int64_t{size.width} * size.height < SmallestFinderPixels) {
        finding.message = "the window gives " + std::to_string(size.width) + " x " +
                          std::to_string(size.height) + " pixels; the finder needs at least " +
                          std::to_string(SmallestFinderPixels) + " (" + std::to_string(SmallestFinderSide) +
                          " x " + std::to_string(SmallestFinderSide) + ") to judge by";
        return finding;
    }
    const int32_t largestValue = camera.LargestValue(settings.binning);

    QuietObserver quiet;
    // One frame at a count: the pixels, or why there are none (failed is set
    // when the readout broke off, which a trial counts as a mismatch).
    const auto take = [&](int32_t count, bool &failed, std::string &why) -> std::optional<ImageBuffer> {
        failed = false;
        // A stop asked for between two frames starts no other.
        if (stopRequested && stopRequested()) {
            why = "stopped";
            return std::nullopt;
        }
        // The one settings object is changed in place, so the frames differ in their reading delay
        // and in nothing else asked for.
        settings.readingDelay = count;
        FrameResult result = session.TakeFrame({settings, FrameType::Light}, quiet, stopRequested);
        // A stop or another failure leaves this false, which makes the trial loop end the search
        // instead of recording a mismatch.
        failed = result.status == FrameStatus::ReadoutFailed;
        if (result.status == FrameStatus::Captured && result.frame)
            return std::move(result.frame->image);
        why = result.status == FrameStatus::Aborted ? "stopped" : result.message;
        return std::nullopt;
    };

    bool failed = false;
    std::string why;
    std::optional<PixelStatistics> references[2];
    // A broken readout is fatal here, though a trial survives it: without both references there is
    // nothing to judge a count against.
    for (std::optional<PixelStatistics> &reference : references) {
        const std::optional<ImageBuffer> image = take(options.referenceReads, failed, why);
        if (!image) {
            finding.message =
                "the frame at the reference count of " + Reads(options.referenceReads) + " failed: " + why;
            return finding;
        }
        reference = MeasureReference(image->Pixels(), largestValue);
    }
    // The reference rows go out before they are judged, so the user sees the numbers behind a
    // refusal.
    line(FormatDelayTableHeader());
    line(FormatReferenceRow(options.referenceReads, *references[0]));
    line(FormatReferenceRow(options.referenceReads, *references[1]));
    if (const std::optional<std::string> refused =
            RefuseReference(*references[0], *references[1], options.referenceReads, largestValue)) {
        finding.message = *refused;
        return finding;
    }

    // Only the first reference serves as the yardstick; the second has done its work by agreeing
    // with it.
    ReadingDelaySearch search(*references[0], options.largestTrial);
    // NextCount works from the recorded table, so each pass must record a trial or return;
    // otherwise the same count would come up again without end.
    while (const std::optional<int32_t> count = search.NextCount()) {
        const std::optional<ImageBuffer> image = take(*count, failed, why);
        if (image)
            line(FormatDelayTableRow(search.Record(image->Pixels(), largestValue)));
        else if (failed)
            line(FormatDelayTableRow(search.RecordFailure("readout failed: " + why)));
        else {
            finding.message = "the frame at " + Reads(*count) + " failed: " + why;
            return finding;
        }
    }

    finding.searched = true;
    finding.smallestMatching = search.SmallestMatching();
    finding.recommended = search.Recommended();
    // A recommendation is built on the smallest matching count, so that one is set too. If 5 is
    // the smallest match, the margin is 3 and the message recommends 8.
    if (finding.recommended) {
        const int32_t smallest = *finding.smallestMatching;
        finding.message = "reading delay: " + Reads(*finding.recommended) + " (" + std::to_string(smallest) +
                          " and every count tried above it read the image right; " +
                          std::to_string(*finding.recommended - smallest) + " more for margin)";
    } else if (finding.smallestMatching) {
        // The last counts matched, but too few of them to cover the margin: a first match at 50
        // needs 75 tried, beyond a limit of 64.
        finding.message = Reads(*finding.smallestMatching) +
                          " and above read the image right, but its margin " +
                          "goes past the largest count tried (" + std::to_string(options.largestTrial) +
                          "); try again with a larger one";
    } else {
        finding.message =
            "no count up to " + std::to_string(options.largestTrial) +
            " read the image as the reference count does: check the cable (length, seating) and "
            "the port's mode, or try again with a larger count";
    }
    return finding;
}

} // namespace corvane::host
