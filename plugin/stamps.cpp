/*
 * Stores the time source that TakeStamp later calls, and copies a stamp's fields out through Put,
 * which tests each host cell by itself.
 */
#include "stamps.h"

#include "state.h"

namespace corvane::plugin {
namespace {

void Put(uint16_t *cell, uint16_t value) {
    if (cell != nullptr)
        *cell = value;
}

} // namespace

void SetHourServer(HourServer server) {
    // Null is stored too and turns stamping off: TakeStamp then leaves its stamp unchanged.
    State().TimeSource = server;
}

void ReportDate(const TimeStamp &stamp, uint16_t *year, uint16_t *month, uint16_t *day) {
    Put(year, stamp.year);
    Put(month, stamp.month);
    Put(day, stamp.day);
}

void ReportTime(const TimeStamp &stamp, uint16_t *hour, uint16_t *minute, uint16_t *second,
                uint16_t *millisecond) {
    Put(hour, stamp.hour);
    Put(minute, stamp.minute);
    Put(second, stamp.second);
    Put(millisecond, stamp.millisecond);
}

} // namespace corvane::plugin
