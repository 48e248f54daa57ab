// The Alpaca server's request-to-answer function, fuzzed without a network:
// each input is decoded into HTTP requests (methods, paths, parameters,
// headers and bodies, from dictionaries of what matters and raw bytes) and
// into events of a scripted camera session (frames beginning, progressing,
// finishing with an image of the right size or not, failing, aborted frames
// draining), all on the calling thread.
//
// Checked on every answer, besides the sanitizers: no internal failure (500);
// a JSON answer is valid JSON with the four envelope fields of the right
// types, ErrorNumber 0 exactly when ErrorMessage is empty, a GET member's
// answer carries a Value, ServerTransactionID grows; an image answer's header
// and size agree and its pixels fit 14 bits; no HTML page carries a tag from
// the request; and the camera's state holds together (ImageReady only when
// idle with an image of the size it says).
#include "camera_device.h"
#include "image_encoding.h"
#include "responder.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace corvane;
using namespace corvane::alpaca;

// Aborting is what makes the fuzzer count a broken rule as a crash and keep the input that led to
// it. The checks below rely on this not returning: each may use what the one before it
// established. The detail is cut at 2000 characters because an image answer can be very long.
[[noreturn]] void Broken(const std::string &what, const std::string &detail) {
    std::fprintf(stderr, "invariant broken: %s\n%s\n", what.c_str(), detail.substr(0, 2000).c_str());
    std::abort();
}

// The one camera that all inputs meet. The border numbers in the values table below are chosen to
// fit its 768 x 512 pixels and its binnings, so a change of size here calls for a change there.
host::CameraDescription CameraOfTheFuzz() {
    host::CameraDescription camera;
    camera.name = "Corvane 12 bits";
    camera.sensorWidth = 768;
    camera.sensorHeight = 512;
    camera.pixelWidthUm = camera.pixelHeightUm = 9.0;
    camera.binnings = {1, 2, 3, 4};
    camera.saturationLevel = 4096;
    return camera;
}

// A camera session the input drives: frames start when asked and move on
// only when the input says so.
class ScriptedCamera final : public Camera {
  public:
    // One exposure asked for and not yet finished. The observer is borrowed and must stay alive
    // until Finished is called on it; the request is a copy, from which Advance builds the frame's
    // record. An aborted frame stays listed until it is finished.
    struct Frame {
        host::FrameObserver *observer;
        host::FrameRequest request;
        bool aborted = false;
    };

    // The slot refers to the opener's own pointer. Filling it here gives the fuzz loop a way to a
    // camera that the device owns.
    ScriptedCamera(bool probeFinds, ScriptedCamera *&slot)
        : description_(CameraOfTheFuzz()), probeFinds_(probeFinds), slot_(slot) {
        slot_ = this;
    }
    ~ScriptedCamera() override {
        // The device may have opened a newer camera before letting go of this one; the slot then
        // points to the newer one and must be left alone.
        if (slot_ == this)
            slot_ = nullptr;
        // As the session does when it closes: frames in flight end aborted.
        for (Frame &frame : frames_)
            frame.observer->Finished({host::FrameStatus::Aborted, "closed", std::nullopt});
    }

    const host::CameraDescription &Description() const override { return description_; }
    // The answer is fixed when the camera is opened: a later flip of the opener's flag shows only
    // in cameras opened after it.
    host::ProbeResult Probe(const host::CameraSettings &settings) override {
        return {probeFinds_,
                probeFinds_ ? "camera found" : "no camera on port " + host::FormatPortAddress(settings.port)};
    }
    // Only a frame that is not aborted blocks a new one. After an abort and a fresh start two
    // frames are in flight, the old one still draining, and repeating this adds more.
    host::Refusal Start(const host::FrameRequest &request, host::FrameObserver &observer) override {
        for (const Frame &frame : frames_) {
            if (!frame.aborted)
                return "a frame is in flight";
        }
        if (const host::Refusal refusal = host::RefuseSettings(description_, request.settings))
            return refusal;
        frames_.push_back({&observer, request});
        return std::nullopt;
    }
    // Marks the frames and reports nothing: Finished comes later, from Advance or from the
    // destructor, so the device has to cope with the time between.
    void Abort() override {
        for (Frame &frame : frames_)
            frame.aborted = true;
    }

