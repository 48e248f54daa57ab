/*
 * Answers the camera's API members from one table. A caller looks an entry up with FindMember and
 * passes it to Call, which checks the form fields of unsupported members, takes one snapshot of
 * the device and runs the entry's answer function. GET members answer from that snapshot, while
 * PUT members act on the device and return its outcome. Errors take two ways: a malformed request
 * is thrown as BadRequest, and a refusal by the camera or the table comes back as a Failure inside
 * the MemberAnswer.
 */
#include "device_api.h"

#include "host/session/utc_time_source.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>

namespace corvane::alpaca {
namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view DeviceName = "Corvane 12 bits";
constexpr std::string_view DeviceDescription = "Corvane 12 bits CCD camera, 768 x 512, on the parallel port";
// A FITS card has 80 characters: 8 for the keyword, 2 for "= " and 2 for the quotes leave 68 for
// the text.
static_assert(DeviceDescription.size() <= 68, "clients put the description in a FITS card");

// A MemberAnswer has three parts: a JSON value, a failure and an image. This helper and the two
// below fill in one of the first two and leave the image null.
MemberAnswer Value(json value) {
    return {std::move(value), std::nullopt, nullptr};
}

MemberAnswer Fail(ErrorNumber number, std::string message) {
    return {json(), Failure{number, std::move(message)}, nullptr};
}

// Turns the device's answer to an order into a member's answer: an empty optional means success,
// with no value to return.
MemberAnswer Outcome(std::optional<Failure> failure) {
    return {json(), std::move(failure), nullptr};
}

// Puts a client's text into an error message at a bounded length: of 50 characters the first 40
// are shown, followed by "..." inside the quotes.
std::string Quoted(const std::string &text) {
    constexpr std::size_t longest = 40;
    return "'" + (text.size() > longest ? text.substr(0, longest) + "..." : text) + "'";
}

// Throws instead of returning an error, so that the answer functions can use the fields without
// checks of their own. The result refers to text held by the call's parameters and must not
// outlive them.
const std::string &Required(const MemberCall &call, std::string_view key) {
    const std::string *text = call.parameters.Find(key);
    if (text == nullptr)
        throw BadRequest{"the form field " + std::string(key) +
                         " is missing (field names are case-sensitive)"};
    return *text;
}

int32_t RequiredInt(const MemberCall &call, std::string_view key) {
    const std::string &text = Required(call, key);
    // A field that is absent has already thrown in Required with its own message; an empty
    // optional here means text that is present but does not parse.
    const std::optional<int32_t> value = ParseInt32(text);
    if (!value)
        throw BadRequest{std::string(key) + " " + Quoted(text) + " is not a 32-bit whole number"};
    return *value;
}

double RequiredDouble(const MemberCall &call, std::string_view key) {
    const std::string &text = Required(call, key);
    const std::optional<double> value = ParseDouble(text);
    if (!value)
        throw BadRequest{std::string(key) + " " + Quoted(text) + " is not a number"};
    return *value;
}

bool RequiredBool(const MemberCall &call, std::string_view key) {
    const std::string &text = Required(call, key);
    const std::optional<bool> value = ParseBool(text);
    // Tests whether the text could be read, not what it says: a field that reads as false is a
    // valid answer and passes.
    if (!value)
        throw BadRequest{std::string(key) + " " + Quoted(text) + " is not true or false"};
    return *value;
}

MemberAnswer SetProperty(MemberCall &call, std::string_view key, FrameProperty property) {
    // Read before the device is asked, so a malformed value is a bad request even while the camera
    // is disconnected. Set then checks the connection and the range.
    const int32_t value = RequiredInt(call, key);
    return Outcome(call.device.Set(property, value));
}

int32_t MaxBin(const DeviceSnapshot &snapshot) {
    const auto &binnings = snapshot.camera.binnings;
    // Takes the largest value wherever it stands, so the list needs no order: {1, 2, 3} gives 3.
    // An empty list has no element to dereference and counts as 1 x 1 only.
    return binnings.empty() ? 1 : *std::max_element(binnings.begin(), binnings.end());
}

MemberAnswer Image(const DeviceSnapshot &snapshot) {
    // The image is passed on as a shared pointer, not as JSON, so the pixels are not copied here
    // and stay alive even if a new exposure begins meanwhile.
    if (snapshot.imageReady && snapshot.image)
        return {json(), std::nullopt, snapshot.image};
    // Must come before the state check: after a failed frame the state is Error, not Idle, and the
    // client would be told that the exposure is still under way.
    if (snapshot.frameFailure)
        return Outcome(snapshot.frameFailure);
    if (snapshot.state != CameraState::Idle)
        return Fail(ErrorNumber::InvalidOperation, "no image yet: the exposure is under way");
    return Fail(ErrorNumber::InvalidOperation, "no image: none was taken since the camera was connected");
}

std::string DriverVersion(std::string_view version) {
    // major.minor of the server's version.
    const std::size_t first = version.find('.');
    // For "1.4.2" the dots are at 1 and 3, so the first 3 characters, "1.4", are kept. With one
    // dot or none the position is npos, and substr returns the whole text.
    const std::size_t second = first == std::string_view::npos ? first : version.find('.', first + 1);
    return std::string(version.substr(0, second));
}

} // namespace

