// The parallel ports a Linux system knows, as a user checks them before taking
// a frame: each port's base address from /proc/sys/dev/parport/*/base-addr,
// and whether this user may open its /dev/parportN. Linux only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane::host {

struct SystemPort {
    int number = 0;               // N of parportN
    std::optional<uint16_t> base; // none when base-addr cannot be read
    std::string device;           // <dev root>/parportN
    bool mayOpen = false;         // this user may open the device for reading and writing
    std::string why;              // when not: what is in the way and what to do
};

// In the order of their numbers. procRoot and devRoot are /proc and /dev on a
// running system; tests give a tree of their own.
std::vector<SystemPort> ListParallelPorts(const std::filesystem::path &procRoot = "/proc",
                                          const std::filesystem::path &devRoot = "/dev");

} // namespace corvane::host
