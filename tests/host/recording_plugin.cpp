// The recording plug-in: the 48 entries over a camera that obeys the test's
// Recorder, logging every call.
#include "recording_plugin.h"

#include <corvane/plugin.h>

#include <chrono>

namespace {

using corvane::testing::RecordedPixel;
using corvane::testing::Recorder;

// The one instance in the loaded library, shared by the entries below and the test that steers
// them.
Recorder recorder;

// What the setters last stored, for PluginStartPose and PluginReadCCD to use. It has no lock, so
// it relies on the host making one call at a time, and Recorder::Reset leaves it as it is.
struct State {
    uint16_t port = 0;
    int32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0, binning = 0;
    int32_t width = 0, height = 0;
    double pose = 0, emptying = 0, reading = 0;
    bool nt = false;
    HourServer server = nullptr;
    // Year, month, day, hour, minute, second, millisecond. This date is what the getters return
    // until an hour server has filled it in.
    uint16_t begin[7] = {1899, 12, 30, 0, 0, 0, 0};
    uint16_t end[7] = {1899, 12, 30, 0, 0, 0, 0};
} state;

// Every entry is one Call: logged, and checked for company.
class Call {
  public:
    // The name is logged on entry, so a call that is being held already shows in the log.
    explicit Call(const char *name) {
        // The old value is the number of entries still running; anything but zero means this one
        // came in beside another.
        if (recorder.active.fetch_add(1) != 0)
            ++recorder.overlaps;
        std::lock_guard lock(recorder.mutex);
        // A default id stands for no thread yet, so the first call after loading or Reset sets the
        // thread that later calls are compared with.
        if (recorder.firstThread == std::thread::id())
            recorder.firstThread = std::this_thread::get_id();
        else if (recorder.firstThread != std::this_thread::get_id())
            ++recorder.otherThread;
        recorder.calls.emplace_back(name);
    }
    // Marks the entry as left, so each entry needs a named Call that lives to the end of its body.
    // A copy would count down twice, hence the deleted copying.
    ~Call() { --recorder.active; }
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;
};

void Pause(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Without an hour server the stamp keeps its former value.
void Stamp(uint16_t (&stamp)[7]) {
    if (state.server != nullptr)
        state.server(&stamp[0], &stamp[1], &stamp[2], &stamp[3], &stamp[4], &stamp[5], &stamp[6]);
}

} // namespace

extern "C" {

// Has no Call, so fetching the recorder leaves no trace in the log. C linkage keeps the name as
// RecorderEntryName spells it, and the pointer is good only while the library stays loaded.
__attribute__((visibility("default"))) Recorder *CorvaneTestRecorder() {
    return &recorder;
}

CorvaneBool CORVANE_CALL PluginOpen(void) noexcept {
    Call call("PluginOpen");
    return 1;
}
void CORVANE_CALL PluginClose(void) noexcept {
    Call call("PluginClose");
}
CorvaneBool CORVANE_CALL PluginIsConnectedAndOK(void) noexcept {
    Call call("PluginIsConnectedAndOK");
    return 1;
}
CorvaneBool CORVANE_CALL PluginHasCfgWindow(void) noexcept {
    Call call("PluginHasCfgWindow");
    return 0;
}
CorvaneBool CORVANE_CALL PluginShowCfgWindow(void) noexcept {
    Call call("PluginShowCfgWindow");
    return 1;
}
CorvaneText CORVANE_CALL PluginGetName(void) noexcept {
    Call call("PluginGetName");
    return "Recording camera";
}
// PluginSetWindow has 768 and 512 written into its own check, so a change of size must be made
// there too.
CorvaneInt CORVANE_CALL PluginGetXSize(void) noexcept {
    Call call("PluginGetXSize");
    return 768;
}
CorvaneInt CORVANE_CALL PluginGetYSize(void) noexcept {
    Call call("PluginGetYSize");
    return 512;
}
CorvaneReal CORVANE_CALL PluginGetXPixelSize(void) noexcept {
    Call call("PluginGetXPixelSize");
    return 9.0;
}
CorvaneReal CORVANE_CALL PluginGetYPixelSize(void) noexcept {
    Call call("PluginGetYPixelSize");
    return 9.0;
}
// RecordedPixel works modulo 4096, so its values end at 4095, just below this level.
CorvaneInt CORVANE_CALL PluginGetSaturationLevel(void) noexcept {
    Call call("PluginGetSaturationLevel");
    return 4096;
}
// Set by the test. PluginReadCCD fills only the first plane, whatever this answers.
CorvaneInt CORVANE_CALL PluginGetNbplans(void) noexcept {
    Call call("PluginGetNbplans");
    return recorder.planes.load();
}
CorvaneInt CORVANE_CALL PluginGetTypeData(void) noexcept {
    Call call("PluginGetTypeData");
    return 2;
}
CorvaneBool CORVANE_CALL PluginIs16Bits(void) noexcept {
    Call call("PluginIs16Bits");
    return 0;
}
CorvaneBool CORVANE_CALL PluginIsAValidBinning(uint8_t binning) noexcept {
    Call call("PluginIsAValidBinning");
    return binning == 1 || binning == 2 || binning == 4;
}
// This camera has no temperature control, amplifier switch or shutter. The entries for them still
// log their calls but change nothing.
CorvaneBool CORVANE_CALL PluginHasTemperature(void) noexcept {
    Call call("PluginHasTemperature");
    return 0;
}
CorvaneReal CORVANE_CALL PluginGetTemperature(void) noexcept {
    Call call("PluginGetTemperature");
    return 0;
}
void CORVANE_CALL PluginSetTemperature(double) noexcept {
    Call call("PluginSetTemperature");
}
CorvaneBool CORVANE_CALL PluginCanCutAmpli(void) noexcept {
    Call call("PluginCanCutAmpli");
    return 0;
}
CorvaneReal CORVANE_CALL PluginGetDelayToSwitchOffAmpli(void) noexcept {
    Call call("PluginGetDelayToSwitchOffAmpli");
    return 0;
}
CorvaneReal CORVANE_CALL PluginGetDelayToSwitchOnAmpli(void) noexcept {
    Call call("PluginGetDelayToSwitchOnAmpli");
    return 0;
}
void CORVANE_CALL PluginAmpliOn(void) noexcept {
    Call call("PluginAmpliOn");
}
void CORVANE_CALL PluginAmpliOff(void) noexcept {
    Call call("PluginAmpliOff");
}
CorvaneBool CORVANE_CALL PluginHasAShutter(void) noexcept {
    Call call("PluginHasAShutter");
    return 0;
}
void CORVANE_CALL PluginShutterOpen(void) noexcept {
    Call call("PluginShutterOpen");
}
void CORVANE_CALL PluginShutterClosed(void) noexcept {
    Call call("PluginShutterClosed");
}
void CORVANE_CALL PluginShutterSynchro(void) noexcept {
    Call call("PluginShutterSynchro");
}
CorvaneBool CORVANE_CALL PluginNeedCloseShutterDelay(void) noexcept {
    Call call("PluginNeedCloseShutterDelay");
    return 0;
}
void CORVANE_CALL PluginSetShutterCloseDelay(double) noexcept {
    Call call("PluginSetShutterCloseDelay");
}
CorvaneBool CORVANE_CALL PluginNeedEmptyingDelay(void) noexcept {
    Call call("PluginNeedEmptyingDelay");
    return 1;
}
CorvaneBool CORVANE_CALL PluginNeedReadingDelay(void) noexcept {
    Call call("PluginNeedReadingDelay");
    return 1;
}
void CORVANE_CALL PluginSetPort(CorvanePort port) noexcept {
    Call call("PluginSetPort");
    state.port = port;
}
// Corners count from 1 and are inclusive, and each side must span at least two pixels. A refused
// window leaves the earlier one in force.
CorvaneBool CORVANE_CALL PluginSetWindow(CorvaneInt x1, CorvaneInt y1, CorvaneInt x2,
                                         CorvaneInt y2) noexcept {
    Call call("PluginSetWindow");
    if (x1 < 1 || y1 < 1 || x1 >= x2 || y1 >= y2 || x2 > 768 || y2 > 512)
        return 0;
    state.x1 = x1, state.y1 = y1, state.x2 = x2, state.y2 = y2;
    return 1;
}
CorvaneBool CORVANE_CALL PluginSetBinning(CorvaneInt binning) noexcept {
    Call call("PluginSetBinning");
    // The stored binning starts at 0 and can only become 1 to 4, so 0 means that none was ever
    // accepted.
    if (binning < 1 || binning > 4)
        return 0;
    state.binning = binning;
    return 1;
}
CorvaneBool CORVANE_CALL PluginSetPose(double seconds) noexcept {
    Call call("PluginSetPose");
    // Stored even when the answer is no, so the next recorded start shows the refused value. The
    // two delays below do the same.
    state.pose = seconds;
    return seconds > 0;
}
CorvaneBool CORVANE_CALL PluginSetEmptyingDelay(double seconds) noexcept {
    Call call("PluginSetEmptyingDelay");
    state.emptying = seconds;
    return seconds > 0;
}
CorvaneBool CORVANE_CALL PluginSetReadingDelay(double delay) noexcept {
    Call call("PluginSetReadingDelay");
    state.reading = delay;
    return delay > 0;
}
// The value is dropped; only the call is recorded.
void CORVANE_CALL PluginSetPCMinusUT(double) noexcept {
    Call call("PluginSetPCMinusUT");
}
void CORVANE_CALL PluginIsUsedUnderNT(void) noexcept {
    Call call("PluginIsUsedUnderNT");
    state.nt = true;
}
void CORVANE_CALL PluginIsNotUsedUnderNT(void) noexcept {
    Call call("PluginIsNotUsedUnderNT");
    state.nt = false;
}
void CORVANE_CALL PluginSetHourServer(HourServer server) noexcept {
    Call call("PluginSetHourServer");
    state.server = server;
}
// The date is the first three fields of the stamp and the time the last four. The pointers are
// written unchecked, so none may be null.
void CORVANE_CALL PluginGetCCDDateBegin(uint16_t *year, uint16_t *month, uint16_t *day) noexcept {
    Call call("PluginGetCCDDateBegin");
    *year = state.begin[0], *month = state.begin[1], *day = state.begin[2];
}
void CORVANE_CALL PluginGetCCDTimeBegin(uint16_t *hour, uint16_t *minute, uint16_t *second,
                                        uint16_t *millisecond) noexcept {
    Call call("PluginGetCCDTimeBegin");
    *hour = state.begin[3], *minute = state.begin[4], *second = state.begin[5], *millisecond = state.begin[6];
}
// After a failed readout this is still the end of the last complete one.
void CORVANE_CALL PluginGetCCDDateEnd(uint16_t *year, uint16_t *month, uint16_t *day) noexcept {
    Call call("PluginGetCCDDateEnd");
    *year = state.end[0], *month = state.end[1], *day = state.end[2];
}
void CORVANE_CALL PluginGetCCDTimeEnd(uint16_t *hour, uint16_t *minute, uint16_t *second,
                                      uint16_t *millisecond) noexcept {
    Call call("PluginGetCCDTimeEnd");
    *hour = state.end[3], *minute = state.end[4], *second = state.end[5], *millisecond = state.end[6];
}
CorvaneBool CORVANE_CALL PluginStartPose(void) noexcept {
    Call call("PluginStartPose");
    recorder.inStart = true;
    {
        // The inner block frees the mutex before the wait below; otherwise Calls() and Starts()
        // would block the test for as long as it holds the start. Refused starts are recorded too.
        std::lock_guard lock(recorder.mutex);
        recorder.starts.push_back({state.port, state.x1, state.y1, state.x2, state.y2, state.binning,
                                   state.pose, state.emptying, state.reading, state.nt,
                                   state.server != nullptr});
    }
    // Waits without a time limit until the test clears the flag.
    while (recorder.holdStart)
        Pause(1);
    recorder.inStart = false;
    // Comes before the divisions, which a binning of 0 would break. A refused start keeps the
    // earlier size and begin stamp.
    if (state.binning < 1 || !recorder.startAnswers)
        return 0;
    // Both corners belong to the window, hence the + 1, and a remainder is dropped: columns 1 to
    // 20 give 10 at binning 2 and 6 at binning 3.
    state.width = (state.x2 - state.x1 + 1) / state.binning;
    state.height = (state.y2 - state.y1 + 1) / state.binning;
    Stamp(state.begin);
    return 1;
}
// Only logs: it does not release a held start or readout.
CorvaneBool CORVANE_CALL PluginStopPose(void) noexcept {
    Call call("PluginStopPose");
    return 1;
}
// Writes into the caller's rows through the first plane, which must have room for the width and
// height set by the last accepted start.
CorvaneBool CORVANE_CALL PluginReadCCD(uint16_t ***image) noexcept {
    Call call("PluginReadCCD");
    recorder.inRead = true;
    while (recorder.holdRead)
        Pause(1);
    bool complete = true;
    for (int32_t row = 0; row < state.height; ++row) {
        Pause(recorder.rowDelayMs);
        // row is also the number of rows already written: with 3, rows 0 to 2 are done when the
        // wait begins. -1 equals no row.
        if (row == recorder.holdAfterRows) {
            recorder.heldMidRead = true;
            while (recorder.holdMidRead)
                Pause(1);
            recorder.heldMidRead = false;
        }
        // Tested after the hold, so a readout can be held and then fail at the same row. 0 fails
        // before any pixel is written, and a number not below the height never fails.
        if (recorder.rowsBeforeFailure >= 0 && row >= recorder.rowsBeforeFailure) {
            complete = false;
            break;
        }
        for (int32_t column = 0; column < state.width; ++column)
            (*image)[row][column] = RecordedPixel(column, row);
    }
    // Only a complete image gets an end time.
    if (complete)
        Stamp(state.end);
    // The failing path leaves the loop by break and so passes here too, which keeps inRead from
    // staying set.
    recorder.inRead = false;
    return complete ? 1 : 0;
}

} // extern "C"
