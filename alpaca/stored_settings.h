// The server's settings kept between runs in the user's configuration
// directory (<config>/corvane/alpaca.conf): the UniqueID the camera is known
// by, and what the setup page chose. One "key = value" a line, read with
// CLI11's configuration reader; lines starting with '#' are comments.
//
//   unique-id = 0f4e6a52-3c1d-4b8e-9a57-2d1c6e8f9b03
//   plugin = virtual-camera            (or hardware)
//   port = 0x378
//   emptying-delay = 0.2
//   reading-delay = 2
#pragma once

#include "camera_device.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::alpaca {

struct StoredSettings {
    std::string uniqueId;
    std::optional<PluginChoice> plugin; // never CommandLine: that one lasts a run
    std::optional<uint16_t> port;
    std::optional<double> emptyingDelaySeconds;
    std::optional<double> readingDelay;
};

std::string FormatStoredSettings(const StoredSettings &settings);
// What can be read of text; every setting that cannot is skipped and
// described in problems (by its key).
StoredSettings ParseStoredSettings(std::string_view text, std::vector<std::string> &problems);

// <config>/corvane/alpaca.conf
std::filesystem::path StoredSettingsPath(const std::filesystem::path &configDirectory);
// A file that does not exist reads as no settings and no problem.
StoredSettings LoadStoredSettings(const std::filesystem::path &path, std::vector<std::string> &problems);
// Creates the directory if needed; the file is replaced in one step.
bool SaveStoredSettings(const std::filesystem::path &path, const StoredSettings &settings,
                        std::string &error);

// A random (version 4) UUID in lower case: 122 bits from the system's random source.
std::string NewUniqueId();
bool IsUniqueId(std::string_view text);

// Random bytes as hexadecimal text.
std::string RandomHex(std::size_t bytes);

} // namespace corvane::alpaca
