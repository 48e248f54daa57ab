// A readout the virtual camera holds at a pixel until the test lets it go on
// (sim/README.md, "Holding a readout"): the camera makes the hold file when a
// readout reaches pixel k and offers that pixel once the file is removed; a
// readout that ends otherwise takes the file away. Readouts of k pixels or
// fewer are never held.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

namespace corvane::harness {

// The camera's settings for it, to append to the others.
inline std::string HoldAt(uint64_t pixel, const std::filesystem::path &file) {
    return "fault=hold-at:" + std::to_string(pixel) + ",hold-file=" + file.string();
}

// Until the camera holds a readout; false after a guard no loaded machine
// reaches.
inline bool WaitForHold(const std::filesystem::path &file) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(file)) {
        if (std::chrono::steady_clock::now() > guard)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Lets the held readout go on to its end (the next one holds again).
inline void ReleaseHold(const std::filesystem::path &file) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
}

} // namespace corvane::harness
