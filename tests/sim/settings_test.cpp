// CORVANE_SIM as a host writes it, and the oracle file a host compares with.
#include "settings.h"

#include "pgm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

using corvane::sim::CameraConfig;
using corvane::sim::Fault;
using corvane::sim::ParseSettings;

// One row of the grammar table. It lists the expected value of seven settings, those the text
// leaves alone included, so a row also catches an item that changes a setting it does not name.
struct SettingsCase {
    const char *text;
    uint16_t base;
    uint64_t seed;
    uint32_t settleReads;
    uint32_t pauseMicroseconds;
    Fault fault;
    uint64_t faultPixel;
    const char *oracle;
};

TEST(SimSettings, Grammar) {
    // Later items override earlier ones: "fault=fewer-pixels:3,fault=none" ends with no fault and
    // its pixel back at 0. Numbers must be whole and in range: 12abc is not read as 12, port
    // 0x10000 is one past 16 bits, and settle 4294967296 is one past 32 bits and must not wrap to
    // 0. A fault that takes a pixel needs one, and no-camera refuses one. Keys match exactly, so
    // PORT and the " seed" after a comma and a space are unknown, though the 0X prefix is
    // accepted.
    const SettingsCase cases[] = {
        {"", 0x378, 1, 1, 0, Fault::None, 0, ""},
        {"port=0x3bc,seed=7,settle=2,pause-us=5,fault=stall-after:1000,oracle=/tmp/x.pgm", 0x3BC, 7, 2, 5,
         Fault::StallAfterPixel, 1000, "/tmp/x.pgm"},
        {"port=888", 888, 1, 1, 0, Fault::None, 0, ""},
        {"port=0XE800,seed=0xffffffffffffffff", 0xE800, UINT64_MAX, 1, 0, Fault::None, 0, ""},
        {"fault=no-camera", 0x378, 1, 1, 0, Fault::NoCamera, 0, ""},
        {"fault=ack-stuck-low", 0x378, 1, 1, 0, Fault::AckStuckLow, 0, ""},
        {"fault=ack-never-lowered", 0x378, 1, 1, 0, Fault::AckNeverLowered, 0, ""},
        {"fault=never-release:0", 0x378, 1, 1, 0, Fault::NeverRelease, 0, ""},
        {"fault=short-ready:12", 0x378, 1, 1, 0, Fault::ShortReadyPulse, 12, ""},
        {"fault=unplug-at:0x10", 0x378, 1, 1, 0, Fault::UnplugAtPixel, 16, ""},
        {"fault=fewer-pixels:3", 0x378, 1, 1, 0, Fault::FewerPixels, 3, ""},
        {"fault=fewer-pixels:3,fault=none", 0x378, 1, 1, 0, Fault::None, 0, ""},
        {"seed=5,seed=9", 0x378, 9, 1, 0, Fault::None, 0, ""},
        // Malformed items are skipped; the rest still apply.
        {"port=0x10000,seed=8", 0x378, 8, 1, 0, Fault::None, 0, ""},
        {"port=-1,settle=0,pause-us=1e3,seed=", 0x378, 1, 1, 0, Fault::None, 0, ""},
        {"port=0x,seed=12abc,settle=4294967296", 0x378, 1, 1, 0, Fault::None, 0, ""},
        {"fault=stall-after,fault=stall-after:,fault=no-camera:3,fault=melt", 0x378, 1, 1, 0, Fault::None, 0,
         ""},
        {"colour=blue,,=,port,settle=3", 0x378, 1, 3, 0, Fault::None, 0, ""},
        {"oracle=,seed=2", 0x378, 2, 1, 0, Fault::None, 0, ""},
        {"PORT=0x278, seed=4", 0x378, 1, 1, 0, Fault::None, 0, ""},
    };
    for (const SettingsCase &c : cases) {
        // A fresh CameraConfig for each row keeps one row's settings out of the next, and supplies
        // the defaults that the table spells out as 0x378, 1, 1 and 0.
        const CameraConfig config = ParseSettings(c.text, CameraConfig{});
        // EXPECT rather than ASSERT lets the remaining fields and rows run after a mismatch. The
        // streamed text tells which row failed, as the rows share these lines.
        EXPECT_EQ(config.base, c.base) << c.text;
        EXPECT_EQ(config.seed, c.seed) << c.text;
        EXPECT_EQ(config.nibbleSettleReads, c.settleReads) << c.text;
        EXPECT_EQ(config.pixelPauseMicroseconds, c.pauseMicroseconds) << c.text;
        EXPECT_EQ(config.fault, c.fault) << c.text;
        EXPECT_EQ(config.faultPixel, c.faultPixel) << c.text;
        EXPECT_EQ(config.oraclePath, c.oracle) << c.text;
    }
}

