/*
 * Turns an image and the description of its exposure into the bytes of a finished FITS file, built
 * wholly in memory. EncodeFits opens a cfitsio memory file, creates the image, has WriteHeader add
 * the keywords, then writes the pixels and the checksums and closes it. One cfitsio status runs
 * through all the steps after creation, so the first failure turns the later writes into no-ops
 * and is the one reported. The order matters: keywords need the image's header to exist, and the
 * checksums must come last.
 */
#include "fits_writer.h"

#include <fitsio.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace corvane::host {
namespace {

std::string CfitsioReason(int status) {
    char text[FLEN_STATUS] = {};
    fits_get_errstatus(status, text);
    return std::string(text) + " (cfitsio status " + std::to_string(status) + ")";
}

// The memory file cfitsio grows with realloc; it stays ours after fits_close_file.
struct MemoryFile {
    // cfitsio is given the addresses of both fields and updates them whenever it grows the buffer,
    // so the object has to stay in place until the file is closed.
    void *data = nullptr;
    std::size_t size = 0;
    // Pairs with the std::realloc passed at creation. If creation fails before allocating, data is
    // still null and free does nothing.
    ~MemoryFile() { std::free(data); }
};

// Each call is skipped once status is set, as cfitsio's own routines do, so a
// run of keywords needs one check at the end.
class HeaderWriter {
  public:
    HeaderWriter(fitsfile *file, int &status) : file_(file), status_(status) {}

    void Text(const char *name, const std::string &value, const char *comment) {
        fits_write_key_str(file_, name, value.c_str(), comment, &status_);
    }
    void Integer(const char *name, long long value, const char *comment) {
        fits_write_key_lng(file_, name, value, comment, &status_);
    }
    // Up to 15 significant digits, without trailing zeros.
    void Real(const char *name, double value, const char *comment) {
        fits_write_key_dbl(file_, name, value, -15, comment, &status_);
    }

  private:
    fitsfile *file_;
    // A reference to EncodeFits's own status, so a failed keyword also stops the pixel and
    // checksum writes that follow.
    int &status_;
};

void WriteHeader(fitsfile *file, const FitsHeader &header, int &status) {
    HeaderWriter key(file, status);
    fits_write_date(file, &status);
    key.Text("TIMESYS", "UTC", "time scale of the dates");
    key.Text("DATE-OBS", header.dateObs, "start of the exposure");
    key.Text("DATE-END", header.dateEnd, "end of the readout, last pixel read");
    key.Real("EXPTIME", header.exposureSeconds, "[s] exposure time");
    key.Text("IMAGETYP", ImageTypeName(header.type), "type of the frame");
    key.Text("INSTRUME", header.instrument, "camera");
    key.Text("BUNIT", "ADU", "values as the camera's converter gave them");
    key.Integer("XBINNING", header.binning, "binning factor in x, on the chip");
    key.Integer("YBINNING", header.binning, "binning factor in y, on the chip");
    // The pitch is per sensor pixel, so it is scaled to the binned one: 9 um at binning 2 is
    // written as 18. The subframe origins below stay in unbinned pixels and are not scaled.
    key.Real("XPIXSZ", header.pixelWidthUm * header.binning, "[um] pixel width, binning included");
    key.Real("YPIXSZ", header.pixelHeightUm * header.binning, "[um] pixel height, binning included");
    key.Integer("XORGSUBF", header.originX, "subframe origin in x, unbinned pixels from 0");
    key.Integer("YORGSUBF", header.originY, "subframe origin in y, unbinned pixels from 0");

    // The card's value is decimal, so the comment repeats the port in hexadecimal: 888 gets
    // "(0x0378)".
    char portText[FLEN_COMMENT];
    std::snprintf(portText, sizeof portText, "parallel port I/O base address (0x%04X)",
                  unsigned{header.port});
    key.Integer("CAMPORT", header.port, portText);
    key.Real("EMPTYDLY", header.emptyingDelaySeconds, "[s] emptying delay before the exposure begins");
    key.Real("READDLY", header.readingDelay, "status reads settling each nibble (rounded)");
    key.Text("CREATOR", header.creator, "program that wrote this file");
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
        return "Flat Field";
    }
    // Reached only by a value outside the enumerators. With no default in the switch, compilers
    // can warn when a new FrameType lacks a case.
    return "Light Frame";
}

std::optional<std::vector<unsigned char>> EncodeFits(const ImageBuffer &image, const FitsHeader &header,
                                                     std::string &error) {
    MemoryFile memory;
    fitsfile *file = nullptr;
    int status = 0;
    // 2880 bytes is one FITS block; cfitsio grows the buffer a block at a time.
    if (fits_create_memfile(&file, &memory.data, &memory.size, 2880, std::realloc, &status) != 0) {
        error = "cannot create the FITS image in memory: " + CfitsioReason(status);
        return std::nullopt;
    }

    long axes[2] = {image.Width(), image.Height()};
    // USHORT_IMG stores signed 16-bit values with BZERO 32768, so a pixel of 40000 is held as 7232
    // and reads back as 40000.
    fits_create_img(file, USHORT_IMG, 2, axes, &status);
    WriteHeader(file, header, status);
    const auto pixels = image.Pixels();
    // cfitsio takes the array as void * but only reads it.
    fits_write_img(file, TUSHORT, 1, static_cast<LONGLONG>(pixels.size()),
                   const_cast<uint16_t *>(pixels.data()), &status);
    fits_write_chksum(file, &status);

    // Closing gets a status of its own so that it runs after a failed write too, and its result
    // counts only when nothing failed earlier.
    int closeStatus = 0;
    fits_close_file(file, &closeStatus);
    if (status == 0)
        status = closeStatus;
    if (status != 0) {
        error = "cannot write the FITS image: " + CfitsioReason(status);
        return std::nullopt;
    }
    // The bytes are copied out after the close, because memory frees its buffer on return.
    const auto *bytes = static_cast<const unsigned char *>(memory.data);
    return std::vector<unsigned char>(bytes, bytes + memory.size);
}

} // namespace corvane::host
