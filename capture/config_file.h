// Where corvane-capture reads the options a user writes once (site,
// telescope, delays), and how: the user's configuration directory, as the
// XDG base directory rules name it, one option a line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::capture {

// $XDG_CONFIG_HOME/corvane/capture.ini when XDG_CONFIG_HOME is an absolute
// path, else $HOME/.config/corvane/capture.ini; nothing when neither is set
// (a relative XDG_CONFIG_HOME is ignored, as the rules ask).
std::optional<std::string> DefaultConfigPath(const char *xdgConfigHome, const char *home);
// The same from this process's environment.
std::optional<std::string> DefaultConfigPath();

// A site, a telescope and a few delays fit in far less.
inline constexpr std::size_t LargestConfigBytes = 64 * 1024;

struct ConfigLine {
    std::string name;  // the option's long name without the dashes
    std::string value; // taken whole, blanks around and one pair of double quotes removed
    int line = 0;
};

struct ConfigRead {
    std::vector<ConfigLine> lines;
    std::string error; // "FILE:LINE: why" on the first bad line; empty when read
};

// The text of a file, line by line: "name = value", a comment ('#' or ';'
// first), a blank line, or a section: [capture] is this tool's and taken,
// any other is refused. Reading stops at the first bad line.
ConfigRead ParseConfigText(std::string_view text, const std::string &fileName);
// The file, refused when it is not a regular file or is larger than
// LargestConfigBytes, without reading more than that.
ConfigRead ReadConfigFile(const std::string &path);

} // namespace corvane::capture
