// The command line of corvane-capture.
#pragma once

#include "host/fits/fits_metadata.h"
#include "host/session/camera_settings.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::capture {

struct CaptureOptions {
    std::string pluginPath; // empty: the virtual camera, found where the tool is installed
    host::CameraSettings camera;
    int64_t count = 1;
    host::FrameType type = host::FrameType::Light;
    std::string output = "frame-%03d.fits";
    bool preview = false;
    std::string previewDir; // --preview-dir: where the previews go; empty: preview/ beside the frames
    bool overwrite = false;
    bool quiet = false;
    bool probe = false; // list the system's ports, ask whether the camera answers, take no frame

    host::ObservationMetadata metadata; // OBJECT ... SITEELEV and --header, checked
    bool findReadingDelay = false;      // find the reading delay instead of taking frames
    int32_t delayReference = 100;       // the finder's reference count
    bool exposureGiven = false; // --exposure was given (the finder otherwise exposes FinderExposureSeconds)
    std::optional<double> intervalSeconds; // from the start of one frame to the start of the next
    bool loop = false;                     // frames until Ctrl-C, a preview and the HFR each
    std::string loopPreview;               // --loop-preview; empty: loop.png in the preview folder
    bool outputGiven = false;              // --output was given: with --loop, frames are written too
    bool keepPartial = false;              // a failed readout keeps its rows in <name>.partial
    std::string configFile;                // the configuration file that was read, if any
};

// The finder's exposure when --exposure is not given: short, so that the
// frames show the camera's bias and read noise, which stay the same.
inline constexpr double FinderExposureSeconds = 0.01;
// --interval: from a tick of the camera to a day.
inline constexpr double LongestIntervalSeconds = 86400;
// The keywords corvane-capture writes besides the camera's: --header may not give them.
std::vector<std::string> CaptureKeywordNames();

struct ParsedCommandLine {
    std::optional<CaptureOptions> options; // none: stop with exitCode
    int exitCode = 0;                      // 0 after --help or --version, 2 for a bad command line
    std::string output;                    // help or version text for stdout
    std::string error;                     // message for stderr
};

ParsedCommandLine ParseCommandLine(int argc, const char *const *argv);

// "X1,Y1,X2,Y2", four integers; whether the camera takes them is the session's to say.
std::optional<host::Window> ParseWindow(const std::string &text);

// The library --plugin names: a path as given, and a bare file name (no slash)
// taken from the current directory, never looked up on the library search path.
std::string PluginPathArgument(const std::string &text);

} // namespace corvane::capture
