/*
 * Starts corvane-capture as a child process with a controlled environment and redirected output,
 * waits for it, and turns the files it leaves into values a test can compare. RunTool chains
 * StartTool, WaitForExit and ReadText. A test that has to act while the tool runs calls StartTool
 * itself, polls with WaitForLine or WaitWhileRunning, and must still call WaitForExit to collect
 * the child. The pid ties these calls together, and the log files carry the rest. ReadFits and
 * ReadOracle both produce an Image with the same sample type and row order, so their pixels
 * compare directly.
 */
#include "capture_test_support.h"

#include "built_programs.h"

#include <fitsio.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>

#ifndef CORVANE_CAPTURE_PATH
#error "CORVANE_CAPTURE_PATH names the corvane-capture under test"
#endif
#ifndef CORVANE_SIM_LIBRARY
#error "CORVANE_SIM_LIBRARY names the virtual camera's plug-in, or is empty"
#endif

extern char **environ;

namespace corvane::testing {
namespace {

// Turns a FITS string value into plain text: the loop stops before the closing quote, a doubled
// quote counts as one, and padding blanks go. 'a''b ' with its outer quotes becomes a'b; a number
// such as 0.201 has no opening quote and is returned unchanged.
std::string Unquoted(const std::string &value) {
    if (value.size() < 2 || value.front() != '\'')
        return value;
    std::string text;
    for (std::size_t i = 1; i + 1 < value.size(); ++i) {
        text += value[i];
        if (value[i] == '\'' && value[i + 1] == '\'')
            ++i;
    }
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

} // namespace

const std::string &CapturePath() {
    static const std::string path = harness::BuiltProgram(CORVANE_CAPTURE_PATH);
    return path;
}

const std::string &SimLibrary() {
    static const std::string path = harness::BuiltProgram(CORVANE_SIM_LIBRARY);
    return path;
}

pid_t StartTool(const std::vector<std::string> &arguments, const std::string &simSettings,
                const std::string &outPath, const std::string &errPath, const std::string &workingDirectory,
                const std::string &configHome) {
    std::vector<std::string> environment;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        // The lengths 12 and 16 take in the equals sign, so a longer name with the same beginning
        // is kept. Dropping the inherited entries keeps the caller's settings away from the tool
        // and avoids duplicates of those added below.
        if (std::strncmp(*entry, "CORVANE_SIM=", 12) != 0 &&
            std::strncmp(*entry, "XDG_CONFIG_HOME=", 16) != 0)
            environment.emplace_back(*entry);
    }
    if (!simSettings.empty())
        environment.push_back("CORVANE_SIM=" + simSettings);
    // Under /dev/null nothing can exist: no configuration file is read.
    environment.push_back("XDG_CONFIG_HOME=" +
                          (configHome.empty() ? std::string("/dev/null/none") : configHome));
    std::vector<char *> envp;
    // The pointers lead into the strings themselves, so environment must not grow or go away
    // between here and the spawn.
    for (std::string &entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::vector<std::string> argvText = {CapturePath()};
    argvText.insert(argvText.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (std::string &argument : argvText)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With stdin on /dev/null a read by the tool gets end of file instead of waiting on the
    // terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order added: the logs are opened before the directory changes, so
    // relative log paths still count from the test's own directory.
    if (!workingDirectory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
    pid_t pid = -1;
    // posix_spawn returns its error number, and pid has no defined value after a failure, hence
    // the reset to -1.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

bool Running(pid_t pid) {
    // An ended child not yet waited for is a zombie: state Z after its name.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The name may itself hold parentheses or spaces, so the last one counts: in "12 (a) b) S 1"
    // the state S stands two characters after it. Once the child has been waited for there is no
    // stat file, the line is empty and the answer is false.
    const size_t name = line.rfind(')');
    return name != std::string::npos && line.size() > name + 2 && line[name + 2] != 'Z';
}

int WaitForExit(pid_t pid) {
    int status = 0;
    // A signal to the test process can interrupt the wait, which is then simply repeated; other
    // errors, such as a pid that is no child, give -1.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

ToolRun RunTool(const std::vector<std::string> &arguments, const std::string &simSettings,
                const std::string &logDirectory, const std::string &workingDirectory,
                const std::string &configHome) {
    const std::string outPath = logDirectory + "/stdout.txt";
    const std::string errPath = logDirectory + "/stderr.txt";
    ToolRun run;
    const pid_t pid = StartTool(arguments, simSettings, outPath, errPath, workingDirectory, configHome);
    if (pid < 0) {
        // exitCode keeps its initial -1 here, which no exit status of a finished tool can equal.
        run.err = "could not start " + CapturePath();
        return run;
    }
    run.exitCode = WaitForExit(pid);
    run.out = ReadText(outPath);
    run.err = ReadText(errPath);
    return run;
}

std::string ReadText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as empty text, the same as an empty file.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> WholeLines(const std::string &path) {
    const std::string text = ReadText(path);
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

bool WaitWhileRunning(pid_t pid, const std::function<bool()> &done) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (Running(pid) && std::chrono::steady_clock::now() < guard) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The tool may write its last output and end between a poll and the check that it runs; this
    // last question catches that.
    return done();
}

bool WaitForLine(pid_t pid, const std::string &path,
                 const std::function<bool(const std::string &)> &matches) {
    return WaitWhileRunning(pid, [&] {
        const std::vector<std::string> lines = WholeLines(path);
        return std::any_of(lines.begin(), lines.end(), matches);
    });
}

FitsFile ReadFits(const std::string &path) {
    FitsFile result;
    fitsfile *file = nullptr;
    int status = 0;
    if (fits_open_file(&file, path.c_str(), READONLY, &status) != 0) {
        result.error = "cannot open " + path + " (cfitsio status " + std::to_string(status) + ")";
        return result;
    }
    int keys = 0;
    // cfitsio calls do nothing once status is set, so the one check near the end covers the whole
    // chain.
    fits_get_hdrspace(file, &keys, nullptr, &status);
    for (int i = 1; i <= keys && status == 0; ++i) {
        char name[FLEN_KEYWORD] = {};
        char value[FLEN_VALUE] = {};
        fits_read_keyn(file, i, name, value, nullptr, &status);
        // A keyword that occurs more than once, such as COMMENT, keeps its last value.
        result.keywords[name] = Unquoted(value);
    }
    long axes[2] = {};
    int axisCount = 0;
    fits_get_img_param(file, 2, &result.bitpix, &axisCount, axes, &status);
    // Another number of axes leaves the image at 0 x 0 without setting error.
    if (status == 0 && axisCount == 2) {
        result.image.width = static_cast<int32_t>(axes[0]);
        result.image.height = static_cast<int32_t>(axes[1]);
        result.image.pixels.resize(static_cast<std::size_t>(axes[0] * axes[1]));
        // cfitsio applies BZERO while converting, so samples stored as signed 16-bit numbers
        // arrive as 0 to 65535.
        fits_read_img(file, TUSHORT, 1, axes[0] * axes[1], nullptr, result.image.pixels.data(), nullptr,
                      &status);
    }
    int dataOk = 0;
    int headerOk = 0;
    fits_verify_chksum(file, &dataOk, &headerOk, &status);
    // cfitsio reports 1 for a correct sum, 0 for a missing keyword and -1 for a wrong sum, so a
    // file without checksums does not pass.
    result.checksumsVerify = dataOk == 1 && headerOk == 1;
    if (status != 0)
        result.error = "cannot read " + path + " (cfitsio status " + std::to_string(status) + ")";
    int closeStatus = 0;
    fits_close_file(file, &closeStatus);
    return result;
}

std::optional<Image> ReadOracle(const std::string &path) {
    const std::string bytes = ReadText(path);
    std::size_t at = 0;
    // Skips whitespace and # comments, then leaves at on the byte just after the token. At the end
    // of the text it returns an empty string, which std::stoi rejects by throwing.
    const auto token = [&]() -> std::string {
        while (at < bytes.size()) {
            if (bytes[at] == '#') {
                while (at < bytes.size() && bytes[at] != '\n')
                    ++at;
            } else if (std::isspace(static_cast<unsigned char>(bytes[at]))) {
                ++at;
            } else {
                break;
            }
        }
        const std::size_t start = at;
        while (at < bytes.size() && !std::isspace(static_cast<unsigned char>(bytes[at])))
            ++at;
        return bytes.substr(start, at - start);
    };
    if (token() != "P5")
        return std::nullopt;
    Image image;
    try {
        image.width = std::stoi(token());
        image.height = std::stoi(token());
        if (std::stoi(token()) != 16383)
            return std::nullopt;
    } catch (const std::exception &) {
        return std::nullopt;
    }
    ++at; // the one whitespace byte before the samples
    const std::size_t count = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
    // The size must match exactly: 100 x 83 pixels need 16600 bytes after the header, and a byte
    // more or less is refused.
    if (image.width < 1 || image.height < 1 || bytes.size() != at + 2 * count)
        return std::nullopt;
    image.pixels.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Without the casts to unsigned char, a byte from 0x80 up could be negative and spoil the
        // other half. 0x3F and 0xFF give 16383.
        image.pixels[i] = static_cast<uint16_t>(static_cast<unsigned char>(bytes[at + 2 * i]) << 8 |
                                                static_cast<unsigned char>(bytes[at + 2 * i + 1]));
    }
    return image;
}

std::optional<int64_t> Iso8601Ms(const std::string &text) {
    int year, month, day, hour, minute, second, millisecond;
    char end = 0;
    // The eighth conversion is there to fail: a count of 7 means that nothing follows the
    // milliseconds.
    if (text.size() != 23 || std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &year, &month, &day,
                                         &hour, &minute, &second, &millisecond, &end) != 7)
        return std::nullopt;
    using namespace std::chrono;
    const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                              std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok() || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    const auto time =
        sys_days(date) + hours(hour) + minutes(minute) + seconds(second) + milliseconds(millisecond);
    // Dividing one duration by another gives a plain number: 1970-01-01T00:00:01.500 becomes 1500.
    return time.time_since_epoch() / milliseconds(1);
}

} // namespace corvane::testing
