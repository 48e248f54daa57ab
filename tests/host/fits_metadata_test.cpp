/*
 * Tests the path from what a user types to the FITS cards of an observation. The parsers turn text
 * into numbers or a UserCard, or return nothing and put the reason into a string the caller passes
 * in; ObservationKeywords then takes the filled ObservationMetadata, checks it again and returns
 * the cards in a fixed order, the user's own last. The formatters for hours and degrees go the
 * other way and are checked against the parsers. Most tests run a table in which an empty optional
 * stands for a refusal.
 */
#include "host/fits/fits_metadata.h"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

namespace corvane::host {
namespace {

// A keyword is 1 to 8 letters, digits, hyphens or underscores, and lower case is raised. Blanks
// are refused and not trimmed, even at the ends. TOOLONGKY has 9 characters, and the Ä is two
// bytes outside ASCII.
TEST(FitsKeyword, NormalisedOrRefused) {
    struct Case {
        std::string_view key;
        std::optional<std::string_view> normal;
    };
    const Case cases[] = {
        {"OBJECT", "OBJECT"},      {"airmass", "AIRMASS"},  {"DATE-OBS", "DATE-OBS"},
        {"MY_KEY_1", "MY_KEY_1"},  {"", std::nullopt},      {"TOOLONGKY", std::nullopt},
        {"BAD KEY", std::nullopt}, {"KEY.1", std::nullopt}, {"K\xC3\x84Y", std::nullopt},
        {"KEY=", std::nullopt},    {"KEY ", std::nullopt},  {" KEY", std::nullopt},
        {"K\tY", std::nullopt},
    };
    for (const Case &c : cases) {
        std::string refusal;
        const std::optional<std::string> normal = NormaliseKeyword(c.key, refusal);
        // Whether there is a value is compared first, and the test stops on a difference, so that
        // both sides can be dereferenced below.
        ASSERT_EQ(normal.has_value(), c.normal.has_value()) << c.key << ": " << refusal;
        if (normal)
            EXPECT_EQ(*normal, *c.normal);
        else
            EXPECT_FALSE(refusal.empty()) << c.key;
    }
}

// A FITS card has 80 columns; the keyword takes 8, "= " takes 2 and the enclosing quotes 2, which
// leaves 68. A quote inside the text is written twice and counts as two, so 67 letters and one
// quote make 69 and are refused.
TEST(FitsString, PrintableAsciiThatFitsOneCard) {
    struct Case {
        std::string value;
        bool refused;
    };
    const Case cases[] = {
        {std::string(68, 'x'), false},
        {std::string(69, 'x'), true},
        {std::string(66, 'x') + "'", false}, // 67 characters, 68 once the quote is doubled
        {std::string(67, 'x') + "'", true},
        {"J\xC3\xB6rg", true}, // UTF-8
        {"tab\there", true},
        {"line\nbreak", true},
        {"Orion Nebula (M42), 'core'", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(RefuseFitsString("OBJECT", c.value).has_value(), c.refused) << c.value;
    // The first argument is only the name used in the words, so a command-line option can stand
    // there as well as a keyword. The message must give both that name and the limit.
    const Refusal tooLong = RefuseFitsString("--object", std::string(70, 'x'));
    ASSERT_TRUE(tooLong);
    EXPECT_NE(tooLong->find("--object"), std::string::npos) << *tooLong;
    EXPECT_NE(tooLong->find("68"), std::string::npos) << *tooLong;
}

// An angle as typed and the degrees it stands for; the {} in the tables means that it must be
// refused.
struct AngleCase {
    std::string_view text;
    std::optional<double> degrees;
};

// Runs one table through any parser of this signature; the span lets tables of different lengths
// share it.
void ExpectAngles(std::optional<double> (*parse)(std::string_view, std::string &),
                  std::span<const AngleCase> cases) {
    for (const AngleCase &c : cases) {
        std::string refusal;
        const std::optional<double> degrees = parse(c.text, refusal);
        // value_or keeps the message valid when the parser returned nothing.
        ASSERT_EQ(degrees.has_value(), c.degrees.has_value())
            << '"' << c.text << "\" gave " << degrees.value_or(-999) << " " << refusal;
        // Sums of sixtieths are not exact in binary, hence a tolerance and not equality.
        if (degrees)
            EXPECT_NEAR(*degrees, *c.degrees, 1e-9) << c.text;
        else
            EXPECT_NE(refusal.find(std::string(c.text.substr(0, 3))), std::string::npos)
                << "the refusal names the value: " << refusal;
    }
}

// Separators decide the unit: "12:30" is 12.5 h x 15 = 187.5 degrees, while "83.822" is already
// degrees. The range stops short of the full circle, so 24:00:00 and 360 are refused. Minutes and
// seconds stay below 60, only the last part may have a fraction, and a trailing separator, an
// exponent or a "d" unit is refused.
TEST(Angles, RightAscensionIsHoursWhenSexagesimalAndDegreesWhenPlain) {
    const double orion = (5 + 35 / 60.0 + 17.3 / 3600) * 15;
    const AngleCase cases[] = {
        {"05:35:17.3", orion},
        {"05 35 17.3", orion},
        {"  5h35m17.3s ", orion},
        {"5h 35m 17.3s", orion},
        {"83.822", 83.822},
        {"12:30", 187.5},
        {"0", 0.0},
        {"23:59:59.99", 359.99995833333333},
        {"24:00:00", {}},
        {"360", {}},
        {"-1", {}},
        {"-01:00:00", {}},
        {"05:60:00", {}},
        {"05:35:60", {}},
        {"5.5:30:00", {}},
        {"abc", {}},
        {"", {}},
        {"05:35:", {}},
        {"05:35:17:2", {}},
        {"5d35m", {}},
        {"05:35:17.3x", {}},
        {"1e2", {}},
    };
    ExpectAngles(ParseRightAscension, cases);
}

TEST(Angles, DeclinationAndLatitudeAreDegreesWithTheSignInFront) {
    // The sign stands outside the whole sum; put on the 5 alone it would give -5 + 0.39 = -4.61
    // and not -5.39.
    const double trapezium = -(5 + 23 / 60.0 + 28 / 3600.0);
    // In "-00:30:00" the degrees are zero and carry no sign as a number, so the minus has to be
    // taken from the text to get -0.5. The sign must touch the digits, and "h" is refused here.
    // The literal with the degree sign is split in two because a hexadecimal escape would swallow
    // the digits 23 that follow it.
    const AngleCase cases[] = {
        {"-05 23 28", trapezium},
        {"-05:23:28", trapezium},
        {"-5d23m28s", trapezium},
        {"-5\xC2\xB0"
         "23'28\"",
         trapezium},
        {"-00:30:00", -0.5},
        {"+90", 90.0},
        {"-90:00:00", -90.0},
        {"41.5", 41.5},
        {"91", {}},
        {"90:00:01", {}},
        {"5h", {}},
        {"- 5", {}},
        {"05:23:28.5.1", {}},
    };
    // Declination and site latitude share one table: the same notation and the same limits of -90
    // to +90, both ends included.
    ExpectAngles(ParseDeclination, cases);
    ExpectAngles(ParseSiteLatitude, cases);
}

// Input from -180 to 360 is taken, and what lies above 180 has 360 subtracted: 350 becomes -10 and
// 360 becomes 0. Both 180 and -180 stay as they are.
TEST(Angles, LongitudeIsEastPositiveAndFoldedToPlusMinus180) {
    const AngleCase cases[] = {
        {"2d21m3s", 2 + 21 / 60.0 + 3 / 3600.0},
        {"-71:14:30", -(71 + 14 / 60.0 + 30 / 3600.0)},
        {"350", -10.0},
        {"180", 180.0},
        {"-180", -180.0},
        {"360", 0.0},
        {"361", {}},
        {"-181", {}},
    };
    ExpectAngles(ParseSiteLongitude, cases);
}

// The two parsers differ in range. An elevation may be zero or negative, but -1001 and 10001 are
// too far; a length in millimetres must be above zero and may be 10001, but not 100001. Neither
// takes a unit, so "12m" fails in both.
TEST(PlainNumbers, ElevationAndMillimetres) {
    struct Case {
        std::string_view text;
        std::optional<double> elevation;
        std::optional<double> millimetres;
    };
    const Case cases[] = {
        {"1200", 1200.0, 1200.0}, {"-430", -430.0, {}}, {"0", 0.0, {}}, {"10001", {}, 10001.0},
        {"-1001", {}, {}},        {"12m", {}, {}},      {"", {}, {}},   {"100001", {}, {}},
        {"203.2", 203.2, 203.2},
    };
    for (const Case &c : cases) {
        std::string refusal;
        EXPECT_EQ(ParseSiteElevation(c.text, refusal), c.elevation) << c.text;
        EXPECT_EQ(ParseMillimetres("--aperture", c.text, refusal), c.millimetres) << c.text;
    }
}

// Rounding has to come before the split into parts, or a field could read 60: 59.996 s rounds to
// 60.00 and must appear as 00 01 00.00. Hours that reach 24 start again at 00. The second argument
// of FormatDegrees is the number of digits for the degrees, 2 giving +00 and 3 giving +002.
TEST(Angles, SexagesimalStringsRoundedWithTheirCarries) {
    EXPECT_EQ(FormatHours((5 + 35 / 60.0 + 17.3 / 3600) * 15), "05 35 17.30");
    EXPECT_EQ(FormatHours(0), "00 00 00.00");
    EXPECT_EQ(FormatHours(359.99999), "00 00 00.00"); // 23:59:59.9976 rounds up to a new day
    EXPECT_EQ(FormatHours(15 * (59.996 / 3600)), "00 01 00.00");
    EXPECT_EQ(FormatDegrees(-(5 + 23 / 60.0 + 28 / 3600.0), 2), "-05 23 28.0");
    EXPECT_EQ(FormatDegrees(-0.00001, 2), "+00 00 00.0"); // rounds to zero: no minus sign
    EXPECT_EQ(FormatDegrees(-0.5, 2), "-00 30 00.0");
    EXPECT_EQ(FormatDegrees(59.99999, 2), "+60 00 00.0");
    EXPECT_EQ(FormatDegrees(2 + 21 / 60.0 + 3 / 3600.0, 3), "+002 21 03.0");
    EXPECT_EQ(FormatDegrees(-179.5, 3), "-179 30 00.0");
}

// The tolerance is half of the last digit written: 0.005 s of time, times 15 and divided by 3600
// to get degrees, and 0.05 arc seconds divided by 3600. The value_or defaults lie far outside it,
// so a refused text fails too.
TEST(Angles, WhatIsWrittenReadsBackWithinItsRounding) {
    std::string refusal;
    for (const double degrees : {0.0, 0.004, 83.82208, 187.5, 271.123456, 359.9})
        EXPECT_NEAR(ParseRightAscension(FormatHours(degrees), refusal).value_or(-1), degrees,
                    0.005 * 15 / 3600);
    for (const double degrees : {-89.99, -5.391111, -0.25, 0.0, 41.5, 90.0})
        EXPECT_NEAR(ParseDeclination(FormatDegrees(degrees, 2), refusal).value_or(-999), degrees,
                    0.05 / 3600);
}

// The text is split at the first equals sign, so "URL=a=b" keeps "a=b" as its value. Enclosing
// quotes are taken off but remembered in the quoted flag. An empty value is allowed, an empty key
// is not. 69 characters are too many for a NOTE, and 73 for a COMMENT.
TEST(HeaderOption, KeyValueNumbersAndQuotedStrings) {
    struct Case {
        std::string text;
        bool accepted;
        std::string_view key;
        std::string_view value;
        bool quoted;
    };
    const Case cases[] = {
        {"AIRMASS=1.2", true, "AIRMASS", "1.2", false},
        {"note='123'", true, "NOTE", "123", true},
        {"SEEING=good", true, "SEEING", "good", false},
        {"EMPTY=", true, "EMPTY", "", false},
        {"HISTORY=flat from 2024-02-29", true, "HISTORY", "flat from 2024-02-29", false},
        {"URL=a=b", true, "URL", "a=b", false},
        {"NOEQUALS", false, "", "", false},
        {"=x", false, "", "", false},
        {"BAD KEY=1", false, "", "", false},
        {"NOTE=J\xC3\xB6rg", false, "", "", false},
        {"NOTE=" + std::string(69, 'x'), false, "", "", false},
        {"COMMENT=" + std::string(73, 'x'), false, "", "", false},
    };
    for (const Case &c : cases) {
        std::string refusal;
        const std::optional<UserCard> card = ParseHeaderOption(c.text, refusal);
        ASSERT_EQ(card.has_value(), c.accepted) << c.text << ": " << refusal;
        if (!card) {
            // Whichever check fails, the words must name the option the user typed. The continue
            // then skips the comparisons, which need a card.
            EXPECT_NE(refusal.find("--header"), std::string::npos) << refusal;
            continue;
        }
        EXPECT_EQ(card->key, c.key);
        EXPECT_EQ(card->value, c.value);
        EXPECT_EQ(card->quoted, c.quoted) << c.text;
    }
}

// The names the host writes itself, handed to ObservationKeywords so that it can refuse them from
// the user.
const std::vector<std::string> hostKeywords = {"EXPTIME", "DATE-OBS", "INSTRUME", "IMAGETYP"};

TEST(ObservationKeywords, EveryFieldInItsConventionalForm) {
    ObservationMetadata metadata;
    metadata.object = "M42";
    metadata.observer = "O'Brien";
    metadata.telescope = "Newton 200/1000";
    metadata.filter = "L";
    metadata.focalLengthMm = 1000;
    metadata.apertureMm = 203.2;
    metadata.raDegrees = (5 + 35 / 60.0 + 17.3 / 3600) * 15;
    metadata.decDegrees = -(5 + 23 / 60.0 + 28 / 3600.0);
    metadata.siteLatitudeDegrees = 48.856667;
    metadata.siteLongitudeDegrees = -2.351389;
    metadata.siteElevationMetres = 35;
    // The flag after the value says whether it was quoted. Unquoted text that reads as a number
    // becomes one, "12" an integer and "1.25" a double; "007" is quoted and stays text with its
    // zeros. HISTORY may come more than once.
    metadata.extra = {{"FOCUSPOS", "1.25", false},       {"STACKED", "12", false},
                      {"SEEING", "good", false},         {"RUN", "007", true},
                      {"HISTORY", "first light", false}, {"HISTORY", "second light", false}};
    std::string refusal;
    const auto cards = ObservationKeywords(metadata, hostKeywords, refusal);
    ASSERT_TRUE(cards) << refusal;
    // Order, value type and comment are all compared. The position is written twice, as text and
    // in plain degrees, with EQUINOX to go with it. Latitude has two digits for its degrees and
    // longitude three: -2.351389 becomes -002 21 05.0. The user's cards keep their own order and
    // have no comment.
    const std::vector<FitsKeyword> expected = {
        {"OBJECT", "M42", "name of the object observed"},
        {"OBSERVER", "O'Brien", "observer"},
        {"TELESCOP", "Newton 200/1000", "telescope"},
        {"FILTER", "L", "filter in the light path"},
        {"FOCALLEN", 1000.0, "[mm] focal length"},
        {"APTDIA", 203.2, "[mm] aperture diameter"},
        {"OBJCTRA", "05 35 17.30", "[h m s] right ascension, J2000"},
        {"OBJCTDEC", "-05 23 28.0", "[d m s] declination, J2000"},
        {"RA", *metadata.raDegrees, "[deg] right ascension, J2000"},
        {"DEC", *metadata.decDegrees, "[deg] declination, J2000"},
        {"EQUINOX", 2000.0, "[yr] equinox of the coordinates"},
        {"SITELAT", "+48 51 24.0", "[d m s] site latitude, north positive"},
        {"SITELONG", "-002 21 05.0", "[d m s] site longitude, east positive"},
        {"SITEELEV", 35.0, "[m] site elevation above sea level"},
        {"FOCUSPOS", 1.25, ""},
        {"STACKED", int64_t{12}, ""},
        {"SEEING", "good", ""},
        {"RUN", "007", ""},
        {"HISTORY", "first light", ""},
        {"HISTORY", "second light", ""},
    };
    EXPECT_EQ(*cards, expected);
}

TEST(ObservationKeywords, NothingGivenWritesNothing) {
    std::string refusal;
    const auto cards = ObservationKeywords({}, hostKeywords, refusal);
    // An empty list is a success and differs from the empty optional of a refusal.
    ASSERT_TRUE(cards);
    EXPECT_TRUE(cards->empty());
}

// Each group of reserved names has its own words, so the user learns why. Names are normalised
// before they are compared: "date-obs" meets DATE-OBS, and "airmass" repeats AIRMASS. Values are
// checked here again, even though ParseHeaderOption checks them too: 69 characters are too long,
// and 1e999 is past the largest double, about 1.8e308.
TEST(ObservationKeywords, KeywordsThatAreNotTheUsersToGive) {
    struct Case {
        std::vector<UserCard> extra;
        std::string_view says;
    };
    const Case cases[] = {
        {{{"EXPTIME", "5", false}}, "written from the camera"},
        {{{"date-obs", "2024-01-01", false}}, "written from the camera"},
        {{{"BITPIX", "8", false}}, "structure"},
        {{{"NAXIS1", "8", false}}, "structure"},
        {{{"CHECKSUM", "x", false}}, "structure"},
        {{{"END", "", false}}, "structure"},
        {{{"OBJECT", "M42", false}}, "own setting"},
        {{{"SITELONG", "1", false}}, "own setting"},
        {{{"EQUINOX", "2000", false}}, "own setting"},
        {{{"MJD-OBS", "60000", false}}, "computed for each frame"},
        {{{"AIRMASS", "1", false}, {"airmass", "2", false}}, "twice"},
        {{{"NOTE", std::string(69, 'x'), false}}, "68"},
        {{{"BIG", "1e999", false}}, "beyond"},
    };
    for (const Case &c : cases) {
        ObservationMetadata metadata;
        metadata.extra = c.extra;
        std::string refusal;
        EXPECT_FALSE(ObservationKeywords(metadata, hostKeywords, refusal)) << c.extra.front().key;
        EXPECT_NE(refusal.find(c.says), std::string::npos) << refusal;
    }
}

// With a site and a pointing, where the frame points is computed for each
// frame: a constant of the user's would be wrong for all but one.
TEST(ObservationKeywords, WhatIsComputedIsNotTheUsersToGive) {
    ObservationMetadata metadata;
    metadata.raDegrees = 83.8;
    metadata.decDegrees = -5.4;
    // A latitude alone does not make a site, so nothing can be computed yet and the user's AIRMASS
    // is accepted; the longitude set further down turns the same card into a refusal.
    metadata.siteLatitudeDegrees = 45;
    metadata.extra = {{"AIRMASS", "1.2", false}};
    std::string refusal;
    EXPECT_TRUE(ObservationKeywords(metadata, hostKeywords, refusal)) << "no longitude: " << refusal;
    metadata.siteLongitudeDegrees = 5;
    // One name is in lower case, to show that the comparison is made on the normalised keyword.
    for (const char *key : {"AIRMASS", "OBJCTALT", "objctaz", "JD"}) {
        metadata.extra = {{key, "1.2", false}};
        EXPECT_FALSE(ObservationKeywords(metadata, hostKeywords, refusal)) << key;
        EXPECT_NE(refusal.find("computed for each frame"), std::string::npos) << refusal;
    }
}

TEST(ObservationKeywords, FieldsOutOfTheirRangeOrHalfAPointing) {
    // One fault in each: a right ascension without a declination, the reverse, a letter outside
    // ASCII, a focal length of zero, and a latitude beyond 90. The fields are set directly,
    // without the parsers, so ObservationKeywords has to check the ranges itself.
    std::vector<ObservationMetadata> cases(5);
    cases[0].raDegrees = 10;
    cases[1].decDegrees = 10;
    cases[2].object = "M\xC3\xA9";
    cases[3].focalLengthMm = 0;
    cases[4].siteLatitudeDegrees = 95;
    for (const ObservationMetadata &metadata : cases) {
        std::string refusal;
        EXPECT_FALSE(ObservationKeywords(metadata, hostKeywords, refusal));
        EXPECT_FALSE(refusal.empty());
    }
}

} // namespace
} // namespace corvane::host