    // One event of one frame in flight.
    void Advance(FuzzedDataProvider &input) {
        if (frames_.empty())
            return;
        // Any frame may be picked, not just the newest, so late events of an aborted frame can
        // fall between those of its successor.
        const std::size_t index = input.ConsumeIntegralInRange<std::size_t>(0, frames_.size() - 1);
        Frame &frame = frames_[index];
        host::FrameObserver &observer = *frame.observer;
        const int event = input.ConsumeIntegralInRange(0, 7);
        // The three ending events, 5 to 7, all become an aborted end here. Events 0 to 4 still go
        // through, so the device also hears progress from a frame it has given up.
        if (frame.aborted && event >= 5) {
            Finish(index, {host::FrameStatus::Aborted, "aborted", std::nullopt});
            return;
        }
        host::FrameRecord record;
        record.settings = frame.request.settings;
        // Read without a test, so a request that reaches frames_ must have its window set.
        record.window = *frame.request.settings.window;
        record.countedExposureSeconds =
            host::CountedExposureSeconds(description_, frame.request.settings.exposureSeconds);
        record.begin = {2026, 3, 1, 21, 4, 5, 123};
        switch (event) {
        case 0:
            observer.WaitingForCamera();
            break;
        case 1:
            observer.ExposureBegan(record);
            break;
        case 2:
            // With no range given this can be any finite number, negative or huge, far outside
            // what a real exposure would report. CheckDevice still wants the percentage within
            // bounds afterwards. The readout progress below is drawn the same way.
            observer.Exposing(input.ConsumeFloatingPoint<double>());
            break;
        case 3:
            observer.ReadingOut();
            break;
        case 4:
            observer.ReadoutProgress(input.ConsumeFloatingPoint<double>(), -1);
            break;
        case 5: {
            const int32_t binning = frame.request.settings.binning;
            host::ImageSize size = host::BinnedImageSize(record.window.x1, record.window.y1, record.window.x2,
                                                         record.window.y2, binning);
            // Half of the images take this branch, and the width then moves by -1, 0 or 1. The
            // lower limit keeps a one-pixel width from falling to 0.
            if (input.ConsumeBool()) // a camera that delivers another size
                size.width = std::max(1, size.width + input.ConsumeIntegralInRange(-1, 1));
            host::Frame delivered{host::ImageBuffer(size.width, size.height), record, size.height};
            uint16_t value = input.ConsumeIntegral<uint16_t>();
            // A ramp from a drawn start, so neighbouring pixels differ. The mask keeps the 14-bit
            // rule that CheckImageBytes tests: 16383 is followed by 0. The 16-bit counter wraps at
            // 65536, a multiple of 16384, so the ramp goes on without a jump.
            for (uint16_t &pixel : delivered.image.Pixels())
                pixel = static_cast<uint16_t>(value++ & 0x3FFF);
            Finish(index, {host::FrameStatus::Captured, {}, std::move(delivered)});
            break;
        }
        case 6:
            Finish(index,
                   {host::FrameStatus::ReadoutFailed, "the camera stopped sending pixels", std::nullopt});
            break;
        default:
            Finish(index, {host::FrameStatus::NoCamera, "no camera answering", std::nullopt});
            break;
        }
    }

  private:
    // The observer is copied out and the entry erased before the call, because Finished may lead
    // back into this camera: a new Start then finds this frame gone, and the destructor cannot
    // finish it twice. Advance's reference to the frame is dead after this, so Advance must leave
    // without touching it.
    void Finish(std::size_t index, host::FrameResult result) {
        host::FrameObserver *observer = frames_[index].observer;
        frames_.erase(frames_.begin() + static_cast<std::ptrdiff_t>(index));
        observer->Finished(std::move(result));
    }

