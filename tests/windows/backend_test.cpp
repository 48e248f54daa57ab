// The Windows port backend where the process has no port access (wine, or NT
// without a helper driver): every refusable instruction is refused without a
// crash, and the clock counts milliseconds.
//
// Exit code 0 when every check passed, 1 with one line per failed check.
#include "link/port_seam.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdint>
#include <cstdio>

namespace {

int failures = 0;

void Check(bool ok, const char *what) {
    if (!ok) {
        ++failures;
        std::printf("FAIL: %s\n", what);
    }
}

} // namespace

int main() {
    static constexpr struct {
        uint16_t base;
        const char *what;
    } refused[] = {
        {0x378, "PortOpen(0x378) answered true without port access"},
        {0x278, "PortOpen(0x278) answered true without port access"},
        {0xE800, "PortOpen(0xE800) answered true without port access"},
        {0x0000, "PortOpen(0) answered true: no parallel port sits below 0x100"},
        {0x0060, "PortOpen(0x60) answered true: no parallel port sits below 0x100"},
        {0xFFFE, "PortOpen(0xFFFE) answered true: its registers would run past the last port"},
    };
    for (const auto &port : refused)
        Check(!PortOpen(port.base), port.what);
    // Asked again: the refusal is found out on every open, not once.
    Check(!PortOpen(0x378), "PortOpen(0x378) answered true the second time");

    // Refused by the platform, the interrupt calls must leave the process running.
    DisableInterrupts();
    EnableInterrupts();

    // Milliseconds, not counter ticks or seconds: a 200 ms sleep reads as
    // roughly 200. Generous bounds; this is about the unit, not the timing.
    const uint64_t beforeMs = ClockMilliseconds();
    Sleep(200);
    const uint64_t afterMs = ClockMilliseconds();
    Check(afterMs >= beforeMs, "ClockMilliseconds went backwards");
    const uint64_t elapsedMs = afterMs - beforeMs;
    Check(elapsedMs >= 150 && elapsedMs <= 5000,
          "ClockMilliseconds did not advance by about 200 over a 200 ms sleep");
    std::printf("200 ms sleep measured as %llu ms\n", static_cast<unsigned long long>(elapsedMs));

    if (failures != 0) {
        std::printf("%d checks failed\n", failures);
        return 1;
    }
    std::printf("all backend checks passed\n");
    return 0;
}
