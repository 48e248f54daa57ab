#include "capture_run.h"

#include "install_dirs.h"
#include "output_pattern.h"
#include "preview_place.h"
#include "version.h"

#include "host/camera_session.h"
#include "host/fits_keywords.h"
#include "host/fits_writer.h"
#include "host/output_file.h"
#include "host/plugin_locator.h"
#include "host/preview_png.h"
#include "host/system_ports.h"

#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <memory>

namespace corvane::capture {
namespace {

constexpr const char *DefaultPluginFile = "libcorvane-sim.so";

std::string Shortest(double value) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

// Progress on stderr: one redrawn line on a terminal, a line per whole second
// left otherwise (logs stay short). Called on the session's thread while the
// main thread waits for the frame.
class ProgressLine : public host::FrameObserver {
  public:
    ProgressLine(std::ostream &err, bool quiet, bool terminal, int64_t count)
        : err_(err), quiet_(quiet), terminal_(terminal), count_(count) {}

    void StartFrame(int64_t frame) {
        frame_ = frame;
        lastSecondShown_ = -1;
        lastPercentShown_ = -1;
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
    void ReadoutProgress(double fraction, double /*secondsLeft*/) override {
        const auto percent = static_cast<int>(std::floor(fraction * 100.0));
        if (quiet_ || !terminal_ || percent == lastPercentShown_ || percent >= 100)
            return;
        lastPercentShown_ = percent;
        err_ << '\r' << Prefix() << "reading out... " << percent << "% " << std::flush;
    }
    void Finished(host::FrameResult) override {} // TakeFrame returns the result
    void ReadOut() {
        if (quiet_)
            return;
        if (terminal_)
            err_ << '\r' << Prefix() << "reading out... ";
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
    int64_t count_;
    int64_t frame_ = 1;
    long long lastSecondShown_ = -1;
    int lastPercentShown_ = -1;
};

// Holds SIGINT and SIGTERM back on this thread: while files are moved into
// place (a Ctrl-C then takes effect before the next exposure), and while the
// session starts its threads, which keep the mask they start with so that the
// signals always come to this one.
class SignalsHeld {
  public:
    SignalsHeld() {
        sigset_t held;
        sigemptyset(&held);
        sigaddset(&held, SIGINT);
        sigaddset(&held, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &held, &previous_);
    }
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    SignalsHeld(const SignalsHeld &) = delete;
    SignalsHeld &operator=(const SignalsHeld &) = delete;

  private:
    sigset_t previous_;
};

struct OutputNames {
    std::string fits;
    std::string preview; // empty without --preview
};

OutputNames NamesOf(const CaptureOptions &options, const OutputPattern &pattern, int64_t frame) {
    OutputNames names{pattern.Name(frame), {}};
    if (options.preview)
        names.preview = PreviewNameFor(names.fits, options.previewDir);
    return names;
}

// Each name, and the temporary one beside it, as the file system will take it,
// so that no exposure is spent on a file that may not be written.
std::optional<std::string> RefuseNames(const CaptureOptions &options, const OutputNames &names) {
    const host::ExistingFile existing =
        options.overwrite ? host::ExistingFile::Replace : host::ExistingFile::Keep;
    for (const std::string *name : {&names.fits, &names.preview}) {
        if (name->empty())
            continue;
        if (!options.overwrite && host::PathExists(*name))
            return *name + " already exists (not overwritten; --overwrite replaces it)";
    }
    if (std::optional<std::string> refusal = host::RefuseOutputPath(names.fits, existing))
        return refusal;
    if (!names.preview.empty())
        return RefusePreviewPath(names.fits, options.previewDir, existing);
    return std::nullopt;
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

std::unique_ptr<host::CameraSession> OpenSession(const CaptureOptions &options,
                                                 const RunEnvironment &environment, std::string &error) {
    const std::string path =
        options.pluginPath.empty() ? FindDefaultPlugin(error) : PluginPathArgument(options.pluginPath);
    if (path.empty())
        return nullptr;
    std::unique_ptr<host::PluginLibrary> plugin = host::PluginLibrary::Load(path, error);
    if (!plugin)
        return nullptr;
    const SignalsHeld held;
    return host::CameraSession::Open(std::move(plugin), error, environment.timeSource);
}

// Encodes both files first, so a failure to encode writes neither.
bool WriteFrame(const host::Frame &frame, const CaptureOptions &options, const OutputNames &names,
                std::ostream &out, std::string &error) {
    std::vector<host::FitsKeyword> keywords = host::CameraKeywords(frame.record);
    keywords.push_back(
        {"CREATOR", std::string("corvane-capture ") + CaptureVersion, "program that wrote this file"});
    const std::optional<std::vector<unsigned char>> fits = host::EncodeFits(frame.image, keywords, error);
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
    if (preview && !MakePreviewFolder(names.fits, options.previewDir, error))
        return false;
    const SignalsHeld held;
    if (!host::WriteWholeFile(names.fits, *fits, existing, error))
        return false;
    if (!options.quiet) {
        out << "wrote " << names.fits << " (" << frame.image.Width() << " x " << frame.image.Height()
            << ", EXPTIME " << Shortest(frame.record.countedExposureSeconds) << " s, DATE-OBS "
            << host::FormatIso8601(frame.record.begin) << ")" << std::endl;
    }
    if (preview) {
        if (!host::WriteWholeFile(names.preview, *preview, existing, error))
            return false;
        if (!options.quiet)
            out << "wrote " << names.preview << std::endl;
    }
    return true;
}

int Probe(const CaptureOptions &options, const RunEnvironment &environment, std::ostream &out,
          std::ostream &err) {
    const std::vector<host::SystemPort> ports =
        host::ListParallelPorts(environment.procRoot, environment.devRoot);
    const std::string listing = (environment.procRoot / "sys/dev/parport").string();
    if (ports.empty()) {
        out << "parallel ports: none listed in " << listing
            << " (is the port's driver loaded? sudo modprobe parport_pc ppdev)" << std::endl;
    } else {
        out << "parallel ports (" << listing << "):" << std::endl;
        for (const host::SystemPort &port : ports) {
            out << "  parport" << port.number << ": base "
                << (port.base ? host::FormatPortAddress(*port.base) : std::string("unknown")) << ", "
                << (port.mayOpen ? port.device + " may be opened by this user" : port.why) << std::endl;
        }
    }

    std::string error;
    const std::unique_ptr<host::CameraSession> session = OpenSession(options, environment, error);
    if (!session) {
        err << "corvane-capture: " << error << std::endl;
        return ExitFailure;
    }
    const host::ProbeResult result = session->Probe(options.camera);
    out << "camera: " << result.message << " (plug-in " << session->PluginPath() << ")" << std::endl;
    return result.found ? 0 : ExitFailure;
}

} // namespace

int RunCapture(const CaptureOptions &options, const RunEnvironment &environment, std::ostream &out,
               std::ostream &err) {
    if (options.probe)
        return Probe(options, environment, out, err);
    const auto fail = [&](const std::string &message) {
        err << "corvane-capture: " << message << std::endl;
        return ExitFailure;
    };
    std::string error;
    const std::optional<OutputPattern> pattern = OutputPattern::Parse(options.output, error);
    if (!pattern)
        return fail(error);
    if (options.count > 1 && !pattern->HasFrameNumber()) {
        return fail("--output " + options.output + " names one file but --count " +
                    std::to_string(options.count) +
                    " takes a series: put %d or %03d in it for the frame number");
    }
    for (int64_t frame = 1; frame <= std::min(options.count, environment.seriesCheckedWhole); ++frame) {
        if (std::optional<std::string> refusal = RefuseNames(options, NamesOf(options, *pattern, frame)))
            return fail(*refusal);
    }

    const std::unique_ptr<host::CameraSession> session = OpenSession(options, environment, error);
    if (!session)
        return fail(error);
    if (host::Refusal refusal = host::RefuseSettings(session->Description(), options.camera))
        return fail(*refusal);

    ProgressLine progress(err, options.quiet, environment.progressOnTerminal, options.count);
    const auto stopRequested = [&] { return environment.stopRequested && environment.stopRequested(); };
    for (int64_t frame = 1; frame <= options.count; ++frame) {
        const std::string what = options.count > 1 ? "frame " + std::to_string(frame) + ": " : "";
        if (stopRequested()) {
            fail(what + "interrupted before the exposure: nothing more written");
            return ExitInterrupted;
        }
        const OutputNames names = NamesOf(options, *pattern, frame);
        if (std::optional<std::string> refusal = RefuseNames(options, names))
            return fail(what + *refusal);

        progress.StartFrame(frame);
        host::FrameResult result =
            session->TakeFrame({options.camera, options.type}, progress, stopRequested);
        if (result.status != host::FrameStatus::Captured) {
            progress.Break();
            if (result.status == host::FrameStatus::Aborted) {
                fail(what + "interrupted: the exposure was aborted on the camera and nothing written");
                return ExitInterrupted;
            }
            return fail(what + result.message);
        }
        progress.ReadOut();
        if (!WriteFrame(*result.frame, options, names, out, error))
            return fail(what + error);
    }
    return 0;
}

} // namespace corvane::capture
