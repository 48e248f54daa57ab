// One full-frame readout on the counting camera, for instruction counts under
// callgrind (bench/callgrind.sh): `readout_once plugin|baseline <settle reads>`.
#include "bench_support.h"
#include "counting_port.h"

#include <corvane/plugin.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Returns 2 for bad arguments, 1 when the plug-in reports failure and 0 after a completed readout.
int main(int argc, char **argv) {
    using namespace corvane::bench;
    const std::string mode = argc > 1 ? argv[1] : "";
    // A missing or non-numeric count becomes 0 and is turned away by the range check below.
    const long settleReads = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 0;
    if ((mode != "plugin" && mode != "baseline") || settleReads < 1 || settleReads > 100) {
        std::fprintf(stderr, "usage: readout_once plugin|baseline <settle reads 1..100>\n");
        return 2;
    }
    CountingPort::Reset(Base);
    ConfigureFullFrame(static_cast<uint32_t>(settleReads));
    // Baseline mode starts the exposure too, so both modes run the same setup and their
    // instruction counts differ by the readout.
    if (PluginStartPose() != 1) {
        std::fprintf(stderr, "readout_once: the exposure start failed\n");
        return 1;
    }
    HostImage image(FullWidth, FullHeight);
    if (mode == "plugin") {
        if (PluginReadCCD(&image.table) != 1) {
            std::fprintf(stderr, "readout_once: PluginReadCCD answered false\n");
            return 1;
        }
    } else {
        BaselineReadout(Base, FullWidth, FullHeight, static_cast<uint32_t>(settleReads), image.table);
    }
    // The totals run from the Reset above, so port accesses made while starting the exposure are
    // included.
    std::printf("%llu status reads, %llu control writes\n",
                static_cast<unsigned long long>(CountingPort::Counts().statusReads),
                static_cast<unsigned long long>(CountingPort::Counts().controlWrites));
    return 0;
}
