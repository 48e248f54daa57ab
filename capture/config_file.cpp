/*
 * Finds the user's configuration path, reads that file under a size limit and splits its text into
 * name and value pairs with their line numbers. ReadConfigFile checks the file and hands its text
 * to ParseConfigText, which opens no file and works on a string alone. Both report a refusal
 * through the error of the result they return, which then holds no lines. Names are checked for
 * their characters here, not for being known options.
 */
#include "config_file.h"

#include "host/base/text.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <sys/stat.h>

namespace corvane::capture {
namespace {

bool IsOptionNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

} // namespace

std::optional<std::string> DefaultConfigPath(const char *xdgConfigHome, const char *home) {
    // An empty value goes on to HOME as well, since its first character is the terminator and not
    // '/'.
    if (xdgConfigHome != nullptr && xdgConfigHome[0] == '/')
        return std::string(xdgConfigHome) + "/corvane/capture.ini";
    if (home != nullptr && home[0] != '\0')
        return std::string(home) + "/.config/corvane/capture.ini";
    return std::nullopt;
}

std::optional<std::string> DefaultConfigPath() {
    return DefaultConfigPath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
}

ConfigRead ParseConfigText(std::string_view text, const std::string &fileName) {
    ConfigRead read;
    int number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Without a newline the rest of the text is the last line. Adding 1 to npos would wrap to
        // 0, remove nothing and loop forever.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const auto refuse = [&](const std::string &why) {
            read.error = fileName + ":" + std::to_string(number) + ": " + why;
            read.lines.clear();
            return read;
        };
        for (const char c : line) {
            // Where char is signed, bytes from 0x80 up are negative and would pass for control
            // characters; the cast lets UTF-8 values through.
            const auto code = static_cast<unsigned char>(c);
            if (code < 0x20 && c != '\t') {
                char shown[8];
                std::snprintf(shown, sizeof shown, "0x%02X", code);
                return refuse(std::string("holds the byte ") + shown + ": not a text file of options");
            }
        }
        line = host::Trim(line);
        if (line.empty() || line.front() == '#' || line.front() == ';')
            continue;
        if (line.front() == '[') {
            if (line == "[capture]")
                continue;
            return refuse(
                "section " + std::string(line) +
                ": this file holds corvane-capture's options, before any section or under [capture]");
        }
        // The first '=' divides the line, so a value may hold more of them: "filter = a=b" gives
        // "a=b".
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            return refuse("\"" + std::string(line) + "\" is not \"option = value\"");
        const std::string_view name = host::Trim(line.substr(0, equals));
        std::string_view value = host::Trim(line.substr(equals + 1));
        if (name.empty())
            return refuse("no option name before '='");
        for (const char c : name) {
            if (!IsOptionNameCharacter(c))
                return refuse("\"" + std::string(name) +
                              "\" is not an option name (a long name without the dashes, such as site-lat)");
        }
        // Blanks inside the quotes survive because trimming came first. The size test keeps a lone
        // quote from counting as both ends.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        read.lines.push_back({std::string(name), std::string(value), number});
    }
    return read;
}

ConfigRead ReadConfigFile(const std::string &path) {
    ConfigRead read;
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        read.error = path + ": no such file";
        return read;
    }
    // Tested before opening, as opening a named pipe could block. stat follows links, so a link to
    // a regular file is accepted.
    if (!S_ISREG(info.st_mode)) {
        read.error = path + ": not a regular file";
        return read;
    }
    const auto tooLarge = [&] {
        read.error = path + ": larger than " + std::to_string(LargestConfigBytes) +
                     " bytes, which no configuration of this tool needs";
        return read;
    };
    if (static_cast<std::size_t>(info.st_size) > LargestConfigBytes)
        return tooLarge();
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        read.error = path + ": cannot be read";
        return read;
    }
    // One byte of room past the limit shows when the file grew after stat: 65536 bytes pass, 65537
    // are refused.
    std::string text(LargestConfigBytes + 1, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    if (text.size() > LargestConfigBytes)
        return tooLarge();
    return ParseConfigText(text, path);
}

} // namespace corvane::capture
