// Where corvane-capture reads the options a user writes once (site,
// telescope, delays): the user's configuration directory, as the XDG base
// directory rules name it.
#pragma once

#include <optional>
#include <string>

namespace corvane::capture {

// $XDG_CONFIG_HOME/corvane/capture.ini when XDG_CONFIG_HOME is an absolute
// path, else $HOME/.config/corvane/capture.ini; nothing when neither is set
// (a relative XDG_CONFIG_HOME is ignored, as the rules ask).
std::optional<std::string> DefaultConfigPath(const char *xdgConfigHome, const char *home);
// The same from this process's environment.
std::optional<std::string> DefaultConfigPath();

} // namespace corvane::capture
