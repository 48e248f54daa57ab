// The host's time source and the two stamps of an exposure.
#pragma once

#include <corvane/plugin.h>

#include <cstdint>

namespace corvane::plugin {

struct TimeStamp;

void SetHourServer(HourServer server);

// Copy the date or the time of a stamp to the host's cells; a null cell is skipped.
void ReportDate(const TimeStamp &stamp, uint16_t *year, uint16_t *month, uint16_t *day);
void ReportTime(const TimeStamp &stamp, uint16_t *hour, uint16_t *minute, uint16_t *second,
                uint16_t *millisecond);

} // namespace corvane::plugin
