// What the observer tells about a frame, as FITS keywords: the target, the
// people and the optics, the pointing and the site, and keywords of the user's
// own. Everything is checked here, once, so every host writes the same
// keywords and refuses the same input with the same words. The keywords join
// the camera's (fits_keywords.h) in the one list a host writes.
//
// Conventions, those amateur capture and stacking programs read:
//   OBJECT, OBSERVER, TELESCOP, FILTER  strings
//   FOCALLEN, APTDIA                    millimetres
//   OBJCTRA  'HH MM SS.ss'  OBJCTDEC '+DD MM SS.s'   J2000, sexagesimal strings
//   RA, DEC                             the same pointing in degrees, EQUINOX 2000.0
//   SITELAT  '+DD MM SS.s'  SITELONG '+DDD MM SS.s'  degrees, north and east positive
//   SITEELEV                            metres above sea level
//
// String values are printable ASCII and fit one card: at most 68 characters
// once each single quote is doubled. Longer text is refused with its length
// rather than split with the CONTINUE convention, which several amateur
// programs do not read and would show as a truncated value.
#pragma once

#include "fits_keywords.h"
#include "host/session/camera_settings.h"
#include "host/session/utc_time_source.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::host {

// Characters between the quotes of a string value on one card: 80 less
// "KEYWORD = " and the two quotes.
inline constexpr std::size_t LongestFitsString = 68;
// Text of a COMMENT or HISTORY card: columns 9 to 80.
inline constexpr std::size_t LongestCommentaryText = 72;

// A keyword as the user wrote it: 1 to 8 of A-Z, 0-9, '-' and '_'; lower-case
// letters are taken as their capitals. Answers the keyword in capitals, or
// nothing with refusal set.
std::optional<std::string> NormaliseKeyword(std::string_view key, std::string &refusal);

// Printable ASCII (space to '~') that fits one card once quoted.
// what names the value in the refusal ("--object", "OBJECT").
Refusal RefuseFitsString(std::string_view what, std::string_view value);
// Angles. Two forms are read, and the rule is the same for every angle:
//   a plain number ("83.822", "-5.391") is decimal degrees;
//   anything else is sexagesimal: two or three fields separated by ':' or
//   blanks ("05:35:17.3", "-05 23 28", "12:30") or marked with units
//   ("5h35m17.3s", "-5d23m28s"); only the last field has a fraction, minutes
//   and seconds are below 60, and a sign goes in front of the first field.
// A sexagesimal right ascension is in hours (h); any other sexagesimal angle
// is in degrees (d). All answer degrees, or nothing with refusal set.
std::optional<double> ParseRightAscension(std::string_view text, std::string &refusal); // [0, 360)
std::optional<double> ParseDeclination(std::string_view text, std::string &refusal);    // [-90, 90]
std::optional<double> ParseSiteLatitude(std::string_view text, std::string &refusal);   // [-90, 90]
// East positive; -180 to 360 accepted (0 to 360 east is how some mounts give
// it), answered in -180 to +180.
std::optional<double> ParseSiteLongitude(std::string_view text, std::string &refusal);
// Metres above sea level, a plain number from -1000 to 10000.
std::optional<double> ParseSiteElevation(std::string_view text, std::string &refusal);
// A length in millimetres: a positive number up to 100000 (a focal length, an aperture).
std::optional<double> ParseMillimetres(std::string_view what, std::string_view text, std::string &refusal);

// "HH MM SS.ss" for degrees in [0, 360), seconds rounded to 0.01.
std::string FormatHours(double degrees);
// "+DD MM SS.s" (degreeDigits 2) or "+DDD MM SS.s" (3), seconds rounded to 0.1.
std::string FormatDegrees(double degrees, int degreeDigits);

// A --header KEY=VALUE as given. A value that reads as a whole number or a
// decimal number is written as a number; anything else, and anything inside
// single quotes ('123'), as a string. COMMENT and HISTORY take their text and
// may be given more than once; they are written as commentary cards.
struct UserCard {
    std::string key;   // normalised
    std::string value; // as written, quotes removed for a quoted string
    bool quoted = false;
};
std::optional<UserCard> ParseHeaderOption(std::string_view text, std::string &refusal);

struct ObservationMetadata {
    std::optional<std::string> object;
    std::optional<std::string> observer;
    std::optional<std::string> telescope;
    std::optional<std::string> filter;
    std::optional<double> focalLengthMm;
    std::optional<double> apertureMm;
    std::optional<double> raDegrees; // J2000; given with decDegrees or not at all
    std::optional<double> decDegrees;
    std::optional<double> siteLatitudeDegrees;
    std::optional<double> siteLongitudeDegrees; // east positive
    std::optional<double> siteElevationMetres;
    std::vector<UserCard> extra;
};

// The keywords ObservationMetadata writes itself.
std::span<const std::string_view> MetadataKeywordNames();

// The names CameraKeywords gives a frame whose stamps are all there.
std::vector<std::string> CameraKeywordNames();

// What the site and the pointing give each frame, computed with ERFA for the
// middle of the exposure (begin + exposure / 2, UTC, UT1 - UTC taken as 0):
//   OBJCTALT, OBJCTAZ  the pointing's altitude and azimuth (north 0, east
//                      90), topocentric, without refraction
//   AIRMASS            Hardie's polynomial in sec z, above the horizon only
//   MJD-AVG            the modified Julian date of the middle of the exposure
// and JD and MJD-OBS, the Julian and modified Julian dates of DATE-OBS (the
// exposure's begin). The dates need no site; the position needs the site's
// latitude and longitude (its elevation is 0 when not given) and a pointing.
// Nothing for a date ERFA refuses.
std::vector<FitsKeyword> ComputedKeywords(const ObservationMetadata &metadata, const Stamp &begin,
                                          double exposureSeconds);
// The names ComputedKeywords may write for this metadata: --header may not give them.
std::vector<std::string> ComputedKeywordNames(const ObservationMetadata &metadata);

// The keywords of metadata in a fixed order (the named fields, then the
// user's as given). hostKeywords are those the host writes itself; a user's
// keyword may not be one of those, nor a structural keyword (SIMPLE, BITPIX,
// NAXISn, BZERO, CHECKSUM, ...), nor one a field above writes, nor the same
// key twice. Answers nothing with refusal set on the first problem.
std::optional<std::vector<FitsKeyword>> ObservationKeywords(const ObservationMetadata &metadata,
                                                            std::span<const std::string> hostKeywords,
                                                            std::string &refusal);

} // namespace corvane::host
