// The host's side of one camera: the plug-in configured through its setters,
// frames exposed, waited for and read into memory the host owns.
#pragma once

#include "capture_options.h"

#include "host/image_buffer.h"
#include "host/plugin_loader.h"
#include "host/utc_time_source.h"

#include <functional>
#include <optional>
#include <string>

namespace corvane::capture {

// The camera's longest exposure: 2^24 - 1 ticks of 3 ms. The plug-in clamps a
// longer one without saying so, which would make EXPTIME wrong; the tool refuses.
inline constexpr double LongestExposureSeconds = 50331.645;

// What a frame reports while it is being taken.
class CaptureProgress {
  public:
    virtual ~CaptureProgress() = default;
    virtual void Exposing(double secondsLeft) = 0; // a few times a second until the exposure is over
    virtual void ReadingOut() = 0;
    virtual void ReadOut() = 0;
};

struct CapturedFrame {
    host::ImageBuffer image;
    host::Stamp begin; // the plug-in's begin stamp: the exposure counts as begun
    host::Stamp end;   // its end stamp: the last pixel was read
};

enum class FrameStatus {
    Captured,
    NoCamera,      // the exposure did not start: nothing answered on the port
    Interrupted,   // a stop was asked for; the exposure was aborted
    ReadoutFailed, // the readout did not deliver the whole image
};

struct FrameOutcome {
    FrameStatus status;
    std::optional<CapturedFrame> frame; // with Captured only
    std::string message;                // for the user, with every other status
};

class CameraSession {
  public:
    // timeSource is registered with the plug-in; the plug-in must outlive the session.
    CameraSession(const host::PluginLibrary &plugin, HourServer timeSource);
    ~CameraSession();
    CameraSession(const CameraSession &) = delete;
    CameraSession &operator=(const CameraSession &) = delete;

    // Reads the description and gives every setting through the plug-in's
    // setters. On a refusal returns false with a message naming the value and
    // what the camera takes.
    bool Configure(const CaptureSettings &settings, std::string &error);

    // One exposure, start to readout. stopRequested is polled while waiting; a
    // stop sends the abort order and nothing is kept.
    FrameOutcome TakeFrame(CaptureProgress &progress, const std::function<bool()> &stopRequested);

    // The description and the settings in force, for the FITS header.
    std::string CameraName() const { return name_; }
    double PixelWidthUm() const { return pixelWidthUm_; }
    double PixelHeightUm() const { return pixelHeightUm_; }
    const Window &ActiveWindow() const { return window_; }
    const CaptureSettings &Settings() const { return settings_; }
    host::ImageSize ImageSize() const { return size_; }

  private:
    const host::PluginLibrary &plugin_;
    HourServer timeSource_;
    std::string name_;
    double pixelWidthUm_ = 0;
    double pixelHeightUm_ = 0;
    CaptureSettings settings_;
    Window window_{};
    host::ImageSize size_{};
};

} // namespace corvane::capture
