// A plug-in for the session's tests: a camera that does what the test says
// (answer, hold, fail after some rows) and records how it was called: every
// entry in order, calls that overlapped, calls from more than one thread, and
// the settings in force at each exposure start.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

struct RecordedStart {
    uint16_t port;
    int32_t x1, y1, x2, y2, binning;
    double exposureSeconds, emptyingDelaySeconds, readingDelay;
    bool usedUnderNT;
    bool hourServerSet;
};

struct Recorder {
    // What the camera does.
    std::atomic<bool> startAnswers{true};
    std::atomic<bool> holdStart{false};     // PluginStartPose waits while set
    std::atomic<bool> holdRead{false};      // PluginReadCCD waits while set, before its first row
    std::atomic<int> rowsBeforeFailure{-1}; // PluginReadCCD answers false after this many rows; -1: never
    std::atomic<int> rowDelayMs{0};         // pause before each row
    std::atomic<int> holdAfterRows{-1}; // PluginReadCCD waits after this many rows while holdMidRead is set
    std::atomic<bool> holdMidRead{false};
    std::atomic<int> planes{1};

    // Where it is.
    std::atomic<bool> inStart{false};
    std::atomic<bool> inRead{false};
    std::atomic<bool> heldMidRead{false}; // waiting after holdAfterRows rows

    // How it was called.
    std::atomic<int> active{0};
    std::atomic<int> overlaps{0};    // entries entered while another ran
    std::atomic<int> otherThread{0}; // entries called from a thread other than the first
    std::mutex mutex;
    std::thread::id firstThread;
    std::vector<std::string> calls;
    std::vector<RecordedStart> starts;

    std::vector<std::string> Calls() {
        std::lock_guard lock(mutex);
        return calls;
    }
    std::vector<RecordedStart> Starts() {
        std::lock_guard lock(mutex);
        return starts;
    }
    void Reset() {
        startAnswers = true;
        holdStart = holdRead = false;
        rowsBeforeFailure = -1;
        rowDelayMs = 0;
        holdAfterRows = -1;
        holdMidRead = false;
        planes = 1;
        overlaps = otherThread = 0;
        std::lock_guard lock(mutex);
        firstThread = {};
        calls.clear();
        starts.clear();
    }
};

// The value the recording camera gives pixel (column, row) of its image.
inline uint16_t RecordedPixel(int32_t column, int32_t row) {
    return static_cast<uint16_t>((row * 31 + column) % 4096);
}

// Exported by the recording plug-in beside the 48 entries.
using RecorderEntry = Recorder *(*)();
inline constexpr const char *RecorderEntryName = "CorvaneTestRecorder";

} // namespace corvane::testing
