/*
 * Encodes a small image and a keyword list as FITS, writes the bytes to disk and reads them back
 * through CFITSIO, so that an independent reader judges the encoder. The fixture encodes, writes
 * and opens the file before each of its tests, which then compare pixels, keywords, checksums and
 * the report of the fitsverify tool. The sample functions return the same values on each call, so
 * a test can call them again for the expected side. The last test leaves the encoder out and
 * updates keywords in a file that CFITSIO itself created.
 */
#include "host/fits/fits_writer.h"

#include "host/fits/fits_cards.h"

#include "host/files/output_file.h"
#include "temp_dir.h"

#include <fitsio.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>

namespace corvane::host {
namespace {

// 4 x 3 with the values that matter for BZERO 32768: the ends of the 16-bit
// range, the camera's 12-bit full scale and its 14-bit wire maximum.
ImageBuffer SampleImage() {
    ImageBuffer image(4, 3);
    const uint16_t values[] = {0, 1, 2, 4095, 4096, 16383, 32767, 32768, 65534, 65535, 100, 200};
    std::copy(std::begin(values), std::end(values), image.Pixels().begin());
    return image;
}

// A dark frame's keywords, binned 2, and the program's own.
std::vector<FitsKeyword> SampleKeywords() {
    FrameRecord record;
    record.settings.port = 0x378;
    record.settings.binning = 2;
    record.settings.emptyingDelaySeconds = 0.25;
    record.settings.readingDelay = 3;
    // Columns 10 to 17 and rows 20 to 25, ends included, are 8 x 6 sensor pixels: at binning 2,
    // the 4 x 3 of the sample image.
    record.window = {10, 20, 17, 25};
    record.type = FrameType::Dark;
    record.countedExposureSeconds = 2.499;
    // Starts a millisecond before midnight on a leap day, so adding the 2.499 s exposure must
    // carry from the second up to the month: 2024-03-01T00:00:02.498.
    record.begin = {2024, 2, 29, 23, 59, 59, 999};
    record.end = {2024, 3, 1, 0, 0, 3, 4};
    record.cameraName = "Corvane 12 bits";
    record.pixelWidthUm = record.pixelHeightUm = 9.0;
    record.largestValue = 16380;
    std::vector<FitsKeyword> keywords = CameraKeywords(record);
    keywords.push_back({"CREATOR", std::string("corvane-capture 0.1.0"), "program that wrote this file"});
    return keywords;
}

struct FitsCloser {
    void operator()(fitsfile *file) const {
        int status = 0;
        fits_close_file(file, &status);
    }
};

class WrittenFits : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        const auto bytes = EncodeFits(SampleImage(), SampleKeywords(), error);
        ASSERT_TRUE(bytes) << error;
        ASSERT_EQ(bytes->size() % 2880, 0u);
        bytes_ = *bytes;
        path_ = directory_ / "sample.fits";
        ASSERT_TRUE(WriteWholeFile(path_, bytes_, ExistingFile::Keep, error)) << error;
        fitsfile *file = nullptr;
        // CFITSIO routines return at once when status comes in above zero, so it has to start at
        // 0.
        int status = 0;
        ASSERT_EQ(fits_open_file(&file, path_.c_str(), READONLY, &status), 0);
        file_.reset(file);
    }

    // EXPECT rather than ASSERT: the fatal macros return without a value, which only a void
    // function allows.
    std::string Text(const char *name) {
        char value[FLEN_VALUE] = {};
        int status = 0;
        fits_read_key(file_.get(), TSTRING, name, value, nullptr, &status);
        EXPECT_EQ(status, 0) << name;
        return value;
    }
    // Integer cards convert too: CAMPORT 0x378 reads as 888.0.
    double Real(const char *name) {
        double value = 0;
        int status = 0;
        fits_read_key(file_.get(), TDOUBLE, name, &value, nullptr, &status);
        EXPECT_EQ(status, 0) << name;
        return value;
    }

