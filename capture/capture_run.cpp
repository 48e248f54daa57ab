#include "capture_run.h"

#include "camera_session.h"
#include "install_dirs.h"
#include "output_pattern.h"
#include "version.h"

#include "host/fits_writer.h"
#include "host/output_file.h"
#include "host/plugin_locator.h"
#include "host/preview_png.h"

#include <cmath>
#include <csignal>
#include <filesystem>
#include <memory>

namespace corvane::capture {
namespace {

constexpr const char *DefaultPluginFile = "libcorvane-sim.so";

// Progress on stderr: one redrawn line on a terminal, a line per whole second
// left otherwise (logs stay short).
class ProgressLine : public CaptureProgress {
  public:
    ProgressLine(std::ostream &err, bool quiet, bool terminal, int count)
        : err_(err), quiet_(quiet), terminal_(terminal), count_(count) {}

    void StartFrame(int frame) {
        frame_ = frame;
        lastSecondShown_ = -1;
    }
    void Exposing(double secondsLeft) override {
        if (quiet_)
            return;
        if (terminal_) {
            char text[64];
            std::snprintf(text, sizeof text, "%.1f s left", secondsLeft);
            err_ << '\r' << Prefix() << "exposing, " << text << "   " << std::flush;
            return;
        }
        const auto second = static_cast<long long>(std::ceil(secondsLeft));
        if (second != lastSecondShown_) {
            lastSecondShown_ = second;
            err_ << Prefix() << "exposing, " << second << " s left" << std::endl;
        }
    }
    void ReadingOut() override {
        if (!quiet_)
            err_ << (terminal_ ? "\r" : "") << Prefix() << "reading out... " << std::flush;
    }
    void ReadOut() override {
        if (!quiet_)
            err_ << "done" << (terminal_ ? "          " : "") << std::endl;
    }
    // Ends a redrawn line before a message is printed under it.
    void Break() {
        if (!quiet_ && terminal_)
            err_ << std::endl;
    }

  private:
    std::string Prefix() const {
        return count_ > 1 ? "frame " + std::to_string(frame_) + "/" + std::to_string(count_) + ": " : "";
    }