    host::CameraDescription description_;
    bool probeFinds_;
    ScriptedCamera *&slot_; // the opener's pointer to the camera it opened last
    std::vector<Frame> frames_;
};

// Gives the device a scripted camera whatever plug-in is chosen. The fuzz loop flips the two flags
// between steps, and a flip takes effect at the next Open.
class ScriptedOpener final : public CameraOpener {
  public:
    std::unique_ptr<Camera> Open(PluginChoice, std::string &error) override {
        if (failOpen) {
            error = "the plug-in could not be loaded";
            return nullptr;
        }
        // Passes the member itself, not its value: the camera's constructor sets it and its
        // destructor may clear it. The opener must therefore outlive the cameras it opened.
        return std::make_unique<ScriptedCamera>(probeFinds, last);
    }
    bool failOpen = false;
    bool probeFinds = true;
    ScriptedCamera *last = nullptr; // owned by the device
};

// Names put after /api/v1/camera/0/. The last three are near misses: capitals, no name at all, and
// a trailing slash. Adding entries to this or another table changes what saved inputs decode to,
// since Pick draws an index from a range of the table's length.
const char *const members[] = {"connected",
                               "connecting",
                               "connect",
                               "disconnect",
                               "description",
                               "devicestate",
                               "driverinfo",
                               "driverversion",
                               "interfaceversion",
                               "name",
                               "supportedactions",
                               "action",
                               "commandblind",
                               "binx",
                               "biny",
                               "camerastate",
                               "cameraxsize",
                               "canabortexposure",
                               "exposuremax",
                               "gain",
                               "imagearray",
                               "imagearrayvariant",
                               "imageready",
                               "lastexposureduration",
                               "lastexposurestarttime",
                               "maxadu",
                               "numx",
                               "numy",
                               "percentcompleted",
                               "readoutmode",
                               "startx",
                               "starty",
                               "startexposure",
                               "abortexposure",
                               "stopexposure",
                               "pulseguide",
                               "subexposureduration",
                               "BinX",
                               "",
                               "binx/"};
// Whole paths, with near misses among them: a device number, an API version and a device type in
// capitals that differ from the ones the members are asked under.
const char *const paths[] = {"/management/apiversions",
                             "/management/v1/description",
                             "/management/v1/configureddevices",
                             "/setup",
                             "/setup/v1/camera/0/setup",
                             "/setup/v1/camera/1/setup",
                             "/api/v1/camera/1/name",
                             "/api/v2/camera/0/name",
                             "/api/v1/CAMERA/0/name",
                             "/",
                             "/api"};
// Some names come in two spellings, such as BinX and binx, so a query or form can carry a
// parameter twice or in the wrong case.
const char *const keys[] = {"ClientID",
                            "ClientTransactionID",
                            "clienttransactionid",
                            "BinX",
                            "BinY",
                            "NumX",
                            "NumY",
                            "StartX",
                            "StartY",
                            "Duration",
                            "Light",
                            "Connected",
                            "ReadoutMode",
                            "token",
                            "plugin",
                            "port",
                            "emptying-delay",
                            "reading-delay",
                            "binx"};
// Mostly values on either side of a limit. 768 pixels binned by 4 make 192, hence 191 and 192; 512
// binned by 3 make 170 with the remainder dropped, hence 170 and 171. 0.003 and 50331.645 are the
// shortest and longest exposures, 4294967295 the largest 32-bit number. The ports and fuzztoken
// match what the Responder is built with below, so that a form can also succeed.
const char *const values[] = {"0",          "1",
                              "2",          "3",
                              "4",          "5",
                              "-1",         "191",
                              "192",        "255",
                              "256",        "383",
                              "384",        "767",
                              "768",        "769",
                              "511",        "512",
                              "170",        "171",
                              "true",       "false",
                              "TRUE",       "0.003",
                              "0.0001",     "2",
                              "50331.645",  "50331.646",
                              "nan",        "1e999",
                              "4294967295", "4294967296",
                              "0x378",      "0x278",
                              "0x3bc",      "virtual-camera",
                              "hardware",   "command-line",
                              "fuzztoken",  "<script>x</script>",
                              "%zz",        "",
                              "60",         "1000",
                              "0.2"};
