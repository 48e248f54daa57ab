// libFuzzer target: an input is a camera (port base, fault, fault pixel,
// settle, pace) and a sequence of host calls — every setter with any value, NaN, infinities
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
// Time is virtual: the camera's own clock, which is also the link's, moves on
// a step at each ClockMilliseconds reading (1 ms, or coarser: the input picks
// it) and at each port access (1 us, or none, or more), so the 1 s and 10 s
// bounds cost a few thousand polls at most and every run is deterministic.
// The camera's seam watch shows the fuzzer every call with its time. The
// decoder keeps what would only make the host wait short: exposures at most
// 20 s, emptying delays at most 30 s, settle counts at most 4 (a count too
// large to fit is still given: the readout refuses it); and what would only
// make the camera work: a start's image is at most 20000 pixels (a larger
// window loses rows first); a readout is not asked for when the camera's
// pauses before its pixels add up to over 20 s.
#include <corvane/plugin.h>

#include "guarded_image.h"
#include "link/registers.h"
#include "plugin/state.h"
#include "time_source_stub.h"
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
using corvane::test::GuardedImage;
using corvane::test::StampCells;
using corvane::test::TimeSourceStub;
constexpr uint16_t GuardValue = GuardedImage::GuardValue; // never a pixel: the wire carries 14 bits

constexpr uint16_t UsualBase = 0x378;
constexpr double MaxPoseSeconds = 50331.645;
constexpr double LongestExposureSeconds = 20.0;
constexpr double LongestEmptyingSeconds = 30.0;
constexpr double LongestPausesSeconds = 20.0;
constexpr double LargestQuickSettle = 4.5;
constexpr double SmallestRefusedSettle = 4294967295.5; // rounds to 2^32: does not fit
constexpr int64_t LargestImagePixels = 20000;
constexpr int MaxCalls = 48;

// Bounds the plug-in promises, in link-clock milliseconds.
constexpr int64_t StallLimitMs = 1000;
constexpr int64_t FirstPixelGraceMs = 10000;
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
    uint16_t controlRegister = 0; // the host's, wrapped to 16 bits as the link does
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
    return static_cast<int64_t>(sim::ClockNanoseconds() / 1000000u);
}

// The camera's virtual clock moves on by a step at each reading of the link's
// clock: what a poll may add to a bound is a step past the deadline, a
// millisecond of rounding, and the few microseconds of a settle's reads.
int64_t ReadingStepMs() {
    return static_cast<int64_t>(sim::Configuration().clockReadingNanoseconds / 1000000u);
}
int64_t PollSlackMs() {
    return 2 * ReadingStepMs() + 2;
}

// Every call on the seam, with the camera's clock at the call.
void WatchSeam(const sim::SeamCall &call, void *) {
    switch (call.kind) {
    case sim::SeamCall::Kind::ClockReading:
        ++watch.linkClockCalls;
        return;
    case sim::SeamCall::Kind::DisableInterrupts:
        ++watch.interruptsDisabled;
        return;
    case sim::SeamCall::Kind::EnableInterrupts:
        ++watch.interruptsEnabled;
        return;
    case sim::SeamCall::Kind::Read:
        return;
    case sim::SeamCall::Kind::Write:
        break;
    }
    const bool pixelStep = call.value == wire::ControlPixelTaken || call.value == wire::ControlIdle;
    if (!watch.inReadout || !pixelStep || call.address != watch.controlRegister)
        return;
    const auto atMs = static_cast<int64_t>(call.nanoseconds / 1000000u);
    if (watch.progressSeen)
        Check(atMs - watch.lastProgressMs <= StallLimitMs + PollSlackMs(), "over 1 s without progress");
    else
        Check(atMs <= watch.firstPixelDeadlineMs + PollSlackMs(), "first pixel taken after its grace");
    watch.progressSeen = true;
    watch.lastProgressMs = atMs;
}

// --- The host's time source ------------------------------------------------

bool SameStamp(const TimeStamp &a, const TimeStamp &b) {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
           a.minute == b.minute && a.second == b.second && a.millisecond == b.millisecond;
}

StampCells CellsOf(const TimeStamp &stamp) {
    return {stamp.year, stamp.month, stamp.day, stamp.hour, stamp.minute, stamp.second, stamp.millisecond};
}

