#include "output_pattern.h"

#include <gtest/gtest.h>

namespace corvane::capture {
namespace {

struct NamedFrame {
    const char *pattern;
    int frame;
    const char *name;
    bool numbered;
};

TEST(OutputPattern, NamesFrames) {
    const NamedFrame cases[] = {
        {"frame-%03d.fits", 7, "frame-007.fits", true}, {"frame-%03d.fits", 1234, "frame-1234.fits", true},
        {"m31_%d.fits", 12, "m31_12.fits", true},       {"%02d", 3, "03", true},
        {"100%%-%d.fits", 2, "100%-2.fits", true},      {"dark.fits", 5, "dark.fits", false},
        {"dir/100%%.fits", 1, "dir/100%.fits", false},
    };
    for (const NamedFrame &c : cases) {
        std::string error;
        const auto pattern = OutputPattern::Parse(c.pattern, error);
        ASSERT_TRUE(pattern) << c.pattern << ": " << error;
        EXPECT_EQ(pattern->Name(c.frame), c.name) << c.pattern;
        EXPECT_EQ(pattern->HasFrameNumber(), c.numbered) << c.pattern;
    }
}

TEST(OutputPattern, RefusesOtherDirectives) {
    for (const char *text : {"", "frame-%s.fits", "frame-%d-%d.fits", "frame-%5.fits", "frame-%00d.fits",
                             "frame-%x.fits", "frame%", "%ld.fits"}) {
        std::string error;
        EXPECT_FALSE(OutputPattern::Parse(text, error)) << text;
        EXPECT_NE(error.find("--output"), std::string::npos) << text << ": " << error;
    }
}

} // namespace
} // namespace corvane::capture
