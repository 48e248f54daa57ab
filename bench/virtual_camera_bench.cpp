// The virtual camera behind the plug-in: what one port access costs it during
// a full-frame readout, and what rendering its sky costs at the end of an
// exposure.
#include "bench_support.h"

#include "link/port_seam.h"
#include "link/registers.h"
#include "virtual_camera.h"

#include <corvane/plugin.h>

#include <benchmark/benchmark.h>

namespace {

using namespace corvane::bench;
namespace sim = corvane::sim;

// The shortest exposure the camera takes: one tick.
constexpr double ExposureSeconds = 0.003;

// Starts a full frame and moves the camera's virtual clock past the end of its
// exposure. The status read at the end makes the camera render its image, so
// that what follows is the readout alone.
bool ExposeFullFrame(uint32_t settleReads) {
    sim::CameraConfig config;
    config.base = Base;
    sim::Configure(config);
    ConfigureFullFrame(settleReads);
    PluginSetPose(ExposureSeconds);
    if (PluginStartPose() != 1)
        return false;
    sim::AdvanceClock(5'000'000);
    return true;
}

void BM_SimReadout(benchmark::State &state) {
    const auto settleReads = static_cast<uint32_t>(state.range(0));
    HostImage image(FullWidth, FullHeight);
    double accesses = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!ExposeFullFrame(settleReads)) {
            state.SkipWithError("the virtual camera refused the exposure start");
            return;
        }
        PortRead(static_cast<uint16_t>(Base + corvane::wire::StatusOffset));
        const uint64_t before = sim::PortAccesses();
        state.ResumeTiming();
        const bool read = PluginReadCCD(&image.table) == 1;
        state.PauseTiming();
        accesses += static_cast<double>(sim::PortAccesses() - before);
        state.ResumeTiming();
        if (!read) {
            state.SkipWithError("PluginReadCCD answered false");
            return;
        }
    }
    state.counters["s_per_access"] =
        benchmark::Counter(accesses, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["s_per_pixel"] =
        benchmark::Counter(double{FullWidth} * FullHeight,
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The first status read after the exposure: the camera renders the full frame.
void BM_SimSkyRender(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        if (!ExposeFullFrame(1)) {
            state.SkipWithError("the virtual camera refused the exposure start");
            return;
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(PortRead(static_cast<uint16_t>(Base + corvane::wire::StatusOffset)));
    }
}

BENCHMARK(BM_SimReadout)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_SimSkyRender)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

BENCHMARK_MAIN();
