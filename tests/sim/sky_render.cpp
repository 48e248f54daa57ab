// sky_render: one frame of the virtual camera's sky as a FITS file, straight
// from the renderer, for the tests that look at it with other programs
// (solve-field, astropy).
//
//   sky_render OUT.fits [key=value ...]
//
// The items are CORVANE_SIM's sky settings and the side channel's state items
// (ra, dec, equinox, focal-length, focus, type, ...), plus exposure=SECONDS,
// binning=N, seed=N and noise-seed=N. Writes a 16-bit FITS image, row 1 of the
// sensor first, and prints the number of stars drawn on the sensor.
#include "sky.h"
#include "sky_model.h"
#include "sky_state.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Pads or cuts the text to exactly 80 columns, so the header stays a whole number of cards.
void Card(std::string &header, const std::string &text) {
    std::string card = text;
    card.resize(80, ' ');
    header += card;
}

// Builds a FITS fixed-format value: the keyword fills columns 1 to 8, "= " follows, and the value
// is right-justified to end at column 30. "768" gets 17 spaces in front; a value over 20
// characters is not cut.
std::string Value(const char *key, const std::string &value) {
    std::string card = key;
    card.resize(8, ' ');
    std::string field = value;
    if (field.size() < 20)
        field.insert(0, 20 - field.size(), ' ');
    return card + "= " + field;
}

bool WriteFits(const char *path, const corvane::sim::SkyImage &image) {
    std::string header;
    Card(header, Value("SIMPLE", "T"));
    Card(header, Value("BITPIX", "16"));
    Card(header, Value("NAXIS", "2"));
    Card(header, Value("NAXIS1", std::to_string(image.width)));
    Card(header, Value("NAXIS2", std::to_string(image.height)));
    // BITPIX 16 means signed integers, so readers add this offset to get the unsigned pixels back.
    // It must match the bit flip below.
    Card(header, Value("BZERO", "32768"));
    Card(header, Value("BSCALE", "1"));
    Card(header, "END");
    // FITS blocks are 2880 bytes: these eight cards take 640, and (640 + 2879) / 2880 * 2880 gives
    // 2880. The header is filled with spaces, the data with zeros.
    header.resize((header.size() + 2879) / 2880 * 2880, ' ');
    std::vector<unsigned char> data;
    for (const uint16_t v : image.pixels) {
        // Flipping the top bit subtracts 32768 modulo 65536: 200 becomes 0x80C8, which is -32568
        // as a signed value. The high byte goes first, as FITS requires.
        const auto stored = static_cast<uint16_t>(v ^ 0x8000u);
        data.push_back(static_cast<unsigned char>(stored >> 8));
        data.push_back(static_cast<unsigned char>(stored & 0xFF));
    }
    data.resize((data.size() + 2879) / 2880 * 2880, 0);
    std::FILE *file = std::fopen(path, "wb");
    if (file == nullptr)
        return false;
    const bool written = std::fwrite(header.data(), 1, header.size(), file) == header.size() &&
                         std::fwrite(data.data(), 1, data.size(), file) == data.size();
    // fclose comes first in the expression so that it runs even after a short write; its result
    // also catches a failure to flush buffered bytes.
    return std::fclose(file) == 0 && written;
}

} // namespace

int main(int argc, char **argv) {
    using namespace corvane::sim;
    if (argc < 2) {
        std::fprintf(stderr, "usage: sky_render OUT.fits [key=value ...]\n");
        return 2;
    }
    SkySettings settings;
    std::string state;
    double exposure = 10.0;
    int32_t binning = 1;
    uint64_t seed = 1, noiseSeed = 1;
    for (int i = 2; i < argc; ++i) {
        const std::string item = argv[i];
        const size_t equals = item.find('=');
        if (equals == std::string::npos) {
            std::fprintf(stderr, "sky_render: not key=value: %s\n", argv[i]);
            return 2;
        }
        const std::string key = item.substr(0, equals), value = item.substr(equals + 1);
        // A value that is not a number fails the four branches below and falls through to
        // ApplySkySetting under the same key.
        const auto number = ParseReal(value);
        if (key == "exposure" && number) {
            exposure = *number;
        } else if (key == "binning" && number) {
            binning = static_cast<int32_t>(*number);
        } else if (key == "seed" && number) {
            seed = static_cast<uint64_t>(*number);
        } else if (key == "noise-seed" && number) {
            noiseSeed = static_cast<uint64_t>(*number);
        } else if (key == "ra" || key == "dec" || key == "ra-hours" || key == "equinox" || key == "focus" ||
                   key == "type" || key == "focal-length" || key == "aperture" || key == "rotation") {
            // State items are gathered unchecked, one per line, for ParseSkyState after the loop.
            state += item + "\n";
        } else if (!ApplySkySetting(key, value, settings)) {
            std::fprintf(stderr, "sky_render: unknown item %s\n", argv[i]);
            return 2;
        }
    }
    SkyModel model;
    // This seed goes to the model and noise-seed only to RenderSky, so either can be varied alone.
    model.Configure(seed, settings, SceneKind::Sky);
    const SkyScene scene = model.SceneFor(ParseSkyState(state), 0.0, exposure);
    const SkyImage image =
        RenderSky(scene, noiseSeed, exposure, {1, 1, SkySensorWidth, SkySensorHeight, binning});
    if (!WriteFits(argv[1], image)) {
        std::fprintf(stderr, "sky_render: cannot write %s\n", argv[1]);
        return 1;
    }
    int onSensor = 0;
    // Pixel centres lie at whole numbers from 1, so pixel 1 begins at 0.5. Position alone counts,
    // however faint the star.
    for (const Star &star : scene.stars)
        onSensor += star.x >= 0.5 && star.x <= SkySensorWidth + 0.5 && star.y >= 0.5 &&
                    star.y <= SkySensorHeight + 0.5;
    std::printf("%d stars\n", onSensor);
    return 0;
}