    // Members are destroyed in reverse order, so file_ closes before directory_ goes away.
    testing::TempDir directory_;
    std::string path_;
    std::vector<unsigned char> bytes_;
    std::unique_ptr<fitsfile, FitsCloser> file_;
};

TEST_F(WrittenFits, PixelsReadBackUnchanged) {
    int bitpix = 0;
    int status = 0;
    fits_get_img_type(file_.get(), &bitpix, &status);
    // This call reports BITPIX as stored, without regard to BZERO, so unsigned data shows as
    // SHORT_IMG and the offset needs its own check.
    EXPECT_EQ(bitpix, SHORT_IMG);
    EXPECT_EQ(Real("BZERO"), 32768.0);
    EXPECT_EQ(Real("BSCALE"), 1.0);
    long axes[2] = {};
    fits_get_img_size(file_.get(), 2, axes, &status);
    EXPECT_EQ(axes[0], 4);
    EXPECT_EQ(axes[1], 3);

    uint16_t pixels[12] = {};
    // Asking for TUSHORT makes CFITSIO add BZERO back, so stored -32768 returns as 0. The first
    // pixel is number 1, not 0.
    fits_read_img(file_.get(), TUSHORT, 1, 12, nullptr, pixels, nullptr, &status);
    ASSERT_EQ(status, 0);
    const ImageBuffer expected = SampleImage();
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(pixels[i], expected.Pixels()[static_cast<std::size_t>(i)]) << "pixel " << i;

    // On disk each value is stored big-endian, less 32768: pixel 0 is 0x8000,
    // 4095 is 0x8FFF, 65535 is 0x7FFF.
    const std::size_t data = bytes_.size() - 2880;
    // The 24 bytes of pixels are padded to one block, so they start 2880 bytes before the end.
    // Pixel i is at byte 2 * i: 4095 is pixel 3, bytes 6 and 7; 65535 is pixel 9, bytes 18 and 19.
    EXPECT_EQ(bytes_[data + 0], 0x80);
    EXPECT_EQ(bytes_[data + 1], 0x00);
    EXPECT_EQ(bytes_[data + 6], 0x8F);
    EXPECT_EQ(bytes_[data + 7], 0xFF);
    EXPECT_EQ(bytes_[data + 18], 0x7F);
    EXPECT_EQ(bytes_[data + 19], 0xFF);
}

TEST_F(WrittenFits, HeaderCarriesTheExposure) {
    EXPECT_EQ(Text("TIMESYS"), "UTC");
    EXPECT_EQ(Text("DATE-OBS"), "2024-02-29T23:59:59.999");
    EXPECT_EQ(Text("DATE-END"), "2024-03-01T00:00:02.498");
    EXPECT_EQ(Text("READEND"), "2024-03-01T00:00:03.004");
    EXPECT_EQ(Real("EXPTIME"), 2.499);
    EXPECT_EQ(Text("INSTRUME"), "Corvane 12 bits");
    EXPECT_EQ(Text("IMAGETYP"), "Dark Frame");
    EXPECT_EQ(Text("ROWORDER"), "TOP-DOWN");
    EXPECT_EQ(Real("SATURATE"), 16380);
    EXPECT_EQ(Real("XBINNING"), 2);
    EXPECT_EQ(Real("YBINNING"), 2);
    // The pixel size written is that of a binned pixel: 9.0 um x 2.
    EXPECT_EQ(Real("XPIXSZ"), 18.0);
    EXPECT_EQ(Real("YPIXSZ"), 18.0);
    // The window counts from 1, the origin from 0: 10 - 1 = 9 columns lie before it, 4 whole
    // binned ones; 20 - 1 = 19 rows give 9.
    EXPECT_EQ(Real("XORGSUBF"), 4); // window 10,20,.. at binning 2, in binned pixels
    EXPECT_EQ(Real("YORGSUBF"), 9);
    EXPECT_EQ(Real("CAMPORT"), 0x378);
    EXPECT_EQ(Real("EMPTYDLY"), 0.25);
    EXPECT_EQ(Real("READDLY"), 3);
    EXPECT_EQ(Text("CREATOR"), "corvane-capture 0.1.0");
    // Every comment fits its card whole.
    for (const FitsKeyword &keyword : SampleKeywords()) {
        char value[FLEN_VALUE] = {};
        char comment[FLEN_COMMENT] = {};
        // A fresh status for each keyword, so that one failed read does not make the later ones
        // return early.
        int status = 0;
        fits_read_keyword(file_.get(), keyword.name.c_str(), value, comment, &status);
        EXPECT_EQ(comment, keyword.comment) << keyword.name;
    }

    int dataOk = 0;
    int headerOk = 0;
    int status = 0;
    fits_verify_chksum(file_.get(), &dataOk, &headerOk, &status);
    // The result is 1 for a match, 0 for a missing checksum keyword and -1 for a mismatch, so 1
    // also proves the keywords are there.
    EXPECT_EQ(dataOk, 1);
    EXPECT_EQ(headerOk, 1);
}

