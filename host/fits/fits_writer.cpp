#include "fits_writer.h"

#include "fits_cards.h"

#include <fitsio.h>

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
    void *data = nullptr;
    std::size_t size = 0;
    ~MemoryFile() { std::free(data); }
};

} // namespace

std::optional<std::vector<unsigned char>>
EncodeFits(const ImageBuffer &image, std::span<const FitsKeyword> keywords, std::string &error) {
    MemoryFile memory;
    fitsfile *file = nullptr;
    int status = 0;
    // 2880 bytes is one FITS block; cfitsio grows the buffer a block at a time.
    if (fits_create_memfile(&file, &memory.data, &memory.size, 2880, std::realloc, &status) != 0) {
        error = "cannot create the FITS image in memory: " + CfitsioReason(status);
        return std::nullopt;
    }

    long axes[2] = {image.Width(), image.Height()};
    fits_create_img(file, USHORT_IMG, 2, axes, &status);
    fits_write_date(file, &status);
    UpdateFitsKeywords(file, keywords, status);
    const auto pixels = image.Pixels();
    // cfitsio takes the array as void * but only reads it.
    fits_write_img(file, TUSHORT, 1, static_cast<LONGLONG>(pixels.size()),
                   const_cast<uint16_t *>(pixels.data()), &status);
    fits_write_chksum(file, &status);

    int closeStatus = 0;
    fits_close_file(file, &closeStatus);
    if (status == 0)
        status = closeStatus;
    if (status != 0) {
        error = "cannot write the FITS image: " + CfitsioReason(status);
        return std::nullopt;
    }
    const auto *bytes = static_cast<const unsigned char *>(memory.data);
    return std::vector<unsigned char>(bytes, bytes + memory.size);
}

} // namespace corvane::host
