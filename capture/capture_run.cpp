/*
 * Runs one invocation of the capture tool and turns its outcome into an exit code: a port probe, a
 * reading delay search, or a series or loop of frames. RunCapture settles what it can without the
 * camera first (file names, the loop's preview, header keywords), and only then opens the session,
 * so a bad name costs no exposure. Each frame then goes through the same steps: wait for its time,
 * check its names, tell the sky channel, take the frame, judge its pixels, write the files.
 * Progress is drawn from the session's thread through ProgressLine, while SignalsHeld keeps a
 * Ctrl-C from landing in the middle of file writes. The name fields and the first frame number are
 * fixed once, before the first frame, and the names of the run derive from them.
 */
#include "capture_run.h"

#include "config_file.h"
#include "install_dirs.h"
#include "output_pattern.h"
#include "preview_place.h"
#include "version.h"

#include "host/base/text.h"

#include "host/analysis/reading_delay_finder.h"
#include "host/analysis/star_sharpness.h"
#include "host/files/output_file.h"
#include "host/fits/fits_keywords.h"
#include "host/fits/fits_writer.h"
#include "host/preview/preview_png.h"
#include "host/session/camera_session.h"
#include "host/session/plugin_locator.h"
#include "host/simulation/sky_channel.h"
#include "host/system/system_ports.h"

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <thread>

#include <zlib.h>

namespace corvane::capture {
namespace {

// " (about 4 s left)", " (about 2 min 05 s left)"; nothing without an estimate.
std::string TimeLeft(double seconds) {
    // Written as a negated comparison so that NaN, which fails every comparison, is taken as no
    // estimate just as a negative value is.
    if (!(seconds >= 0))
        return "";
    // Rounded up before the unit is chosen, so 59.5 s becomes 60 and reads "1 min 00 s", never "60
    // s". 125 s gives "2 min 05 s" and 3725 s gives "1 h 02 min", the odd seconds dropped.
    const long long whole = std::llround(std::ceil(seconds));
    char text[48];
    if (whole < 60)
        std::snprintf(text, sizeof text, " (about %lld s left)", whole);
    else if (whole < 3600)
        std::snprintf(text, sizeof text, " (about %lld min %02lld s left)", whole / 60, whole % 60);
    else
        std::snprintf(text, sizeof text, " (about %lld h %02lld min left)", whole / 3600, whole / 60 % 60);
    return text;
}

// Progress on stderr: one redrawn line on a terminal; otherwise a line at each
// tenth of the exposure and of the readout, with the time it will still take. Called on the session's thread
// while the main thread waits for the frame.
class ProgressLine : public host::FrameObserver {
  public:
    ProgressLine(std::ostream &err, bool quiet, bool terminal, int64_t count, double exposureSeconds)
        : err_(err), quiet_(quiet), terminal_(terminal), count_(count), exposureSeconds_(exposureSeconds) {}

    // Must be called before each TakeFrame: the marks of the frame before would otherwise suppress
    // this frame's lines. They go to -1, not 0, so that the 0% line still counts as new.
    void StartFrame(int64_t frame) {
        frame_ = frame;
        lastExposureTenthShown_ = -1;
        lastPercentShown_ = -1;
        lastTenthShown_ = -1;
    }
    void Exposing(double secondsLeft) override {
        if (quiet_)
            return;
        if (terminal_) {
            char text[64];
            std::snprintf(text, sizeof text, "%.1f s left", secondsLeft);
            // The carriage return redraws over the same line; the trailing blanks wipe what is
            // left of a longer text, as when "10.0 s left" shrinks to "9.9 s left".
            err_ << '\r' << Prefix() << "exposing, " << text << "   " << std::flush;
            return;
        }
        // With an exposure of 0 there is nothing to divide by, so it counts as done.
        const double done = exposureSeconds_ > 0 ? 1 - secondsLeft / exposureSeconds_ : 1;
        // Held to 0..9: an estimate longer than the exposure would give a negative tenth, and a
        // finished exposure gives 10, which is shown as 90%. For example, 7.5 s left of 10 s is
        // 0.25 done, tenth 2, printed as "20%".
        const int tenth = std::clamp(static_cast<int>(std::floor(done * 10)), 0, 9);
        // Only a higher tenth prints, so repeated calls within one tenth stay silent and a jump
        // over several tenths prints one line.
        if (tenth > lastExposureTenthShown_) {
            lastExposureTenthShown_ = tenth;
            err_ << Prefix() << "exposing... " << tenth * 10 << "%" << TimeLeft(secondsLeft) << std::endl;
        }
    }
    void ReadingOut() override {
        // Off a terminal nothing is printed here; the first ReadoutProgress call gives the opening
        // line instead.
        if (!quiet_ && terminal_)
            err_ << '\r' << Prefix() << "reading out... " << std::flush;
    }
    void ReadoutProgress(double fraction, double secondsLeft) override {
        const auto percent = static_cast<int>(std::floor(fraction * 100.0));
        if (quiet_ || percent >= 100) // "done" follows
            return;
        if (terminal_) {
            // Calls may come more often than the percentage changes; a redraw is made only when it
            // does.
            if (percent == lastPercentShown_)
                return;
            lastPercentShown_ = percent;
            err_ << '\r' << Prefix() << "reading out... " << percent << "%" << TimeLeft(secondsLeft)
                 << "      " << std::flush;
            return;
        }
        // The tenth decides whether a line is due, but the exact percentage is printed: a first
        // call at 37% prints "37%", 39% is skipped, and 40% prints again.
        if (percent / 10 <= lastTenthShown_)
            return;
        lastTenthShown_ = percent / 10;
        err_ << Prefix() << "reading out... " << percent << "%" << TimeLeft(secondsLeft) << std::endl;
    }
    void Finished(host::FrameResult) override {} // TakeFrame returns the result
    // Called by RunCapture on its own thread once TakeFrame has returned a captured frame. On a
    // terminal the blanks cover the percentage and the time left, which are longer than "done".
    void ReadOut() {
        if (quiet_)
            return;
        err_ << (terminal_ ? "\r" : "") << Prefix() << "reading out... done"
             << (terminal_ ? "                              " : "") << std::endl;
    }
    // Ends a redrawn line before a message is printed under it.
    void Break() {
        if (!quiet_ && terminal_)
            err_ << std::endl;
    }