// When a member answers.
enum class Access {
    Always,    // answers while disconnected too
    Connected, // NotConnected while disconnected
    Missing,   // NotImplemented, whatever the state: the camera has no such thing
};

using Answer = MemberAnswer (*)(MemberCall &call, const DeviceSnapshot &snapshot);

// A form field a PUT member requires, and the type its value must read as.
enum class FieldType { Bool, Int, Double, Text };
// A default Field, with an empty key and type Text, marks an unused slot; Call passes over it. A
// field of another type therefore needs a key.
struct Field {
    std::string_view key; // empty: none
    FieldType type = FieldType::Text;
};

// One row of the table. The name and verb together identify it, so a member that can be read and
// set has two rows.
struct MemberDefinition {
    std::string_view name;
    Verb verb;
    ValueKind kind;
    Access access;
    Answer answer;            // null for a missing member
    std::string_view missing; // why a missing member is missing
    // A missing PUT member's fields: checked as a present member's would be
    // before it answers NotImplemented, so that a malformed request is one
    // whatever the member.
    std::array<Field, 2> fields{};
};

namespace {

// Reasons shared by several rows. Call puts them after "is not implemented: ", which is why they
// start in lower case and have no full stop.
constexpr std::string_view NoCooler = "the camera has no cooler and no temperature sensor";
constexpr std::string_view NoGain = "the camera has no gain setting";
constexpr std::string_view NoOffset = "the camera has no offset setting";

// The unary plus turns the lambda, which captures nothing, into the plain function pointer that
// Answer asks for. A body must not have a comma outside parentheses: braces do not protect it, and
// the preprocessor would split the body into two arguments.
#define GET(name, kind, access, body)                                                                        \
    MemberDefinition {                                                                                       \
        name, Verb::Get, ValueKind::kind, Access::access,                                                    \
            +[]([[maybe_unused]] MemberCall &call,                                                           \
                [[maybe_unused]] const DeviceSnapshot &s) -> MemberAnswer body,                              \
        {}                                                                                                   \
    }
// The fields stay empty because the body reads its own, through the Required functions. The value
// kind is None, as these members return an outcome and no value.
#define PUT(name, access, body)                                                                              \
    MemberDefinition {                                                                                       \
        name, Verb::Put, ValueKind::None, Access::access,                                                    \
            +[]([[maybe_unused]] MemberCall &call,                                                           \
                [[maybe_unused]] const DeviceSnapshot &s) -> MemberAnswer body,                              \
        {}                                                                                                   \
    }
// The answer is null, so Call must return before it would use it. The trailing arguments are the
// form fields, two at the most, as the array in MemberDefinition has two places.
#define MISSING(name, verb, kind, why, ...)                                                                  \
    MemberDefinition {                                                                                       \
        name, Verb::verb, ValueKind::kind, Access::Missing, nullptr, why, {                                  \
            __VA_ARGS__                                                                                      \
        }                                                                                                    \
    }

// Names are compared exactly, so they stand here in lower case. Rows marked Always must cope with
// an empty camera description, as the snapshot has none while disconnected. Reading "connecting"
// is the one GET that changes something: it takes the last connect's failure out of the device, so
// that a client polling it gets the failure once and plain values afterwards. "connect" returns as
// soon as the work is handed to the runner, while "connected" with true waits for the result. Both
// ask call.link() for the settings at that moment.
const MemberDefinition members[] = {
    // Every device's members.
    GET("connected", Bool, Always, { return Value(s.connected); }),
    GET("connecting", Bool, Always,
        {
            if (std::optional<Failure> failure = call.device.TakeConnectFailure())
                return Outcome(std::move(failure));
            return Value(s.connecting);
        }),
    GET("description", String, Always, { return Value(DeviceDescription); }),
    GET("devicestate", Array, Connected,
        {
            return Value(json::array({
                {{"Name", "CameraState"}, {"Value", static_cast<int32_t>(s.state)}},
                {{"Name", "ImageReady"}, {"Value", s.imageReady}},
                {{"Name", "IsPulseGuiding"}, {"Value", false}},
                {{"Name", "PercentCompleted"}, {"Value", s.percentCompleted}},
                {{"Name", "TimeStamp"}, {"Value", UtcTimeStamp()}},
            }));
        }),
    GET("driverinfo", String, Always,
        {
            return Value("corvane-alpaca " + std::string(call.version) +
                         ": the Corvane 12 bits camera for ASCOM Alpaca clients");
        }),
    GET("driverversion", String, Always, { return Value(DriverVersion(call.version)); }),
    GET("interfaceversion", Int, Always, { return Value(4); }),
    GET("name", String, Always, { return Value(DeviceName); }),
    GET("supportedactions", Strings, Always, { return Value(json::array()); }),
    PUT("connect", Always,
        {
            call.device.BeginConnect(call.link());
            return {};
        }),
    PUT("connected", Always,
        {
            if (RequiredBool(call, "Connected"))
                return Outcome(call.device.Connect(call.link()));
            call.device.Disconnect();
            return {};
        }),
    PUT("disconnect", Always,
        {
            call.device.Disconnect();
            return {};
        }),
    MISSING("action", Put, String, "the camera has no actions", Field{"Action"}, Field{"Parameters"}),
    MISSING("commandblind", Put, None, "the camera takes no raw commands", Field{"Command"},
            Field{"Raw", FieldType::Bool}),
    MISSING("commandbool", Put, Bool, "the camera takes no raw commands", Field{"Command"},
            Field{"Raw", FieldType::Bool}),
    MISSING("commandstring", Put, String, "the camera takes no raw commands", Field{"Command"},
            Field{"Raw", FieldType::Bool}),

    // The camera's.
    MISSING("bayeroffsetx", Get, Int, "the sensor is monochrome"),
    MISSING("bayeroffsety", Get, Int, "the sensor is monochrome"),
    GET("binx", Int, Connected, { return Value(s.binX); }),
    GET("biny", Int, Connected, { return Value(s.binY); }),
    PUT("binx", Connected, { return SetProperty(call, "BinX", FrameProperty::BinX); }),
    PUT("biny", Connected, { return SetProperty(call, "BinY", FrameProperty::BinY); }),
    GET("camerastate", Int, Connected, { return Value(static_cast<int32_t>(s.state)); }),
    GET("cameraxsize", Int, Connected, { return Value(s.camera.sensorWidth); }),
    GET("cameraysize", Int, Connected, { return Value(s.camera.sensorHeight); }),
    GET("canabortexposure", Bool, Connected, { return Value(true); }),
    GET("canasymmetricbin", Bool, Connected, { return Value(false); }),
    GET("canfastreadout", Bool, Connected, { return Value(false); }),
    GET("cangetcoolerpower", Bool, Connected, { return Value(false); }),
    GET("canpulseguide", Bool, Connected, { return Value(false); }),
    GET("cansetccdtemperature", Bool, Connected, { return Value(false); }),
    GET("canstopexposure", Bool, Connected, { return Value(false); }),
    MISSING("ccdtemperature", Get, Double, NoCooler),
    MISSING("cooleron", Get, Bool, NoCooler),
    MISSING("cooleron", Put, None, NoCooler, Field{"CoolerOn", FieldType::Bool}),
    MISSING("coolerpower", Get, Double, NoCooler),
    MISSING("electronsperadu", Get, Double, "the camera's conversion gain is not known"),
    GET("exposuremax", Double, Connected, { return Value(s.camera.longestExposureSeconds); }),
    GET("exposuremin", Double, Connected, { return Value(s.camera.tickSeconds); }),
    GET("exposureresolution", Double, Connected, { return Value(s.camera.tickSeconds); }),
    MISSING("fastreadout", Get, Bool, "the camera has one readout speed"),
    MISSING("fastreadout", Put, None, "the camera has one readout speed",
            Field{"FastReadout", FieldType::Bool}),
    MISSING("fullwellcapacity", Get, Double, "the sensor's full well is not known"),
    MISSING("gain", Get, Int, NoGain),
    MISSING("gain", Put, None, NoGain, Field{"Gain", FieldType::Int}),
    MISSING("gainmax", Get, Int, NoGain),
    MISSING("gainmin", Get, Int, NoGain),
    MISSING("gains", Get, Strings, NoGain),
    GET("hasshutter", Bool, Connected, { return Value(false); }),
    MISSING("heatsinktemperature", Get, Double, NoCooler),
    GET("imagearray", Array, Connected, { return Image(s); }),
    // Deprecated, but conformance checkers read it after every exposure: the
    // same Int32 array as imagearray.
    GET("imagearrayvariant", Array, Connected, { return Image(s); }),
    GET("imageready", Bool, Connected, { return Value(s.imageReady); }),
    GET("ispulseguiding", Bool, Connected, { return Value(false); }),
    GET("lastexposureduration", Double, Connected,
        {
            if (!s.lastExposure)
                return Fail(ErrorNumber::InvalidOperation,
                            "no exposure has begun since the camera was connected");
            return Value(s.lastExposure->countedSeconds);
        }),
    GET("lastexposurestarttime", String, Connected,
        {
            if (!s.lastExposure)
                return Fail(ErrorNumber::InvalidOperation,
                            "no exposure has begun since the camera was connected");
            return Value(host::FormatIso8601(s.lastExposure->begin));
        }),
    // The largest value an image at the current binning can hold: 4095 at 1 x 1,
    // the binned sums beyond.
    GET("maxadu", Int, Connected, { return Value(s.camera.LargestValue(s.binX)); }),
    GET("maxbinx", Int, Connected, { return Value(MaxBin(s)); }),
    GET("maxbiny", Int, Connected, { return Value(MaxBin(s)); }),
    GET("numx", Int, Connected, { return Value(s.numX); }),
    GET("numy", Int, Connected, { return Value(s.numY); }),
    PUT("numx", Connected, { return SetProperty(call, "NumX", FrameProperty::NumX); }),
    PUT("numy", Connected, { return SetProperty(call, "NumY", FrameProperty::NumY); }),
    MISSING("offset", Get, Int, NoOffset),
    MISSING("offset", Put, None, NoOffset, Field{"Offset", FieldType::Int}),
    MISSING("offsetmax", Get, Int, NoOffset),
    MISSING("offsetmin", Get, Int, NoOffset),
    MISSING("offsets", Get, Strings, NoOffset),
    GET("percentcompleted", Int, Connected, { return Value(s.percentCompleted); }),
    GET("pixelsizex", Double, Connected, { return Value(s.camera.pixelWidthUm); }),
    GET("pixelsizey", Double, Connected, { return Value(s.camera.pixelHeightUm); }),
    GET("readoutmode", Int, Connected, { return Value(s.readoutMode); }),
    PUT("readoutmode", Connected, { return SetProperty(call, "ReadoutMode", FrameProperty::ReadoutMode); }),
    GET("readoutmodes", Strings, Connected, { return Value(json::array({"Normal"})); }),
    GET("sensorname", String, Connected, { return Value(""); }),
    GET("sensortype", Int, Connected, { return Value(0); }), // monochrome
    MISSING("setccdtemperature", Get, Double, NoCooler),
    MISSING("setccdtemperature", Put, None, NoCooler, Field{"SetCCDTemperature", FieldType::Double}),
    GET("startx", Int, Connected, { return Value(s.startX); }),
    GET("starty", Int, Connected, { return Value(s.startY); }),
    PUT("startx", Connected, { return SetProperty(call, "StartX", FrameProperty::StartX); }),
    PUT("starty", Connected, { return SetProperty(call, "StartY", FrameProperty::StartY); }),
    MISSING("subexposureduration", Get, Double, "the camera takes no sub-exposures"),
    MISSING("subexposureduration", Put, None, "the camera takes no sub-exposures",
            Field{"SubExposureDuration", FieldType::Double}),
    PUT("abortexposure", Connected, { return Outcome(call.device.AbortExposure()); }),
    MISSING("pulseguide", Put, None, "the camera has no guide port", Field{"Direction", FieldType::Int},
            Field{"Duration", FieldType::Int}),
    PUT("startexposure", Connected,
        {
            const double duration = RequiredDouble(call, "Duration");
            const bool light = RequiredBool(call, "Light");
            return Outcome(call.device.StartExposure(duration, light));
        }),
    MISSING("stopexposure", Put, None,
            "the camera cannot end an exposure early and keep its image: abort it"),
};

#undef GET
#undef PUT
#undef MISSING

} // namespace

