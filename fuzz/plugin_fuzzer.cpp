// libFuzzer target: an input is a camera (fault, fault pixel, settle, pace)
// and a sequence of host calls — every setter with any value, NaN, infinities
// and huge numbers included; time sources that write some, all or none of
// their cells; the NT switch; starts, aborts and readouts; getters; the camera
// replugged with another fault in between. The plug-in state and the camera
// are reset before each input.
//
// Checked on every call:
// - no sanitizer report;
// - nothing written outside the host's image or the getters' cells (guards);
// - interrupts never left masked on return, and never touched under NT;
// - a setter accepts exactly what the settings rules accept, stores what it
//   was given (the exposure clamped to 50331.645 s), and leaves every other
//   field, and the whole record when it refuses, unchanged;
// - stamps change only when a start or readout succeeds, and then exactly in
//   the cells the time source wrote;
// - a null image, row table or row is refused without port traffic;
// - bounds: a failed start stops within its handshake polls; the emptying
//   wait lasts at least the delay and at most a clock tick more; a readout
//   never goes 1 s without progress once a pixel was taken, nor past the
//   first-pixel grace (10 s after the exposure end, at least 1 s) before it.
//
// Time is virtual: the steady clock, which the camera and the link clock both
// read, advances 1 ms at each reading (the link is given -Wl,--wrap for it),
// so the 1 s and 10 s bounds cost a few thousand polls and every run is
// deterministic. The decoder keeps what would only make the host wait short:
// exposures at most 20 s, emptying delays at most 30 s, settle counts at most
// 4 (a count too large to fit is still given: the readout refuses it).
#include <corvane/plugin.h>

#include "link/registers.h"
#include "plugin/state.h"
#include "virtual_camera.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace {

namespace sim = corvane::sim;
namespace wire = corvane::wire;
using corvane::plugin::PluginState;
using corvane::plugin::State;
using corvane::plugin::TimeStamp;

constexpr uint16_t CameraBase = 0x378;
constexpr double MaxPoseSeconds = 50331.645;
constexpr double LongestExposureSeconds = 20.0;
constexpr double LongestEmptyingSeconds = 30.0;
constexpr double LargestQuickSettle = 4.5;
constexpr double SmallestRefusedSettle = 4294967295.5; // rounds to 2^32: does not fit
constexpr int64_t LargestImagePixels = 20000;
constexpr int MaxCalls = 48;

// Bounds the plug-in promises, in link-clock milliseconds, and what polling
// may add on top (a settle of up to 4 reads at 1 ms each, and the clock read).
constexpr int64_t StallLimitMs = 1000;
constexpr int64_t FirstPixelGraceMs = 10000;
constexpr int64_t PollSlackMs = 20;
// 10000 polls for the attention byte, then up to 10000 + 10000 for each of the 14 frame bytes.
constexpr uint64_t StartAccessBound = 8 + 10000 + 14 * (10000 + 10000 + 3);
constexpr uint64_t StopAccessBound = 10000 + 10000 + 3;

// CORVANE_FUZZ_TRACE=1 prints each decoded call and its answer (to read a
// crash input: plugin_fuzzer crash-file).
const bool tracing = std::getenv("CORVANE_FUZZ_TRACE") != nullptr;

__attribute__((format(printf, 1, 2))) void Trace(const char *format, ...) {
    if (!tracing)
        return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

[[noreturn]] void Fail(const char *what) {
    std::fprintf(stderr, "plugin_fuzzer: invariant broken: %s\n", what);
    std::abort();
}

void Check(bool holds, const char *what) {
    if (!holds)
        Fail(what);
}

// --- Virtual time and the seam as the fuzzer watches it --------------------

struct Watch {
    int64_t nowNs = 0;
    uint64_t linkClockCalls = 0;
    uint64_t interruptsDisabled = 0;
    uint64_t interruptsEnabled = 0;
    // During a readout: the link clock of the last pixel taken (0x0E) or
    // finished (0x0C), and whether one has been seen in this call.
    bool inReadout = false;
    bool progressSeen = false;
    int64_t lastProgressMs = 0;
    int64_t firstPixelDeadlineMs = 0;
};

Watch watch;

int64_t NowMs() {
    return watch.nowNs / 1000000;
}

} // namespace

