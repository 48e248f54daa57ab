// The few things whole-file output needs of the system, one small function
// each; output_file.cpp holds the policy over them, the same on every system.
// Paths are UTF-8. Reasons are the system's own words for an error.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace corvane::host::files {

// The last directory separator in path, or npos.
std::size_t LastSeparator(const std::string &path);
// The directory a file at path is written in, as the user is told of it: "."
// for a bare name.
std::string DirectoryOf(const std::string &path);
// This process's number, which keeps temporary names of two writers apart.
unsigned long ProcessNumber();

// What stands at path when it is neither absent nor a regular file, in the
// user's words ("a directory", "a FIFO", "a symbolic link"); nothing otherwise.
std::optional<std::string> OtherThanRegularFile(const std::string &path);
bool Exists(const std::string &path);

// Why nothing may be written as name in directory, found before anything is
// spent on it (no such directory, not writable, a name longer than the file
// system takes, for path or for temporary beside it); nothing when it may.
std::optional<std::string> RefuseName(const std::string &path, const std::string &directory,
                                      const std::string &name, const std::string &temporary);

// A file created new, never one that existed.
class NewFile {
  public:
    enum class Opened { Created, Exists, Failed };
    Opened Create(const std::string &path, std::string &reason);
    // Every byte, then flushed to the disk.
    bool WriteAndFlush(std::span<const unsigned char> bytes, std::string &reason);
    // True when it closed cleanly.
    bool Close(std::string &reason);
    ~NewFile();

  private:
    long long handle_ = -1; // the system's descriptor or handle
    bool open_ = false;
};

void Remove(const std::string &path);

enum class Moved { Done, Exists, Failed };
// temporary to path in one step, replacing a file there or, without replace,
// refusing when anything is there.
Moved MoveIntoPlace(const std::string &temporary, const std::string &path, bool replace, std::string &reason);

} // namespace corvane::host::files