TEST_F(WrittenFits, FitsverifyFindsNothing) {
    // popen captures standard output only; the redirection brings error messages into the report
    // as well.
    const std::string command = "fitsverify -q '" + path_ + "' 2>&1";
    std::unique_ptr<FILE, int (*)(FILE *)> run(popen(command.c_str(), "r"), pclose);
    ASSERT_TRUE(run);
    std::string report;
    char line[512];
    while (std::fgets(line, sizeof line, run.get()) != nullptr)
        report += line;
    // Released first, so that pclose runs once, here, where its status can be read; the deleter
    // covers an earlier return.
    const int status = pclose(run.release());
    // The shell exits with 127 when it cannot find the command.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
        GTEST_SKIP() << "fitsverify is not installed";
    EXPECT_NE(report.find("verification OK"), std::string::npos) << report;
    EXPECT_EQ(status, 0) << report;
}

// A host whose framework wrote its own cards first (INDI's base class) ends up
// with one card of each name, holding the session's value.
TEST(FitsCards, UpdateReplacesWhatIsThere) {
    testing::TempDir directory;
    const std::string path = directory / "framework.fits";
    fitsfile *file = nullptr;
    int status = 0;
    long axes[2] = {2, 2};
    fits_create_file(&file, path.c_str(), &status);
    fits_create_img(file, USHORT_IMG, 2, axes, &status);
    double oneSecond = 1.0;
    fits_write_key(file, TDOUBLE, "EXPTIME", &oneSecond, "as asked", &status);
    fits_write_key_str(file, "IMAGETYP", "Flat Field", "framework's word", &status);
    UpdateFitsKeywords(file, SampleKeywords(), status);
    ASSERT_EQ(status, 0);
    int cards = 0;
    fits_get_hdrspace(file, &cards, nullptr, &status);
    int exptimeCards = 0;
    // Cards are numbered from 1. They are counted by name because a lookup by keyword returns a
    // single match and would hide a duplicate.
    for (int card = 1; card <= cards; ++card) {
        char name[FLEN_KEYWORD] = {};
        char value[FLEN_VALUE] = {};
        fits_read_keyn(file, card, name, value, nullptr, &status);
        exptimeCards += std::string(name) == "EXPTIME";
    }
    EXPECT_EQ(exptimeCards, 1);
    double exposure = 0;
    char type[FLEN_VALUE] = {};
    fits_read_key(file, TDOUBLE, "EXPTIME", &exposure, nullptr, &status);
    fits_read_key(file, TSTRING, "IMAGETYP", type, nullptr, &status);
    fits_close_file(file, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(exposure, 2.499);
    EXPECT_STREQ(type, "Dark Frame");
}

} // namespace
} // namespace corvane::host