// What the stamp must hold after one call of the time source.
TimeStamp AfterTimeSource(const TimeStamp &stamp) {
    const StampCells cells = TimeSourceStub::After(CellsOf(stamp));
    return {cells[0], cells[1], cells[2], cells[3], cells[4], cells[5], cells[6]};
}

// Interrupts masked at the time source's last call.
bool maskedAtStamp = false;
void NoteMask() {
    maskedAtStamp = sim::InterruptsMasked();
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

// --- The host's image with guards: 4 cells beside each row, a row above and below.

GuardedImage MakeImage(int32_t width, int32_t height) {
    return GuardedImage(width, height, 4, 1);
}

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
    // Mostly the usual port; sometimes the top of the I/O space, where the
    // camera's registers wrap to 0x0000 and 0x0001, or anywhere.
    static constexpr uint16_t Bases[] = {UsualBase, UsualBase, UsualBase, UsualBase, 0xFFFF, 0xFFFE, 0x0000};
    sim::CameraConfig config;
    config.base = input.ConsumeIntegralInRange<int>(0, 15) == 0 ? input.ConsumeIntegral<uint16_t>()
                                                                : input.PickValueInArray(Bases);
    config.seed = input.ConsumeIntegral<uint8_t>();
    config.fault = input.PickValueInArray(Faults);
    config.faultPixel = input.ConsumeIntegralInRange<uint64_t>(0, 600);
    config.nibbleSettleReads = input.ConsumeIntegralInRange<uint32_t>(0, 4);
    config.pixelPauseMicroseconds =
        input.ConsumeBool() ? 0 : input.ConsumeIntegralInRange<uint32_t>(0, 1500000);
    // Virtual time's steps: a port access of 1 us (or none, or a slower
    // port), a clock reading of 1 ms or coarser, so that the waits cost fewer polls.
    static constexpr uint64_t AccessSteps[] = {1000, 1000, 0, 250, 3000};
    static constexpr uint64_t ReadingStepsMs[] = {1, 1, 3, 10, 25};
    config.accessNanoseconds = input.PickValueInArray(AccessSteps);
    config.clockReadingNanoseconds = input.PickValueInArray(ReadingStepsMs) * 1000000u;
    return config;
}