// HTTP methods are case-sensitive, so the last one is not GET.
const char *const methods[] = {"GET", "PUT", "POST", "HEAD", "DELETE", "OPTIONS", "PATCH", "get"};
// In the last one q=0 means that the type is not acceptable, although its name appears in the
// header.
const char *const accepts[] = {"", "application/imagebytes", "application/json, application/imagebytes",
                               "application/imagebytes;q=0"};
const char *const contentTypes[] = {"application/x-www-form-urlencoded", "",
                                    "application/x-www-form-urlencoded; charset=utf-8", "application/json"};

// The names the server listens as first (the rest are refused by its pages).
const char *const hosts[] = {"127.0.0.1:11111", "localhost:11111", "evil.example:11111", "127.0.0.1", ""};
// The loop tells served names by their index, so a new served name must go before the others and
// raise this count.
constexpr std::size_t ServedHosts = 2;

// Taking the array by reference lets the compiler supply N, so a table can grow with no count to
// update. The range includes both ends, hence N - 1. Once the input has run out the first entry is
// returned.
template <std::size_t N> std::string Pick(FuzzedDataProvider &input, const char *const (&list)[N]) {
    return list[input.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
}

// Text for a query or a body: one time in eight raw characters, else up to six key=value pairs,
// possibly none. Nothing is escaped, so "%zz" or a raw value holding & or = reaches the server's
// parser as it stands.
std::string Parameters(FuzzedDataProvider &input) {
    if (input.ConsumeIntegralInRange(0, 7) == 0)
        return input.ConsumeRandomLengthString(64);
    std::string text;
    const int count = input.ConsumeIntegralInRange(0, 6);
    for (int i = 0; i < count; ++i) {
        if (i != 0)
            text += '&';
        text += Pick(input, keys);
        text += '=';
        text += input.ConsumeBool() ? Pick(input, values) : input.ConsumeRandomLengthString(12);
    }
    return text;
}

// lastServerId is both read and updated, and carries the number from one JSON answer to the next
// within an input. Presence and type are tested before a field is read as a number or text.
void CheckEnvelope(const nlohmann::json &body, const std::string &text, uint32_t &lastServerId,
                   bool wantValue) {
    if (!body.is_object())
        Broken("a JSON answer is an object", text);
    for (const char *key : {"ClientTransactionID", "ServerTransactionID", "ErrorNumber"}) {
        if (!body.contains(key) || !body[key].is_number_integer())
            Broken(std::string("the envelope has an integer ") + key, text);
    }
    if (!body.contains("ErrorMessage") || !body["ErrorMessage"].is_string())
        Broken("the envelope has ErrorMessage", text);
    // Comparing the two truths catches both faults at once: number 0 with a message, and another
    // number without one.
    if ((body["ErrorNumber"] == 0) != (body["ErrorMessage"] == ""))
        Broken("ErrorNumber 0 exactly when ErrorMessage is empty", text);
    const uint32_t serverId = body["ServerTransactionID"];
    // Numbers may skip, since other kinds of answer are not looked at for theirs, but may not
    // repeat. The count starts from 0, so the first one must be at least 1.
    if (serverId <= lastServerId)
        Broken("ServerTransactionID grows", text);
    lastServerId = serverId;
    if (wantValue && !body.contains("Value"))
        Broken("a GET member's answer has a Value", text);
}

void CheckImageBytes(const std::string &bytes) {
    // Eleven fields of four bytes. The last one read below, field 10, ends at byte 43, so a
    // shorter answer must stop here.
    if (bytes.size() < 44)
        Broken("an image has its header", "");
    const auto field = [&](std::size_t index) {
        uint32_t value = 0;
        // The lowest byte comes first, so the value is built from the highest down: 2C 00 00 00
        // gives 44. The cast keeps a byte above 7F from being extended as a negative char.
        for (int i = 3; i >= 0; --i)
            value = value << 8 | static_cast<unsigned char>(bytes[index * 4 + static_cast<std::size_t>(i)]);
        return value;
    };
    // Field 4 is where the pixels start, right after the header. Fields 5 and 6 are the protocol's
    // codes for the image's element type, 32-bit integers, and the type actually sent, unsigned 16
    // bits. Field 7 is the rank; with two dimensions, the third in field 10 is 0.
    if (field(0) != 1 || field(4) != 44 || field(5) != 2 || field(6) != 8 || field(7) != 2 || field(10) != 0)
        Broken("the imagebytes header is the one the protocol defines", "");
    // Two bytes a pixel: 192 x 128 pixels need 44 + 49152 = 49196 bytes. Starting from 2ull keeps
    // the product in 64 bits, so huge dimensions cannot wrap round to a matching length.
    if (bytes.size() != 44 + 2ull * field(8) * field(9))
        Broken("the imagebytes length agrees with its dimensions", "");
    for (std::size_t i = 44; i + 1 < bytes.size(); i += 2) {
        // The second byte is the high one. 3FFF, the largest 14-bit value, has 3F there, and 4000
        // would have 40.
        if (static_cast<unsigned char>(bytes[i + 1]) > 0x3F)
            Broken("pixels fit 14 bits", "");
    }
}

// Chooses the checks by content type, after ruling out status 500 for all of them. An image answer
// returns early and leaves lastServerId as it was.
void CheckReply(const HttpRequest &request, const HttpReply &reply, uint32_t &lastServerId) {
    if (reply.status == 500)
        Broken("no internal failure", reply.body);
    if (reply.contentType == ImageBytesType) {
        CheckImageBytes(reply.body);
        return;
    }
    if (reply.contentType == JsonType) {
        if (reply.status != 200)
            Broken("JSON answers are 200", reply.body);
        // With exceptions turned off, bad text gives a discarded value instead of a throw, so it
        // is reported with the answer's body.
        const nlohmann::json body = nlohmann::json::parse(reply.body, nullptr, false);
        if (body.is_discarded())
            Broken("a JSON answer parses", reply.body);
        // HEAD is held to the same rule as GET. The Value is wanted whether or not ErrorNumber is
        // 0.
        const bool deviceGet =
            request.path.starts_with("/api/") && (request.method == "GET" || request.method == "HEAD");
        CheckEnvelope(body, reply.body, lastServerId, deviceGet);
        if (body.contains("Type")) {
            // Tested on the raw text because the parsed object sorts its keys, and the order in
            // which they were sent would be lost.
            if (reply.body.rfind(R"({"Type":2,"Rank":2,"Value":[)", 0) != 0)
                Broken("an image array starts with its type and rank", reply.body);
            const nlohmann::json &columns = body["Value"];
            // Each column is measured against the first. With an empty Value the loop does not
            // run, so columns[0] is not read.
            for (const auto &column : columns) {
                if (column.size() != columns[0].size())
                    Broken("every column has NumY pixels", "");
            }
        }
        return;
    }
    // One of the dictionary values is a script tag, which a page may show only escaped. The test
    // cannot tell whose tag it finds, so a page with a script of its own would fail too.
    if (reply.contentType == HtmlType && reply.body.find("<script") != std::string::npos)
        Broken("a page carries no tag a request brought", reply.body);
    // What is left is HTML, which may have any status but 500, and other types, which must come
    // with a status of 400 or more.
    if (reply.status < 400 && reply.contentType != HtmlType)
        Broken("plain text answers only refusals", reply.body);
}

// Works on one snapshot, so the fields compared belong to the same moment. It runs after every
// step, since camera events change the state as much as requests do.
void CheckDevice(const CameraDevice &device) {
    const DeviceSnapshot snapshot = device.Snapshot();
    if (snapshot.imageReady) {
        // The missing image is tested first, because the size check below reads through the
        // pointer.
        if (!snapshot.image || snapshot.state != CameraState::Idle)
            Broken("ImageReady only when idle with an image", "");
        if (snapshot.image->columns.size() != static_cast<std::size_t>(snapshot.image->width) *
                                                  static_cast<std::size_t>(snapshot.image->height))
            Broken("an image holds width x height pixels", "");
    }
    if (snapshot.percentCompleted < 0 || snapshot.percentCompleted > 100)
        Broken("PercentCompleted is 0 to 100", std::to_string(snapshot.percentCompleted));
}

} // namespace

