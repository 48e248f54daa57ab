/*
 * Drives one camera through the plug-in's entries: opens it, hands over a checked set of settings
 * and takes frames one at a time. Configure must have returned true before TakeFrame, because
 * TakeFrame sizes its buffer from size_ and times its wait from settings_, both stored only when
 * Configure succeeds. A frame goes from start order to polled wait to blocking readout, and comes
 * back as a FrameOutcome that owns the pixels, or as a status with a message for the user.
 */
#include "camera_session.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

namespace corvane::capture {
namespace {

std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

std::string PortText(uint16_t port) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", unsigned{port});
    return text;
}

// Same order and separators as ParseWindow reads, so a refused window is shown as it would be
// typed: 1,1,768,512.
std::string WindowText(const Window &window) {
    return std::to_string(window.x1) + "," + std::to_string(window.y1) + "," + std::to_string(window.x2) +
           "," + std::to_string(window.y2);
}

// The binning values the setter takes, found by asking it; only called once a
// value was refused, when the setting no longer matters.
std::string AcceptedBinnings(const host::PluginLibrary &plugin) {
    // Each accepted try changes the plug-in's binning and the last one stays set, so the caller
    // has to give up this configuration afterwards. With 1 to 4 accepted the text is "1, 2, 3, 4".
    std::string accepted;
    for (int32_t binning = 1; binning <= 16; ++binning) {
        if (plugin->PluginSetBinning(binning))
            accepted += (accepted.empty() ? "" : ", ") + std::to_string(binning);
    }
    return accepted.empty() ? "none" : accepted;
}

// The end entries pass through the begin entries' pointer types, so both pairs must keep the same
// signatures. Date and time come from two separate calls that fill one stamp.
host::Stamp ReadStamp(decltype(&::PluginGetCCDDateBegin) date, decltype(&::PluginGetCCDTimeBegin) time) {
    host::Stamp stamp{};
    date(&stamp.year, &stamp.month, &stamp.day);
    time(&stamp.hour, &stamp.minute, &stamp.second, &stamp.millisecond);
    return stamp;
}

} // namespace

// Opening here and closing in the destructor pairs the two calls. The time source is only kept
// until Configure registers it.
CameraSession::CameraSession(const host::PluginLibrary &plugin, HourServer timeSource)
    : plugin_(plugin), timeSource_(timeSource) {
    plugin_->PluginOpen();
}

CameraSession::~CameraSession() {
    plugin_->PluginClose();
}

// Stops at the first refusal. By then the plug-in may already hold some of the new values while
// settings_, window_ and size_ still hold the former ones, so a later Configure must succeed
// before the next frame.
bool CameraSession::Configure(const CaptureSettings &settings, std::string &error) {
    const CorvaneText name = plugin_->PluginGetName();
    name_ = name != nullptr ? name : "";
    const int32_t sensorWidth = plugin_->PluginGetXSize();
    const int32_t sensorHeight = plugin_->PluginGetYSize();
    pixelWidthUm_ = plugin_->PluginGetXPixelSize();
    pixelHeightUm_ = plugin_->PluginGetYPixelSize();
    if (plugin_->PluginGetNbplans() != 1 || sensorWidth < 1 || sensorHeight < 1) {
        error = "the plug-in describes a camera this tool cannot take (" + std::to_string(sensorWidth) +
                " x " + std::to_string(sensorHeight) + " pixels, " +
                std::to_string(plugin_->PluginGetNbplans()) + " planes); it takes one plane of 16-bit pixels";
        return false;
    }

    const std::string sensorText = std::to_string(sensorWidth) + " x " + std::to_string(sensorHeight);
    const Window window = settings.window.value_or(Window{1, 1, sensorWidth, sensorHeight});
    plugin_->PluginSetPort(settings.port);
    if (!plugin_->PluginSetWindow(window.x1, window.y1, window.x2, window.y2)) {
        error = "the camera refused window " + WindowText(window) +
                ": it takes 1 <= X1 < X2 <= " + std::to_string(sensorWidth) +
                " and 1 <= Y1 < Y2 <= " + std::to_string(sensorHeight) +
                " (sensor pixels counted from 1, both ends included; the sensor is " + sensorText + ")";
        return false;
    }
    if (!plugin_->PluginSetBinning(settings.binning)) {
        error = "the camera refused binning " + std::to_string(settings.binning) + ": it takes " +
                AcceptedBinnings(plugin_);
        return false;
    }
    const std::string exposureRange = "more than 0 s, up to " + Number(LongestExposureSeconds) + " s";
    if (!plugin_->PluginSetPose(settings.exposureSeconds)) {
        error = "the camera refused exposure " + Number(settings.exposureSeconds) + " s: it takes " +
                exposureRange;
        return false;
    }
    // A yes from the setter does not settle it, so the tool compares for itself: 50331.645 passes,
    // 50331.65 is refused.
    if (settings.exposureSeconds > LongestExposureSeconds) {
        error = "exposure " + Number(settings.exposureSeconds) +
                " s is longer than the camera can count: it takes " + exposureRange;
        return false;
    }
    if (!plugin_->PluginSetEmptyingDelay(settings.emptyingDelaySeconds)) {
        error = "the camera refused emptying delay " + Number(settings.emptyingDelaySeconds) +
                " s: it takes more than 0 s";
        return false;
    }
    if (std::isinf(settings.emptyingDelaySeconds)) {
        error = "emptying delay " + Number(settings.emptyingDelaySeconds) + " s would never end";
        return false;
    }
    const std::string readingRange = "it takes 1 to 4294967295 status reads, rounded to a whole count";
    if (!plugin_->PluginSetReadingDelay(settings.readingDelay)) {
        error = "the camera refused reading delay " + Number(settings.readingDelay) + ": " + readingRange;
        return false;
    }
    // The readout rounds the reading delay to a whole count, ties to even: below
    // one read nothing settles, and the count must fit 32 bits.
    if (!(std::nearbyint(settings.readingDelay) >= 1.0 && settings.readingDelay < 4294967295.5)) {
        // 0.5 rounds to 0 and ends here, while 0.51 rounds to 1 and passes. 4294967295.5 is shut
        // out because the tie would go up to 4294967296, one more than 32 bits hold. The negated
        // test also catches NaN, which fails both comparisons.
        error = "reading delay " + Number(settings.readingDelay) + " cannot be used: " + readingRange;
        return false;
    }
    // The time source answers in UTC, so the PC clock's offset from UT is nil here.
    plugin_->PluginSetPCMinusUT(0.0);
    plugin_->PluginSetHourServer(timeSource_);
#if defined(__linux__)
    // A current Linux gives user space no way to mask interrupts (cli faults),
    // so the readout must run with interrupts on, as under Windows NT.
    plugin_->PluginIsUsedUnderNT();
#elif defined(_WIN32)
    // Every Windows this tool builds for is of the NT family.
    plugin_->PluginIsUsedUnderNT();
#else
    plugin_->PluginIsNotUsedUnderNT();
#endif

    const host::ImageSize size =
        host::BinnedImageSize(window.x1, window.y1, window.x2, window.y2, settings.binning);
    // The window and the binning were each accepted alone; only together do they show an empty
    // image. A window 10,10,12,12 spans 3 pixels each way and gives none at binning 4.
    if (size.width < 1 || size.height < 1) {
        error = "window " + WindowText(window) + " binned " + std::to_string(settings.binning) +
                " gives no pixel: it must span at least " + std::to_string(settings.binning) +
                " sensor pixels each way";
        return false;
    }
    settings_ = settings;
    window_ = window;
    size_ = size;
    return true;
}

