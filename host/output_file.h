// Writing a finished file so that nobody ever sees part of it: the bytes go to
// a temporary file in the same directory, which is then moved into place.
#pragma once

#include <span>
#include <string>

namespace corvane::host {

enum class ExistingFile {
    Keep,    // an existing file at the path is left as it is and the write fails
    Replace, // an existing file is replaced in one step
};

// Whatever happens, no temporary file is left behind and, with Keep, a file
// that already exists is not touched. On failure sets error to a message
// naming the path and the reason.
bool WriteWholeFile(const std::string &path, std::span<const unsigned char> bytes, ExistingFile existing,
                    std::string &error);

// True when something (file, directory, dangling link) exists at path.
bool PathExists(const std::string &path);

} // namespace corvane::host
