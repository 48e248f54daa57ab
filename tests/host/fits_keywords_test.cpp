// The one FITS meaning of a frame: every keyword from the frame's record,
// values written out by hand.
#include "host/fits/fits_keywords.h"

#include <gtest/gtest.h>

#include <map>

namespace corvane::host {
namespace {

// Values that could be mixed up are kept apart: the requested exposure of 2.5 s differs from the
// counted 2.499 s (833 ticks of 0.003 s), and the readout ends later than the exposure does, so a
// keyword taken from the wrong field shows.
FrameRecord Record() {
    FrameRecord record;
    record.settings.port = 0x278;
    record.settings.binning = 2;
    record.settings.emptyingDelaySeconds = 0.25;
    record.settings.readingDelay = 2.5; // settles with 2 reads
    // First column, first row, last column, last row, both ends included: 400 columns by 200 rows.
    record.window = {10, 20, 409, 219};
    record.settings.window = record.window;
    record.type = FrameType::Dark;
    record.requestedExposureSeconds = 2.5;
    record.countedExposureSeconds = 2.499;
    record.begin = {2024, 2, 29, 23, 59, 58, 999};
    record.end = {2024, 3, 1, 0, 0, 3, 4};
    record.cameraName = "Corvane 12 bits";
    record.pixelWidthUm = record.pixelHeightUm = 9.0;
    record.largestValue = 16380;
    return record;
}

// Indexes the keywords by name. emplace does not replace an entry that is already there, so a
// false second means that the name came twice.
std::map<std::string, FitsKeyword> ByName(const std::vector<FitsKeyword> &keywords) {
    std::map<std::string, FitsKeyword> named;
    for (const FitsKeyword &keyword : keywords)
        EXPECT_TRUE(named.emplace(keyword.name, keyword).second) << keyword.name << " twice";
    return named;
}

TEST(FitsKeywords, EveryKeywordOfAFrame) {
    using Value = std::variant<std::string, int64_t, double>;
    // The order counts as well as the values. Two variants are equal only if they hold the same
    // alternative, so XBINNING must be an integer and EXPTIME a double. The pixel size is 9 um x 2
    // = 18, and the row origin is (20 - 1) / 2 = 9, rounded down.
    const std::vector<std::pair<std::string, Value>> expected = {
        {"TIMESYS", "UTC"},
        {"DATE-OBS", "2024-02-29T23:59:58.999"},
        {"DATE-END", "2024-03-01T00:00:01.498"}, // DATE-OBS + 2.499 s, across the leap day's midnight
        {"READEND", "2024-03-01T00:00:03.004"},
        {"EXPTIME", 2.499},
        {"IMAGETYP", "Dark Frame"},
        {"INSTRUME", "Corvane 12 bits"},
        {"ROWORDER", "TOP-DOWN"},
        {"BUNIT", "ADU"},
        {"SATURATE", int64_t{16380}},
        {"XBINNING", int64_t{2}},
        {"YBINNING", int64_t{2}},
        {"XPIXSZ", 18.0},
        {"YPIXSZ", 18.0},
        {"XORGSUBF", int64_t{4}}, // columns 10.. at binning 2: binned pixel 4 from 0
        {"YORGSUBF", int64_t{9}},
        {"CAMPORT", int64_t{0x278}},
        {"EMPTYDLY", 0.25},
        {"READDLY", int64_t{2}},
    };
    const std::vector<FitsKeyword> keywords = CameraKeywords(Record());
    // ASSERT stops on a difference in length, since the loop indexes both lists by the same i.
    ASSERT_EQ(keywords.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(keywords[i].name, expected[i].first);
        EXPECT_EQ(keywords[i].value, expected[i].second) << expected[i].first;
        EXPECT_FALSE(keywords[i].comment.empty()) << expected[i].first;
    }
    EXPECT_EQ(ByName(keywords).at("CAMPORT").comment, "parallel port I/O base address (0x278)");
}

TEST(FitsKeywords, ImageTypesInIndiWords) {
    const std::pair<FrameType, const char *> cases[] = {{FrameType::Light, "Light Frame"},
                                                        {FrameType::Dark, "Dark Frame"},
                                                        {FrameType::Bias, "Bias Frame"},
                                                        {FrameType::Flat, "Flat Frame"}};
    for (const auto &[type, name] : cases) {
        FrameRecord record = Record();
        record.type = type;
        EXPECT_EQ(ByName(CameraKeywords(record)).at("IMAGETYP").value, FitsKeyword::Value{std::string(name)});
    }
}

TEST(FitsKeywords, DatesTheRecordDoesNotHoldAreLeftOut) {
    FrameRecord failed = Record();
    // All fields zero, with month 0 and day 0, is not a date, so READEND goes. DATE-END stays
    // because it is worked out from the begin stamp and the counted exposure.
    failed.end = {}; // a readout that failed took no end stamp
    auto named = ByName(CameraKeywords(failed));
    EXPECT_EQ(named.count("READEND"), 0u);
    EXPECT_EQ(named.count("DATE-END"), 1u);

    FrameRecord nonsense = Record();
    // 30 February at 25 hours is no valid time. DATE-END falls together with DATE-OBS, which it is
    // computed from, while READEND has its own stamp and stays.
    nonsense.begin = {2024, 2, 30, 25, 0, 0, 0}; // what a broken time source might write
    named = ByName(CameraKeywords(nonsense));
    EXPECT_EQ(named.count("DATE-OBS"), 0u);
    EXPECT_EQ(named.count("DATE-END"), 0u);
    EXPECT_EQ(named.count("READEND"), 1u);
}

// The half second carries through second, minute, hour, day and month into the new year.
TEST(FitsKeywords, StampArithmetic) {
    const auto added = AddMilliseconds({2023, 12, 31, 23, 59, 59, 500}, 500);
    ASSERT_TRUE(added);
    EXPECT_EQ(FormatIso8601(*added), "2024-01-01T00:00:00.000");
    // 50331645 ms is the longest exposure the camera settings accept, 13 h 58 min 51.645 s.
    EXPECT_EQ(FormatIso8601(*AddMilliseconds({1899, 12, 30, 0, 0, 0, 0}, 50331645)),
              "1899-12-30T13:58:51.645");
    // An impossible stamp gives no result and is not carried over into a valid one: month 13 does
    // not become January, nor second 60 the next minute.
    EXPECT_FALSE(AddMilliseconds({2023, 13, 1, 0, 0, 0, 0}, 1));
    EXPECT_FALSE(AddMilliseconds({2023, 1, 1, 0, 0, 60, 0}, 1));
}

} // namespace
} // namespace corvane::host