FrameOutcome CameraSession::TakeFrame(CaptureProgress &progress, const std::function<bool()> &stopRequested) {
    using Clock = std::chrono::steady_clock;
    // For the wait only: before the start there is nothing to stop, and after the readout the
    // exposure is over.
    const auto aborted = [&] {
        plugin_->PluginStopPose();
        return FrameOutcome{FrameStatus::Interrupted, std::nullopt,
                            "interrupted: the exposure was aborted and nothing written"};
    };
    // Allocated before the exposure starts, so nothing can fail between the
    // end of the exposure and the readout.
    host::ImageBuffer image(size_.width, size_.height);
    if (stopRequested())
        return {FrameStatus::Interrupted, std::nullopt, "interrupted before the exposure: nothing written"};

    if (!plugin_->PluginStartPose()) {
        return {
            FrameStatus::NoCamera, std::nullopt,
            "no camera answering on port " + PortText(settings_.port) +
                ": is it connected and powered, is this the right port, does this user have access to it?"};
    }
    // The camera times the exposure itself from the begin stamp on; the wait
    // here only keeps the readout from starting before it is over.
    const auto exposureEnd = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(settings_.exposureSeconds));
    // Naps of at most 0.1 s bound how late a stop is noticed: a 0.25 s exposure sleeps about 0.1,
    // 0.1 and 0.05 s. The stop is asked for before the time left is looked at, so one that arrives
    // in the last nap still aborts.
    for (;;) {
        if (stopRequested())
            return aborted();
        const double secondsLeft = std::chrono::duration<double>(exposureEnd - Clock::now()).count();
        if (secondsLeft <= 0)
            break;
        progress.Exposing(secondsLeft);
        std::this_thread::sleep_for(std::chrono::duration<double>(std::min(secondsLeft, 0.1)));
    }

    progress.ReadingOut();
    const bool complete = plugin_->PluginReadCCD(image.ReadoutTarget());
    // The readout is not polled, so a stop during it is seen only now; it is tested before the
    // result and wins over a complete or a failed frame.
    if (stopRequested())
        return {FrameStatus::Interrupted, std::nullopt,
                "interrupted during the readout: the frame is dropped, nothing written"};
    if (!complete) {
        return {
            FrameStatus::ReadoutFailed, std::nullopt,
            "the readout on port " + PortText(settings_.port) +
                " did not deliver the whole image: the camera stopped sending pixels (check its cable and "
                "power; a larger --reading-delay may help)"};
    }
    progress.ReadOut();
    // Both stamps are fetched after the readout, because the end stamp is set by its last pixel.
    CapturedFrame frame{std::move(image),
                        ReadStamp(plugin_->PluginGetCCDDateBegin, plugin_->PluginGetCCDTimeBegin),
                        ReadStamp(plugin_->PluginGetCCDDateEnd, plugin_->PluginGetCCDTimeEnd)};
    return {FrameStatus::Captured, std::move(frame), {}};
}

} // namespace corvane::capture
