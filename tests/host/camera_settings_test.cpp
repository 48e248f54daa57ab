// The settings every host holds the camera to: the refusals and their words,
// the exposure the camera counts, the port as a user writes it.
#include "host/session/camera_settings.h"

#include <gtest/gtest.h>

#include <limits>

namespace corvane::host {
namespace {

// Every ordered comparison with NaN is false, so a check of the form "below the least or above the
// most" would let it pass; the table below requires NaN to be refused, and infinity with it.
constexpr double Inf = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// The camera as the plug-in describes it.
CameraDescription Camera() {
    // RefuseSettings builds its words from this description: the sensor size turns up as "columns
    // 1..768 and rows 1..512", and the list of binnings as "1, 2, 3, 4". A change here changes the
    // expected texts below.
    CameraDescription camera;
    camera.name = "Corvane 12 bits";
    camera.sensorWidth = 768;
    camera.sensorHeight = 512;
    camera.pixelWidthUm = camera.pixelHeightUm = 9.0;
    camera.binnings = {1, 2, 3, 4};
    // One more than the largest value of an unbinned pixel: LargestValue(1) is 4095.
    camera.saturationLevel = 4096;
    return camera;
}

// One change made to default settings, and the answer expected. The change is a plain function
// pointer, so the lambdas in the table cannot capture anything.
struct SettingsCase {
    const char *what;
    void (*change)(CameraSettings &);
    const char *refusal; // nullptr: accepted
};

// Each limit is tried on both sides where it matters: 0xFFFD passes and 0xFFFE does not, 0.003 s
// passes and 0.0029 s does not. The reading delay is judged after rounding: 0.5 goes to 0 and is
// refused, 0.51 to 1, 1000.5 ties down to 1000, and 1000.51 goes to 1001 and is refused.
TEST(CameraSettings, RefusalsNameTheValueAndWhatTheCameraTakes) {
    const SettingsCase cases[] = {
        {"defaults", [](CameraSettings &) {}, nullptr},
        {"port 0", [](CameraSettings &s) { s.port = 0; },
         "port 0x0 refused: the camera takes a base address from 0x1 to 0xFFFD"},
        {"port 0xFFFD", [](CameraSettings &s) { s.port = 0xFFFD; }, nullptr},
        // Its control register would lie past the last I/O address.
        {"port 0xFFFE", [](CameraSettings &s) { s.port = 0xFFFE; }, "port 0xFFFE refused"},
        {"window past the sensor",
         [](CameraSettings &s) {
             // Coordinates count from 1 and include the last one, so column 769 is the first past
             // a sensor 768 wide.
             s.window = Window{1, 1, 769, 512};
         },
         "window columns 1..769, rows 1..512 refused: the camera takes columns 1..768 and rows 1..512, first "
         "before last, at least 2 x 2 pixels"},
        {"window from column 0",
         [](CameraSettings &s) {
             s.window = Window{0, 1, 10, 10};
         },
         "window columns 0..10, rows 1..10 refused"},
        {"one row",
         [](CameraSettings &s) {
             // Rows 5 to 5 are a single row, one short of the two required, while the columns are
             // fine.
             s.window = Window{5, 5, 10, 5};
         },
         "window columns 5..10, rows 5..5"},
        {"last before first",
         [](CameraSettings &s) {
             s.window = Window{10, 5, 5, 10};
         },
         "window columns 10..5"},
        {"extreme coordinates",
         [](CameraSettings &s) {
             // Last minus first does not fit in 32 bits here, and signed overflow is undefined.
             // The limits have to be compared before a width is taken, or the width taken in a
             // wider type.
             s.window = Window{INT32_MIN, 1, INT32_MAX, 2};
         },
         "window columns -2147483648..2147483647, rows 1..2 refused"},
        {"smallest window",
         [](CameraSettings &s) {
             // Columns 767..768 and rows 511..512 are 2 x 2 pixels in the far corner, which tests
             // the least size and the sensor's edge at once.
             s.window = Window{767, 511, 768, 512};
         },
         nullptr},
        {"binning 5", [](CameraSettings &s) { s.binning = 5; },
         "binning 5 refused: the camera takes binning 1, 2, 3, 4, the same in x and y"},
        {"binning 0", [](CameraSettings &s) { s.binning = 0; }, "binning 0 refused"},
        {"binning 3", [](CameraSettings &s) { s.binning = 3; }, nullptr},
        {"exposure shorter than a tick", [](CameraSettings &s) { s.exposureSeconds = 0.0029; },
         "exposure 0.0029 s refused: the camera takes 0.003 s (one tick) to 50331.645 s, counted in whole "
         "ticks "
         "of 0.003 s"},
        {"one tick", [](CameraSettings &s) { s.exposureSeconds = 0.003; }, nullptr},
        {"longest", [](CameraSettings &s) { s.exposureSeconds = 50331.645; }, nullptr},
        {"past the longest", [](CameraSettings &s) { s.exposureSeconds = 50331.646; },
         "exposure 50331.646 s refused"},
        {"exposure NaN", [](CameraSettings &s) { s.exposureSeconds = NaN; }, "exposure nan s refused"},
        {"exposure 0", [](CameraSettings &s) { s.exposureSeconds = 0; }, "exposure 0 s refused"},
        {"emptying delay 0", [](CameraSettings &s) { s.emptyingDelaySeconds = 0; },
         "emptying delay 0 s refused: the camera takes more than 0 s, up to 60 s"},
        {"emptying delay 60", [](CameraSettings &s) { s.emptyingDelaySeconds = 60; }, nullptr},
        {"emptying delay past 60", [](CameraSettings &s) { s.emptyingDelaySeconds = 60.001; },
         "emptying delay 60.001 s refused"},
        {"emptying delay infinite", [](CameraSettings &s) { s.emptyingDelaySeconds = Inf; },
         "emptying delay inf s refused"},
        {"emptying delay NaN", [](CameraSettings &s) { s.emptyingDelaySeconds = NaN; },
         "emptying delay nan s"},
        {"reading delay rounding to none", [](CameraSettings &s) { s.readingDelay = 0.5; },
         "reading delay 0.5 refused: the camera takes 1 to 1000 settle reads (rounded to a whole count, ties "
         "to "
         "even)"},
        {"reading delay rounding to one", [](CameraSettings &s) { s.readingDelay = 0.51; }, nullptr},
        {"reading delay tie down to 1000", [](CameraSettings &s) { s.readingDelay = 1000.5; }, nullptr},
        {"reading delay rounding past 1000", [](CameraSettings &s) { s.readingDelay = 1000.51; },
         "reading delay 1000.51 refused"},
        {"reading delay infinite", [](CameraSettings &s) { s.readingDelay = Inf; },
         "reading delay inf refused"},
        {"window smaller than the binning",
         [](CameraSettings &s) {
             // The window and the binning are each acceptable alone; only together do they fail,
             // since 3 x 3 pixels do not fill one binned pixel of 4 x 4.
             s.window = Window{1, 1, 3, 3}, s.binning = 4;
         },
         "window columns 1..3, rows 1..3 with binning 4 refused: the camera takes a window of at least 4 x 4 "
         "pixels at binning 4"},
        {"window just holding the binning",
         [](CameraSettings &s) {
             // Columns 1 to 4 are four pixels, exactly one binned pixel each way.
             s.window = Window{1, 1, 4, 4}, s.binning = 4;
         },
         nullptr},
        {"the port first", [](CameraSettings &s) { s.port = 0, s.binning = 9; }, "port 0x0 refused"},
    };
    for (const SettingsCase &c : cases) {
        // Fresh defaults for every case, so that no change leaks into the next one.
        CameraSettings settings;
        c.change(settings);
        const Refusal refusal = RefuseSettings(Camera(), settings);
        if (c.refusal == nullptr) {
            // The message is evaluated only if the expectation fails, that is, when there is a
            // refusal to dereference.
            EXPECT_FALSE(refusal) << c.what << ": " << *refusal;
        } else {
            // ASSERT leaves the test here if nothing was refused; the next line would otherwise
            // dereference an empty optional.
            ASSERT_TRUE(refusal) << c.what;
            // rfind with position 0 can match only at the start, so this is a prefix test and a
            // case may give just the opening words. It also fixes the order of the checks: with
            // port 0 and binning 9 both wrong, the text must begin with the port.
            EXPECT_EQ(refusal->rfind(c.refusal, 0), 0u) << c.what << ": " << *refusal;
        }
    }
}

// The request is divided by the 0.003 s tick, rounded and multiplied back: 1.0 s is 333.33 ticks,
// so 333 are counted and give 0.999 s. The ties go to the even count: 62.5 to 62 (0.186 s) and
// 187.5 to 188 (0.564 s).
TEST(CameraSettings, CountedExposureIsWholeTicksTiesToEven) {
    // Ties are exact in binary: 3/16 s is 62.5 ticks, 0.5625 s is 187.5 ticks.
    const std::pair<double, double> cases[] = {
        {0.003, 0.003},      {1.0, 0.999},    {0.2, 0.201},    {0.75, 0.75},           {0.0044, 0.003},
        {3.0 / 16.0, 0.186}, {0.5625, 0.564}, {0.0046, 0.006}, {50331.645, 50331.645},
    };
    // An exact comparison: a result even one bit away from the decimal literal fails.
    for (const auto &[requested, counted] : cases)
        EXPECT_EQ(CountedExposureSeconds(Camera(), requested), counted) << requested;
}

// A binned pixel adds up binning squared pixels of at most 4095 each: 4 x 4095 = 16380 at binning
// 2. At 3 and 4 the sums would be 36855 and 65520, and both are held at 16383.
TEST(CameraSettings, LargestValueIsTheBinnedSumStoppedAtTheWire) {
    const CameraDescription camera = Camera();
    EXPECT_EQ(camera.LargestValue(1), 4095);
    EXPECT_EQ(camera.LargestValue(2), 16380);
    EXPECT_EQ(camera.LargestValue(3), 16383);
    EXPECT_EQ(camera.LargestValue(4), 16383);
}

// NaN has to be caught before the conversion, because turning it into an integer is undefined. It
// gives 0 reads, as 0.5 does, a count below the 1 that RefuseSettings asks for.
TEST(CameraSettings, SettleReadsRoundTiesToEven) {
    const std::pair<double, int64_t> cases[] = {{2.6, 3}, {2.5, 2}, {3.5, 4}, {1.5, 2},
                                                {0.5, 0}, {0, 0},   {NaN, 0}, {2, 2}};
    for (const auto &[delay, reads] : cases)
        EXPECT_EQ(SettleReadsOf(delay), reads) << delay;
}

// Blanks and tabs around the number are dropped, 0x or 0X makes it hexadecimal, and anything else
// must be decimal digits alone, so even "+888" is refused. 0x10000 and 65536 must be refused and
// not wrap to 0 in 16 bits.
TEST(CameraSettings, PortAsAUserWritesIt) {
    const std::pair<const char *, std::optional<uint16_t>> cases[] = {
        {"0x378", 0x378},          {"0X278", 0x278},        {"888", 888},
        {" 0xE800\t", 0xE800},     {"0xfffd", 0xFFFD},      {"0xffff", std::nullopt},
        {"0x10000", std::nullopt}, {"65536", std::nullopt}, {"0", std::nullopt},
        {"-1", std::nullopt},      {"0x", std::nullopt},    {"378h", std::nullopt},
        {"", std::nullopt},        {"lpt1", std::nullopt},  {"+888", std::nullopt},
    };
    for (const auto &[text, port] : cases) {
        std::string refusal;
        EXPECT_EQ(ParsePortAddress(text, refusal), port) << '"' << text << '"';
        // The refusal is filled exactly when no port comes back, so a caller can go by either.
        EXPECT_EQ(refusal.empty(), port.has_value()) << '"' << text << '"';
    }
    std::string refusal;
    // The words quote the text without the blanks around it.
    ParsePortAddress(" lpt1 ", refusal);
    EXPECT_EQ(refusal,
              "port \"lpt1\" refused: the camera takes a base address from 0x1 to 0xFFFD, written 0x378 "
              "(hexadecimal) or 888 (decimal)");
    // Digits are upper case and not padded: 0x378, not 0x0378.
    EXPECT_EQ(FormatPortAddress(0x378), "0x378");
    EXPECT_EQ(FormatPortAddress(0xE800), "0xE800");
}

} // namespace
} // namespace corvane::host