  private:
    // count_ 0: a loop, frames without an end.
    std::string Prefix() const {
        // A loop's count is the largest int64_t, which would make a senseless "frame
        // 3/9223372036854775807", so RunCapture passes 0 for it. A single frame gets no prefix at
        // all.
        if (count_ == 0)
            return "frame " + std::to_string(frame_) + ": ";
        return count_ > 1 ? "frame " + std::to_string(frame_) + "/" + std::to_string(count_) + ": " : "";
    }

    std::ostream &err_;
    bool quiet_;
    bool terminal_;
    int64_t count_;
    double exposureSeconds_;
    int64_t frame_ = 1;
    int lastExposureTenthShown_ = -1;
    int lastPercentShown_ = -1;
    int lastTenthShown_ = -1;
};

// Holds SIGINT and SIGTERM back on this thread: while files are moved into
// place (a Ctrl-C then takes effect before the next exposure), and while the
// session starts its threads, which keep the mask they start with so that the
// signals always come to this one.
class SignalsHeld {
  public:
    // The mask found here is kept and the destructor puts that one back, rather than unblocking
    // both signals, so an object made while another is alive does not end the outer hold early. A
    // signal that arrives meanwhile stays pending and is delivered after the release.
    SignalsHeld() {
        sigset_t held;
        sigemptyset(&held);
        sigaddset(&held, SIGINT);
        sigaddset(&held, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &held, &previous_);
    }
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    // A copy would restore the same mask a second time, possibly while another object still counts
    // on the signals being blocked.
    SignalsHeld(const SignalsHeld &) = delete;
    SignalsHeld &operator=(const SignalsHeld &) = delete;

