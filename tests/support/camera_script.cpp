/*
 * Status scripts that answer each read from the last value written to the register at base + 2,
 * not from the number of reads, so a host may poll as often as it likes.
 */
#include "camera_script.h"

namespace corvane::test {

uint8_t LastWrite(uint16_t address) {
    return ScriptedPort::LastWrite(address, 0x0C);
}

StatusScript AcknowledgingCamera(uint16_t base) {
    return [base](uint16_t, uint64_t) -> uint8_t {
        // Any control value but exactly 0x0D, the initial 0x0C included, gives 0x40.
        return LastWrite(static_cast<uint16_t>(base + 2)) == 0x0D ? 0x00 : 0x40;
    };
}

StatusScript PixelCamera(uint16_t base, PixelReadings readings) {
    return [base, readings](uint16_t, uint64_t) -> uint8_t {
        switch (LastWrite(static_cast<uint16_t>(base + 2))) {
        case 0x04:
            return readings.r2;
        case 0x00:
            return readings.r3;
        case 0x0A:
            return readings.r4;
        case 0x0E:
            return 0x00; // released: BUSY pin high, bit 7 clear
        // Idle 0x0C lands here, so r1 is what a host reads before its first control write.
        default:
            return readings.r1;
        }
    };
}

std::vector<uint8_t> WritesTo(uint16_t address) {
    std::vector<uint8_t> values;
    for (const Access &access : ScriptedPort::Trace()) {
        if (access.kind == Access::Kind::Write && access.address == address)
            values.push_back(access.value);
    }
    return values;
}

} // namespace corvane::test
