// What the capture tests share: running corvane-capture as a user would, and
// reading back what it wrote with cfitsio and the virtual camera's oracle.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace corvane::testing {

// corvane-capture in this build, and the virtual camera's plug-in (empty
// where it is not built).
const std::string &CapturePath();
const std::string &SimLibrary();

struct ToolRun {
    int exitCode = -1; // the exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Starts the tool with these arguments; CORVANE_SIM is set to simSettings, or
// removed from the environment when it is empty. stdout and stderr go to the
// two files; it runs in workingDirectory when one is given.
// The tool reads its configuration file from configHome/corvane/capture.ini;
// with none given, from nowhere (never the user's own).
pid_t StartTool(const std::vector<std::string> &arguments, const std::string &simSettings,
                const std::string &outPath, const std::string &errPath,
                const std::string &workingDirectory = {}, const std::string &configHome = {});
int WaitForExit(pid_t pid);
// Whether the started tool runs yet: false once it has ended, waited for or not.
bool Running(pid_t pid);

// Starts the tool and waits for it; logs are kept in logDirectory.
ToolRun RunTool(const std::vector<std::string> &arguments, const std::string &simSettings,
                const std::string &logDirectory, const std::string &workingDirectory = {},
                const std::string &configHome = {});

std::string ReadText(const std::string &path);
// The lines of the file that are whole (ended by a newline), without it: a
// line the tool is still writing is left out.
std::vector<std::string> WholeLines(const std::string &path);

// Polls until done() answers true, or the started tool has ended (done() then
// asked once more); what done() answered last. A hang guard of minutes stops
// the wait with false: it is there for a tool that hangs, not to measure one
// that is slow.
bool WaitWhileRunning(pid_t pid, const std::function<bool()> &done);
// Waits, as above, until the file holds a whole line that matches.
bool WaitForLine(pid_t pid, const std::string &path, const std::function<bool(const std::string &)> &matches);

struct Image {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint16_t> pixels; // row after row, as stored
};

struct FitsFile {
    Image image;
    int bitpix = 0;
    std::map<std::string, std::string> keywords; // values as written, strings unquoted
    bool checksumsVerify = false;
    std::string error; // not empty when the file could not be read
};

// Reads the primary image (as TUSHORT) and every keyword with cfitsio.
FitsFile ReadFits(const std::string &path);

// A binary PGM (P5) with 16-bit big-endian samples, as the virtual camera's
// oracle writes it; nothing when the file is missing or malformed.
std::optional<Image> ReadOracle(const std::string &path);

// "YYYY-MM-DDThh:mm:ss.sss" (UTC) as milliseconds since 1970; nothing when malformed.
std::optional<int64_t> Iso8601Ms(const std::string &text);

} // namespace corvane::testing