// Everything is built anew for each input, so the same bytes give the same run. The order of
// declaration matters: the device goes before the opener, as a camera closing with it writes to
// the opener's pointer, and the responder goes before the device it refers to.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    ScriptedOpener opener;
    CameraDevice device(opener, MakeInlineRunner());
    // Declared before the responder, whose save function reads it by reference at the time of each
    // save.
    bool saveFails = false;
    Responder responder(device,
                        {"0.1.0", "fuzz", "0f4e6a52-3c1d-4b8e-9a57-2d1c6e8f9b03", "http://127.0.0.1:11111",
                         32227, "fuzztoken", "127.0.0.1", 11111},
                        {std::string("/opt/<b>plug-in</b>.so"), {0x278, 0x378, 0x3BC}}, LinkSettings{},
                        [&](const LinkSettings &, std::string &error) {
                            // The message is set on success as well; the returned value alone says
                            // whether the save worked.
                            error = "the disk is full";
                            return !saveFails;
                        });
    uint32_t lastServerId = 0;
    // The cap bounds the time one input can take. With no bytes left each draw would give its
    // lowest value, so further steps would just repeat one request.
    for (int step = 0; step < 64 && input.remaining_bytes() > 0; ++step) {
        // Of the ten values, six send a request, three move the camera on, and one flips a failure
        // switch.
        const int choice = input.ConsumeIntegralInRange(0, 9);
        if (choice <= 5) {
            const std::string method = Pick(input, methods);
            std::string path;
            switch (input.ConsumeIntegralInRange(0, 3)) {
            case 0:
                path = Pick(input, paths);
                break;
            case 1:
                path = input.ConsumeRandomLengthString(48);
                break;
            // Takes both 2 and 3, so half of the requests go to the camera's members.
            default:
                path = "/api/v1/camera/0/" + Pick(input, members);
            }
            const std::string query = Parameters(input);
            const std::string body = Parameters(input);
            const std::string accept = Pick(input, accepts);
            const std::string contentType = Pick(input, contentTypes);
            const std::size_t hostIndex = input.ConsumeIntegralInRange<std::size_t>(0, std::size(hosts) - 1);
            const HttpRequest request{method, path, query, contentType, accept, body, hosts[hostIndex]};
            const HttpReply reply = responder.Answer(request);
            CheckReply(request, reply, lastServerId);
            // Covers /setup and what lies below it. The refusal has to be a 403, and the page must
            // not contain the form's token field either.
            if (hostIndex >= ServedHosts &&
                (request.path == "/setup" || request.path.starts_with("/setup/")) &&
                (reply.status != 403 || reply.body.find("name=\"token\"") != std::string::npos))
                Broken("a setup page under a name the server does not listen as is refused", reply.body);
        } else if (choice <= 8) {
            // Null before the first camera is opened and after the last one is closed; the step
            // then does nothing but the check below.
            if (opener.last != nullptr)
                opener.last->Advance(input);
        } else {
            // Each switch is toggled, not set, so a failure can clear again later in the same
            // input and recovery is tried as well.
            switch (input.ConsumeIntegralInRange(0, 2)) {
            case 0:
                opener.failOpen = !opener.failOpen;
                break;
            case 1:
                opener.probeFinds = !opener.probeFinds;
                break;
            default:
                saveFails = !saveFails;
            }
        }
        CheckDevice(device);
    }
    return 0;
}
