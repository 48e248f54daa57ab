/*
 * Encodes an image as binary PGM bytes in memory, then writes that buffer to disk in one call, so
 * a file holds just what EncodePgm returns.
 */
#include "pgm.h"

#include <cstdio>
#include <string>

namespace corvane::sim {

std::vector<unsigned char> EncodePgm(const OracleImage &image) {
    const std::string header =
        "P5\n" + std::to_string(image.width) + " " + std::to_string(image.height) + "\n16383\n";
    std::vector<unsigned char> bytes(header.begin(), header.end());
    bytes.reserve(header.size() + 2 * image.pixels.size());
    for (const uint16_t pixel : image.pixels) {
        // High byte first: pixel 0x1234 goes out as 0x12, 0x34.
        bytes.push_back(static_cast<unsigned char>(pixel >> 8));
        bytes.push_back(static_cast<unsigned char>(pixel & 0xFF));
    }
    return bytes;
}

bool WritePgm(const std::string &path, const OracleImage &image) {
    const std::vector<unsigned char> bytes = EncodePgm(image);
    // C stdio rather than iostreams: the Windows library would otherwise carry
    // the whole stream and locale runtime.
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // fclose stands first so that the file is closed even after a short write. It also flushes, so
    // a write error may show only here.
    return std::fclose(file) == 0 && written;
}

} // namespace corvane::sim