    std::ostream &err_;
    bool quiet_;
    bool terminal_;
    int count_;
    int frame_ = 1;
    long long lastSecondShown_ = -1;
};

// Holds SIGINT and SIGTERM back while files are moved into place; a Ctrl-C
// then takes effect before the next exposure.
class SignalsHeld {
  public:
    SignalsHeld() {
        sigset_t held;
        sigemptyset(&held);
        sigaddset(&held, SIGINT);
        sigaddset(&held, SIGTERM);
        sigprocmask(SIG_BLOCK, &held, &previous_);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    SignalsHeld(const SignalsHeld &) = delete;
    SignalsHeld &operator=(const SignalsHeld &) = delete;

  private:
    sigset_t previous_;
};

struct OutputNames {
    std::string fits;
    std::string preview; // empty without --preview
};

// Every name of the series, checked before the first exposure so that no
// exposure is wasted on a file that may not be written.
bool PlanOutputs(const CaptureOptions &options, std::vector<OutputNames> &names, std::string &error) {
    const std::optional<OutputPattern> pattern = OutputPattern::Parse(options.output, error);
    if (!pattern)
        return false;
    if (options.count > 1 && !pattern->HasFrameNumber()) {
        error = "--output " + options.output + " names one file but --count " +
                std::to_string(options.count) + " takes a series: put %d or %03d in it for the frame number";
        return false;
    }
    for (int frame = 1; frame <= options.count; ++frame) {
        OutputNames frameNames{pattern->Name(frame), {}};
        if (options.preview)
            frameNames.preview = PreviewNameFor(frameNames.fits);
        for (const std::string *name : {&frameNames.fits, &frameNames.preview}) {
            if (name->empty())
                continue;
            const std::filesystem::path directory = std::filesystem::path(*name).parent_path();
            std::error_code ignored;
            if (!directory.empty() && !std::filesystem::is_directory(directory, ignored)) {
                error = "cannot write " + *name + ": there is no directory " + directory.string();
                return false;
            }
            if (!options.overwrite && host::PathExists(*name)) {
                error = *name + " already exists (not overwritten; --overwrite replaces it)";
                return false;
            }
        }
        names.push_back(std::move(frameNames));
    }
    return true;
}

// The virtual camera, looked for where the build or an installed package puts it.
std::string FindDefaultPlugin(std::string &error) {
    const host::PluginLayout layout{std::filesystem::path(InstallLibDir) / "corvane",
                                    std::filesystem::path(InstallFullLibDir) / "corvane"};
    const std::optional<std::filesystem::path> path = host::FindPlugin(DefaultPluginFile, layout, error);
    if (!path) {
        error = "no --plugin given and the virtual camera is not installed (" + error +
                "); give the camera's plug-in with --plugin PATH";
        return {};
    }
    return path->string();
}

host::FitsHeader HeaderFor(const CameraSession &camera, const CapturedFrame &frame, host::FrameType type) {
    const CaptureSettings &settings = camera.Settings();
    host::FitsHeader header;
    header.dateObs = host::FormatIso8601(frame.begin);
    header.dateEnd = host::FormatIso8601(frame.end);
    header.exposureSeconds = settings.exposureSeconds;
    header.instrument = camera.CameraName();
    header.binning = settings.binning;
    header.pixelWidthUm = camera.PixelWidthUm();
    header.pixelHeightUm = camera.PixelHeightUm();
    header.originX = camera.ActiveWindow().x1 - 1;
    header.originY = camera.ActiveWindow().y1 - 1;
    header.type = type;
    header.port = settings.port;
    header.emptyingDelaySeconds = settings.emptyingDelaySeconds;
    header.readingDelay = settings.readingDelay;
    header.creator = std::string("corvane-capture ") + CaptureVersion;
    return header;
}

// Encodes both files first, so a failure to encode writes neither.
bool WriteFrame(const CameraSession &camera, const CapturedFrame &frame, const CaptureOptions &options,
                const OutputNames &names, std::ostream &out, std::string &error) {
    const std::optional<std::vector<unsigned char>> fits =
        host::EncodeFits(frame.image, HeaderFor(camera, frame, options.type), error);
    if (!fits)
        return false;
    std::optional<std::vector<unsigned char>> preview;
    if (!names.preview.empty()) {
        preview = host::EncodePreviewPng(frame.image, error);
        if (!preview)
            return false;
    }

    const host::ExistingFile existing =
        options.overwrite ? host::ExistingFile::Replace : host::ExistingFile::Keep;
    const SignalsHeld held;
    if (!host::WriteWholeFile(names.fits, *fits, existing, error))
        return false;
    if (!options.quiet) {
        out << "wrote " << names.fits << " (" << frame.image.Width() << " x " << frame.image.Height()
            << ", DATE-OBS " << host::FormatIso8601(frame.begin) << ")" << std::endl;
    }
    if (preview) {
        if (!host::WriteWholeFile(names.preview, *preview, existing, error))
            return false;
        if (!options.quiet)
            out << "wrote " << names.preview << std::endl;
    }
    return true;
}

} // namespace

int RunCapture(const CaptureOptions &options, const RunEnvironment &environment, std::ostream &out,
               std::ostream &err) {
    const auto fail = [&](const std::string &message) {
        err << "corvane-capture: " << message << std::endl;
        return ExitFailure;
    };
    std::string error;
    std::vector<OutputNames> names;
    if (!PlanOutputs(options, names, error))
        return fail(error);

    std::string pluginPath = options.pluginPath;
    if (pluginPath.empty()) {
        pluginPath = FindDefaultPlugin(error);
        if (pluginPath.empty())
            return fail(error);
    }
    const std::unique_ptr<host::PluginLibrary> plugin = host::PluginLibrary::Load(pluginPath, error);
    if (!plugin)
        return fail(error);

    CameraSession camera(*plugin, environment.timeSource);
    const CaptureSettings &settings = options.camera;
    if (!camera.Configure(settings, error))
        return fail(error);

    ProgressLine progress(err, options.quiet, environment.progressOnTerminal, options.count);
    for (int frame = 1; frame <= options.count; ++frame) {
        progress.StartFrame(frame);
        FrameOutcome outcome = camera.TakeFrame(progress, environment.stopRequested);
        if (outcome.status != FrameStatus::Captured) {
            progress.Break();
            const std::string what = options.count > 1 ? "frame " + std::to_string(frame) + ": " : "";
            fail(what + outcome.message);
            return outcome.status == FrameStatus::Interrupted ? ExitInterrupted : ExitFailure;
        }
        if (!WriteFrame(camera, *outcome.frame, options, names[static_cast<std::size_t>(frame - 1)], out,
                        error))
            return fail(error);
    }
    return 0;
}

} // namespace corvane::capture
