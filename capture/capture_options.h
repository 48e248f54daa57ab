// The command line of corvane-capture.
#pragma once

#include "host/fits_writer.h"

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::capture {

struct Window {
    int32_t x1, y1, x2, y2; // sensor pixels counted from 1, both ends included
};

// Defaults that suit the virtual camera and leave margin for a real one.
inline constexpr double DefaultEmptyingDelaySeconds = 0.2;
inline constexpr double DefaultReadingDelay = 2.0;

// What the camera is given through the plug-in's setters.
struct CaptureSettings {
    uint16_t port = 0x378;
    double exposureSeconds = 1.0;
    int32_t binning = 1;
    std::optional<Window> window; // none: the whole sensor
    double emptyingDelaySeconds = DefaultEmptyingDelaySeconds;
    double readingDelay = DefaultReadingDelay;
};

struct CaptureOptions {
    std::string pluginPath; // empty: the virtual camera installed beside the tool
    CaptureSettings camera;
    int count = 1;
    host::FrameType type = host::FrameType::Light;
    std::string output = "frame-%03d.fits";
    bool preview = false;
    bool overwrite = false;
    bool quiet = false;
};

struct ParsedCommandLine {
    std::optional<CaptureOptions> options; // none: stop with exitCode
    int exitCode = 0;                      // 0 after --help or --version, 2 for a bad command line
    std::string output;                    // help or version text for stdout
    std::string error;                     // message for stderr
};

ParsedCommandLine ParseCommandLine(int argc, const char *const *argv);

// "0x378", "0X378" or "888"; 1 to 0xFFFF.
std::optional<uint16_t> ParsePort(const std::string &text);
// "X1,Y1,X2,Y2", four integers.
std::optional<Window> ParseWindow(const std::string &text);

} // namespace corvane::capture
