// The virtual camera's cost: per port access, per full-frame readout through
// the plug-in's entries, and per generated image.
#include <corvane/plugin.h>

#include "sky.h"
#include "sky_model.h"
#include "virtual_camera.h"

#include "link/port_seam.h"
#include "plugin/description.h"
#include "plugin/state.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

// A status read of an idle camera: the cheapest step of the state machine.
void IdleStatusRead(benchmark::State &state) {
    corvane::sim::Configure(corvane::sim::CameraConfig{});
    for (auto _ : state)
        benchmark::DoNotOptimize(PortRead(0x379));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(IdleStatusRead);

// 768 x 512 at binning 1 with one read per settle: 11 accesses a pixel, about 4.3 million.
void FullFrameReadout(benchmark::State &state) {
    const auto binning = static_cast<int32_t>(state.range(0));
    corvane::plugin::ResetState();
    corvane::sim::Configure(corvane::sim::CameraConfig{});
    PluginSetPort(0x378);
    using corvane::plugin::SensorHeight, corvane::plugin::SensorWidth;
    PluginSetWindow(1, 1, SensorWidth, SensorHeight);
    PluginSetBinning(binning);
    PluginSetPose(0.001); // 0 ticks
    PluginSetEmptyingDelay(0.001);
    PluginSetReadingDelay(1.0);
    PluginIsUsedUnderNT();
    const int32_t width = SensorWidth / binning, height = SensorHeight / binning;
    std::vector<uint16_t> cells(static_cast<size_t>(width) * static_cast<size_t>(height));
    std::vector<uint16_t *> rows;
    for (int32_t row = 0; row < height; ++row)
        rows.push_back(cells.data() + static_cast<size_t>(row) * static_cast<size_t>(width));
    uint16_t **table = rows.data();

    uint64_t accesses = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!PluginStartPose()) {
            state.SkipWithError("the exposure did not start");
            break;
        }
        const uint64_t before = corvane::sim::PortAccesses();
        state.ResumeTiming();
        if (!PluginReadCCD(&table)) {
            state.SkipWithError("the readout failed");
            break;
        }
        accesses += corvane::sim::PortAccesses() - before;
    }
    state.SetItemsProcessed(static_cast<int64_t>(accesses));
    state.counters["accesses"] =
        benchmark::Counter(static_cast<double>(accesses), benchmark::Counter::kAvgIterations);
    state.counters["ns_per_access"] = benchmark::Counter(
        static_cast<double>(accesses), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(FullFrameReadout)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void RenderFullFrame(benchmark::State &state) {
    const corvane::sim::SkyScene scene = corvane::sim::MakeSky(1);
    const auto binning = static_cast<int32_t>(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(corvane::sim::RenderSky(
            scene, 1, 1.0, {1, 1, corvane::sim::SkySensorWidth, corvane::sim::SkySensorHeight, binning}));
}
BENCHMARK(RenderFullFrame)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

// A full frame of the sky at a pointing, as the camera makes it at the end of
// an exposure: the catalogue and faint stars round the pointing, projected,
// then rendered through the optics with noise. Focal length in mm (the wider
// the field, the more stars); aim: under 50 ms.
void CatalogueFullFrame(benchmark::State &state) {
    corvane::sim::SkyModel model;
    model.Configure(1, {}, corvane::sim::SceneKind::Sky);
    corvane::sim::SkyState pointing;
    pointing.ra = 83.82; // Orion's sword
    pointing.dec = -5.39;
    pointing.focalLengthMm = static_cast<double>(state.range(0));
    size_t stars = 0;
    uint64_t frame = 0;
    for (auto _ : state) {
        // A pointing of its own each frame (a few arcseconds apart), so that
        // every frame looks its stars up.
        pointing.ra = 83.82 + static_cast<double>(frame % 2) * 0.001;
        const corvane::sim::SkyScene scene = model.SceneFor(pointing, 0.0, 10.0);
        stars = scene.stars.size();
        benchmark::DoNotOptimize(corvane::sim::RenderSky(scene, ++frame, 10.0, {1, 1, 768, 512, 1}));
    }
    state.counters["stars"] = static_cast<double>(stars);
}
BENCHMARK(CatalogueFullFrame)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond);

} // namespace
