// The host's time source: the system clock in UTC, to the millisecond.
#pragma once

#include <corvane/plugin.h>

#include <cstdint>
#include <string>

namespace corvane::host {

// Fills the seven cells from the system clock, in UTC.
void CORVANE_CALL UtcHourServer(uint16_t *year, uint16_t *month, uint16_t *day, uint16_t *hour,
                                uint16_t *minute, uint16_t *second, uint16_t *millisecond);

struct Stamp {
    uint16_t year, month, day, hour, minute, second, millisecond;
};

// "YYYY-MM-DDThh:mm:ss.sss", the form FITS DATE-OBS takes.
std::string FormatIso8601(const Stamp &stamp);

} // namespace corvane::host
