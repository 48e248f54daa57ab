// The Linux backend's three bindings, each driving the same full-frame
// readout: the system calls each makes per register access, counted through
// the backend's system-call stand-ins (a camera that is always ready sits on
// the port), and the frame's time on a real port modelled from those counts.
// The model: 1 us of bus time per register access, plus one ioctl round trip
// for each system call. The ioctl's cost is a figure measured on a machine
// with ppdev (0.46 us); BM_IoctlRoundTrip measures the round trip of a cheap
// ioctl on this machine for comparison. The wall time of the binding rows is
// the stand-ins' and means nothing.
#include "link/port_seam.h"
#include "link/readout.h"
#include "system_stand_in.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace system = corvane::test::linux_system;
using corvane::link::ReadImage;
using corvane::link::ReadoutOutcome;
using corvane::link::ReadoutRequest;
using corvane::link::ReadoutResult;

constexpr uint16_t Base = 0x378;
constexpr int32_t Width = 768;
constexpr int32_t Height = 512;
constexpr double BusSecondsPerAccess = 1e-6;
constexpr double PpdevIoctlSeconds = 0.46e-6;

enum Binding { Ppdev, Direct, ClaimedDirect };

// A /proc tree of the benchmark's own for the stand-ins, removed at the end.
class ScratchTree {
  public:
    ScratchTree() {
        std::string pattern = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
    }
    ~ScratchTree() {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    ScratchTree(const ScratchTree &) = delete;
    ScratchTree &operator=(const ScratchTree &) = delete;
    const std::string &Path() const { return path_; }

  private:
    std::string path_;
};

void NoStamp(void *) {}

void BM_ReadoutSystemCalls(benchmark::State &state, Binding binding, uint32_t settleReads) {
    ScratchTree tree;
    if (tree.Path().empty()) {
        state.SkipWithError("no temporary directory");
        return;
    }
    system::Reset(tree.Path());
    if (binding != Direct)
        system::AddDevice({0, Base, false, false, false, false, 0});
    system::GrantDirectIo(binding != Ppdev);
    system::AttachCamera(Base);
    system::Record(false);
    if (!PortOpen(Base)) {
        state.SkipWithError("PortOpen refused the stand-in port");
        return;
    }
    // What the readout's own PortOpen of the bound base costs, apart.
    const system::Counts opening = system::Count();
    PortOpen(Base);
    const auto openCalls = static_cast<double>(system::Count().systemCalls - opening.systemCalls);

    std::vector<uint16_t> cells(static_cast<std::size_t>(Width) * Height);
    std::vector<uint16_t *> rows(Height);
    for (int32_t row = 0; row < Height; ++row)
        rows[static_cast<std::size_t>(row)] = cells.data() + static_cast<std::size_t>(row) * Width;
    const ReadoutRequest request{Base, Width, Height, settleReads, false, 0};

    system::Counts before{};
    system::Counts after{};
    uint64_t frames = 0;
    for (auto _ : state) {
        before = system::Count();
        const ReadoutOutcome outcome = ReadImage(request, rows.data(), {NoStamp, nullptr});
        after = system::Count();
        if (outcome.result != ReadoutResult::Complete) {
            state.SkipWithError("the readout did not complete");
            break;
        }
        ++frames;
        benchmark::DoNotOptimize(cells.data());
    }
    PortOpen(0);
    if (frames == 0)
        return;

    // Of the last frame, whose system calls include those of its PortOpen.
    const auto accesses = static_cast<double>(after.registerAccesses - before.registerAccesses);
    const auto calls = static_cast<double>(after.systemCalls - before.systemCalls);
    const double floor = accesses * BusSecondsPerAccess;
    const double modelled = floor + calls * PpdevIoctlSeconds;
    state.counters["accesses"] = accesses;
    state.counters["open_syscalls"] = openCalls;
    state.counters["syscalls_per_access"] = (calls - openCalls) / accesses;
    state.counters["bus_floor_s"] = floor;
    state.counters["modelled_s"] = modelled;
    state.counters["x_floor"] = modelled / floor;
}

// One ioctl round trip on this machine: FIONREAD on an empty pipe, which the
// kernel answers at once.
void BM_IoctlRoundTrip(benchmark::State &state) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        state.SkipWithError("no pipe");
        return;
    }
    int waiting = 0;
    for (auto _ : state) {
        if (ioctl(ends[0], FIONREAD, &waiting) != 0) {
            state.SkipWithError("FIONREAD failed");
            break;
        }
        benchmark::DoNotOptimize(waiting);
    }
    close(ends[0]);
    close(ends[1]);
}

} // namespace

BENCHMARK(BM_IoctlRoundTrip);

int main(int argc, char **argv) {
    const struct {
        const char *name;
        Binding binding;
    } bindings[] = {{"ppdev", Ppdev}, {"direct", Direct}, {"claimed_direct", ClaimedDirect}};
    for (const uint32_t settle : {1u, 3u}) {
        for (const auto &binding : bindings) {
            const std::string name =
                std::string("BM_ReadoutSystemCalls/") + binding.name + "/N:" + std::to_string(settle);
            benchmark::RegisterBenchmark(name.c_str(), BM_ReadoutSystemCalls, binding.binding, settle)
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
