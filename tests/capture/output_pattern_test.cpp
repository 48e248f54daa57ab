/*
 * Checks how an output pattern becomes a frame's file name, and how the files already in a folder
 * set the number a series goes on from. A pattern is parsed once, which either yields an object or
 * fills an error text; the tests assert the parse before they use the result. The parsed pattern
 * is then given a set of fields, and a frame number where a name is wanted. Only the numbering
 * test touches the disk, in a temporary directory of its own.
 */
#include "output_pattern.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace corvane::capture {
namespace {

// Gives every field a value, so that a test can replace or reset just the one it is about.
NameFields Fields() {
    NameFields fields;
    fields.object = "M42";
    fields.filter = "Ha";
    fields.type = "light";
    fields.exposure = "300";
    fields.bin = "2x2";
    fields.date = "2026-12-24";
    return fields;
}

struct NamedFrame {
    const char *pattern;
    int frame;
    const char *name;
    bool numbered;
};

TEST(OutputPattern, NamesFramesFromTheirFieldsAndNumber) {
    // The width is a minimum: %03d pads 7 to 007 but leaves 1234 whole. A bare {n} pads to three
    // digits, and {n:5} turns 42 into 00042. Doubled %% and {{ }} stand for the characters
    // themselves, so they don't make a name numbered.
    const NamedFrame cases[] = {
        {"frame-%03d.fits", 7, "frame-007.fits", true},
        {"frame-%03d.fits", 1234, "frame-1234.fits", true},
        {"m31_%d.fits", 12, "m31_12.fits", true},
        {"%02d", 3, "03", true},
        {"100%%-%d.fits", 2, "100%-2.fits", true},
        {"dark.fits", 5, "dark.fits", false},
        {"dir/100%%.fits", 1, "dir/100%.fits", false},
        {"{object}_{filter}_{exposure}s_{n}.fits", 7, "M42_Ha_300s_007.fits", true},
        {"{date}/{type}_{bin}_{n:5}.fits", 42, "2026-12-24/light_2x2_00042.fits", true},
        {"{n:1}.fit", 12, "12.fit", true},
        {"{{n}}-{n}.fits", 1, "{n}-001.fits", true},
        {"{type}.fits", 3, "light.fits", false},
    };
    for (const NamedFrame &c : cases) {
        std::string error;
        const auto pattern = OutputPattern::Parse(c.pattern, error);
        ASSERT_TRUE(pattern) << c.pattern << ": " << error;
        EXPECT_EQ(pattern->Name(Fields(), c.frame), c.name) << c.pattern;
        EXPECT_EQ(pattern->HasFrameNumber(), c.numbered) << c.pattern;
    }
}

TEST(OutputPattern, RefusesOtherDirectivesAndFields) {
    // A pattern may hold one frame number in either style, not two or a mix, and not in a folder's
    // name. Widths 0 and 10 are refused.
    for (const char *text :
         {"", "frame-%s.fits", "frame-%d-%d.fits", "frame-%5.fits", "frame-%00d.fits", "frame-%x.fits",
          "frame%", "%ld.fits", "{n}-%d.fits", "{n:0}.fits", "{n:10}.fits", "{n:x}.fits", "{object.fits",
          "{target}.fits", "night-{n}/frame.fits"}) {
        // Fresh for each pattern, so a message left by the previous one cannot satisfy the check.
        std::string error;
        EXPECT_FALSE(OutputPattern::Parse(text, error)) << text;
        EXPECT_NE(error.find("--output"), std::string::npos) << text << ": " << error;
    }
}

TEST(OutputPattern, AFieldUsedMustBeGiven) {
    std::string error;
    const auto pattern = OutputPattern::Parse("{object}-{filter}-{n}.fits", error);
    ASSERT_TRUE(pattern) << error;
    NameFields fields = Fields();
    EXPECT_FALSE(pattern->RefuseFields(fields));
    fields.filter.reset();
    EXPECT_NE(pattern->RefuseFields(fields).value_or("").find("give --filter"), std::string::npos);
    // With both fields now missing, the message must name --object, which comes first in the
    // pattern.
    fields.object.reset();
    EXPECT_NE(pattern->RefuseFields(fields).value_or("").find("give --object"), std::string::npos);
}

// Whatever an object is called, its frames stay in the folder the pattern names.
TEST(OutputPattern, AFieldNeverChangesTheFolder) {
    struct Case {
        const char *value;
        const char *safe;
    };
    // Each unsafe byte becomes one underscore, so the two-byte letter gives two. A dot survives
    // only inside a name and not after another dot: a..b gives a._b.
    const Case cases[] = {
        {"M 42", "M_42"},
        {"../../etc/passwd", "______etc_passwd"},
        {"..", "__"},
        {".hidden", "_hidden"},
        {"NGC 1976/M42", "NGC_1976_M42"},
        {"a\\b", "a_b"},
        {"C/2023 A3", "C_2023_A3"},
        {"v1.2", "v1.2"},
        {"a..b", "a._b"},
        {"J\xC3\xB6rg", "J__rg"},
        {"", "_"},
    };
    std::string error;
    const auto pattern = OutputPattern::Parse("lights/{object}/{n}.fits", error);
    ASSERT_TRUE(pattern) << error;
    for (const Case &c : cases) {
        EXPECT_EQ(SanitiseField(c.value), c.safe) << c.value;
        NameFields fields = Fields();
        fields.object = c.value;
        const std::filesystem::path name = pattern->Name(fields, 1);
        // Two steps up from the file must land on lights; a separator surviving in the value would
        // add a level.
        EXPECT_EQ(name.parent_path().parent_path(), "lights") << c.value << " gives " << name;
        EXPECT_NE(name.parent_path().filename(), "..") << c.value;
    }
}

TEST(OutputPattern, ASeriesGoesOnAfterTheHighestNumberThere) {
    testing::TempDir directory;
    for (const char *name : {"M42_Ha_007.fits", "M42_Ha_012.fits", "M42_Ha_99.fits.partial",
                             "M42_OIII_500.fits", "M42_Ha_x13.fits", "M42_Ha_-40.fits", "M42_Ha_.fits"})
        std::ofstream(directory / name) << "x";
    // Shows only once frame 99 is gone: were this name counted, the result would be 20, not 12.
    std::filesystem::create_directory(directory / "M42_Ha_020.fits.d");
    std::string error;
    const auto pattern = OutputPattern::Parse(directory / "{object}_{filter}_{n}.fits", error);
    ASSERT_TRUE(pattern) << error;
    EXPECT_EQ(pattern->HighestExisting(Fields()), 99) << "the kept rows of frame 99 hold its number";
    std::filesystem::remove(directory / "M42_Ha_99.fits.partial");
    EXPECT_EQ(pattern->HighestExisting(Fields()), 12);
    NameFields oiii = Fields();
    oiii.filter = "OIII";
    EXPECT_EQ(pattern->HighestExisting(oiii), 500);
    NameFields sii = Fields();
    sii.filter = "SII";
    EXPECT_EQ(pattern->HighestExisting(sii), 0);

    // A folder that does not exist counts as holding no frames, giving 0 rather than a failure.
    const auto missingFolder = OutputPattern::Parse(directory / "none/{n}.fits", error);
    ASSERT_TRUE(missingFolder) << error;
    EXPECT_EQ(missingFolder->HighestExisting(Fields()), 0);
}

} // namespace
} // namespace corvane::capture
