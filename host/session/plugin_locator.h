// Where a host tool finds the plug-in libraries, the same way for every tool:
//  1. beside its own executable;
//  2. <exe dir>/../lib, the build tree (<build>/bin and <build>/lib);
//  3. <exe dir>/../<libdir>/corvane, the installed layout under any prefix;
//  4. the install directory the tool was configured with.
// The tool passes its configured layout (GNUInstallDirs' CMAKE_INSTALL_LIBDIR
// with /corvane appended, and the same under the full prefix).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace corvane::host {

struct PluginLayout {
    std::filesystem::path relativeDir; // e.g. lib/x86_64-linux-gnu/corvane
    std::filesystem::path installDir;  // e.g. /usr/lib/x86_64-linux-gnu/corvane
};

inline std::vector<std::filesystem::path>
PluginCandidates(const std::filesystem::path &exeDir, std::string_view fileName, const PluginLayout &layout) {
    std::vector<std::filesystem::path> candidates{exeDir / fileName, exeDir / ".." / "lib" / fileName,
                                                  exeDir / ".." / layout.relativeDir / fileName,
                                                  layout.installDir / fileName};
    for (auto &candidate : candidates)
        candidate = candidate.lexically_normal();
    return candidates;
}

// The same places as a user reads them, in the same order (for --help and the
// messages that say where a plug-in was looked for).
inline std::vector<std::string> PluginPlaces(const PluginLayout &layout) {
    return {"beside this program", "in ../lib from this program's folder (a build tree)",
            "in ../" + layout.relativeDir.string() + " from this program's folder (an installed tree)",
            "in " + layout.installDir.string() + " (the folder the build was configured for)"};
}

// The directory of the running executable (Linux: /proc/self/exe; Windows:
// the module file name of the process).
inline std::filesystem::path ExecutableDir() {
    std::error_code error;
#ifdef _WIN32
    std::wstring self(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (length > 0 && length < self.size())
        return std::filesystem::path(self.substr(0, length)).parent_path();
    return std::filesystem::current_path(error);
#else
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::current_path(error) : self.parent_path();
#endif
}

// The first candidate that exists; on failure, error lists every place tried.
inline std::optional<std::filesystem::path> FindPlugin(std::string_view fileName, const PluginLayout &layout,
                                                       std::string &error) {
    const auto candidates = PluginCandidates(ExecutableDir(), fileName, layout);
    for (const auto &candidate : candidates) {
        std::error_code ignored;
        if (std::filesystem::is_regular_file(candidate, ignored))
            return candidate;
    }
    error = "plug-in " + std::string(fileName) + " not found; looked in";
    for (const auto &candidate : candidates)
        error += " " + candidate.parent_path().string();
    return std::nullopt;
}

} // namespace corvane::host