  private:
    sigset_t previous_;
};

// The files of one frame. All three names are empty in a loop without --output, which writes no
// FITS file; an empty name means that file is not wanted.
struct OutputNames {
    std::string fits;
    std::string preview; // empty without --preview
    std::string partial; // empty without --keep-partial
};

// The rows a failed readout completed, under a name no stacking program takes
// for a frame; the rows after them are 0.
std::string PartialNameFor(const std::string &fitsName) {
    return fitsName + PartialSuffix;
}

// The preview and partial names are derived from the FITS name, so the files of one frame share
// its number and cannot drift apart.
OutputNames NamesOf(const CaptureOptions &options, const OutputPattern &pattern, const NameFields &fields,
                    int64_t number) {
    OutputNames names{pattern.Name(fields, number), {}, {}};
    if (options.preview)
        names.preview = PreviewNameFor(names.fits, options.previewDir);
    if (options.keepPartial)
        names.partial = PartialNameFor(names.fits);
    return names;
}

// Each name, and the temporary one beside it, as the file system will take it,
// so that no exposure is spent on a file that may not be written.
std::optional<std::string> RefuseNames(const CaptureOptions &options, const OutputNames &names) {
    // The same choice between replacing and keeping is made again in WriteFrame and WritePartial;
    // the three must agree, or a name accepted here could be refused after the exposure.
    const host::ExistingFile existing =
        options.overwrite ? host::ExistingFile::Replace : host::ExistingFile::Keep;
    for (const std::string *name : {&names.fits, &names.preview, &names.partial}) {
        if (name->empty())
            continue;
        // Comes before the path checks so that a file already there is answered with the message
        // that mentions --overwrite.
        if (!options.overwrite && host::PathExists(*name))
            return *name + " already exists (not overwritten; --overwrite replaces it)";
    }
    if (std::optional<std::string> refusal = host::RefuseOutputPath(names.fits, existing))
        return refusal;
    if (!names.partial.empty()) {
        if (std::optional<std::string> refusal = host::RefuseOutputPath(names.partial, existing))
            return refusal;
    }
    // Takes the FITS name and the preview folder instead of names.preview, because that folder may
    // not exist yet: MakePreviewFolder makes it only when the preview is written.
    if (!names.preview.empty())
        return RefusePreviewPath(names.fits, options.previewDir, existing);
    return std::nullopt;
}

// What the virtual camera is told of each frame in simulation (its side
// channel, when CORVANE_SIM names one): the pointing, the optics, the frame type.
host::SkyFrame SkyFrameOf(const CaptureOptions &options) {
    host::SkyFrame frame;
    frame.raDeg = options.metadata.raDegrees;
    frame.decDeg = options.metadata.decDegrees;
    frame.focalLengthMm = options.metadata.focalLengthMm;
    frame.apertureMm = options.metadata.apertureMm;
    // Indexed by the numeric value of host::FrameType, so the order here must follow that enum: a
    // type added or moved there needs the same change here, or the cast picks the wrong entry or
    // reads past the end.
    constexpr host::SkyFrameType types[] = {host::SkyFrameType::Light, host::SkyFrameType::Dark,
                                            host::SkyFrameType::Bias, host::SkyFrameType::Flat};
    frame.type = types[static_cast<int>(options.type)];
    return frame;
}

// The loop's preview says it is one, so that a later loop may replace it
// without --overwrite and nothing else is replaced by mistake: a tEXt chunk
// right after the PNG's header chunk.
constexpr std::string_view PngSignature = "\x89PNG\r\n\x1a\n";
// 33 bytes: the signature of 8, the chunk's length and type of 4 each, its 13 bytes of data and
// its CRC of 4. PNG requires IHDR to be the first chunk, so this offset holds for any valid file.
constexpr std::size_t PngHeaderEnd = 8 + 8 + 13 + 4; // the signature and the IHDR chunk
// The zero byte separates keyword and text in a tEXt chunk. It is appended as a char because
// inside a string literal it would end the conversion to std::string early. IsLoopPreview compares
// these bytes exactly, so after a change to the text, previews from earlier loops are no longer
// recognized and need --overwrite.
const std::string LoopPreviewText = std::string("Software") + '\0' + "corvane-capture --loop";

// Builds the chunk as PNG lays it out: length, type, data, CRC. The length counts the data alone,
// here 31 bytes, and goes out highest byte first as 00 00 00 1F.
std::string LoopPreviewChunk() {
    std::string chunk;
    const auto length = static_cast<uint32_t>(LoopPreviewText.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        chunk += static_cast<char>((length >> shift) & 0xFF);
    const std::string body = "tEXt" + LoopPreviewText;
    // The CRC covers type and data but not the length, which is why body is kept apart from chunk.
    // The inner call with Z_NULL yields zlib's starting value.
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef *>(body.data()),
                            static_cast<uInt>(body.size()));
    chunk += body;
    for (int shift = 24; shift >= 0; shift -= 8)
        chunk += static_cast<char>((crc >> shift) & 0xFF);
    return chunk;
}

void MarkLoopPreview(std::vector<unsigned char> &png) {
    // Too short to hold a header chunk: left unmarked, since an insert position past the end would
    // be undefined behaviour.
    if (png.size() < PngHeaderEnd)
        return;
    const std::string chunk = LoopPreviewChunk();
    png.insert(png.begin() + static_cast<std::ptrdiff_t>(PngHeaderEnd), chunk.begin(), chunk.end());
}

// Tells whether a file starts with the signature and carries the exact chunk MarkLoopPreview
// inserts at the same offset. The IHDR bytes between them are not compared, so an earlier preview
// of another size still matches.
bool IsLoopPreview(const std::string &path) {
    const std::string expected = std::string(PngSignature);
    const std::string chunk = LoopPreviewChunk();
    std::ifstream file(path, std::ios::binary);
    std::string head(PngHeaderEnd + chunk.size(), '\0');
    // A file that cannot be opened or is shorter than the 76 bytes of header and chunk fails this
    // read and counts as somebody else's, so it is not replaced.
    if (!file.read(head.data(), static_cast<std::streamsize>(head.size())))
        return false;
    return head.starts_with(expected) && head.substr(PngHeaderEnd) == chunk;
}

// What no camera gives: every pixel the same value (the lines were read
// before they settled, or nothing drives them), or values above the largest
// the binning gives. Nothing for a frame that may be right.
std::optional<std::string> ImpossibleFrame(const host::Frame &frame) {
    const std::span<const uint16_t> pixels = frame.image.Pixels();
    if (pixels.empty())
        return std::nullopt;
    // Brought into the pixels' own range before the cast, which would otherwise wrap: 65536 would
    // become 0 and condemn nearly every pixel. At 65535 no pixel can be above it. With 4095, a
    // pixel of 4096 counts and one of 4095 does not.
    const auto largest = static_cast<uint16_t>(std::clamp(frame.record.largestValue, 0, 65535));
    const std::size_t above = static_cast<std::size_t>(
        std::count_if(pixels.begin(), pixels.end(), [&](uint16_t value) { return value > largest; }));
    if (above > 0) {
        return std::to_string(above) + " pixels read above " + std::to_string(largest) +
               ", which the camera cannot give";
    }
    // A lone pixel always equals itself, so an image of one pixel is not judged by this test.
    if (pixels.size() > 1 &&
        std::all_of(pixels.begin(), pixels.end(), [&](uint16_t value) { return value == pixels.front(); }))
        return "every pixel reads " + std::to_string(pixels.front()) + ", which no camera image does";
    return std::nullopt;
}

// kept is the FITS name, empty when a loop runs without --output and no file holds the frame.
std::string ImpossibleFrameAdvice(const host::CameraSettings &settings, const std::string &kept) {
    return ": the readout did not settle at --reading-delay " + host::ShortestText(settings.readingDelay) +
           ", or the camera is not sending; " +
           (kept.empty() ? std::string("the frame is not a sky's") : "the frame is kept in " + kept) +
           ", but check the cable and raise the reading delay (--find-reading-delay finds the one this PC "
           "and cable need)";
}

// The date the night began: the local date at the noon before `now`. Local is
// the site's mean solar time when its longitude is known, else the computer's
// time zone; so a night's frames, before and after midnight, share a date.
std::string NightDate(std::chrono::system_clock::time_point now, std::optional<double> longitudeDegrees) {
    // Going back 12 hours puts the change of date at noon: 02:00 on 2 May becomes 14:00 on 1 May,
    // and 21:00 on 1 May becomes 09:00 the same day, so both give 1 May.
    std::time_t seconds = std::chrono::system_clock::to_time_t(now - std::chrono::hours(12));
    std::tm date{};
    if (longitudeDegrees) {
        // The sky turns 15 degrees an hour, so a longitude of -75 shifts the time by -5 hours, or
        // -18000 s. The shift is already in the seconds, which is why they are split with
        // gmtime_r: localtime_r would add the computer's zone on top.
        seconds += static_cast<std::time_t>(std::llround(*longitudeDegrees / 15.0 * 3600.0));
        gmtime_r(&seconds, &date);
    } else {
        localtime_r(&seconds, &date);
    }
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", date.tm_year + 1900, date.tm_mon + 1, date.tm_mday);
    return text;
}

const char *TypeName(host::FrameType type) {
    switch (type) {
    case host::FrameType::Light:
        return "light";
    case host::FrameType::Dark:
        return "dark";
    case host::FrameType::Bias:
        return "bias";
    case host::FrameType::Flat:
        return "flat";
    }
    // Reached only by a value outside the enum; a case without a return would fall through to here
    // and be named "light".
    return "light";
}

// RunCapture calls this once, so a series that runs past noon keeps the date it began with, and
// its numbering stays in one sequence of names.
NameFields FieldsOf(const CaptureOptions &options, std::chrono::system_clock::time_point now) {
    NameFields fields;
    fields.object = options.metadata.object;
    fields.filter = options.metadata.filter;
    fields.type = TypeName(options.type);
    fields.exposure = host::ShortestText(options.camera.exposureSeconds);
    fields.bin = std::to_string(options.camera.binning) + "x" + std::to_string(options.camera.binning);
    fields.date = NightDate(now, options.metadata.siteLongitudeDegrees);
    return fields;
}

// The virtual camera, looked for where the build or an installed package puts it.
std::string FindDefaultPlugin(std::string &error) {
    const std::optional<std::filesystem::path> path =
        host::FindPlugin(DefaultPluginFile, DefaultPluginLayout(), error);
    if (!path) {
        // The locator's own reason, already in error, is wrapped into the longer message, so the
        // right-hand side must read it before the assignment replaces it.
        error = "no --plugin given and the virtual camera is not installed (" + error +
                "); give the camera's plug-in with --plugin PATH";
        return {};
    }
    return path->string();
}

// Returns null with the reason in error when the plug-in is not found, does not load, or the
// session does not open. The library is handed over to the session, which is its owner from then
// on.
std::unique_ptr<host::CameraSession> OpenSession(const CaptureOptions &options,
                                                 const RunEnvironment &environment, std::string &error) {
    const std::string path =
        options.pluginPath.empty() ? FindDefaultPlugin(error) : PluginPathArgument(options.pluginPath);
    if (path.empty())
        return nullptr;
    std::unique_ptr<host::PluginLibrary> plugin = host::PluginLibrary::Load(path, error);
    if (!plugin)
        return nullptr;
    // Taken only around Open, and released on return: threads inherit the mask of the thread that
    // creates them, so those started inside keep SIGINT and SIGTERM blocked while this thread gets
    // them again.
    const SignalsHeld held;
    return host::CameraSession::Open(std::move(plugin), error, environment.timeSource);
}

// Encodes both files first, so a failure to encode writes neither.
// The camera's keywords, then the observation's, then the program's.
std::vector<host::FitsKeyword> KeywordsOf(const host::FrameRecord &record,
                                          std::span<const host::FitsKeyword> observation,
                                          const host::ObservationMetadata &metadata) {
    std::vector<host::FitsKeyword> keywords = host::CameraKeywords(record);
    keywords.insert(keywords.end(), observation.begin(), observation.end());
    // These depend on when the frame began and how long it was exposed, so they are worked out
    // anew for each frame, while the observation's keywords are built once for the run.
    const std::vector<host::FitsKeyword> computed =
        host::ComputedKeywords(metadata, record.begin, record.countedExposureSeconds);
    keywords.insert(keywords.end(), computed.begin(), computed.end());
    keywords.push_back(
        {"CREATOR", std::string("corvane-capture ") + CaptureVersion, "program that wrote this file"});
    return keywords;
}

// Encodes the FITS file and the preview before touching the disk, so a failure to encode either
// leaves no file behind. The FITS file is written first: if the preview then fails, the frame
// itself is already kept although false is returned.
bool WriteFrame(const host::Frame &frame, const CaptureOptions &options, const OutputNames &names,
                std::span<const host::FitsKeyword> observation, std::ostream &out, std::string &error) {
    const std::vector<host::FitsKeyword> keywords = KeywordsOf(frame.record, observation, options.metadata);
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
    // Held until the function returns, so a Ctrl-C between the two writes cannot leave a frame
    // without its preview.
    const SignalsHeld held;
    if (!host::WriteWholeFile(names.fits, *fits, existing, error))
        return false;
    if (!options.quiet) {
        out << "wrote " << names.fits << " (" << frame.image.Width() << " x " << frame.image.Height()
            << ", EXPTIME " << host::ShortestText(frame.record.countedExposureSeconds) << " s, DATE-OBS "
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

// Lists the ports before opening the session, so the list is printed even when the plug-in cannot
// be loaded. Only a camera that answers gives 0; the ports alone do not decide the exit code.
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

// Changes the frame in place: the rows after the completed ones are cleared before encoding, so
// leftovers in the buffer cannot pass for sky. With rows of 768 pixels and 100 complete, clearing
// starts at pixel 76800.
bool WritePartial(host::Frame &frame, const CaptureOptions &options, const std::string &name,
                  std::span<const host::FitsKeyword> observation, std::string &error) {
    const std::size_t width = static_cast<std::size_t>(frame.image.Width());
    const auto pixels = frame.image.Pixels();
    std::fill(pixels.begin() +
                  static_cast<std::ptrdiff_t>(width * static_cast<std::size_t>(frame.completeRows)),
              pixels.end(), uint16_t{0});
    std::vector<host::FitsKeyword> keywords = KeywordsOf(frame.record, observation, options.metadata);
    // Records in the header where the real data ends, since a row of zeros alone does not show
    // whether it was read.
    keywords.push_back(
        {"ROWSREAD", int64_t{frame.completeRows}, "rows read before the readout failed; the rest are 0"});
    const std::optional<std::vector<unsigned char>> fits = host::EncodeFits(frame.image, keywords, error);
    if (!fits)
        return false;
    const SignalsHeld held;
    return host::WriteWholeFile(
        name, *fits, options.overwrite ? host::ExistingFile::Replace : host::ExistingFile::Keep, error);
}

// Sleeps until the time comes, asking a few times a second whether to stop;
// false when asked.
bool WaitUntil(std::chrono::steady_clock::time_point until, const std::function<bool()> &stopRequested) {
    // The stop is asked before the clock, so it wins even when the time has already come. A time
    // in the past returns true without sleeping. Sleeps last 50 ms at most, which bounds how long
    // a stop goes unnoticed here.
    for (;;) {
        if (stopRequested())
            return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= until)
            return true;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50)));
    }
}

