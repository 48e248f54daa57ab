#include "config_file.h"

#include <cstdlib>

namespace corvane::capture {

std::optional<std::string> DefaultConfigPath(const char *xdgConfigHome, const char *home) {
    if (xdgConfigHome != nullptr && xdgConfigHome[0] == '/')
        return std::string(xdgConfigHome) + "/corvane/capture.ini";
    if (home != nullptr && home[0] != '\0')
        return std::string(home) + "/.config/corvane/capture.ini";
    return std::nullopt;
}

std::optional<std::string> DefaultConfigPath() {
    return DefaultConfigPath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
}

} // namespace corvane::capture
