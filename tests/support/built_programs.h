// Where a test finds the programs and libraries it drives.
//
// A test names each one by its place in the build folder (bin/corvane-capture,
// lib/libcorvane.so), never by the folder itself: the folder is the one named
// by CORVANE_TEST_PROGRAMS, or else the one whose bin/ holds the running test
// program. A test's code thus holds nothing of the build it was compiled in.
// The sanitized build runs the end-to-end harnesses its unsanitized twin
// compiled, against its own programs, and the compiler cache gives it the
// tests' own objects compiled there.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace corvane::harness {

inline const std::string &BuildFolder() {
    static const std::string folder = [] {
        const char *named = std::getenv("CORVANE_TEST_PROGRAMS");
        if (named != nullptr && *named != '\0')
            return std::string(named);
        std::error_code error;
        const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
        return error ? std::string() : self.parent_path().parent_path().string();
    }();
    return folder;
}

// The built program or library at inBuild (a place relative to the build
// folder); empty when inBuild is: that part is not built here.
inline std::string BuiltProgram(const std::string &inBuild) {
    if (inBuild.empty())
        return {};
    return BuildFolder() + "/" + inBuild;
}

} // namespace corvane::harness
