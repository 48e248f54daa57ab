#include "parport_map.h"

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace corvane::backend {
namespace {

// "parport" followed by decimal digits only.
bool IsPortEntry(const char *name) {
    constexpr char Prefix[] = "parport";
    if (std::strncmp(name, Prefix, sizeof Prefix - 1) != 0)
        return false;
    const char *digits = name + sizeof Prefix - 1;
    if (*digits == '\0')
        return false;
    for (const char *c = digits; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9')
            return false;
    }
    return true;
}

// The first number of the base-addr file: the port's base, in decimal.
bool ReadBase(const char *procDir, const char *entry, unsigned long &base) {
    char path[512];
    if (std::snprintf(path, sizeof path, "%s/%s/base-addr", procDir, entry) >= static_cast<int>(sizeof path))
        return false;
    std::FILE *file = std::fopen(path, "r");
    if (file == nullptr)
        return false;
    char text[64] = {};
    const bool read = std::fgets(text, sizeof text, file) != nullptr;
    std::fclose(file);
    if (!read)
        return false;
    char *end = nullptr;
    errno = 0;
    base = std::strtoul(text, &end, 10);
    return end != text && errno == 0;
}

} // namespace

bool FindParportDevice(uint16_t base, const char *procDir, const char *devDir, char *devicePath,
                       std::size_t devicePathSize) {
    DIR *dir = opendir(procDir);
    if (dir == nullptr)
        return false;
    bool found = false;
    while (const dirent *entry = readdir(dir)) {
        unsigned long entryBase = 0;
        if (!IsPortEntry(entry->d_name) || !ReadBase(procDir, entry->d_name, entryBase) || entryBase != base)
            continue;
        const int length = std::snprintf(devicePath, devicePathSize, "%s/%s", devDir, entry->d_name);
        found = length > 0 && static_cast<std::size_t>(length) < devicePathSize;
        break;
    }
    closedir(dir);
    return found;
}

} // namespace corvane::backend