TEST(SimSettings, TheLibraryRunsOnRealTime) {
    // The library runs on real time, whatever the variable says; tests that
    // link the camera get virtual time.
    const CameraConfig library = corvane::sim::LibraryDefaults();
    EXPECT_TRUE(library.realTime);
    EXPECT_FALSE(CameraConfig{}.realTime);
    // The second argument is the starting point, and only recognised keys change it. Neither
    // realTime nor clock is a key, so the true from LibraryDefaults survives.
    EXPECT_TRUE(ParseSettings("seed=3,realTime=0,clock=virtual", library).realTime);
    // Port and seed start out the same in both sets of defaults, so the two differ in the clock
    // without moving the port or the scene's seed.
    EXPECT_EQ(library.base, CameraConfig{}.base);
    EXPECT_EQ(library.seed, CameraConfig{}.seed);
}

TEST(SimSettings, Scene) {
    using corvane::sim::SceneKind;
    struct Case {
        const char *text;
        SceneKind scene;
    };
    // The last scene recognised wins. Names match exactly: the empty name, "Flat" and "flat " with
    // its trailing space all fail, which leaves the default Sky in the last row.
    const Case cases[] = {
        {"", SceneKind::Sky},
        {"scene=covered", SceneKind::Covered},
        {"scene=flat", SceneKind::Flat},
        {"scene=flat,scene=sky", SceneKind::Sky},
        {"scene=covered,scene=dark", SceneKind::Covered}, // an unknown scene is skipped
        {"scene=,scene=Flat,scene=flat ", SceneKind::Sky},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ParseSettings(c.text, CameraConfig{}).scene, c.scene) << c.text;
    EXPECT_EQ(corvane::sim::LibraryDefaults().scene, SceneKind::Sky);
}

