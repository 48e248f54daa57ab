/*
 * Lists the paths where the default plug-in may lie, from text alone: the disk is not searched
 * here, and the order is the order of preference.
 */
#include "plugin_search.h"

#include "install_dirs.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace corvane::capture {

std::vector<std::string> DefaultPluginCandidates(const std::string &executablePath) {
    namespace fs = std::filesystem;
    // /opt/x/bin/prog gives /opt/x; an empty path gives an empty prefix, so the first two places
    // become relative.
    const fs::path prefix = fs::path(executablePath).parent_path().parent_path();
    const fs::path candidates[] = {
        prefix / "lib" / DefaultPluginFile,
        prefix / InstallLibDir / "corvane" / DefaultPluginFile,
        fs::path(InstallFullLibDir) / "corvane" / DefaultPluginFile,
    };
    std::vector<std::string> places;
    for (const fs::path &candidate : candidates) {
        const std::string place = candidate.lexically_normal().string();
        // In a tree still at its configured prefix the last two places can be the same path, which
        // is then listed once.
        if (std::find(places.begin(), places.end(), place) == places.end())
            places.push_back(place);
    }
    return places;
}

std::string ExecutablePath() {
    std::error_code error;
    const std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : path.string();
}

} // namespace corvane::capture
