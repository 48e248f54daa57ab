// The command line of corvane-capture.
#pragma once

#include "host/camera_settings.h"

#include <cstdint>
#include <optional>
#include <string>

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
};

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
