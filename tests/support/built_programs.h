// Where an end-to-end harness finds the programs and libraries it drives.
//
// A harness names each one by the path the build that compiled it gave it.
// With CORVANE_TEST_PROGRAMS naming another build folder of the same tree,
// the same place under that folder is used instead: the sanitized build runs
// the harnesses its unsanitized twin compiled against its own programs,
// rather than compiling them a second time.
#pragma once

#include <cstdlib>
#include <string>

#ifndef CORVANE_TEST_BUILD_ROOT
#error "CORVANE_TEST_BUILD_ROOT names the build folder the harness was compiled in"
#endif

namespace corvane::harness {

inline std::string BuiltProgram(const std::string &builtPath) {
    const std::string root = CORVANE_TEST_BUILD_ROOT;
    const char *other = std::getenv("CORVANE_TEST_PROGRAMS");
    if (other == nullptr || *other == '\0' || builtPath.compare(0, root.size() + 1, root + "/") != 0)
        return builtPath;
    return std::string(other) + builtPath.substr(root.size());
}

} // namespace corvane::harness
