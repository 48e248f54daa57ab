/*
 * Builds the camera's part of a FITS header from one FrameRecord. CameraKeywords appends the cards
 * in a fixed order, and its three small lambdas pick which alternative of the value variant a card
 * holds. Stamps go through TimeOf, which turns the separate fields into one point in time or
 * rejects them; a rejected stamp costs its date cards and leaves the rest of the list intact.
 * AddMilliseconds uses the same conversion to find the end of the exposure.
 */
#include "fits_keywords.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace corvane::host {
namespace {

// Checks every field before adding them up, because chrono would otherwise carry an hour of 25
// into the next day without complaint. The date test knows month lengths and leap years, so 30
// February yields nothing. A second of 60 is refused too, so a stamp inside a leap second counts
// as no date.
std::optional<std::chrono::sys_time<std::chrono::milliseconds>> TimeOf(const Stamp &stamp) {
    using namespace std::chrono;
    const year_month_day date{year(stamp.year), month(stamp.month), day(stamp.day)};
    if (!date.ok() || stamp.hour > 23 || stamp.minute > 59 || stamp.second > 59 || stamp.millisecond > 999)
        return std::nullopt;
    return sys_days(date) + hours(stamp.hour) + minutes(stamp.minute) + seconds(stamp.second) +
           milliseconds(stamp.millisecond);
}

} // namespace

const char *ImageTypeName(FrameType type) {
    switch (type) {
    case FrameType::Light:
        return "Light Frame";
    case FrameType::Dark:
        return "Dark Frame";
    case FrameType::Bias:
        return "Bias Frame";
    case FrameType::Flat:
        return "Flat Frame";
    }
    // Reached when the value is none of the listed enumerators. The switch has no default, so
    // compilers can warn about an enumerator added later.
    return "Light Frame";
}

std::optional<Stamp> AddMilliseconds(const Stamp &stamp, int64_t milliseconds) {
    using namespace std::chrono;
    const auto time = TimeOf(stamp);
    if (!time)
        return std::nullopt;
    const auto later = *time + std::chrono::milliseconds(milliseconds);
    // The whole days give the date and the remainder gives the clock: 2024-12-31 23:59:59.500 plus
    // 750 ms becomes 2025-01-01 00:00:00.250.
    const auto today = floor<days>(later);
    const year_month_day date{today};
    const hh_mm_ss<std::chrono::milliseconds> clock{later - today};
    if (!date.ok() || int{date.year()} < 0 || int{date.year()} > 9999)
        return std::nullopt;
    return Stamp{
        static_cast<uint16_t>(int{date.year()}),          static_cast<uint16_t>(unsigned{date.month()}),
        static_cast<uint16_t>(unsigned{date.day()}),      static_cast<uint16_t>(clock.hours().count()),
        static_cast<uint16_t>(clock.minutes().count()),   static_cast<uint16_t>(clock.seconds().count()),
        static_cast<uint16_t>(clock.subseconds().count())};
}

std::vector<FitsKeyword> CameraKeywords(const FrameRecord &record) {
    const CameraSettings &settings = record.settings;
    const int64_t binning = settings.binning;
    std::vector<FitsKeyword> keywords;
    const auto text = [&](const char *name, std::string value, const char *comment) {
        keywords.push_back({name, std::move(value), comment});
    };
    // Takes its comment as a std::string, since the one for CAMPORT is put together at run time.
    const auto whole = [&](const char *name, int64_t value, std::string comment) {
        keywords.push_back({name, value, std::move(comment)});
    };
    const auto real = [&](const char *name, double value, const char *comment) {
        keywords.push_back({name, value, comment});
    };

    text("TIMESYS", "UTC", "time scale of the dates");
    // DATE-END is nested here because it is reckoned from the begin stamp; READEND below stands on
    // its own stamp.
    if (TimeOf(record.begin)) {
        text("DATE-OBS", FormatIso8601(record.begin), "exposure start: plug-in begin stamp");
        // Rounded to the stamp's resolution, so 2.0004 s adds 2000 ms; a cast alone would cut a
        // product just below a whole millisecond down by one.
        const auto exposureMs = static_cast<int64_t>(std::llround(record.countedExposureSeconds * 1000.0));
        if (const std::optional<Stamp> end = AddMilliseconds(record.begin, exposureMs))
            text("DATE-END", FormatIso8601(*end), "exposure end: DATE-OBS + EXPTIME");
    }
    if (TimeOf(record.end))
        text("READEND", FormatIso8601(record.end), "readout end: plug-in end stamp");
    real("EXPTIME", record.countedExposureSeconds, "[s] exposure the camera counted");
    text("IMAGETYP", ImageTypeName(record.type), "type of the frame");
    text("INSTRUME", record.cameraName, "camera");
    text("ROWORDER", "TOP-DOWN", "first row stored is the first row read");
    text("BUNIT", "ADU", "values as the camera's converter gave them");
    whole("SATURATE", record.largestValue, "[ADU] largest value at this binning");
    whole("XBINNING", binning, "binning factor in x, on the chip");
    whole("YBINNING", binning, "binning factor in y, on the chip");
    real("XPIXSZ", record.pixelWidthUm * static_cast<double>(binning), "[um] pixel width, binning included");
    real("YPIXSZ", record.pixelHeightUm * static_cast<double>(binning),
         "[um] pixel height, binning included");
    // In binned pixels, as capture and stacking programs read them: the
    // window's first column and row over the binning, counted from 0.
    whole("XORGSUBF", (record.window.x1 - 1) / std::max<int64_t>(binning, 1),
          "subframe origin in x, binned pixels from 0");
    // The window counts from 1, hence the subtraction: y1 = 101 at binning 2 gives 100 / 2 = 50.
    // The lower bound of 1 keeps a record with binning 0 from dividing by zero.
    whole("YORGSUBF", (record.window.y1 - 1) / std::max<int64_t>(binning, 1),
          "subframe origin in y, binned pixels from 0");
    whole("CAMPORT", settings.port,
          "parallel port I/O base address (" + FormatPortAddress(settings.port) + ")");
    real("EMPTYDLY", settings.emptyingDelaySeconds, "[s] emptying delay before the exposure begins");
    whole("READDLY", SettleReadsOf(settings.readingDelay), "status reads settling each nibble");
    return keywords;
}

} // namespace corvane::host