extern "C" {
void __real_PortWrite(uint8_t value, uint16_t address);
uint64_t __real_ClockMilliseconds(void);
void __real_DisableInterrupts(void);
void __real_EnableInterrupts(void);

// std::chrono::steady_clock::now(): its time_point is one 64-bit count of
// nanoseconds, returned in a register like this integer.
int64_t __wrap__ZNSt6chrono3_V212steady_clock3nowEv() {
    watch.nowNs += 1000000;
    return watch.nowNs;
}

uint64_t __wrap_ClockMilliseconds(void) {
    ++watch.linkClockCalls;
    return __real_ClockMilliseconds();
}

void __wrap_DisableInterrupts(void) {
    ++watch.interruptsDisabled;
    __real_DisableInterrupts();
}

void __wrap_EnableInterrupts(void) {
    ++watch.interruptsEnabled;
    __real_EnableInterrupts();
}

void __wrap_PortWrite(uint8_t value, uint16_t address) {
    const bool pixelStep = value == wire::ControlPixelTaken || value == wire::ControlIdle;
    if (watch.inReadout && pixelStep && address == State().Port + wire::ControlOffset) {
        const int64_t nowMs = NowMs();
        if (watch.progressSeen)
            Check(nowMs - watch.lastProgressMs <= StallLimitMs + PollSlackMs, "over 1 s without progress");
        else
            Check(nowMs <= watch.firstPixelDeadlineMs + PollSlackMs, "first pixel taken after its grace");
        watch.progressSeen = true;
        watch.lastProgressMs = nowMs;
    }
    __real_PortWrite(value, address);
}
} // extern "C"

