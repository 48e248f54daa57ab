// The plug-in on a camera that is always ready: what its readout costs beyond
// the port accesses themselves, how many accesses a pixel takes, and how
// closely the emptying wait keeps to the delay asked for.
#include "bench_support.h"
#include "counting_port.h"

#include "plugin/state.h"

#include <corvane/plugin.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

using namespace corvane::bench;

constexpr double FullFramePixels = double{FullWidth} * FullHeight;
constexpr double SecondsPerAccessOnTheBus = 1e-6;

benchmark::Counter PerPixel(double total) {
    return benchmark::Counter(total / FullFramePixels);
}

benchmark::Counter NanosecondsPerPixel() {
    // Inverted rate: seconds per pixel; scaled to ns in the report.
    return benchmark::Counter(FullFramePixels,
                              benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

bool StartFullFrame(benchmark::State &state, uint32_t settleReads) {
    CountingPort::Reset(Base);
    ConfigureFullFrame(settleReads);
    if (PluginStartPose() != 1) {
        state.SkipWithError("the counting camera refused the exposure start");
        return false;
    }
    return true;
}

// A full frame through PluginReadCCD.
void BM_ReadoutPlugin(benchmark::State &state) {
    const auto settleReads = static_cast<uint32_t>(state.range(0));
    if (!StartFullFrame(state, settleReads))
        return;
    HostImage image(FullWidth, FullHeight);
    for (auto _ : state) {
        if (PluginReadCCD(&image.table) != 1) {
            state.SkipWithError("PluginReadCCD answered false");
            break;
        }
        benchmark::DoNotOptimize(image.cells.data());
        benchmark::ClobberMemory();
    }
    state.counters["s_per_pixel"] = NanosecondsPerPixel();
}

// The same accesses in the same order, from the bare loop.
void BM_ReadoutBaseline(benchmark::State &state) {
    const auto settleReads = static_cast<uint32_t>(state.range(0));
    if (!StartFullFrame(state, settleReads))
        return;
    HostImage image(FullWidth, FullHeight);
    for (auto _ : state) {
        BaselineReadout(Base, FullWidth, FullHeight, settleReads, image.table);
        benchmark::DoNotOptimize(image.cells.data());
        benchmark::ClobberMemory();
    }
    state.counters["s_per_pixel"] = NanosecondsPerPixel();
}

// The accesses of one full-frame readout, counted, and the frame time they
// give on a real port at 1 us per access.
void BM_AccessesPerPixel(benchmark::State &state) {
    const auto settleReads = static_cast<uint32_t>(state.range(0));
    if (!StartFullFrame(state, settleReads))
        return;
    HostImage image(FullWidth, FullHeight);
    PortCounts counts;
    for (auto _ : state) {
        const PortCounts before = CountingPort::Counts();
        const bool read = PluginReadCCD(&image.table) == 1;
        const PortCounts &after = CountingPort::Counts();
        counts.statusReads = after.statusReads - before.statusReads;
        counts.controlWrites = after.controlWrites - before.controlWrites;
        counts.otherReads = (after.otherReads - before.otherReads) + (after.dataWrites - before.dataWrites) +
                            (after.otherWrites - before.otherWrites);
        if (!read) {
            state.SkipWithError("PluginReadCCD answered false");
            return;
        }
    }
    const auto pixels = static_cast<uint64_t>(FullFramePixels);
    if (counts.statusReads != pixels * (5 * settleReads + 1) || counts.controlWrites != pixels * 5 ||
        counts.otherReads != 0) {
        char message[160];
        std::snprintf(message, sizeof message,
                      "unexpected traffic: %llu status reads, %llu control writes, %llu other",
                      static_cast<unsigned long long>(counts.statusReads),
                      static_cast<unsigned long long>(counts.controlWrites),
                      static_cast<unsigned long long>(counts.otherReads));
        state.SkipWithError(message);
        return;
    }
    const double accesses = static_cast<double>(counts.statusReads + counts.controlWrites);
    state.counters["status_reads_per_pixel"] = PerPixel(static_cast<double>(counts.statusReads));
    state.counters["control_writes_per_pixel"] = PerPixel(static_cast<double>(counts.controlWrites));
    state.counters["frame_s_at_1us"] = benchmark::Counter(accesses * SecondsPerAccessOnTheBus);
}

double Percentile(std::vector<double> sorted, double fraction) {
    std::sort(sorted.begin(), sorted.end());
    const auto index = static_cast<size_t>(fraction * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[index];
}

// Spins for 0..999 us, so that the calls fall at every phase of the
// millisecond clock instead of locking onto its ticks.
void SpinRandomPhase(uint32_t &seed) {
    seed = seed * 1664525u + 1013904223u;
    const int64_t untilNs = SteadyNanoseconds() + static_cast<int64_t>((seed >> 8) % 1000) * 1000;
    while (SteadyNanoseconds() < untilNs) {
    }
}

// PluginStartPose with an emptying delay of range(0) ms: how far past the
// delay it returns, measured from the clock note that opens the wait (the
// first ClockMilliseconds call) and from the call itself. Negative: early.
void BM_EmptyingWait(benchmark::State &state) {
    const double delayMs = static_cast<double>(state.range(0));
    CountingPort::Reset(Base);
    ConfigureFullFrame(1, delayMs / 1000.0);
    std::vector<double> pastWaitUs;
    std::vector<double> pastCallUs;
    uint32_t seed = 1;
    for (auto _ : state) {
        state.PauseTiming();
        SpinRandomPhase(seed);
        state.ResumeTiming();
        CountingPort::ArmClockNote();
        const int64_t calledNs = SteadyNanoseconds();
        const bool started = PluginStartPose() == 1;
        const int64_t returnedNs = SteadyNanoseconds();
        if (!started) {
            state.SkipWithError("the counting camera refused the exposure start");
            return;
        }
        const double delayNs = delayMs * 1e6;
        pastWaitUs.push_back(
            (static_cast<double>(returnedNs - CountingPort::ClockNoteNanoseconds()) - delayNs) / 1e3);
        pastCallUs.push_back((static_cast<double>(returnedNs - calledNs) - delayNs) / 1e3);
    }
    state.counters["wait_median_us"] = Percentile(pastWaitUs, 0.5);
    state.counters["wait_p99_us"] = Percentile(pastWaitUs, 0.99);
    state.counters["wait_worst_us"] = *std::max_element(pastWaitUs.begin(), pastWaitUs.end());
    state.counters["wait_best_us"] = *std::min_element(pastWaitUs.begin(), pastWaitUs.end());
    state.counters["call_median_us"] = Percentile(pastCallUs, 0.5);
    state.counters["call_p99_us"] = Percentile(pastCallUs, 0.99);
    state.counters["call_worst_us"] = *std::max_element(pastCallUs.begin(), pastCallUs.end());
    state.counters["call_best_us"] = *std::min_element(pastCallUs.begin(), pastCallUs.end());
}

BENCHMARK(BM_ReadoutPlugin)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadoutBaseline)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AccessesPerPixel)->Arg(1)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmptyingWait)->Arg(1)->Iterations(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmptyingWait)->Arg(10)->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmptyingWait)->Arg(100)->Iterations(50)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
