// What the camera session's tests share: an observer that records what it is
// told, the recording plug-in, and copies of the virtual camera configured
// each their own way.
#pragma once

#include "recording_plugin.h"
#include "temp_dir.h"

#include "host/session/camera_session.h"
#include "host/session/utc_time_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

// How long a test waits for an event before it gives up: a hang guard, far
// past what the slowest loaded machine takes, never a measure of speed.
inline constexpr std::chrono::seconds hangGuard{120};

// Polls until done() answers true; false after timeout.
bool WaitUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout = hangGuard);

// "name:event" lines, in the order the observers sharing it were told.
class EventLog {
  public:
    void Add(const std::string &line, bool once);
    std::vector<std::string> Lines();
    std::ptrdiff_t IndexOf(const std::string &line); // -1 when absent

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// What a frame reported, in order, in a log that several observers may share.
class RecordingObserver : public host::FrameObserver {
  public:
    explicit RecordingObserver(std::string name = "frame", std::shared_ptr<EventLog> log = {});

    void WaitingForCamera() override { Note("waiting"); }
    void ExposureBegan(const host::FrameRecord &record) override;
    void Exposing(double) override { Note("exposing", true); }
    void ReadingOut() override { Note("reading"); }
    void ReadoutProgress(double fraction, double secondsLeft) override;
    void Finished(host::FrameResult result) override;

    // The result, once Finished came; a failed expectation and Refused after the hang guard.
    host::FrameResult Result();
    bool HasFinished();
    std::vector<std::string> Events();
    std::vector<double> Fractions();
    std::optional<host::FrameRecord> Began();
    int FinishedCalls();

  private:
    void Note(const std::string &event, bool once = false);

    std::string name_;
    std::shared_ptr<EventLog> log_;
    std::mutex mutex_;
    std::condition_variable finished_;
    std::optional<host::FrameResult> result_;
    std::optional<host::FrameRecord> began_;
    std::vector<double> fractions_;
    int finishedCalls_ = 0;
};

// The recording plug-in, loaded; its Recorder reset.
struct RecordingCamera {
    std::unique_ptr<host::PluginLibrary> library;
    Recorder *recorder = nullptr;
};
RecordingCamera LoadRecordingCamera();

// A camera session on the recording plug-in, opened before each test and
// closed after it.
class RecordingSessionTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override { session_.reset(); }

    // The reading delay of each exposure the camera was given, in order.
    std::vector<double> Counts() const;

    // The session's clock of the day, set before SetUp.
    HourServer timeSource_ = &host::UtcHourServer;
    Recorder *recorder_ = nullptr;
    std::unique_ptr<host::CameraSession> session_;
};

// A copy of the virtual camera's library under a name of its own in
// directory, loaded with CORVANE_SIM set to settings: each copy is a camera
// of its own, configured once as it loads.
std::unique_ptr<host::PluginLibrary> LoadVirtualCamera(const TempDir &directory, const std::string &settings);
bool VirtualCameraBuilt();

struct Oracle {
    int32_t width = 0, height = 0;
    std::vector<uint16_t> pixels;
};
// The virtual camera's oracle file; nothing when missing or malformed.
std::optional<Oracle> ReadOracle(const std::string &path);

} // namespace corvane::testing