// The sky's settings, the noise seed and the side channel's path: numbers
// with a fraction and a sign where the sky needs them, each in its range.
TEST(SimSettings, SkyNoiseAndSideChannel) {
    const CameraConfig library = corvane::sim::LibraryDefaults();
    // The noise seed may be absent, which differs from a seed of 0. Hexadecimal is read, 0x2a
    // being 42, while a negative number or a word leaves the seed absent.
    EXPECT_FALSE(library.noiseSeed) << "the library's runs draw noise of their own";
    EXPECT_EQ(ParseSettings("noise-seed=0x2a", library).noiseSeed, 42u);
    EXPECT_FALSE(ParseSettings("noise-seed=-1,noise-seed=x", library).noiseSeed);
    // Only the comma ends a value, so a space inside a path is kept and the seed after it is not
    // taken into the path.
    EXPECT_EQ(ParseSettings("sky-state=/tmp/a b,seed=2", library).skyStatePath, "/tmp/a b");
    EXPECT_EQ(ParseSettings("sky-state=", library).skyStatePath, "");

    struct Case {
        const char *text;
        double ra, dec, focal, seeing, focusBest, drift, vignetting;
        int dust;
    };
    // Rows name the defaults through this object instead of repeating numbers, so a changed
    // default needs no edit here. That holds as long as LibraryDefaults leaves the sky settings as
    // SkySettings has them.
    const corvane::sim::SkySettings d;
    // Both dec=-90 and ra=0 are accepted, so those limits belong to their ranges. Real numbers
    // take a sign and an exponent: 1e3 gives 1000 here, whereas the integer pause-us refuses it.
    // The words nan and inf are refused although common number parsers accept them, and dust must
    // be a whole number.
    const Case cases[] = {
        {"", d.ra, d.dec, d.focalLengthMm, d.seeingArcsec, d.focusBest, d.driftRaArcsecPerMin,
         d.optics.vignetting, d.optics.dustMotes},
        {"ra=83.82,dec=-5.39,focal-length=300,seeing=2.5,focus-best=-120,drift-ra=-0.5,vignetting=0,dust=0",
         83.82, -5.39, 300.0, 2.5, -120.0, -0.5, 0.0, 0},
        {"dec=-90,ra=0,focal-length=1e3", 0.0, -90.0, 1000.0, d.seeingArcsec, d.focusBest,
         d.driftRaArcsecPerMin, d.optics.vignetting, d.optics.dustMotes},
        // Out of range or not a number: skipped, the defaults stand.
        {"ra=360.5,dec=91,focal-length=5,seeing=-1,focus-best=abc,drift-ra=1e9,vignetting=0.95,dust=2.5",
         d.ra, d.dec, d.focalLengthMm, d.seeingArcsec, d.focusBest, d.driftRaArcsecPerMin,
         d.optics.vignetting, d.optics.dustMotes},
        {"ra=,dec=+5,seeing=nan,focal-length=inf", d.ra, 5.0, d.focalLengthMm, d.seeingArcsec, d.focusBest,
         d.driftRaArcsecPerMin, d.optics.vignetting, d.optics.dustMotes},
    };
    for (const Case &c : cases) {
        const corvane::sim::SkySettings sky = ParseSettings(c.text, library).sky;
        // Exact comparison of doubles is meant: the parser must arrive at the same double as the
        // compiler does for the same decimal literal.
        EXPECT_EQ(sky.ra, c.ra) << c.text;
        EXPECT_EQ(sky.dec, c.dec) << c.text;
        EXPECT_EQ(sky.focalLengthMm, c.focal) << c.text;
        EXPECT_EQ(sky.seeingArcsec, c.seeing) << c.text;
        EXPECT_EQ(sky.focusBest, c.focusBest) << c.text;
        EXPECT_EQ(sky.driftRaArcsecPerMin, c.drift) << c.text;
        EXPECT_EQ(sky.optics.vignetting, c.vignetting) << c.text;
        EXPECT_EQ(sky.optics.dustMotes, c.dust) << c.text;
    }
}

TEST(SimSettings, OracleFileBytes) {
    corvane::sim::OracleImage image;
    image.width = 2;
    image.height = 1;
    // The bytes of 0x1234 differ, so a swapped byte order would show. 0x3FFF is 16383, the maximum
    // value named in the header.
    image.pixels = {0x1234, 0x3FFF};
    // Thirteen header bytes, "P5", "2 1" and "16383" each ended by a newline, then two bytes a
    // pixel with the high byte first as binary PGM has it: 13 + 2 x 2 = 17 bytes.
    const std::vector<unsigned char> expected = {'P', '5', '\n', '2',  ' ',  '1',  '\n', '1', '6',
                                                 '3', '8', '3',  '\n', 0x12, 0x34, 0x3F, 0xFF};
    EXPECT_EQ(corvane::sim::EncodePgm(image), expected);

    // The clock's count goes into the file name to keep runs that share the temporary directory
    // from meeting on one file.
    const auto unique = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("corvane-sim-oracle-" + std::to_string(unique) + ".pgm");
    // ASSERT stops here on failure, as there would be no file to read back.
    ASSERT_TRUE(corvane::sim::WritePgm(path.string(), image));
    // Binary mode matters where text mode translates line ends, since the header and the pixels
    // may both hold such bytes.
    std::ifstream file(path, std::ios::binary);
    const std::vector<unsigned char> written{std::istreambuf_iterator<char>(file), {}};
    EXPECT_EQ(written, expected);
    // Closed before the removal because some platforms refuse to delete an open file.
    file.close();
    std::filesystem::remove(path);

    const std::filesystem::path nowhere =
        std::filesystem::temp_directory_path() / "corvane-no-such-dir" / "x.pgm";
    // A missing parent directory must come back as false; WritePgm is not expected to create it.
    EXPECT_FALSE(corvane::sim::WritePgm(nowhere.string(), image));
}

} // namespace