int FindDelay(const CaptureOptions &options, const RunEnvironment &environment, std::ostream &out,
              std::ostream &err) {
    std::string error;
    const std::unique_ptr<host::CameraSession> session = OpenSession(options, environment, error);
    if (!session) {
        err << "corvane-capture: " << error << std::endl;
        return ExitFailure;
    }
    // A copy, because the finder may put its own short exposure in place of the default one; an
    // exposure given with --exposure is kept.
    host::CameraSettings settings = options.camera;
    if (!options.exposureGiven)
        settings.exposureSeconds = FinderExposureSeconds;
    host::ReadingDelayFinderOptions finder;
    finder.referenceReads = options.delayReference;
    // Trials stop at two thirds of the reference, in whole numbers: 100 gives 66. The lower limit
    // of 1 matters for a reference of 1, where the division gives 0.
    finder.largestTrial = std::max(1, options.delayReference * 2 / 3);
    const host::Window window = *host::FinderSettings(session->Description(), settings).window;
    if (!options.quiet) {
        out << "finding the reading delay on port " << host::FormatPortAddress(settings.port) << ": window "
            << window.x1 << "," << window.y1 << "," << window.x2 << "," << window.y2 << ", binning "
            << settings.binning << ", exposure " << host::ShortestText(settings.exposureSeconds)
            << " s, reference " << finder.referenceReads << " settle reads" << std::endl;
    }
    const auto stopRequested = [&] { return environment.stopRequested && environment.stopRequested(); };
    const host::ReadingDelayFinding finding = host::FindReadingDelay(
        *session, settings, finder, [&](const std::string &line) { out << line << std::endl; },
        stopRequested);
    if (!finding.recommended) {
        err << "corvane-capture: " << finding.message << std::endl;
        // The finder reports a stop and a failure alike, as no recommendation; asking again tells
        // the two exit codes apart.
        return stopRequested() ? ExitInterrupted : ExitFailure;
    }
    out << finding.message << std::endl;
    if (!options.quiet) {
        const std::optional<std::string> config = DefaultConfigPath();
        out << "to keep it, write \"reading-delay = " << *finding.recommended << "\" in "
            << (config ? *config : std::string("the configuration file")) << ", or give --reading-delay "
            << *finding.recommended << std::endl;
    }
    return 0;
}

} // namespace

