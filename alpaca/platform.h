// What differs from one system to the next, each in one small function
// (platform_posix.cpp here).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane::alpaca {

// The user's configuration directory: $XDG_CONFIG_HOME, else ~/.config.
// None with error set when neither is known.
std::optional<std::filesystem::path> UserConfigDirectory(std::string &error);

// This machine's name, for the management API's Location.
std::string MachineName();

// The base addresses of the parallel ports the system knows of.
std::vector<uint16_t> SystemParallelPorts();

// SIGINT and SIGTERM are held back from every thread started after this
// call, and WaitForStopSignal takes them.
void HoldStopSignals();
// Waits for SIGINT or SIGTERM (or RequestStop) and answers which; each call
// takes one signal, so a second call waits for the next.
int WaitForStopSignal();
// Makes WaitForStopSignal return, from any thread.
void RequestStop();

} // namespace corvane::alpaca
