/*
 * Lists parallel ports by walking the parportN entries under procRoot, noting each one's base
 * address and whether its device may be opened. PortNumber filters the entries and ReadBase reads
 * the address; trouble with one port is recorded in its SystemPort and does not end the listing.
 */
#include "system_ports.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <system_error>

#include <unistd.h>

namespace corvane::host {
namespace {

// "parport12" gives 12; anything else nothing.
std::optional<int> PortNumber(const std::string &name) {
    constexpr std::string_view prefix = "parport";
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    int number = 0;
    const char *first = name.data() + prefix.size();
    const char *last = name.data() + name.size();
    const auto [end, error] = std::from_chars(first, last, number);
    // Parsing stops at the first character that is not a digit, so "parport1x" ends early and is
    // refused; a number too large for int sets error.
    if (error != std::errc() || end != last || number < 0)
        return std::nullopt;
    return number;
}

// The first number of base-addr, in decimal as the kernel writes it ("888\t1912").
std::optional<uint16_t> ReadBase(const std::filesystem::path &file) {
    std::ifstream in(file);
    unsigned long base = 0;
    // The range is checked before the cast, which would otherwise turn 65536 into 0.
    if (!(in >> base) || base == 0 || base > 0xFFFF)
        return std::nullopt;
    return static_cast<uint16_t>(base);
}

} // namespace

std::vector<SystemPort> ListParallelPorts(const std::filesystem::path &procRoot,
                                          const std::filesystem::path &devRoot) {
    std::vector<SystemPort> ports;
    std::error_code error;
    const std::filesystem::path listing = procRoot / "sys" / "dev" / "parport";
    // The error_code forms do not throw: a listing that cannot be opened gives an empty result,
    // and a failed increment ends the loop with the ports found so far.
    for (std::filesystem::directory_iterator entry(listing, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::optional<int> number = PortNumber(entry->path().filename().string());
        if (!number)
            continue;
        SystemPort port;
        port.number = *number;
        port.base = ReadBase(entry->path() / "base-addr");
        port.device = (devRoot / ("parport" + std::to_string(*number))).string();
        port.mayOpen = access(port.device.c_str(), R_OK | W_OK) == 0;
        if (!port.mayOpen) {
            // errno is saved first, because building the strings below may change it.
            const int why = errno;
            if (why == ENOENT)
                port.why = "there is no " + port.device + " (load the ppdev module: sudo modprobe ppdev)";
            else if (why == EACCES || why == EPERM)
                port.why = "this user may not open " + port.device +
                           " (join its group, usually lp: sudo adduser $USER lp, then log in again)";
            else
                port.why = port.device + ": " + std::strerror(why);
        }
        ports.push_back(std::move(port));
    }
    // Directory order is unspecified; comparing numbers puts parport2 before parport10.
    std::sort(ports.begin(), ports.end(),
              [](const SystemPort &a, const SystemPort &b) { return a.number < b.number; });
    return ports;
}

} // namespace corvane::host