int RunCapture(const CaptureOptions &options, const RunEnvironment &environment, std::ostream &out,
               std::ostream &err) {
    if (options.probe)
        return Probe(options, environment, out, err);
    if (options.findReadingDelay)
        return FindDelay(options, environment, out, err);
    // Returns ExitFailure so that callers can report and leave in one statement. Where a stop was
    // asked for, the result is dropped and ExitInterrupted returned instead.
    const auto fail = [&](const std::string &message) {
        err << "corvane-capture: " << message << std::endl;
        return ExitFailure;
    };
    std::string error;
    const std::optional<OutputPattern> pattern = OutputPattern::Parse(options.output, error);
    if (!pattern)
        return fail(error);
    // Without a frame number each frame of the series would get the same name.
    if (options.count > 1 && !pattern->HasFrameNumber()) {
        return fail("--output " + options.output + " names one file but --count " +
                    std::to_string(options.count) +
                    " takes a series: put {n}, %d or %03d in it for the frame number");
    }
    const NameFields fields =
        FieldsOf(options, environment.now ? environment.now() : std::chrono::system_clock::now());
    // A loop writes FITS files only when --output is given; it runs until a stop.
    const bool writeFrames = !options.loop || options.outputGiven;
    if (writeFrames) {
        if (std::optional<std::string> refused = pattern->RefuseFields(fields))
            return fail(*refused);
    }
    // A numbered series goes on after the highest number already there.
    const int64_t firstNumber = pattern->HasFrameNumber() ? pattern->HighestExisting(fields) + 1 : 1;
    // A loop has no count of its own; the largest value stands for "until stopped" so that both
    // modes share one for statement.
    const int64_t count = options.loop ? std::numeric_limits<int64_t>::max() : options.count;
    // The count is capped at INT32_MAX here because a loop's would leave max - max = 0, and even a
    // first number of 1 would be refused.
    if (firstNumber > std::numeric_limits<int64_t>::max() - std::min<int64_t>(count, INT32_MAX))
        return fail("--output " + options.output +
                    ": the frame numbers already there leave no room for more");
    // Frames count from 1, file numbers from firstNumber: with 007 the highest already there,
    // firstNumber is 8 and frame 3 gets 10.
    const auto numberOf = [&](int64_t frame) { return firstNumber + frame - 1; };
    if (writeFrames) {
        // Only the first seriesCheckedWhole names are looked at before the camera is opened; the
        // rest are checked one by one before their exposures.
        for (int64_t frame = 1; frame <= std::min(count, environment.seriesCheckedWhole); ++frame) {
            if (std::optional<std::string> refusal =
                    RefuseNames(options, NamesOf(options, *pattern, fields, numberOf(frame))))
                return fail(*refusal);
        }
    }
    // The loop's preview: --loop-preview, or loop.png in the frames' preview
    // folder (preview/ beside them, or --preview-dir), made when needed.
    const std::string loopFrame =
        (std::filesystem::path(pattern->Name(fields, firstNumber)).parent_path() / "loop.fits").string();
    // No file is written under loopFrame: it only lends its folder and its stem, so that the
    // loop's preview lands where the frames' previews do.
    const std::string loopPreview =
        options.loopPreview.empty() ? PreviewNameFor(loopFrame, options.previewDir) : options.loopPreview;
    if (options.loop) {
        // Checked as a replacement even without --overwrite, because the loop rewrites this file
        // after each frame. Whether a file already there may be replaced is decided by the mark,
        // in the next test.
        const std::optional<std::string> refused =
            options.loopPreview.empty()
                ? RefusePreviewPath(loopFrame, options.previewDir, host::ExistingFile::Replace)
                : host::RefuseOutputPath(loopPreview, host::ExistingFile::Replace);
        if (refused)
            return fail(*refused);
        if (!options.overwrite && host::PathExists(loopPreview) && !IsLoopPreview(loopPreview)) {
            return fail(loopPreview +
                        " already exists and is not an earlier loop's preview (not overwritten; --overwrite "
                        "replaces it)");
        }
    }
    std::string refusal;
    // Built before the camera is opened, so a bad header value is refused without an exposure.
    // CaptureKeywordNames is passed as the names the user may not give.
    const std::optional<std::vector<host::FitsKeyword>> observation =
        host::ObservationKeywords(options.metadata, CaptureKeywordNames(), refusal);
    if (!observation)
        return fail(refusal);

    const std::unique_ptr<host::CameraSession> session = OpenSession(options, environment, error);
    if (!session)
        return fail(error);
    if (host::Refusal refused = host::RefuseSettings(session->Description(), options.camera))
        return fail(*refused);
    const host::SkyChannel skyChannel = host::SkyChannel::FromEnvironment();

    ProgressLine progress(err, options.quiet, environment.progressOnTerminal,
                          options.loop ? 0 : options.count, options.camera.exposureSeconds);
    const auto stopRequested = [&] { return environment.stopRequested && environment.stopRequested(); };
    // Ctrl-C is the normal end of a loop, so it gives 0, where a stopped series gives
    // ExitInterrupted. The argument is the number of frames finished, hence frame - 1 at the
    // calls.
    const auto loopStopped = [&](int64_t frames) {
        if (!options.quiet)
            out << "loop stopped after " << frames << (frames == 1 ? " frame" : " frames") << std::endl;
        return 0;
    };
    std::chrono::steady_clock::time_point firstStart;
    for (int64_t frame = 1; frame <= count; ++frame) {
        const std::string what =
            options.loop || options.count > 1 ? "frame " + std::to_string(frame) + ": " : "";
        // The first frame has no schedule to keep. With an interval of 60 s, frame 4 is due 180 s
        // after the first start, whatever frames 2 and 3 took.
        if (options.intervalSeconds && frame > 1) {
            // Start to start, on the first frame's schedule: a late frame does not delay the next ones.
            const auto due =
                firstStart +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(*options.intervalSeconds * static_cast<double>(frame - 1)));
            // Negative while there is still time. Delays up to 100 ms are passed over in silence;
            // larger ones are shown to a tenth of a second, and WaitUntil then lets the frame
            // start at once.
            const auto late = std::chrono::steady_clock::now() - due;
            if (late > std::chrono::milliseconds(100) && !options.quiet) {
                err << what << "starts "
                    << host::ShortestText(std::round(std::chrono::duration<double>(late).count() * 10) / 10)
                    << " s late: a frame takes longer than --interval" << std::endl;
            }
            if (!WaitUntil(due, stopRequested)) {
                if (options.loop)
                    return loopStopped(frame - 1);
                fail(what + "interrupted before the exposure: nothing more written");
                return ExitInterrupted;
            }
        }
        // Needed besides WaitUntil, which is skipped for the first frame and for runs without
        // --interval.
        if (stopRequested()) {
            if (options.loop)
                return loopStopped(frame - 1);
            fail(what + "interrupted before the exposure: nothing more written");
            return ExitInterrupted;
        }
        const OutputNames names =
            writeFrames ? NamesOf(options, *pattern, fields, numberOf(frame)) : OutputNames{};
        // Repeated for names already checked up front, since a file may have appeared during the
        // earlier exposures.
        if (writeFrames) {
            if (std::optional<std::string> refused = RefuseNames(options, names))
                return fail(what + *refused);
        }

        // Must come before TakeFrame, so that the simulation knows the pointing and frame type
        // when the exposure begins.
        if (std::string skyError; !skyChannel.Write(SkyFrameOf(options), &skyError))
            return fail(what + skyError);
        progress.StartFrame(frame);
        // Taken after the session is open and the names are checked, so that this setup time does
        // not make the second frame late.
        if (frame == 1)
            firstStart = std::chrono::steady_clock::now();
        host::FrameResult result =
            session->TakeFrame({options.camera, options.type}, progress, stopRequested);
        if (result.status != host::FrameStatus::Captured) {
            progress.Break();
            if (result.status == host::FrameStatus::Aborted) {
                if (options.loop)
                    return loopStopped(frame - 1);
                fail(what + "interrupted: the exposure was aborted on the camera and nothing written");
                return ExitInterrupted;
            }
            // Partial rows are kept only for a failed readout with at least one complete row. The
            // run still ends with ExitFailure, whether or not they could be saved.
            if (result.status == host::FrameStatus::ReadoutFailed && options.keepPartial && result.frame &&
                result.frame->completeRows > 0) {
                // A loop without --output has empty names, so the partial name is made here from
                // the pattern.
                const std::string partial =
                    writeFrames ? names.partial : PartialNameFor(pattern->Name(fields, numberOf(frame)));
                if (!WritePartial(*result.frame, options, partial, *observation, error))
                    return fail(what + result.message + "; the rows read could not be kept: " + error);
                return fail(what + result.message + "; the " + std::to_string(result.frame->completeRows) +
                            " rows read are kept in " + partial);
            }
            return fail(what + result.message);
        }
        progress.ReadOut();
        // Judged now but acted on only after the files are written, so the suspect frame is kept
        // for inspection and the message can name it.
        const std::optional<std::string> impossible = ImpossibleFrame(*result.frame);
        if (options.loop) {
            const host::Frame &captured = *result.frame;
            const host::Sharpness sharpness =
                host::MeasureSharpness(captured.image.Pixels(), captured.image.Width(),
                                       captured.image.Height(), captured.record.largestValue);
            // Encoded and marked outside the hold below, which covers only making the folder and
            // replacing the file. Without the mark, the next loop would refuse to replace this
            // preview.
            std::optional<std::vector<unsigned char>> png = host::EncodePreviewPng(captured.image, error);
            if (!png)
                return fail(what + error);
            MarkLoopPreview(*png);
            {
                const SignalsHeld held;
                // Only the default place gets its folder made; a path given with --loop-preview
                // must lie in a folder that exists.
                if ((options.loopPreview.empty() &&
                     !MakePreviewFolder(loopFrame, options.previewDir, error)) ||
                    !host::WriteWholeFile(loopPreview, *png, host::ExistingFile::Replace, error))
                    return fail(what + error);
            }
            char background[32];
            std::snprintf(background, sizeof background, "%.0f", sharpness.background);
            out << what;
            if (sharpness.hfr) {
                char hfr[32];
                std::snprintf(hfr, sizeof hfr, "%.2f", *sharpness.hfr);
                out << "HFR " << hfr << " px from " << sharpness.stars.size()
                    << (sharpness.stars.size() == 1 ? " star" : " stars");
            } else {
                out << "no star found";
            }
            out << " (background " << background << " ADU), " << loopPreview << std::endl;
        }
        if (writeFrames && !WriteFrame(*result.frame, options, names, *observation, out, error))
            return fail(what + error);
        // Ends the whole run, series or loop, since later frames would be read with the same delay
        // and cable.
        if (impossible)
            return fail(what + *impossible + ImpossibleFrameAdvice(options.camera, names.fits));
    }
    return 0;
}

} // namespace corvane::capture
