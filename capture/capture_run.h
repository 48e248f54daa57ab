// corvane-capture's work once the command line is read: the plug-in loaded
// into a camera session, each frame of the series exposed, read and written;
// or, with --probe, the system's ports listed and the camera asked for.
#pragma once

#include "capture_options.h"

#include <corvane/plugin.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

namespace corvane::capture {

inline constexpr int ExitFailure = 1;
inline constexpr int ExitInterrupted = 130;

struct RunEnvironment {
    HourServer timeSource;                    // registered with the plug-in
    std::function<bool()> stopRequested;      // polled during exposures and between frames
    bool progressOnTerminal = false;          // redraw one progress line instead of printing lines
    std::filesystem::path procRoot = "/proc"; // where --probe finds the system's ports
    std::filesystem::path devRoot = "/dev";
    // A series this long or shorter has every name checked before its first
    // exposure; a longer one starts at once. Each frame's names are checked
    // again before that frame's exposure either way.
    int64_t seriesCheckedWhole = 1000;
    // The clock {date} in --output is read from; empty: the system's.
    std::function<std::chrono::system_clock::time_point()> now = nullptr;
};

// Returns the exit status: 0, ExitFailure or ExitInterrupted. Messages go to
// err, the names of the files written (and --probe's report) to out. Nothing
// is written for a frame that failed or was interrupted.
int RunCapture(const CaptureOptions &options, const RunEnvironment &environment, std::ostream &out,
               std::ostream &err);

} // namespace corvane::capture
