// corvane-capture's configuration file read whole through the command line:
// a file of N header lines, up to the 64 KiB the tool reads, and a file whose
// first line is bad. The time grows with N and no faster (the tool once took
// quadratic time over a file of many lines).
#include "capture_options.h"
#include "config_file.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

namespace capture = corvane::capture;

std::string WriteConfig(const std::string &name, const std::string &text) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("corvane-config-bench-" + std::to_string(getpid()) + name);
    std::ofstream(path) << text;
    return path.string();
}

void Parse(benchmark::State &state, const std::string &path, bool expectRead) {
    const char *arguments[] = {"corvane-capture", "--config", path.c_str()};
    for (auto _ : state) {
        const capture::ParsedCommandLine parsed = capture::ParseCommandLine(3, arguments);
        if (parsed.options.has_value() != expectRead) {
            state.SkipWithError(parsed.error.c_str());
            break;
        }
        benchmark::DoNotOptimize(parsed);
    }
}

void BM_ConfigOfHeaderLines(benchmark::State &state) {
    std::string text;
    for (int64_t i = 0; i < state.range(0); ++i)
        text += "header = K" + std::to_string(i) + "=" + std::to_string(i) + "\n";
    if (text.size() > capture::LargestConfigBytes) {
        state.SkipWithError("larger than the tool reads");
        return;
    }
    const std::string path = WriteConfig("-headers.ini", text);
    Parse(state, path, true);
    std::filesystem::remove(path);
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ConfigOfHeaderLines)->RangeMultiplier(4)->Range(16, 2048)->Complexity(benchmark::oN);

void BM_ConfigWhoseFirstLineIsBad(benchmark::State &state) {
    const std::string path = WriteConfig("-garbage.ini", std::string(capture::LargestConfigBytes, 'x'));
    Parse(state, path, false);
    std::filesystem::remove(path);
}
BENCHMARK(BM_ConfigWhoseFirstLineIsBad);

} // namespace

BENCHMARK_MAIN();