void ConfigureCamera(FuzzedDataProvider &input) {
    const sim::CameraConfig config = Camera(input);
    Trace("camera at 0x%X: fault %d at pixel %llu, settle %u, pause %u us; steps %llu ns, %llu ns\n",
          config.base, static_cast<int>(config.fault), static_cast<unsigned long long>(config.faultPixel),
          config.nibbleSettleReads, config.pixelPauseMicroseconds,
          static_cast<unsigned long long>(config.accessNanoseconds),
          static_cast<unsigned long long>(config.clockReadingNanoseconds));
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

// What the decoder keeps small: an exposure whose image the host would never
// read (over LargestImagePixels) still has the camera render it when it ends.
// Such a window loses rows, keeping its columns, so that the frame's
// coordinates still reach the high bytes.
void KeepImagesSmall() {
    const PluginState &state = State();
    const bool valid = state.X1 >= 1 && state.X1 < state.X2 && state.X2 <= 768 && state.Y1 >= 1 &&
                       state.Y1 < state.Y2 && state.Y2 <= 512 && state.Binning >= 1 && state.Binning <= 4;
    if (!valid)
        return;
    const int32_t width = (state.X2 - state.X1 + 1) / state.Binning;
    const int32_t height = (state.Y2 - state.Y1 + 1) / state.Binning;
    if (int64_t{width} * height <= LargestImagePixels)
        return;
    const int32_t rows = std::max<int32_t>(2, LargestImagePixels / width * state.Binning);
    const int32_t y1 = std::min(state.Y1, 511);
    const int32_t y2 = std::min(512, y1 + rows - 1);
    Check(PluginSetWindow(state.X1, y1, state.X2, y2) == 1, "a smaller window refused");
}

void StartPose(Host &host) {
    KeepWaitsShort();
    KeepImagesSmall();
    const PluginState before = State();
    const uint64_t accessesBefore = sim::PortAccesses();
    const uint64_t stampsBefore = TimeSourceStub::Calls();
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
        Check(TimeSourceStub::Calls() == stampsBefore, "a failed start called the time source");
        Check(clockCalls == 0, "a failed start waited out the emptying delay");
        return;
    }
    const TimeStamp expected =
        after.TimeSource == nullptr ? before.BeginStamp : AfterTimeSource(before.BeginStamp);
    Check(SameStamp(expected, after.BeginStamp), "the begin stamp is not what the time source wrote");
    Check(SameStamp(before.EndStamp, after.EndStamp), "a start changed the end stamp");
    // The emptying wait by the link clock: every reading advances it one
    // step, so it is read once more than the steps of the delay, at most.
    const double delaySteps = before.EmptyingDelay * 1000.0 / static_cast<double>(ReadingStepMs());
    Check(static_cast<double>(clockCalls) >= delaySteps, "the emptying wait ended early");
    Check(static_cast<double>(clockCalls) <= std::ceil(delaySteps) + 2.0, "the emptying wait overran");
    Check(TimeSourceStub::Calls() == stampsBefore + (after.TimeSource != nullptr ? 1 : 0),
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
    // A slow camera's pauses before each pixel, added up over the image: the
    // host would only wait longer.
    const double pausesSeconds =
        static_cast<double>(width) * height * sim::Configuration().pixelPauseMicroseconds / 1e6;
    if (sized && pausesSeconds > LongestPausesSeconds)
        return;
    // A host whose image is not the size the plug-in derived gives a 1 x 1 one:
    // the plug-in must not read it.
    GuardedImage image = MakeImage(sized ? width : 1, sized ? height : 1);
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
    const uint64_t stampsBefore = TimeSourceStub::Calls();
    const uint64_t disabledBefore = watch.interruptsDisabled, enabledBefore = watch.interruptsEnabled;
    watch.controlRegister = static_cast<uint16_t>(before.Port + wire::ControlOffset);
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
        Check(TimeSourceStub::Calls() == stampsBefore, "a failed readout called the time source");
        if (watch.progressSeen)
            Check(returnedMs - watch.lastProgressMs <= StallLimitMs + PollSlackMs(),
                  "gave up over 1 s after progress");
        else
            Check(returnedMs <= watch.firstPixelDeadlineMs + PollSlackMs(),
                  "gave up after the first-pixel grace");
    } else {
        Check(sized && hand == Hand::Image, "read into an image of no size");
        const TimeStamp expected =
            after.TimeSource == nullptr ? before.EndStamp : AfterTimeSource(before.EndStamp);
        Check(SameStamp(expected, after.EndStamp), "the end stamp is not what the time source wrote");
        Check(TimeSourceStub::Calls() == stampsBefore + (after.TimeSource != nullptr ? 1 : 0),
              "one end stamp per readout");
        if (after.TimeSource != nullptr)
            Check(maskedAtStamp == !before.UsedUnderNT, "end stamp not taken with interrupts as required");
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
            const uint16_t port =
                input.ConsumeBool() ? sim::Configuration().base : input.ConsumeIntegral<uint16_t>();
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
            const auto cellsWritten = static_cast<uint8_t>(input.ConsumeIntegral<uint8_t>() & 0x7F);
            TimeSourceStub::WriteCells(cellsWritten);
            const bool none = input.ConsumeIntegralInRange<int>(0, 7) == 0;
            Trace("PluginSetHourServer(%s, cells 0x%02X)\n", none ? "null" : "writer", cellsWritten);
            PluginSetHourServer(none ? nullptr : &TimeSourceStub::Stamp);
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
        Check(TimeSourceStub::NullCells() == 0, "time source given a null cell");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider input(data, size);
    watch = Watch{};
    TimeSourceStub::Reset();
    TimeSourceStub::OnCall(&NoteMask);
    maskedAtStamp = false;
    corvane::plugin::ResetState();
    ConfigureCamera(input);
    // Virtual time, the same for every run of an input: a link clock well
    // past the first-pixel grace of an exposure that ended at 0.
    sim::SetClock(uint64_t{1000000} * 1000000000);
    sim::WatchSeam(&WatchSeam, nullptr);
    RunInput(input);
    sim::WatchSeam(nullptr, nullptr);
    return 0;
}