namespace {

// --- The host's time source ------------------------------------------------

struct TimeSourceRecord {
    uint8_t cellsWritten = 0x7F; // bit i: the i-th of the seven cells is written
    uint16_t next = 1;
    uint64_t calls = 0;
    bool masked = false; // interrupts masked at the last call
    std::array<uint16_t, 7> written{};
};

TimeSourceRecord timeSource;

void CORVANE_CALL WritingTimeSource(uint16_t *year, uint16_t *month, uint16_t *day, uint16_t *hour,
                                    uint16_t *minute, uint16_t *second, uint16_t *millisecond) {
    uint16_t *cells[7] = {year, month, day, hour, minute, second, millisecond};
    ++timeSource.calls;
    timeSource.masked = sim::InterruptsMasked();
    for (int cell = 0; cell < 7; ++cell) {
        Check(cells[cell] != nullptr, "time source given a null cell");
        const uint16_t value = timeSource.next++;
        timeSource.written[static_cast<size_t>(cell)] = value;
        if ((timeSource.cellsWritten >> cell) & 1u)
            *cells[cell] = value;
    }
}

// What the stamp must hold after one call of the time source.
TimeStamp AfterTimeSource(TimeStamp stamp) {
    uint16_t *cells[7] = {&stamp.year,   &stamp.month,  &stamp.day,        &stamp.hour,
                          &stamp.minute, &stamp.second, &stamp.millisecond};
    for (int cell = 0; cell < 7; ++cell) {
        if ((timeSource.cellsWritten >> cell) & 1u)
            *cells[cell] = timeSource.written[static_cast<size_t>(cell)];
    }
    return stamp;
}

bool SameStamp(const TimeStamp &a, const TimeStamp &b) {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
           a.minute == b.minute && a.second == b.second && a.millisecond == b.millisecond;
}

bool SameBits(double a, double b) {
    return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

bool SameRecord(const PluginState &a, const PluginState &b) {
    return a.Port == b.Port && a.X1 == b.X1 && a.Y1 == b.Y1 && a.X2 == b.X2 && a.Y2 == b.Y2 &&
           a.Binning == b.Binning && a.ImageWidth == b.ImageWidth && a.ImageHeight == b.ImageHeight &&
           SameBits(a.PoseSeconds, b.PoseSeconds) && SameBits(a.EmptyingDelay, b.EmptyingDelay) &&
           SameBits(a.ReadingDelay, b.ReadingDelay) && a.UsedUnderNT == b.UsedUnderNT &&
           a.TimeSource == b.TimeSource && SameStamp(a.BeginStamp, b.BeginStamp) &&
           SameStamp(a.EndStamp, b.EndStamp) && a.ExposureEndMs == b.ExposureEndMs;
}

// --- The host's image with guards --------------------------------------------

constexpr uint16_t GuardValue = 0xA5A5; // never a pixel: the wire carries 14 bits
constexpr int32_t GuardCells = 4;

class GuardedImage {
  public:
    GuardedImage(int32_t width, int32_t height)
        : width_(width), height_(height), stride_(width + 2 * GuardCells),
          cells_(static_cast<size_t>(stride_) * static_cast<size_t>(height + 2), GuardValue),
          rows_(static_cast<size_t>(height)) {
        for (int32_t row = 0; row < height; ++row)
            rows_[static_cast<size_t>(row)] = &cells_[static_cast<size_t>((row + 1) * stride_ + GuardCells)];
        table_ = rows_.data();
    }

    uint16_t ***Target() { return &table_; }
    uint16_t **&Table() { return table_; }
    std::vector<uint16_t *> &Rows() { return rows_; }

    bool GuardsIntact() const {
        for (int32_t row = -1; row <= height_; ++row) {
            for (int32_t column = -GuardCells; column < width_ + GuardCells; ++column) {
                const bool inside = row >= 0 && row < height_ && column >= 0 && column < width_;
                const auto index = static_cast<size_t>((row + 1) * stride_ + column + GuardCells);
                if (!inside && cells_[index] != GuardValue)
                    return false;
            }
        }
        return true;
    }

  private:
    int32_t width_, height_, stride_;
    std::vector<uint16_t> cells_;
    std::vector<uint16_t *> rows_;
    uint16_t **table_;
};

// --- Decoding ------------------------------------------------------------------

double Real(FuzzedDataProvider &input) {
    static const double Specials[] = {0.0,
                                      -0.0,
                                      1.0,
                                      -1.0,
                                      0.5,
                                      1.5,
                                      2.5,
                                      3.5,
                                      4.4999999999999991,
                                      0.003,
                                      0.0015,
                                      0.0045,
                                      3.0 / 16.0,
                                      MaxPoseSeconds,
                                      std::nextafter(MaxPoseSeconds, 0.0),
                                      std::nextafter(MaxPoseSeconds, 1e9),
                                      1e300,
                                      -1e300,
                                      4294967295.0,
                                      SmallestRefusedSettle,
                                      4294967296.0,
                                      std::numeric_limits<double>::denorm_min(),
                                      std::numeric_limits<double>::min(),
                                      std::numeric_limits<double>::max(),
                                      std::numeric_limits<double>::infinity(),
                                      -std::numeric_limits<double>::infinity(),
                                      std::numeric_limits<double>::quiet_NaN(),
                                      -std::numeric_limits<double>::quiet_NaN(),
                                      std::numeric_limits<double>::signaling_NaN()};
    switch (input.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
        return input.PickValueInArray(Specials);
    case 1:
        return std::bit_cast<double>(input.ConsumeIntegral<uint64_t>());
    case 2:
        return input.ConsumeFloatingPointInRange(-2.0, 10.0);
    default:
        return input.ConsumeFloatingPointInRange(0.0, 60.0);
    }
}

int32_t Coordinate(FuzzedDataProvider &input, int32_t size) {
    switch (input.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
        return input.ConsumeIntegral<int32_t>();
    case 1:
        return input.ConsumeIntegralInRange<int32_t>(-1, size + 1);
    default:
        return input.ConsumeIntegralInRange<int32_t>(1, 24);
    }
}

sim::CameraConfig Camera(FuzzedDataProvider &input) {
    static constexpr sim::Fault Faults[] = {sim::Fault::None,
                                            sim::Fault::None,
                                            sim::Fault::None,
                                            sim::Fault::NoCamera,
                                            sim::Fault::AckStuckLow,
                                            sim::Fault::AckNeverLowered,
                                            sim::Fault::StallAfterPixel,
                                            sim::Fault::NeverRelease,
                                            sim::Fault::ShortReadyPulse,
                                            sim::Fault::UnplugAtPixel,
                                            sim::Fault::FewerPixels};
    sim::CameraConfig config;
    config.base = CameraBase;
    config.seed = input.ConsumeIntegral<uint8_t>();
    config.fault = input.PickValueInArray(Faults);
    config.faultPixel = input.ConsumeIntegralInRange<uint64_t>(0, 600);
    config.nibbleSettleReads = input.ConsumeIntegralInRange<uint32_t>(0, 4);
    config.pixelPauseMicroseconds =
        input.ConsumeBool() ? 0 : input.ConsumeIntegralInRange<uint32_t>(0, 1500000);
    return config;
}

void ConfigureCamera(FuzzedDataProvider &input) {
    const sim::CameraConfig config = Camera(input);
    Trace("camera: fault %d at pixel %llu, settle %u, pause %u us\n", static_cast<int>(config.fault),
          static_cast<unsigned long long>(config.faultPixel), config.nibbleSettleReads,
          config.pixelPauseMicroseconds);
    sim::Configure(config);
}

// --- The host --------------------------------------------------------------------

struct Host {
    // Link clock at which the last successful start's exposure ends, at the latest.
    int64_t exposureEndMs = 0;
};

void SettingsRulesHold(const PluginState &before, const PluginState &after, bool accepted, bool expected,
                       const char *what) {
    if (accepted != expected) {
        std::fprintf(stderr, "plugin_fuzzer: %s %s\n", what,
                     accepted ? "accepted a bad value" : "refused a good value");
        std::abort();
    }
    if (!accepted)
        Check(SameRecord(before, after), "a refused setter changed the record");
}

void SetWindow(FuzzedDataProvider &input) {
    const int32_t x1 = Coordinate(input, 768), y1 = Coordinate(input, 512);
    const int32_t x2 = Coordinate(input, 768), y2 = Coordinate(input, 512);
    const PluginState before = State();
    const bool accepted = PluginSetWindow(x1, y1, x2, y2) == 1;
    Trace("PluginSetWindow(%d, %d, %d, %d) -> %d\n", x1, y1, x2, y2, accepted);
    const bool expected = x1 >= 1 && x1 < x2 && x2 <= 768 && y1 >= 1 && y1 < y2 && y2 <= 512;
    SettingsRulesHold(before, State(), accepted, expected, "PluginSetWindow");
    if (accepted) {
        PluginState stored = before;
        stored.X1 = x1, stored.Y1 = y1, stored.X2 = x2, stored.Y2 = y2;
        Check(SameRecord(stored, State()), "PluginSetWindow stored something else");
    }
}

void SetBinning(FuzzedDataProvider &input) {
    const int32_t binning =
        input.ConsumeBool() ? input.ConsumeIntegral<int32_t>() : input.ConsumeIntegralInRange<int32_t>(-1, 6);
    const PluginState before = State();
    const bool accepted = PluginSetBinning(binning) == 1;
    Trace("PluginSetBinning(%d) -> %d\n", binning, accepted);
    SettingsRulesHold(before, State(), accepted, binning >= 1 && binning <= 4, "PluginSetBinning");
    if (accepted) {
        PluginState stored = before;
        stored.Binning = binning;
        Check(SameRecord(stored, State()), "PluginSetBinning stored something else");
    }
}

// The three real-valued setters: each accepts exactly the values > 0.
template <typename Setter>
void SetReal(FuzzedDataProvider &input, Setter setter, double PluginState::*field, const char *what) {
    const double value = Real(input);
    const PluginState before = State();
    const bool accepted = setter(value) == 1;
    Trace("%s(%.17g) -> %d\n", what, value, accepted);
    // The emptying delay takes every positive value but +infinity, which would never end.
    const bool expected = value > 0.0 && !(field == &PluginState::EmptyingDelay && std::isinf(value));
    SettingsRulesHold(before, State(), accepted, expected, what);
    if (accepted) {
        PluginState stored = before;
        stored.*field = field == &PluginState::PoseSeconds && value > MaxPoseSeconds ? MaxPoseSeconds : value;
        Check(SameRecord(stored, State()), "a real-valued setter stored something else");
    }
}

// What the decoder keeps short: the host would only wait longer.
void KeepWaitsShort() {
    const PluginState &state = State();
    if (state.PoseSeconds > LongestExposureSeconds)
        Check(PluginSetPose(0.01) == 1, "PluginSetPose(0.01) refused");
    if (state.EmptyingDelay > LongestEmptyingSeconds)
        Check(PluginSetEmptyingDelay(0.001) == 1, "PluginSetEmptyingDelay(0.001) refused");
    if (state.ReadingDelay > LargestQuickSettle && state.ReadingDelay < SmallestRefusedSettle)
        Check(PluginSetReadingDelay(1.0) == 1, "PluginSetReadingDelay(1) refused");
}

void StartPose(Host &host) {
    KeepWaitsShort();
    const PluginState before = State();
    const uint64_t accessesBefore = sim::PortAccesses();
    const uint64_t stampsBefore = timeSource.calls;
    const uint64_t clockCallsBefore = watch.linkClockCalls;
    const bool started = PluginStartPose() == 1;
    const uint64_t accesses = sim::PortAccesses() - accessesBefore;
    const uint64_t clockCalls = watch.linkClockCalls - clockCallsBefore;
    Trace("PluginStartPose() -> %d after %llu accesses\n", started,
          static_cast<unsigned long long>(accesses));
    const PluginState &after = State();
    Check(!sim::InterruptsMasked(), "interrupts masked after PluginStartPose");
    Check(accesses <= StartAccessBound, "PluginStartPose polled past its handshake limits");
    if (!started) {
        Check(SameStamp(before.BeginStamp, after.BeginStamp), "a failed start changed the begin stamp");
        Check(timeSource.calls == stampsBefore, "a failed start called the time source");
        Check(clockCalls == 0, "a failed start waited out the emptying delay");
        return;
    }
    const TimeStamp expected =
        after.TimeSource == nullptr ? before.BeginStamp : AfterTimeSource(before.BeginStamp);
    Check(SameStamp(expected, after.BeginStamp), "the begin stamp is not what the time source wrote");
    Check(SameStamp(before.EndStamp, after.EndStamp), "a start changed the end stamp");
    // The emptying wait by the link clock: every reading advances it 1 ms, so
    // it is read once more than the whole milliseconds of the delay, at most.
    const double delayMs = before.EmptyingDelay * 1000.0;
    Check(static_cast<double>(clockCalls) >= delayMs, "the emptying wait ended early");
    Check(static_cast<double>(clockCalls) <= std::ceil(delayMs) + 2.0, "the emptying wait overran");
    Check(timeSource.calls == stampsBefore + (after.TimeSource != nullptr ? 1 : 0),
          "one begin stamp per start");
    host.exposureEndMs = NowMs() + static_cast<int64_t>(std::ceil(before.PoseSeconds * 1000.0));
}

void StopPose() {
    const PluginState before = State();
    const uint64_t accessesBefore = sim::PortAccesses();
    Check(PluginStopPose() == 1, "PluginStopPose answered false");
    Check(sim::PortAccesses() - accessesBefore <= StopAccessBound,
          "PluginStopPose polled past its handshake limits");
    Check(SameRecord(before, State()), "PluginStopPose changed the record");
    Check(!sim::InterruptsMasked(), "interrupts masked after PluginStopPose");
}

void ReadCCD(FuzzedDataProvider &input, const Host &host) {
    KeepWaitsShort();
    const PluginState before = State();
    const int32_t width = before.ImageWidth, height = before.ImageHeight;
    const bool sized = width >= 1 && width <= 768 && height >= 1 && height <= 512;
    if (sized && int64_t{width} * height > LargestImagePixels)
        return;
    // A host whose image is not the size the plug-in derived gives a 1 x 1 one:
    // the plug-in must not read it.
    GuardedImage image(sized ? width : 1, sized ? height : 1);
    enum class Hand { Image, NullVariable, NullTable, NullRow } hand = Hand::Image;
    const uint8_t handByte = input.ConsumeIntegral<uint8_t>();
    if (handByte < 12)
        hand = static_cast<Hand>(1 + handByte % 3);
    uint16_t ***target = image.Target();
    if (hand == Hand::NullVariable)
        target = nullptr;
    else if (hand == Hand::NullTable)
        image.Table() = nullptr;
    else if (hand == Hand::NullRow)
        image.Rows()[input.ConsumeIntegralInRange<size_t>(0, image.Rows().size() - 1)] = nullptr;

    const uint64_t accessesBefore = sim::PortAccesses();
    const uint64_t stampsBefore = timeSource.calls;
    const uint64_t disabledBefore = watch.interruptsDisabled, enabledBefore = watch.interruptsEnabled;
    watch.inReadout = true;
    watch.progressSeen = false;
    const int64_t calledMs = NowMs();
    watch.firstPixelDeadlineMs = std::max(host.exposureEndMs + FirstPixelGraceMs, calledMs + StallLimitMs);
    const bool read = PluginReadCCD(target) == 1;
    watch.inReadout = false;
    const int64_t returnedMs = NowMs();
    const PluginState &after = State();
    Trace("PluginReadCCD(%d x %d, hand %d) -> %d after %lld ms, %llu accesses\n", width, height,
          static_cast<int>(hand), read, static_cast<long long>(returnedMs - calledMs),
          static_cast<unsigned long long>(sim::PortAccesses() - accessesBefore));

    Check(!sim::InterruptsMasked(), "interrupts masked after PluginReadCCD");
    Check(watch.interruptsDisabled - disabledBefore == watch.interruptsEnabled - enabledBefore,
          "interrupts masked and unmasked unevenly");
    if (before.UsedUnderNT)
        Check(watch.interruptsDisabled == disabledBefore, "interrupts touched under NT");
    Check(image.GuardsIntact(), "written outside the host's image");
    if (hand != Hand::Image) {
        Check(!read, "a null image, table or row was read into");
        Check(sim::PortAccesses() == accessesBefore, "port traffic before the image was checked");
    }
    if (!read) {
        Check(SameStamp(before.EndStamp, after.EndStamp), "a failed readout changed the end stamp");
        Check(timeSource.calls == stampsBefore, "a failed readout called the time source");
        if (watch.progressSeen)
            Check(returnedMs - watch.lastProgressMs <= StallLimitMs + PollSlackMs,
                  "gave up over 1 s after progress");
        else
            Check(returnedMs <= watch.firstPixelDeadlineMs + PollSlackMs,
                  "gave up after the first-pixel grace");
    } else {
        Check(sized && hand == Hand::Image, "read into an image of no size");
        const TimeStamp expected =
            after.TimeSource == nullptr ? before.EndStamp : AfterTimeSource(before.EndStamp);
        Check(SameStamp(expected, after.EndStamp), "the end stamp is not what the time source wrote");
        Check(timeSource.calls == stampsBefore + (after.TimeSource != nullptr ? 1 : 0),
              "one end stamp per readout");
        if (after.TimeSource != nullptr)
            Check(timeSource.masked == !before.UsedUnderNT,
                  "end stamp not taken with interrupts as required");
    }
    Check(SameStamp(before.BeginStamp, after.BeginStamp), "a readout changed the begin stamp");
    PluginState unchanged = after;
    unchanged.EndStamp = before.EndStamp;
    Check(SameRecord(before, unchanged), "a readout changed the settings");
}

void Getters(FuzzedDataProvider &input) {
    std::array<uint16_t, 16> cells;
    cells.fill(GuardValue);
    const bool nulls = input.ConsumeIntegral<uint8_t>() < 16;
    uint16_t *at[7];
    for (int cell = 0; cell < 7; ++cell)
        at[cell] = nulls && input.ConsumeBool() ? nullptr : &cells[static_cast<size_t>(1 + 2 * cell)];
    const bool end = input.ConsumeBool();
    if (end) {
        PluginGetCCDDateEnd(at[0], at[1], at[2]);
        PluginGetCCDTimeEnd(at[3], at[4], at[5], at[6]);
    } else {
        PluginGetCCDDateBegin(at[0], at[1], at[2]);
        PluginGetCCDTimeBegin(at[3], at[4], at[5], at[6]);
    }
    const TimeStamp &stamp = end ? State().EndStamp : State().BeginStamp;
    const uint16_t values[7] = {stamp.year,   stamp.month,  stamp.day,        stamp.hour,
                                stamp.minute, stamp.second, stamp.millisecond};
    for (int cell = 0; cell < 7; ++cell) {
        const uint16_t held = cells[static_cast<size_t>(1 + 2 * cell)];
        Check(at[cell] == nullptr ? held == GuardValue : held == values[cell],
              "a getter wrote the wrong value");
        Check(cells[static_cast<size_t>(2 * cell)] == GuardValue, "a getter wrote outside its cells");
    }
}

void Describe(FuzzedDataProvider &input) {
    const PluginState before = State();
    const uint8_t binning = input.ConsumeIntegral<uint8_t>();
    Check((PluginIsAValidBinning(binning) == 1) == (binning == 1 || binning == 2 || binning == 4),
          "PluginIsAValidBinning");
    Check(PluginGetXSize() == 768 && PluginGetYSize() == 512, "sensor size");
    Check(std::strcmp(PluginGetName(), "Corvane 12 bits") == 0, "name");
    PluginSetTemperature(Real(input));
    PluginSetShutterCloseDelay(Real(input));
    PluginShutterOpen();
    PluginShutterClosed();
    PluginShutterSynchro();
    PluginAmpliOn();
    PluginAmpliOff();
    Check(PluginOpen() == 1 && PluginIsConnectedAndOK() == 1, "open and connected");
    PluginClose();
    Check(SameRecord(before, State()), "a description entry changed the record");
}

void RunInput(FuzzedDataProvider &input) {
    Host host;
    for (int call = 0; call < MaxCalls && input.remaining_bytes() > 0; ++call) {
        switch (input.ConsumeIntegralInRange<int>(0, 19)) {
        case 0: {
            const PluginState before = State();
            const uint16_t port = input.ConsumeBool() ? CameraBase : input.ConsumeIntegral<uint16_t>();
            PluginSetPort(port);
            Trace("PluginSetPort(0x%X)\n", port);
            PluginState stored = before;
            stored.Port = port;
            Check(SameRecord(stored, State()), "PluginSetPort stored something else");
            break;
        }
        case 1:
        case 2:
            SetWindow(input);
            break;
        case 3:
            SetBinning(input);
            break;
        case 4:
            SetReal(input, PluginSetPose, &PluginState::PoseSeconds, "PluginSetPose");
            break;
        case 5:
            SetReal(input, PluginSetEmptyingDelay, &PluginState::EmptyingDelay, "PluginSetEmptyingDelay");
            break;
        case 6:
            SetReal(input, PluginSetReadingDelay, &PluginState::ReadingDelay, "PluginSetReadingDelay");
            break;
        case 7: {
            const PluginState before = State();
            PluginSetPCMinusUT(Real(input));
            Check(SameRecord(before, State()), "PluginSetPCMinusUT changed the record");
            break;
        }
        case 8: {
            const bool nt = input.ConsumeBool();
            Trace("PluginIs%sUsedUnderNT()\n", nt ? "" : "Not");
            if (nt)
                PluginIsUsedUnderNT();
            else
                PluginIsNotUsedUnderNT();
            break;
        }
        case 9: {
            timeSource.cellsWritten = input.ConsumeIntegral<uint8_t>() & 0x7F;
            const bool none = input.ConsumeIntegralInRange<int>(0, 7) == 0;
            Trace("PluginSetHourServer(%s, cells 0x%02X)\n", none ? "null" : "writer",
                  timeSource.cellsWritten);
            PluginSetHourServer(none ? nullptr : &WritingTimeSource);
            break;
        }
        case 10:
        case 11:
        case 12:
            StartPose(host);
            break;
        case 13:
            Trace("PluginStopPose()\n");
            StopPose();
            break;
        case 14:
        case 15:
        case 16:
            ReadCCD(input, host);
            break;
        case 17:
            Getters(input);
            break;
        case 18:
            Describe(input);
            break;
        default:
            // The camera replugged, perhaps with another fault.
            ConfigureCamera(input);
            break;
        }
        Check(!sim::InterruptsMasked(), "interrupts left masked");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider input(data, size);
    watch = Watch{};
    watch.nowNs = int64_t{1000000} * 1000000; // a link clock well past the first-pixel grace of a zero end
    timeSource = TimeSourceRecord{};
    corvane::plugin::ResetState();
    ConfigureCamera(input);
    RunInput(input);
    return 0;
}
