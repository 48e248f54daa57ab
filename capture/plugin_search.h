// Where corvane-capture looks for its default plug-in, the virtual camera.
#pragma once

#include <string>
#include <vector>

namespace corvane::capture {

inline constexpr const char *DefaultPluginFile = "libcorvane-sim.so";

// The places, in order, for a program at executablePath:
//   <dir>/../lib/libcorvane-sim.so               the build tree
//   <dir>/../<libdir>/corvane/libcorvane-sim.so  an installed tree, wherever it was moved
//   <full libdir>/corvane/libcorvane-sim.so      the prefix the build was configured for
// <libdir> is the install library directory (lib/x86_64-linux-gnu on Debian).
std::vector<std::string> DefaultPluginCandidates(const std::string &executablePath);

// The running program's own file, symbolic links resolved; empty if unknown.
std::string ExecutablePath();

} // namespace corvane::capture