// Returns null for an unknown name and also for a known one under the other verb; IsMember tells
// the two apart. The pointer refers to the static table and stays valid for the whole run.
const MemberDefinition *FindMember(std::string_view name, Verb verb) {
    for (const MemberDefinition &member : members) {
        if (member.name == name && member.verb == verb)
            return &member;
    }
    return nullptr;
}

bool IsMember(std::string_view name) {
    // Looks at the name alone: "imagearray" is a member although FindMember finds nothing for it
    // under Put.
    return std::any_of(std::begin(members), std::end(members),
                       [&](const MemberDefinition &member) { return member.name == name; });
}

// Gives the kind of a missing member too, since those rows also carry the kind their value would
// have.
ValueKind KindOf(const MemberDefinition &member) {
    return member.kind;
}

// The order decides which error a client sees: malformed fields first, then an unsupported member,
// then a missing connection, and last what the answer function finds. BadRequest is not caught
// here and reaches the caller.
MemberAnswer Call(const MemberDefinition &member, MemberCall &call) {
    // A missing member's fields are read as a present one's would be: a
    // request without them, or with them spelt another way, is malformed.
    for (const Field &field : member.fields) {
        // The parsed values are discarded, as the check is all that counts. A PUT of "gain"
        // without Gain is a bad request, while one with Gain=5 is answered NotImplemented. Rows
        // made with GET or PUT have two empty slots and pass straight through.
        switch (field.type) {
        case FieldType::Bool:
            RequiredBool(call, field.key);
            break;
        case FieldType::Int:
            RequiredInt(call, field.key);
            break;
        case FieldType::Double:
            RequiredDouble(call, field.key);
            break;
        case FieldType::Text:
            // An empty key is an unused slot; looking it up would reject every request.
            if (!field.key.empty())
                Required(call, field.key);
        }
    }
    // Must stay ahead of the call to member.answer, which is null for these rows. A client gets
    // this answer whether or not the camera is connected.
    if (member.access == Access::Missing)
        return Fail(ErrorNumber::NotImplemented,
                    std::string(member.name) + " is not implemented: " + std::string(member.missing));
    // Taken once per call, so that the values of an answer with several, such as "devicestate",
    // belong to the same moment. A PUT gets it too, but it shows the state before the order.
    const DeviceSnapshot snapshot = call.device.Snapshot();
    // Only GET is refused here. A PUT goes on to its body, so that malformed fields are still
    // reported as such while disconnected; the device's own methods then answer NotConnected.
    if (member.verb == Verb::Get && member.access == Access::Connected && !snapshot.connected)
        return Fail(ErrorNumber::NotConnected, "the camera is not connected");
    return member.answer(call, snapshot);
}

