/*
 * Splits the system clock's current time into UTC date and time fields, and formats a stamp of the
 * same fields as ISO 8601 text.
 */
#include "utc_time_source.h"

#include <chrono>
#include <cstdio>

namespace corvane::host {

void CORVANE_CALL UtcHourServer(uint16_t *year, uint16_t *month, uint16_t *day, uint16_t *hour,
                                uint16_t *minute, uint16_t *second, uint16_t *millisecond) {
    using namespace std::chrono;
    // The clock is read once and every field comes from this value, so the date and the time
    // cannot fall on different sides of midnight.
    const auto now = time_point_cast<milliseconds>(system_clock::now());
    const auto today = floor<days>(now);
    const year_month_day date{today};
    const hh_mm_ss<milliseconds> time{now - today};
    *year = static_cast<uint16_t>(static_cast<int>(date.year()));
    *month = static_cast<uint16_t>(static_cast<unsigned>(date.month()));
    *day = static_cast<uint16_t>(static_cast<unsigned>(date.day()));
    *hour = static_cast<uint16_t>(time.hours().count());
    *minute = static_cast<uint16_t>(time.minutes().count());
    *second = static_cast<uint16_t>(time.seconds().count());
    *millisecond = static_cast<uint16_t>(time.subseconds().count());
}

std::string FormatIso8601(const Stamp &stamp) {
    char text[64];
    // The widths pad with zeros, so 7 ms becomes ".007". Even seven five-digit values and six
    // separators take 41 characters, which fits the buffer.
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03u", unsigned{stamp.year},
                  unsigned{stamp.month}, unsigned{stamp.day}, unsigned{stamp.hour}, unsigned{stamp.minute},
                  unsigned{stamp.second}, unsigned{stamp.millisecond});
    return text;
}

} // namespace corvane::host
