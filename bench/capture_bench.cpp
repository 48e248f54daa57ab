// A whole capture as a host makes it, split into its phases: the virtual
// camera's plug-in loaded by path, a full frame of 0.01 s with the capture
// tool's default delays, FITS encoding with cfitsio, the file written.
#include "host/files/output_file.h"
#include "host/fits/fits_keywords.h"
#include "host/fits/fits_writer.h"
#include "host/session/image_buffer.h"
#include "host/session/plugin_loader.h"
#include "host/session/utc_time_source.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace {

namespace host = corvane::host;
using Clock = std::chrono::steady_clock;

constexpr double ExposureSeconds = 0.01;
constexpr double EmptyingDelaySeconds = 0.2; // the capture tool's defaults
constexpr double ReadingDelay = 2.0;

// The double representation keeps fractions, so 1500 microseconds come out as 0.0015.
double Seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

// Loads and configures the plug-in once, then takes a clock reading at each phase boundary of a
// capture. The end of one phase is the start of the next, so the five sums together cover an
// iteration without gaps.
void BM_CapturePhases(benchmark::State &state) {
    std::string error;
    const std::unique_ptr<host::PluginLibrary> plugin = host::PluginLibrary::Load(CORVANE_SIM_LIBRARY, error);
    if (!plugin) {
        state.SkipWithError(error.c_str());
        return;
    }
    // This reference belongs to the loaded library, so plugin has to stay alive for as long as
    // entries is used.
    const host::PluginEntries &entries = plugin->Entries();
    // The size comes from the plug-in itself, so the window, the image buffer and the header
    // record agree.
    const int32_t width = entries.PluginGetXSize(), height = entries.PluginGetYSize();
    entries.PluginSetPort(0x378);
    entries.PluginSetWindow(1, 1, width, height);
    entries.PluginSetBinning(1);
    entries.PluginSetPose(ExposureSeconds);
    entries.PluginSetEmptyingDelay(EmptyingDelaySeconds);
    entries.PluginSetReadingDelay(ReadingDelay);
    entries.PluginIsNotUsedUnderNT();
    entries.PluginSetHourServer(&host::UtcHourServer);

    const std::filesystem::path path = std::filesystem::temp_directory_path() / "corvane-capture-bench.fits";
    // Allocated once and reused by each iteration, which keeps the allocation out of the readout
    // time.
    host::ImageBuffer image(width, height);
    host::FrameRecord record;
    record.window = {1, 1, width, height};
    record.countedExposureSeconds = ExposureSeconds;
    record.cameraName = entries.PluginGetName();
    record.pixelWidthUm = entries.PluginGetXPixelSize();
    record.pixelHeightUm = entries.PluginGetYPixelSize();
    // Fixed begin and end times give the same header on each run. The header is built here, ahead
    // of the loop, so fits_encode_s covers the encoding but not the making of the keywords.
    record.begin = record.end = {2026, 12, 22, 10, 30, 36, 597};
    std::vector<host::FitsKeyword> header = host::CameraKeywords(record);
    header.push_back({"CREATOR", std::string("capture_bench"), "program that wrote this file"});

    double start = 0, exposure = 0, readout = 0, encode = 0, write = 0;
    for (auto _ : state) {
        const Clock::time_point called = Clock::now();
        if (entries.PluginStartPose() != 1) {
            state.SkipWithError("PluginStartPose answered false");
            // SkipWithError does not leave the loop by itself. Breaking instead of returning still
            // reaches the file removal and the counters below.
            break;
        }
        const Clock::time_point started = Clock::now();
        // The deadline counts from the return of PluginStartPose, not from its call, so the
        // emptying delay does not eat into the exposure. A late wake-up shows in exposure_s, not
        // in readout_s.
        std::this_thread::sleep_until(started + std::chrono::duration<double>(ExposureSeconds));
        const Clock::time_point exposed = Clock::now();
        if (entries.PluginReadCCD(image.ReadoutTarget()) != 1) {
            state.SkipWithError("PluginReadCCD answered false");
            break;
        }
        const Clock::time_point readOut = Clock::now();
        const auto bytes = host::EncodeFits(image, header, error);
        if (!bytes) {
            state.SkipWithError(error.c_str());
            break;
        }
        const Clock::time_point encoded = Clock::now();
        // Replace is needed from the second iteration on, when the file of the one before is still
        // there.
        if (!host::WriteWholeFile(path.string(), *bytes, host::ExistingFile::Replace, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        const Clock::time_point written = Clock::now();
        start += Seconds(started - called);
        exposure += Seconds(exposed - started);
        readout += Seconds(readOut - exposed);
        encode += Seconds(encoded - readOut);
        write += Seconds(written - encoded);
    }
    // If the loop stopped before a file was written, remove finds nothing and returns false
    // without throwing.
    std::filesystem::remove(path);
    // Divides each sum by the number of iterations: 20 starts adding up to 5 s are reported as
    // 0.25.
    const auto perCapture = benchmark::Counter::kAvgIterations;
    state.counters["start_s"] = benchmark::Counter(start, perCapture);
    state.counters["exposure_s"] = benchmark::Counter(exposure, perCapture);
    state.counters["readout_s"] = benchmark::Counter(readout, perCapture);
    state.counters["fits_encode_s"] = benchmark::Counter(encode, perCapture);
    state.counters["file_write_s"] = benchmark::Counter(write, perCapture);
}

// Real time is used because the exposure is spent asleep, which CPU time would leave out.
BENCHMARK(BM_CapturePhases)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
