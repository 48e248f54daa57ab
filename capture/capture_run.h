// corvane-capture's work once the command line is read: the plug-in loaded,
// configured, and each frame of the series exposed, read and written.
#pragma once

#include "capture_options.h"

#include <corvane/plugin.h>

#include <functional>
#include <ostream>
#include <string>

namespace corvane::capture {

inline constexpr int ExitFailure = 1;
inline constexpr int ExitInterrupted = 130;

struct RunEnvironment {
    HourServer timeSource;               // registered with the plug-in
    std::function<bool()> stopRequested; // polled during exposures
    bool progressOnTerminal = false;     // redraw one progress line instead of printing lines
};

// Returns the exit status: 0, ExitFailure or ExitInterrupted. Messages go to
// err, the names of the files written to out. Nothing is written for a frame
// that failed or was interrupted.
int RunCapture(const CaptureOptions &options, const RunEnvironment &environment, std::ostream &out,
               std::ostream &err);

} // namespace corvane::capture
