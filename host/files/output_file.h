// Writing a finished file so that nobody ever sees part of it: the bytes go to
// a temporary file in the same directory, which is then moved into place.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace corvane::host {

enum class ExistingFile {
    Keep,    // anything existing at the path is left as it is and the write fails
    Replace, // an existing regular file is replaced in one step; anything else is left and the write fails
};

// Whatever happens, no temporary file is left behind and, with Keep, a file
// that already exists is not touched. On failure sets error to a message
// naming the path and the reason.
bool WriteWholeFile(const std::string &path, std::span<const unsigned char> bytes, ExistingFile existing,
                    std::string &error);

// True when something (file, directory, dangling link) exists at path.
bool PathExists(const std::string &path);

// Why a file could not be written at path, found before anything is spent on
// it: a missing or unwritable directory, a name (or the temporary name beside
// it) longer than the file system takes, something already there that
// `existing` does not replace. Nothing when the write may go ahead.
std::optional<std::string> RefuseOutputPath(const std::string &path, ExistingFile existing);

// The temporary file a write of path goes through, for the given attempt
// (0 to 99): ".<name>.<pid>-<attempt>.part" beside it.
std::string TemporaryName(const std::string &path, unsigned attempt);

} // namespace corvane::host
