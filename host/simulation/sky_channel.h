// The host's side of the virtual camera's side channel: what a host tells the
// virtual camera about the coming frame (pointing, optics, focus, frame type)
// in the small state file that CORVANE_SIM names with sky-state=PATH. The
// camera reads the file when the exposure frame arrives, so the host writes it
// before each exposure. With the real camera, or the virtual one set up
// without sky-state, there is no channel and nothing is written.
//
// The file, one key=value item a line (sim/README.md, "The side channel"):
//   ra=83.822  dec=-5.391  equinox=jnow|2000  focal-length=300  aperture=60
//   rotation=0  focus=50120  type=light|bias|dark|flat
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::host {

enum class SkyFrameType { Light, Bias, Dark, Flat };

// What the host knows of the coming frame; what it does not know stays empty.
struct SkyFrame {
    std::optional<double> raDeg; // the pointing, with decDeg
    std::optional<double> decDeg;
    bool jnow = false; // ra and dec of the equinox of date (INDI mounts), else J2000
    std::optional<double> focalLengthMm;
    std::optional<double> apertureMm;
    std::optional<double> rotationDeg;
    std::optional<double> focusPosition; // the focuser's steps
    std::optional<SkyFrameType> type;
};

// The state file's text for the frame.
std::string SkyStateText(const SkyFrame &frame);

// The state file's path in a CORVANE_SIM value: the last sky-state=PATH item
// (the path runs to the next comma); empty when there is none.
std::string SkyStatePath(std::string_view simSettings);

class SkyChannel {
  public:
    // The channel CORVANE_SIM names in this process's environment, if any.
    static SkyChannel FromEnvironment();
    explicit SkyChannel(std::string path) : path_(std::move(path)) {}

    bool Open() const { return !path_.empty(); }
    const std::string &Path() const { return path_; }
    // Replaces the state file with the frame's state at once (written beside
    // it, then renamed over it), so the camera never reads half a file. True
    // when there is no channel; false with a message when it cannot be written.
    bool Write(const SkyFrame &frame, std::string *error = nullptr) const;

  private:
    std::string path_;
};

} // namespace corvane::host