// Gives a value of the JSON type that belongs to the kind, for use where there is no real one.
json EmptyValue(ValueKind kind) {
    switch (kind) {
    case ValueKind::Bool:
        return false;
    case ValueKind::Int:
        return 0;
    case ValueKind::Double:
        // Written as 0.0 so that the JSON value is a floating-point number and not an integer.
        return 0.0;
    case ValueKind::String:
        return "";
    // Both kinds are lists in JSON, so an empty array serves for either.
    case ValueKind::Strings:
    case ValueKind::Array:
        return json::array();
    case ValueKind::None:
        break;
    }
    // A default json is null: the value for None, which breaks out of the switch.
    return json();
}

std::string UtcTimeStamp() {
    using namespace std::chrono;
    // Cut to whole milliseconds first, so that the subseconds below are a count from 0 to 999.
    // system_clock counts in UTC, and no time zone is applied.
    const auto now = floor<milliseconds>(system_clock::now());
    // The start of the UTC day. What is left after subtracting it is the time of day, from 0 up to
    // just under 24 hours, as hh_mm_ss is given it below.
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss time{now - day};
    char text[40];
    // The zero padding is needed for the value, not just the look: 45 ms must read ".045", as
    // ".45" would mean 450 ms. With a four-digit year the text has 24 characters and fits the
    // buffer with room to spare.
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return text;
}

} // namespace corvane::alpaca
