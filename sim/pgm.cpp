#include "pgm.h"

#include <fstream>
#include <string>

namespace corvane::sim {

std::vector<unsigned char> EncodePgm(const OracleImage &image) {
    const std::string header =
        "P5\n" + std::to_string(image.width) + " " + std::to_string(image.height) + "\n16383\n";
    std::vector<unsigned char> bytes(header.begin(), header.end());
    bytes.reserve(header.size() + 2 * image.pixels.size());
    for (const uint16_t pixel : image.pixels) {
        bytes.push_back(static_cast<unsigned char>(pixel >> 8));
        bytes.push_back(static_cast<unsigned char>(pixel & 0xFF));
    }
    return bytes;
}

bool WritePgm(const std::string &path, const OracleImage &image) {
    const std::vector<unsigned char> bytes = EncodePgm(image);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    file.close();
    return static_cast<bool>(file);
}

} // namespace corvane::sim
