/*
 * Gives the camera session's tests their tools: an observer that turns a frame's callbacks into
 * log lines and stored values, loaders for the two camera plug-ins, and a reader for the image
 * file a frame is compared with. The log and the observer each guard their state with a mutex, so
 * callbacks may come from another thread while the test blocks in Result until Finished has stored
 * its answer. A plug-in is loaded first and then handed over to the session that drives it.
 */
#include "session_support.h"

#include "built_programs.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#ifndef CORVANE_RECORDING_PLUGIN
#error "CORVANE_RECORDING_PLUGIN names the recording plug-in"
#endif
#ifndef CORVANE_SIM_LIBRARY
#error "CORVANE_SIM_LIBRARY names the virtual camera's plug-in, or is empty"
#endif

namespace corvane::testing {

bool WaitUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout) {
    // Steady time keeps a change of the system clock from shortening or stretching the wait.
    // done() is asked before the deadline is looked at, so a condition that already holds gives
    // true even with a zero timeout.
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void EventLog::Add(const std::string &line, bool once) {
    std::lock_guard lock(mutex_);
    // With once set, a line is dropped only when it equals the last one: repeated "frame:exposing"
    // leaves one line, but another observer's line in between lets it in again.
    if (!once || lines_.empty() || lines_.back() != line)
        lines_.push_back(line);
}

std::vector<std::string> EventLog::Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::ptrdiff_t EventLog::IndexOf(const std::string &line) {
    std::lock_guard lock(mutex_);
    const auto found = std::find(lines_.begin(), lines_.end(), line);
    return found == lines_.end() ? -1 : found - lines_.begin();
}

RecordingObserver::RecordingObserver(std::string name, std::shared_ptr<EventLog> log)
    : name_(std::move(name)), log_(log ? std::move(log) : std::make_shared<EventLog>()) {}

void RecordingObserver::Note(const std::string &event, bool once) {
    log_->Add(name_ + ":" + event, once);
}

void RecordingObserver::ExposureBegan(const host::FrameRecord &record) {
    Note("began");
    std::lock_guard lock(mutex_);
    began_ = record;
}

void RecordingObserver::ReadoutProgress(double fraction, double) {
    std::lock_guard lock(mutex_);
    fractions_.push_back(fraction);
}

void RecordingObserver::Finished(host::FrameResult result) {
    // Indexed by the numeric value of FrameStatus, so the words must stand in the order of its
    // enumerators.
    const char *status[] = {"captured", "refused", "no-camera", "aborted", "readout-failed"};
    // Logged before the result is stored, so a test that Result has let go finds this line in the
    // log. The log's lock is also released before mutex_ is taken, so the two are never held
    // together.
    Note(std::string("finished ") + status[static_cast<int>(result.status)]);
    // Notified under the lock: the test may destroy this observer as soon as
    // it sees the result.
    std::lock_guard lock(mutex_);
    ++finishedCalls_;
    result_ = std::move(result);
    finished_.notify_all();
}

host::FrameResult RecordingObserver::Result() {
    std::unique_lock lock(mutex_);
    if (!finished_.wait_for(lock, hangGuard, [&] { return result_.has_value(); })) {
        ADD_FAILURE() << name_ << ": no Finished within the hang guard";
        return {host::FrameStatus::Refused, "no answer", std::nullopt};
    }
    // The result is handed out once: a second call waits for another Finished. finishedCalls_ is
    // left alone, so HasFinished stays true.
    host::FrameResult result = std::move(*result_);
    result_.reset();
    return result;
}

bool RecordingObserver::HasFinished() {
    std::lock_guard lock(mutex_);
    return finishedCalls_ > 0;
}

std::vector<std::string> RecordingObserver::Events() {
    return log_->Lines();
}

std::vector<double> RecordingObserver::Fractions() {
    std::lock_guard lock(mutex_);
    return fractions_;
}

std::optional<host::FrameRecord> RecordingObserver::Began() {
    std::lock_guard lock(mutex_);
    return began_;
}

int RecordingObserver::FinishedCalls() {
    std::lock_guard lock(mutex_);
    return finishedCalls_;
}

RecordingCamera LoadRecordingCamera() {
    RecordingCamera camera;
    std::string error;
    camera.library = host::PluginLibrary::Load(harness::BuiltProgram(CORVANE_RECORDING_PLUGIN), error);
    EXPECT_TRUE(camera.library) << error;
    // The same library again, kept open for the whole test program so that
    // the Recorder outlives every session (the loader's handle is its own).
    void *handle = dlopen(harness::BuiltProgram(CORVANE_RECORDING_PLUGIN).c_str(), RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD opens nothing new: the handle is null unless the load above has already brought
    // the library into the process.
    EXPECT_NE(handle, nullptr);
    if (handle == nullptr)
        return camera;
    const auto entry = reinterpret_cast<RecorderEntry>(dlsym(handle, RecorderEntryName));
    EXPECT_NE(entry, nullptr);
    if (entry != nullptr) {
        camera.recorder = entry();
        // The library stays open between tests, so what an earlier test recorded would otherwise
        // still be there.
        camera.recorder->Reset();
    }
    return camera;
}

void RecordingSessionTest::SetUp() {
    RecordingCamera camera = LoadRecordingCamera();
    recorder_ = camera.recorder;
    ASSERT_NE(recorder_, nullptr);
    std::string error;
    session_ = host::CameraSession::Open(std::move(camera.library), error, timeSource_);
    ASSERT_TRUE(session_) << error;
}

std::vector<double> RecordingSessionTest::Counts() const {
    std::vector<double> counts;
    for (const RecordedStart &start : recorder_->Starts())
        counts.push_back(start.readingDelay);
    return counts;
}

bool VirtualCameraBuilt() {
    return !std::string(CORVANE_SIM_LIBRARY).empty();
}

std::unique_ptr<host::PluginLibrary> LoadVirtualCamera(const TempDir &directory,
                                                       const std::string &settings) {
    // The loader gives back the library it already has when the same file is opened again, so each
    // copy needs a path of its own; the first is libcorvane-sim-1.so.
    static std::atomic<int> copies{0};
    const std::string copy = directory / ("libcorvane-sim-" + std::to_string(++copies) + ".so");
    std::error_code error;
    std::filesystem::copy_file(harness::BuiltProgram(CORVANE_SIM_LIBRARY), copy, error);
    EXPECT_FALSE(error) << error.message();
    setenv("CORVANE_SIM", settings.c_str(), 1);
    std::string loadError;
    std::unique_ptr<host::PluginLibrary> library = host::PluginLibrary::Load(copy, loadError);
    unsetenv("CORVANE_SIM");
    EXPECT_TRUE(library) << loadError;
    return library;
}

std::optional<Oracle> ReadOracle(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    Oracle oracle;
    int maxval = 0;
    if (!(in >> magic >> oracle.width >> oracle.height >> maxval) || magic != "P5" || maxval != 16383 ||
        oracle.width < 1 || oracle.height < 1)
        return std::nullopt;
    // Reading maxval stops in front of the single whitespace byte that ends the header; left in,
    // it would make the pixel data one byte too long and the size check would fail.
    in.get();
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto count = static_cast<std::size_t>(oracle.width) * static_cast<std::size_t>(oracle.height);
    if (bytes.size() != 2 * count)
        return std::nullopt;
    // Each pixel is two bytes, high byte first: 0x0F 0xFF gives 15 * 256 + 255 = 4095. The casts
    // to unsigned char keep bytes from 0x80 up from turning negative where char is signed.
    for (std::size_t i = 0; i < count; ++i)
        oracle.pixels.push_back(static_cast<uint16_t>(static_cast<unsigned char>(bytes[2 * i]) << 8 |
                                                      static_cast<unsigned char>(bytes[2 * i + 1])));
    return oracle;
}

} // namespace corvane::testing
