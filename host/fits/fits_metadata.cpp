/*
 * Turns the observer's text into checked values and those values into FITS keywords. The Parse
 * functions read angles, lengths and --header options, and on failure return nothing and put a
 * message for the user in refusal. ObservationKeywords builds the cards that follow from the
 * settings and admits the user's extra cards after checking their names against those written
 * elsewhere. ComputedKeywords adds what changes with each frame: Julian dates, and altitude,
 * azimuth and air mass once site and pointing are known. ERFA does the angle and sky calculations,
 * while cfitsio judges which names and strings a header card can carry.
 */
#include "fits_metadata.h"

#include "host/base/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <set>

#include <erfa.h>
#include <erfam.h>
#include <fitsio.h>

namespace corvane::host {
namespace {

// Both the longest keyword name accepted and the width of the name field that RefuseFitsString
// fills with blanks.
constexpr std::size_t KeywordLength = 8;

// Only spaces and tabs are blanks in the observer's text; a line break is refused.
constexpr std::string_view SpaceOrTab = " \t";

// Compares characters directly, so the answer does not depend on the locale and a negative char is
// harmless, unlike with std::isdigit.
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

std::string Quoted(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

// [+-]digits[.digits] or [+-].digits, nothing else.
bool IsPlainDecimal(std::string_view text) {
    // At most one sign is dropped, so \"+-5\" fails at its second sign. An exponent fails as well,
    // which is why NumberFormOf splits it off before calling here.
    if (!text.empty() && (text.front() == '+' || text.front() == '-'))
        text.remove_prefix(1);
    bool digits = false;
    bool point = false;
    for (const char c : text) {
        if (IsDigit(c))
            digits = true;
        else if (c == '.' && !point)
            point = true;
        else
            return false;
    }
    // Requires a digit somewhere, which turns away an empty text, a lone sign and a lone point.
    return digits;
}

// from_chars takes no leading '+'.
std::optional<double> ReadDouble(std::string_view text) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    double value = 0;
    const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed, so trailing characters are an error and not ignored.
    // from_chars also accepts \"inf\" and \"nan\", which the finite test rejects.
    if (status != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// An angle as written: a sign, then one to three fields, each maybe with a unit.
struct WrittenAngle {
    // Held apart from the fields, because a zero in front cannot carry it: -00:30:00 has the
    // fields 0, 30, 0 and means -0.5. A plain number leaves this false and has its sign in
    // fields[0].
    bool negative = false;
    bool signGiven = false;
    std::array<double, 3> fields{};
    std::array<char, 3> units{}; // 'h', 'd', 'm', 's' or 0
    int count = 0;
    bool plain = false; // one field, no unit: decimal degrees
};

enum class AngleKind { RightAscension, Declination, Latitude, Longitude };

const char *AngleName(AngleKind kind) {
    switch (kind) {
    case AngleKind::RightAscension:
        return "right ascension";
    case AngleKind::Declination:
        return "declination";
    case AngleKind::Latitude:
        return "site latitude";
    case AngleKind::Longitude:
        return "site longitude";
    }
    return "angle";
}

std::string AngleForms(AngleKind kind) {
    if (kind == AngleKind::RightAscension)
        return "write hours as 05:35:17.3, \"05 35 17.3\" or 5h35m17.3s, or degrees as a plain number such "
               "as "
               "83.822";
    return "write degrees as -05:23:28, \"-05 23 28\" or -5d23m28s, or as a plain number such as -5.391";
}

// The unit after a field, if any: h d m s ' " or the degree sign (UTF-8).
char ReadUnit(std::string_view &rest) {
    if (rest.empty())
        return 0;
    // The sign is two bytes long in UTF-8, so it is matched as a prefix before the switch, which
    // looks at a single char.
    static constexpr std::string_view degreeSign = "\xC2\xB0";
    if (rest.starts_with(degreeSign)) {
        rest.remove_prefix(degreeSign.size());
        return 'd';
    }
    char unit = 0;
    switch (rest.front()) {
    case 'h':
    case 'H':
        unit = 'h';
        break;
    case 'd':
    case 'D':
        unit = 'd';
        break;
    case 'm':
    case 'M':
    case '\'':
        unit = 'm';
        break;
    case 's':
    case 'S':
    case '"':
        unit = 's';
        break;
    default:
        // Nothing is removed from rest here; the caller goes on to read the same character as a
        // separator or as the next field.
        return 0;
    }
    rest.remove_prefix(1);
    return unit;
}

// Decides the notation and the order of fields and units, but not the ranges, which Sexagesimal
// and the callers check. A lone number is taken first, as decimal degrees; anything else is read
// as a sign and a row of fields. On refusal the message quotes the trimmed text.
std::optional<WrittenAngle> ReadAngle(std::string_view text, AngleKind kind, std::string &refusal) {
    const std::string_view whole = Trim(text, SpaceOrTab);
    const auto refuse = [&](const std::string &why) -> std::optional<WrittenAngle> {
        refusal = std::string(AngleName(kind)) + " " + Quoted(whole) + ": " + why;
        return std::nullopt;
    };
    if (whole.empty())
        return refuse("no angle given; " + AngleForms(kind));
    if (IsPlainDecimal(whole)) {
        WrittenAngle angle;
        angle.plain = true;
        angle.count = 1;
        const std::optional<double> value = ReadDouble(whole);
        if (!value)
            return refuse("not a number");
        angle.fields[0] = *value;
        return angle;
    }

    WrittenAngle angle;
    std::string_view rest = whole;
    if (rest.front() == '+' || rest.front() == '-') {
        angle.negative = rest.front() == '-';
        angle.signGiven = true;
        rest.remove_prefix(1);
    }
    // Remembers which fields were written with a point. It can be judged only after the loop, once
    // it is known which field came last.
    std::array<bool, 3> fraction{};
    // Each round takes a number, an optional unit and an optional colon, with blanks allowed
    // between them. \"5h35m17.3s\" gives the fields 5, 35, 17.3 and the units h, m, s. A round
    // that finds no number refuses the text, so a doubled colon or a stray letter ends the loop.
    while (true) {
        std::size_t length = 0;
        while (length < rest.size() && (IsDigit(rest[length]) || rest[length] == '.'))
            ++length;
        const std::string_view number = rest.substr(0, length);
        if (number.empty() || !IsPlainDecimal(number))
            return refuse("not an angle; " + AngleForms(kind));
        // Tested before the field is stored, since a fourth one would be written past the end of
        // the arrays.
        if (angle.count == 3)
            return refuse("more than three fields; " + AngleForms(kind));
        // Can be dereferenced after the test above unless the digits overflow a double.
        angle.fields[static_cast<std::size_t>(angle.count)] = *ReadDouble(number);
        fraction[static_cast<std::size_t>(angle.count)] = number.find('.') != std::string_view::npos;
        rest.remove_prefix(length);
        rest = Trim(rest, SpaceOrTab);
        angle.units[static_cast<std::size_t>(angle.count)] = ReadUnit(rest);
        ++angle.count;
        rest = Trim(rest, SpaceOrTab);
        // Tells a colon that ends the text, which is an error, from a plain end of text. Without
        // it \"05:35:\" would pass as two fields.
        bool separated = false;
        if (!rest.empty() && rest.front() == ':') {
            rest.remove_prefix(1);
            rest = Trim(rest, SpaceOrTab);
            separated = true;
        }
        if (rest.empty()) {
            if (separated)
                return refuse("ends with ':'; " + AngleForms(kind));
            break;
        }
    }

    // The units permitted at each position: hours or degrees first, then minutes, then seconds. A
    // field without a unit passes, so \"5h35 17\" is accepted, while \"35m\" alone is refused
    // because minutes cannot lead.
    static constexpr std::array<std::string_view, 3> allowed = {"hd", "m", "s"};
    for (std::size_t i = 0; i < static_cast<std::size_t>(angle.count); ++i) {
        const char unit = angle.units[i];
        if (unit != 0 && allowed[i].find(unit) == std::string_view::npos)
            return refuse(std::string("the unit '") + unit + "' is out of place; " + AngleForms(kind));
        if (i + 1 < static_cast<std::size_t>(angle.count) && fraction[i])
            return refuse("only the last field may have a fraction");
    }
    if (angle.count == 1 && angle.units[0] == 0)
        return refuse("not an angle; " + AngleForms(kind));
    const char first = angle.units[0];
    // A plain number is already taken as degrees for this angle, so fields marked with d are
    // refused and not read as a second meaning of the same notation.
    if (kind == AngleKind::RightAscension && first == 'd')
        return refuse(
            "a sexagesimal right ascension is in hours; give degrees as a plain number such as 83.822");
    if (kind != AngleKind::RightAscension && first == 'h')
        return refuse(std::string("a ") + AngleName(kind) + " is in degrees, not hours");
    if (kind == AngleKind::RightAscension && angle.signGiven && angle.negative)
        return refuse("a right ascension is never negative");
    return angle;
}

// The fields as ERFA takes them: whole degrees (or hours) and minutes, the
// last field's fraction carried down into the seconds. Answers degrees (or
// hours), or nothing when ERFA finds a field out of its range.
std::optional<double> Sexagesimal(const WrittenAngle &angle, bool hours, std::string &why) {
    // A plain value is already in degrees and skips ERFA, so no range has been checked yet; the
    // callers do that.
    if (angle.plain)
        return angle.negative ? -angle.fields[0] : angle.fields[0];
    // Bounds the leading field before it is cast to int below. Written as a negated comparison, it
    // would catch a NaN as well.
    if (!(angle.fields[0] < 1e6)) {
        why = "out of range";
        return std::nullopt;
    }
    double whole = angle.fields[0];
    double minutes = angle.count > 1 ? angle.fields[1] : 0;
    double seconds = angle.count > 2 ? angle.fields[2] : 0;
    // A single field hands its fraction to the minutes, and the next step hands theirs to the
    // seconds: 5.51h becomes 5 hours, 30 minutes and about 36 seconds.
    if (angle.count == 1) {
        const double first = std::floor(whole);
        minutes = (whole - first) * 60;
        whole = first;
    }
    // Runs for one field as well as for two, so \"-5:23.5\" becomes 5 degrees, 23 minutes, 30
    // seconds, with the sign passed separately.
    if (angle.count <= 2) {
        const double fullMinutes = std::floor(minutes);
        seconds = (minutes - fullMinutes) * 60;
        minutes = fullMinutes;
    }
    const char sign = angle.negative ? '-' : '+';
    double radians = 0;
    // ERFA takes 0 to 23 hours or 0 to 359 degrees in the leading field and reports which field is
    // out of range. It computes an angle even then, so the status has to be looked at before
    // radians is used.
    const int status =
        hours ? eraTf2a(sign, static_cast<int>(whole), static_cast<int>(minutes), seconds, &radians)
              : eraAf2a(sign, static_cast<int>(whole), static_cast<int>(minutes), seconds, &radians);
    switch (status) {
    case 1:
        why = "out of range";
        return std::nullopt;
    case 2:
        why = "minutes must be below 60";
        return std::nullopt;
    case 3:
        why = "seconds must be below 60";
        return std::nullopt;
    default:
        break;
    }
    // ERFA answers an angle in both cases. Dividing by 15 turns it back into hours, which
    // ParseRightAscension multiplies by 15 again: 5h35m17.3s is 5.588139 hours here and 83.822083
    // degrees there.
    return radians * ERFA_DR2D / (hours ? 15.0 : 1.0);
}

// The shared path for angles in degrees: ReadAngle for the notation, Sexagesimal for the value,
// then the caller's limits. The range text ends the message both when ERFA refuses a field and
// when the limits do; a fault in the notation keeps the message ReadAngle wrote.
std::optional<double> ParseAngle(std::string_view text, AngleKind kind, double lowest, double highest,
                                 bool highestIncluded, const std::string &range, std::string &refusal) {
    const std::optional<WrittenAngle> angle = ReadAngle(text, kind, refusal);
    if (!angle)
        return std::nullopt;
    std::string why;
    const std::optional<double> converted = Sexagesimal(*angle, false, why);
    if (!converted) {
        refusal =
            std::string(AngleName(kind)) + " " + Quoted(Trim(text, SpaceOrTab)) + ": " + why + "; " + range;
        return std::nullopt;
    }
    const double value = *converted;
    if (value < lowest || value > highest || (!highestIncluded && value == highest)) {
        refusal =
            std::string(AngleName(kind)) + " " + Quoted(Trim(text, SpaceOrTab)) + ": out of range; " + range;
        return std::nullopt;
    }
    return value;
}

std::optional<double> ParsePlainNumber(std::string_view what, std::string_view text, double lowest,
                                       double highest, bool lowestIncluded, const std::string &range,
                                       std::string &refusal) {
    const std::string_view number = Trim(text, SpaceOrTab);
    // The plain form is required first, because ReadDouble alone would take an exponent. So
    // \"1e3\" and \"1000mm\" are both refused as not a number.
    const std::optional<double> value = IsPlainDecimal(number) ? ReadDouble(number) : std::nullopt;
    if (!value) {
        refusal = std::string(what) + " " + Quoted(number) + ": not a number; " + range;
        return std::nullopt;
    }
    if (*value > highest || *value < lowest || (!lowestIncluded && *value == lowest)) {
        refusal = std::string(what) + " " + Quoted(number) + ": out of range; " + range;
        return std::nullopt;
    }
    return value;
}

// The names ObservationKeywords writes from the settings, and the list it refuses user cards by.
// It is kept by hand: a card added there needs its name here, or a user card of the same name
// would get through.
constexpr std::array<std::string_view, 14> metadataKeywords = {
    "OBJECT",   "OBSERVER", "TELESCOP", "FILTER",  "FOCALLEN", "APTDIA",   "OBJCTRA",
    "OBJCTDEC", "RA",       "DEC",      "EQUINOX", "SITELAT",  "SITELONG", "SITEELEV",
};

// The elevation is not asked for, since ComputedKeywords takes 0 m when it is missing.
bool HasPosition(const ObservationMetadata &metadata) {
    return metadata.raDegrees && metadata.decDegrees && metadata.siteLatitudeDegrees &&
           metadata.siteLongitudeDegrees;
}

// What every FITS file's structure uses; cfitsio writes them.
bool IsStructuralKeyword(std::string_view key) {
    static constexpr std::array<std::string_view, 13> names = {
        "SIMPLE", "BITPIX", "NAXIS",  "EXTEND",   "BZERO",    "BSCALE",  "BLANK",
        "END",    "PCOUNT", "GCOUNT", "XTENSION", "CONTINUE", "HIERARCH"};
    if (std::find(names.begin(), names.end(), key) != names.end())
        return true;
    if (key == "CHECKSUM" || key == "DATASUM")
        return true;
    // NAXIS1, NAXIS2, ...
    return key.starts_with("NAXIS") && key.size() > 5 &&
           std::all_of(key.begin() + 5, key.end(), [](char c) { return IsDigit(c); });
}

bool IsCommentary(std::string_view key) {
    return key == "COMMENT" || key == "HISTORY";
}

// A --header value that is written as a number: an integer, or a decimal with
// an optional exponent.
enum class NumberForm { None, Integer, Real };
// Classifies without converting, so the range is left to UserKeyword. \"42\" is an integer,
// \"42.0\" and \"4e1\" are reals, and \"4e\" or an empty text is no number and ends up as a
// string.
NumberForm NumberFormOf(std::string_view text) {
    std::string_view rest = text;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-'))
        rest.remove_prefix(1);
    const std::size_t exponent = rest.find_first_of("eE");
    const std::string_view mantissa = rest.substr(0, exponent);
    // The sign has been removed already, but IsPlainDecimal would accept another one, so a second
    // sign is refused here. An empty mantissa fails the first test, which keeps front() from being
    // called on it.
    if (!IsPlainDecimal(mantissa) || mantissa.front() == '+' || mantissa.front() == '-')
        return NumberForm::None;
    if (exponent != std::string_view::npos) {
        std::string_view power = rest.substr(exponent + 1);
        if (!power.empty() && (power.front() == '+' || power.front() == '-'))
            power.remove_prefix(1);
        if (power.empty() || !std::all_of(power.begin(), power.end(), IsDigit))
            return NumberForm::None;
        return NumberForm::Real;
    }
    return mantissa.find('.') == std::string_view::npos ? NumberForm::Integer : NumberForm::Real;
}

// Picks the type of the value from how it is written, unless quotes on the command line asked for
// a string. So 1 becomes an integer, 1.0 a real and '1' the string 1. Commentary text is handled
// first and is not looked at as a number.
std::optional<FitsKeyword> UserKeyword(const UserCard &card, std::string &refusal) {
    const std::string what = "header keyword " + card.key;
    if (IsCommentary(card.key)) {
        if (card.value.size() > LongestCommentaryText) {
            refusal = what + ": " + std::to_string(card.value.size()) + " characters, more than the " +
                      std::to_string(LongestCommentaryText) + " a " + card.key + " card holds";
            return std::nullopt;
        }
        if (Refusal bad = RefuseFitsString(what, card.value)) {
            refusal = *bad;
            return std::nullopt;
        }
        return FitsKeyword{card.key, card.value, ""};
    }
    const NumberForm form = card.quoted ? NumberForm::None : NumberFormOf(card.value);
    if (form == NumberForm::Integer) {
        // from_chars reads a minus sign but not a plus, so the plus is dropped.
        // 9223372036854775808, one more than int64_t holds, fails here and goes on to become a
        // real.
        std::string_view digits = card.value;
        if (digits.front() == '+')
            digits.remove_prefix(1);
        int64_t value = 0;
        const auto [end, status] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (status == std::errc() && end == digits.data() + digits.size())
            return FitsKeyword{card.key, value, ""};
        // Beyond 64 bits: written as a real.
    }
    // Also reached by integers too large for 64 bits. A text such as 1e400 has the form of a real
    // but no finite double, and is refused and not stored as a string.
    if (form != NumberForm::None) {
        const std::optional<double> value = ReadDouble(card.value);
        if (!value) {
            refusal = what + ": " + card.value + " is beyond what a FITS real can hold";
            return std::nullopt;
        }
        return FitsKeyword{card.key, *value, ""};
    }
    if (Refusal bad = RefuseFitsString(what, card.value)) {
        refusal = *bad;
        return std::nullopt;
    }
    return FitsKeyword{card.key, card.value, ""};
}

} // namespace

// Answers the name in capitals, so later comparisons with the reserved lists can be exact. The
// length is checked before cfitsio sees the name, and blanks are not trimmed: \"AIRMASS \" is
// refused.
std::optional<std::string> NormaliseKeyword(std::string_view key, std::string &refusal) {
    if (key.empty()) {
        refusal = "a FITS keyword has 1 to 8 characters; none was given";
        return std::nullopt;
    }
    if (key.size() > KeywordLength) {
        refusal = "keyword " + Quoted(key) + " has " + std::to_string(key.size()) +
                  " characters; a FITS keyword has at most 8";
        return std::nullopt;
    }
    std::string normal(key);
    for (char &c : normal) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    // cfitsio's rule for a keyword's characters, which lets trailing blanks
    // pass (they pad the name on its card): a blank is refused here.
    int status = 0;
    if (normal.find(' ') != std::string::npos || fits_test_keyword(normal.c_str(), &status) != 0) {
        // A failed test leaves its message on cfitsio's error stack, which the whole process
        // shares; left there, it could turn up in the report of some later error.
        fits_clear_errmsg();
        for (const char c : normal) {
            if ((c >= 'A' && c <= 'Z') || IsDigit(c) || c == '-' || c == '_')
                continue;
            // Goes through unsigned char, as a byte above 0x7F may be negative as a char and would
            // then print as a much longer hexadecimal number.
            const unsigned code = static_cast<unsigned char>(c);
            char shown[16];
            if (code == 0x20)
                std::snprintf(shown, sizeof shown, "a blank");
            else if (code > 0x20 && code < 0x7F)
                std::snprintf(shown, sizeof shown, "'%c'", c);
            else
                std::snprintf(shown, sizeof shown, "byte 0x%02X", code);
            refusal = "keyword " + Quoted(key) + " holds " + shown +
                      "; a FITS keyword takes only A-Z, 0-9, '-' and '_'";
            return std::nullopt;
        }
        refusal = "keyword " + Quoted(key) + " is not a FITS keyword; it takes only A-Z, 0-9, '-' and '_'";
        return std::nullopt;
    }
    return normal;
}

// Two tests in turn: whether the characters are allowed, then whether the value survives a round
// trip through a card. An empty answer means the value is accepted. The caller's name for the
// value starts the message, which lets options and keywords share the check.
Refusal RefuseFitsString(std::string_view what, std::string_view value) {
    // cfitsio's test of a card's characters, from column 9 on: printable ASCII.
    std::string card = std::string(KeywordLength, ' ') + std::string(value);
    int status = 0;
    // A NUL is looked for separately, because cfitsio takes a C string and would stop there,
    // leaving the rest of the value untested.
    if (value.find('\0') != std::string_view::npos || fits_test_record(card.data(), &status) != 0) {
        fits_clear_errmsg();
        const auto bad = std::find_if(value.begin(), value.end(), [](char c) {
            const auto code = static_cast<unsigned char>(c);
            return code < 0x20 || code > 0x7E;
        });
        char shown[8];
        std::snprintf(shown, sizeof shown, "0x%02X",
                      bad == value.end() ? 0u : static_cast<unsigned char>(*bad));
        return std::string(what) + " " + Quoted(value) + ": holds the byte " + shown +
               "; a FITS header carries printable ASCII only (no accents, tabs or line breaks)";
    }
    // The card cfitsio makes of the value, read back by cfitsio: a value
    // longer than a card holds comes back cut short.
    std::string quoted = "'";
    for (const char c : value)
        quoted += c == '\'' ? std::string("''") : std::string(1, c);
    // The surrounding quotes count toward the limit as well, and a quote inside takes two columns:
    // O'Neill has 7 characters but needs 10 on the card.
    quoted += "'";
    char made[FLEN_CARD] = {};
    char readValue[FLEN_VALUE] = {};
    char readComment[FLEN_COMMENT] = {};
    status = 0;
    const bool fits = quoted.size() < FLEN_VALUE && ffmkky("OBJECT", quoted.data(), "", made, &status) == 0 &&
                      ffpsvc(made, readValue, readComment, &status) == 0 && quoted == readValue;
    fits_clear_errmsg();
    // The length comparison comes first in the test above, so a value too long for cfitsio's value
    // buffer is refused without building a card. When quotes were doubled the message says so,
    // since the character count alone could look short enough.
    if (!fits) {
        const std::size_t quotes = static_cast<std::size_t>(std::count(value.begin(), value.end(), '\''));
        std::string counted = std::to_string(value.size()) + " characters";
        if (quotes > 0)
            counted += " and " + std::to_string(quotes) + " quotes, counted twice,";
        return std::string(what) + ": " + counted + " is more than the " + std::to_string(LongestFitsString) +
               " a FITS string holds on one card; shorten it";
    }
    return std::nullopt;
}

// The notation decides the unit: a plain number is degrees, fields are hours. Thus 5 means 5
// degrees, while 5h means 75.
std::optional<double> ParseRightAscension(std::string_view text, std::string &refusal) {
    const std::optional<WrittenAngle> angle = ReadAngle(text, AngleKind::RightAscension, refusal);
    if (!angle)
        return std::nullopt;
    std::string why;
    const std::optional<double> value = Sexagesimal(*angle, !angle->plain, why);
    if (!value) {
        refusal = "right ascension " + Quoted(Trim(text, SpaceOrTab)) + ": " + why +
                  "; a sexagesimal right ascension is hours, 0 to below 24";
        return std::nullopt;
    }
    const double degrees = angle->plain ? *value : *value * 15.0;
    // For hours ERFA has already limited the leading field to 23, so this mostly concerns plain
    // numbers. 360 itself is refused and not wrapped to 0.
    if (degrees < 0 || degrees >= 360) {
        refusal = "right ascension " + Quoted(Trim(text, SpaceOrTab)) + ": out of range; " +
                  (angle->plain ? "a plain number is degrees, 0 to below 360"
                                : "a sexagesimal right ascension is hours, 0 to below 24");
        return std::nullopt;
    }
    return degrees;
}

std::optional<double> ParseDeclination(std::string_view text, std::string &refusal) {
    return ParseAngle(text, AngleKind::Declination, -90, 90, true,
                      "a declination runs from -90 to +90 degrees", refusal);
}

std::optional<double> ParseSiteLatitude(std::string_view text, std::string &refusal) {
    return ParseAngle(text, AngleKind::Latitude, -90, 90, true,
                      "a latitude runs from -90 (south) to +90 (north) degrees", refusal);
}

std::optional<double> ParseSiteLongitude(std::string_view text, std::string &refusal) {
    std::optional<double> value = ParseAngle(
        text, AngleKind::Longitude, -180, 360, true,
        "a longitude runs from -180 to +180 degrees, east positive (0 to 360 east is taken too)", refusal);
    // Folds the 0 to 360 east convention into -180 to +180, the range ObservationKeywords insists
    // on: 289.5 becomes -70.5, while 180 stays as it is.
    if (value && *value > 180)
        *value -= 360;
    return value;
}

std::optional<double> ParseSiteElevation(std::string_view text, std::string &refusal) {
    return ParsePlainNumber("site elevation", text, -1000, 10000, true,
                            "metres above sea level, -1000 to 10000", refusal);
}

// Zero is excluded here, matching the test in ObservationKeywords that a focal length and an
// aperture are more than 0 mm.
std::optional<double> ParseMillimetres(std::string_view what, std::string_view text, std::string &refusal) {
    return ParsePlainNumber(what, text, 0, 100000, false, "millimetres, more than 0 and up to 100000",
                            refusal);
}

std::string FormatHours(double degrees) {
    constexpr long long day = 24LL * 3600 * 100; // hundredths of a second of time
    // Rounds once, in the smallest unit shown, before splitting into fields, so a second of 60.00
    // cannot appear. 83.822 degrees gives 2011728 hundredths, printed as 05 35 17.28.
    long long total = std::llround(degrees / 15.0 * 3600.0 * 100.0);
    // Wraps into one day after rounding: 359.99999 degrees rounds up to 8640000, a full day, and
    // prints as 00 00 00.00. Adding a day before the second remainder brings negative input into
    // range too.
    total = ((total % day) + day) % day;
    char text[32];
    std::snprintf(text, sizeof text, "%02lld %02lld %02lld.%02lld", total / 360000, total / 6000 % 60,
                  total / 100 % 60, total % 100);
    return text;
}

std::string FormatDegrees(double degrees, int degreeDigits) {
    // Works on the magnitude and adds the sign as a character, so -0.5 keeps its minus in front of
    // 00 degrees. For example -5.391 gives 194076 tenths, printed as -05 23 27.6.
    const long long total = std::llround(std::fabs(degrees) * 3600.0 * 10.0); // tenths of an arcsecond
    // A negative angle that rounds to zero is shown with a plus, so no \"-00 00 00.0\" is written.
    const char sign = degrees < 0 && total != 0 ? '-' : '+';
    char text[32];
    std::snprintf(text, sizeof text, "%c%0*lld %02lld %02lld.%lld", sign, degreeDigits, total / 36000,
                  total / 600 % 60, total / 10 % 60, total % 10);
    return text;
}

std::optional<UserCard> ParseHeaderOption(std::string_view text, std::string &refusal) {
    // Splits at the first equals sign, so the value may contain more of them.
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) {
        refusal =
            "--header " + std::string(text) + ": KEY=VALUE is expected, for example --header AIRMASS=1.2";
        return std::nullopt;
    }
    std::string why;
    const std::optional<std::string> key = NormaliseKeyword(text.substr(0, equals), why);
    if (!key) {
        refusal = "--header " + std::string(text) + ": " + why;
        return std::nullopt;
    }
    UserCard card;
    card.key = *key;
    std::string_view value = text.substr(equals + 1);
    // Quotes around a value force a string, so FILTER='2' is not stored as a number. At least two
    // characters are needed, or a single quote would count as both ends. In COMMENT and HISTORY
    // the quotes are part of the text and stay.
    if (!IsCommentary(card.key) && value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
        value = value.substr(1, value.size() - 2);
        card.quoted = true;
    }
    card.value = std::string(value);
    // Strings are tested now, so the message can name the option. A number skips this, and its
    // range is checked when UserKeyword converts it. Reserved and repeated names are left to
    // ObservationKeywords, which knows the other cards.
    if (IsCommentary(card.key) || card.quoted || NumberFormOf(card.value) == NumberForm::None) {
        if (IsCommentary(card.key) && card.value.size() > LongestCommentaryText) {
            refusal = "--header " + card.key + ": " + std::to_string(card.value.size()) +
                      " characters, more than the " + std::to_string(LongestCommentaryText) + " a " +
                      card.key + " card holds";
            return std::nullopt;
        }
        if (Refusal bad = RefuseFitsString("--header " + card.key, card.value)) {
            refusal = *bad;
            return std::nullopt;
        }
    }
    return card;
}

std::span<const std::string_view> MetadataKeywordNames() {
    return metadataKeywords;
}

// The names reserved for ComputedKeywords, which may write fewer of them: AIRMASS, for instance,
// is left out for a pointing below the horizon. The last three are reserved only with a full
// position, so without one the user may supply AIRMASS as a card.
std::vector<std::string> ComputedKeywordNames(const ObservationMetadata &metadata) {
    std::vector<std::string> names = {"JD", "MJD-OBS", "MJD-AVG"};
    if (HasPosition(metadata))
        names.insert(names.end(), {"OBJCTALT", "OBJCTAZ", "AIRMASS"});
    return names;
}

std::vector<FitsKeyword> ComputedKeywords(const ObservationMetadata &metadata, const Stamp &begin,
                                          double exposureSeconds) {
    std::vector<FitsKeyword> keywords;
    double start1 = 0, start2 = 0;
    const double seconds = begin.second + begin.millisecond / 1000.0;
    // A negative status means an unacceptable date or time, and the list stays empty. Positive
    // ones are warnings, such as a year ERFA calls dubious, and the result is used.
    if (eraDtf2d("UTC", begin.year, begin.month, begin.day, begin.hour, begin.minute, seconds, &start1,
                 &start2) < 0)
        return keywords;
    // The middle of the exposure as a two-part UTC date; a day of a leap
    // second is not 86400 s long, which a frame across one ignores.
    const double middle1 = start1;
    // Half the exposure as a fraction of a day goes onto the small part of the date, where it
    // keeps its precision: 600 s adds 300 / 86400, about 0.00347.
    const double middle2 = start2 + exposureSeconds / 2 / ERFA_DAYSEC;
    keywords.push_back({"JD", start1 + start2, "[d] Julian date of DATE-OBS, UTC"});
    // The large offset is subtracted before the day fraction is added. Taking it from the finished
    // sum would lose digits, as a double near 2460000 resolves about 40 microseconds of time.
    keywords.push_back(
        {"MJD-OBS", (start1 - ERFA_DJM0) + start2, "[d] modified Julian date of DATE-OBS, UTC"});
    keywords.push_back(
        {"MJD-AVG", (middle1 - ERFA_DJM0) + middle2, "[d] modified Julian date of mid-exposure, UTC"});
    if (!HasPosition(metadata))
        return keywords;

    // ICRS (J2000) to observed, no refraction: pressure 0.
    double azimuth = 0, zenith = 0, hourAngle = 0, declination = 0, rightAscension = 0, origins = 0;
    // Proper motion, parallax and radial velocity are passed as 0, as are polar motion and
    // UT1-UTC. UTC is kept within 0.9 s of UT1, so the last of these shifts the hour angle by less
    // than 14 arcseconds.
    const int status =
        eraAtco13(*metadata.raDegrees * ERFA_DD2R, *metadata.decDegrees * ERFA_DD2R, 0, 0, 0, 0, middle1,
                  middle2, 0, *metadata.siteLongitudeDegrees * ERFA_DD2R,
                  *metadata.siteLatitudeDegrees * ERFA_DD2R, metadata.siteElevationMetres.value_or(0), 0, 0,
                  0, 0, 0, 0.55, &azimuth, &zenith, &hourAngle, &declination, &rightAscension, &origins);
    // The Julian dates already in the list are still returned when the position cannot be
    // computed.
    if (status < 0)
        return keywords;
    const double altitude = 90 - zenith * ERFA_DR2D;
    keywords.push_back({"OBJCTALT", altitude, "[deg] altitude of the pointing at mid-exposure"});
    keywords.push_back(
        {"OBJCTAZ", eraAnp(azimuth) * ERFA_DR2D, "[deg] azimuth at mid-exposure, north 0, east 90"});
    // At or below the horizon the secant is unbounded or negative, so no air mass is given.
    if (altitude > 0) {
        // Hardie (1962), as IRAF's setairmass; close to sec z above 30 degrees.
        const double secant = 1 / std::cos(zenith);
        // The correction grows with the distance from the zenith: at 60 degrees the secant is 2,
        // s1 is 1, and the result is about 1.9945.
        const double s1 = secant - 1;
        const double airmass = secant - 0.0018167 * s1 - 0.002875 * s1 * s1 - 0.0008083 * s1 * s1 * s1;
        keywords.push_back({"AIRMASS", airmass, "air mass at mid-exposure"});
    }
    return keywords;
}

// Runs CameraKeywords on a made-up record and keeps the names, so the list follows that function
// without a second copy. Both stamps must be valid dates, or the names of the date cards would be
// missing from it.
std::vector<std::string> CameraKeywordNames() {
    FrameRecord record;
    record.begin = {2000, 1, 1, 0, 0, 0, 0};
    record.end = {2000, 1, 1, 0, 0, 1, 0};
    std::vector<std::string> names;
    for (const FitsKeyword &keyword : CameraKeywords(record))
        names.push_back(keyword.name);
    return names;
}

// Cards come out in a fixed order: descriptions, optics, pointing, site, then the user's own. The
// first fault ends the work with nothing returned, so a caller does not get a partial list. Ranges
// are checked again here because the metadata need not have come from the Parse functions.
std::optional<std::vector<FitsKeyword>> ObservationKeywords(const ObservationMetadata &metadata,
                                                            std::span<const std::string> hostKeywords,
                                                            std::string &refusal) {
    std::vector<FitsKeyword> cards;
    const auto text = [&](std::string_view key, const std::optional<std::string> &value,
                          std::string_view comment) {
        // A setting that was not given is a success without a card; false is kept for a refusal.
        if (!value)
            return true;
        if (Refusal bad = RefuseFitsString(key, *value)) {
            refusal = *bad;
            return false;
        }
        cards.push_back({std::string(key), *value, std::string(comment)});
        return true;
    };
    const auto bounded = [&](std::string_view key, const std::optional<double> &value, double lowest,
                             double highest, std::string_view comment) {
        if (!value)
            return true;
        // Written as a negated range test so that a NaN, which fails both comparisons, is refused.
        if (!(*value >= lowest && *value <= highest)) {
            char shown[64];
            std::snprintf(shown, sizeof shown, "%s %g is out of range (%g to %g)", std::string(key).c_str(),
                          *value, lowest, highest);
            refusal = shown;
            return false;
        }
        cards.push_back({std::string(key), *value, std::string(comment)});
        return true;
    };

    if (!text("OBJECT", metadata.object, "name of the object observed") ||
        !text("OBSERVER", metadata.observer, "observer") ||
        !text("TELESCOP", metadata.telescope, "telescope") ||
        !text("FILTER", metadata.filter, "filter in the light path"))
        return std::nullopt;
    // Comes before the range checks below, whose lower limit of 0 is inclusive and would let a
    // zero through.
    if ((metadata.focalLengthMm && !(*metadata.focalLengthMm > 0)) ||
        (metadata.apertureMm && !(*metadata.apertureMm > 0))) {
        refusal = "a focal length and an aperture are more than 0 mm";
        return std::nullopt;
    }
    if (!bounded("FOCALLEN", metadata.focalLengthMm, 0, 100000, "[mm] focal length") ||
        !bounded("APTDIA", metadata.apertureMm, 0, 100000, "[mm] aperture diameter"))
        return std::nullopt;

    // One coordinate alone is refused and not dropped quietly. After this test the declination can
    // be dereferenced wherever the right ascension is present.
    if (metadata.raDegrees.has_value() != metadata.decDegrees.has_value()) {
        refusal = "a pointing needs both the right ascension and the declination";
        return std::nullopt;
    }
    if (metadata.raDegrees) {
        const double ra = *metadata.raDegrees;
        const double dec = *metadata.decDegrees;
        if (!(ra >= 0 && ra < 360) || !(dec >= -90 && dec <= 90)) {
            refusal = "a right ascension is 0 to below 360 degrees and a declination -90 to +90";
            return std::nullopt;
        }
        cards.push_back({"OBJCTRA", FormatHours(ra), "[h m s] right ascension, J2000"});
        cards.push_back({"OBJCTDEC", FormatDegrees(dec, 2), "[d m s] declination, J2000"});
        cards.push_back({"RA", ra, "[deg] right ascension, J2000"});
        cards.push_back({"DEC", dec, "[deg] declination, J2000"});
        cards.push_back({"EQUINOX", 2000.0, "[yr] equinox of the coordinates"});
    }
    if (metadata.siteLatitudeDegrees) {
        const double latitude = *metadata.siteLatitudeDegrees;
        if (!(latitude >= -90 && latitude <= 90)) {
            refusal = "a site latitude runs from -90 to +90 degrees";
            return std::nullopt;
        }
        cards.push_back({"SITELAT", FormatDegrees(latitude, 2), "[d m s] site latitude, north positive"});
    }
    if (metadata.siteLongitudeDegrees) {
        const double longitude = *metadata.siteLongitudeDegrees;
        if (!(longitude >= -180 && longitude <= 180)) {
            refusal = "a site longitude runs from -180 to +180 degrees, east positive";
            return std::nullopt;
        }
        // Three digits for the degrees, as a longitude reaches 180; latitude and declination need
        // two.
        cards.push_back({"SITELONG", FormatDegrees(longitude, 3), "[d m s] site longitude, east positive"});
    }
    if (!bounded("SITEELEV", metadata.siteElevationMetres, -1000, 10000,
                 "[m] site elevation above sea level"))
        return std::nullopt;

    std::set<std::string> given;
    for (const UserCard &card : metadata.extra) {
        std::string why;
        // Normalised here even if ParseHeaderOption has done so, since the comparisons below are
        // exact and a card may arrive by another way. The copy that follows leaves the caller's
        // metadata unchanged.
        const std::optional<std::string> key = NormaliseKeyword(card.key, why);
        if (!key) {
            refusal = why;
            return std::nullopt;
        }
        UserCard normal = card;
        normal.key = *key;
        if (IsStructuralKeyword(normal.key)) {
            refusal =
                "header keyword " + normal.key + " belongs to the FITS file's structure and cannot be given";
            return std::nullopt;
        }
        // These names come from the caller, so each host can reserve what it writes itself.
        if (std::find(hostKeywords.begin(), hostKeywords.end(), normal.key) != hostKeywords.end()) {
            refusal = "header keyword " + normal.key + " is written from the camera and cannot be given";
            return std::nullopt;
        }
        if (std::find(metadataKeywords.begin(), metadataKeywords.end(), normal.key) !=
            metadataKeywords.end()) {
            refusal = "header keyword " + normal.key + " is written from the observation's own setting";
            return std::nullopt;
        }
        const std::vector<std::string> computed = ComputedKeywordNames(metadata);
        if (std::find(computed.begin(), computed.end(), normal.key) != computed.end()) {
            refusal = "header keyword " + normal.key + " is computed for each frame" +
                      (HasPosition(metadata) ? " from the site and the pointing" : "");
            return std::nullopt;
        }
        // Commentary cards may repeat, so they are not entered in the set. Since names are
        // normalised, \"gain\" and \"GAIN\" count as the same keyword given twice.
        if (!IsCommentary(normal.key) && !given.insert(normal.key).second) {
            refusal = "header keyword " + normal.key + " is given twice";
            return std::nullopt;
        }
        std::optional<FitsKeyword> keyword = UserKeyword(normal, refusal);
        if (!keyword)
            return std::nullopt;
        cards.push_back(std::move(*keyword));
    }
    return cards;
}

} // namespace corvane::host
