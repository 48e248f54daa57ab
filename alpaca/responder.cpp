/*
 * Routes each HTTP request by its path to the device, management or setup handler and builds the
 * reply. Answer checks the sizes first; the handlers then validate step by step and return at the
 * first refusal, so later steps can rely on earlier ones. Device and management answers carry a
 * transaction pair: the client's number echoed, the server's drawn from an atomic counter.
 * Malformed API requests get plain text with a 4xx status, while a camera failure travels inside a
 * 200 JSON answer. A setup POST replaces link_ under linkMutex_, and device calls read it through
 * Link().
 */
#include "responder.h"

#include "device_api.h"
#include "image_encoding.h"
#include "parameters.h"
#include "setup_pages.h"

#include "host/base/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <vector>

namespace corvane::alpaca {
namespace {

using json = nlohmann::ordered_json;

// Only shapes the refusal text in AnswerDevice: "dome" gets "this server has no dome", "Dome" is
// told it is no device type. The status is 400 either way, and the comparison is case-sensitive,
// so entries must stay lower case.
constexpr std::array<std::string_view, 10> DeviceTypes = {
    "camera",  "covercalibrator", "dome",   "filterwheel", "focuser", "observingconditions",
    "rotator", "safetymonitor",   "switch", "telescope"};

HttpReply Plain(int status, const std::string &text) {
    return {status, std::string(TextType), text + "\n"};
}

HttpReply Html(int status, std::string page) {
    return {status, std::string(HtmlType), std::move(page)};
}

std::string Dump(const json &body) {
    // Messages may quote bytes a client sent; they must not stop the answer.
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string Shown(std::string_view text) {
    constexpr std::size_t longest = 60;
    return "'" + std::string(text.substr(0, longest)) + (text.size() > longest ? "...'" : "'");
}

// "/a/b/c" as {"a", "b", "c"}; an empty element stays ("/a//b" has three).
std::vector<std::string_view> Segments(std::string_view path) {
    // The views point into path and must not outlive its text. "/api/v1/camera/0/gain" gives five
    // elements; a slash at the end adds a sixth, empty one, which AnswerDevice refuses.
    std::vector<std::string_view> segments;
    if (path.empty() || path[0] != '/')
        return segments;
    path.remove_prefix(1);
    for (;;) {
        const std::size_t slash = path.find('/');
        segments.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    return segments;
}

bool IsFormType(std::string_view contentType) {
    // Cuts off anything after a semicolon, so "application/x-www-form-urlencoded; charset=utf-8"
    // still counts as a form. Without a semicolon, npos keeps the whole header.
    const std::string_view media = host::Trim(contentType.substr(0, contentType.find(';')), " \t");
    if (media.empty())
        return true; // none given: read the body as a form all the same
    return EqualAnyCase(media, "application/x-www-form-urlencoded");
}

struct Transaction {
    // Stays 0, and is echoed as 0, when the client sends no ClientTransactionID.
    uint32_t client = 0;
    uint32_t server = 0;
};

// The client's two IDs, read strictly; an ID that is present but not a
// 32-bit unsigned number is a bad request.
std::optional<std::string> ReadClientIds(const Parameters &parameters, uint32_t &clientTransactionId) {
    // ClientID is checked but its value goes nowhere; only ClientTransactionID is handed back. A
    // missing key is skipped and leaves the caller's default in place.
    for (const std::string_view key : {"ClientID", "ClientTransactionID"}) {
        const std::string *text = parameters.Find(key);
        if (text == nullptr)
            continue;
        const std::optional<uint32_t> value = ParseUInt32(*text);
        if (!value)
            return std::string(key) + " " + Shown(*text) + " is not a number from 0 to 4294967295";
        if (key == "ClientTransactionID")
            clientTransactionId = *value;
    }
    return std::nullopt;
}

HttpReply JsonReply(const json &body) {
    return {200, std::string(JsonType), Dump(body)};
}

// ErrorNumber 0 with an empty ErrorMessage means success. A failure shows up in these two fields
// alone: the HTTP status set by JsonReply stays 200.
json Envelope(const Transaction &transaction, const std::optional<Failure> &failure) {
    json body = json::object();
    body["ClientTransactionID"] = transaction.client;
    body["ServerTransactionID"] = transaction.server;
    body["ErrorNumber"] = failure ? static_cast<int32_t>(failure->number) : 0;
    body["ErrorMessage"] = failure ? failure->message : std::string();
    return body;
}

// The value first, as the reference shows it.
json WithValue(json value, const Transaction &transaction, const std::optional<Failure> &failure) {
    json body = json::object();
    body["Value"] = std::move(value);
    // ordered_json keeps insertion order, so setting Value before this merge is what puts it
    // first; plain nlohmann::json would sort the keys by name.
    body.update(Envelope(transaction, failure));
    return body;
}

// "name:port", "[v6]:port" or a name alone, split; false when malformed.
bool SplitHost(std::string_view host, std::string_view &name, uint32_t &port) {
    // HTTP's default port: a Host without a port passes ServesHost only when the server's own
    // httpPort is 80.
    port = 80;
    std::string_view portText;
    // IPv6 needs the brackets because its own colons would hide where the port begins:
    // "[::1]:11111" gives the name "::1" and port 11111. After the bracket comes either nothing or
    // a colon.
    if (host.starts_with('[')) {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos)
            return false;
        name = host.substr(1, close - 1);
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return false;
            portText = rest.substr(1);
        }
    } else {
        const std::size_t colon = host.rfind(':');
        name = host.substr(0, colon);
        if (colon != std::string_view::npos)
            portText = host.substr(colon + 1);
        // Catches IPv6 without brackets: in "::1" the last colon splits off "1" and leaves ":" as
        // the name, which still holds a colon.
        if (name.find(':') != std::string_view::npos)
            return false;
    }
    // A colon with nothing after it goes through the number check too, instead of quietly meaning
    // port 80.
    if (!portText.empty() || host.ends_with(':')) {
        const std::optional<uint32_t> number = ParseUInt32(portText);
        if (!number || *number > 65535)
            return false;
        port = *number;
    }
    return !name.empty();
}

// Lets ServesHost tell an address from a DNS name. With a colon, which SplitHost lets through only
// from brackets, this is a check of the characters, not a full IPv6 parse. Without one, exactly
// four decimal parts are required, so a name such as "cafe" fails.
bool IsIpLiteral(std::string_view name) {
    if (name.find(':') != std::string_view::npos)
        return name.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
    int parts = 0;
    for (;;) {
        const std::size_t dot = name.find('.');
        const std::string_view part = name.substr(0, dot);
        const std::optional<uint32_t> value = ParseUInt32(part);
        if (!value || *value > 255 || part.size() > 3 || ++parts > 4)
            return false;
        if (dot == std::string_view::npos)
            return parts == 4;
        name.remove_prefix(dot + 1);
    }
}

} // namespace

// The camera is held by reference and must outlive the responder. identity_ and choices_ are
// const, so threads read them without a lock; link_ can change and has linkMutex_.
Responder::Responder(CameraDevice &device, ServerIdentity identity, SetupChoices choices, LinkSettings link,
                     SettingsSaver save)
    : device_(device), identity_(std::move(identity)), choices_(std::move(choices)), save_(std::move(save)),
      link_(link) {}

LinkSettings Responder::Link() const {
    const std::lock_guard lock(linkMutex_);
    return link_;
}

uint32_t Responder::NextServerTransactionId() {
    // Starts at 1; after 2^32 - 1 answers it wraps past 0 to 1 again.
    uint32_t id = ++serverTransactionId_;
    // Each thread tests the value its own increment returned, so concurrent answers get different
    // numbers.
    while (id == 0)
        id = ++serverTransactionId_;
    return id;
}

// The size limits come before any decoding; exactly 4096 bytes still pass. The catch blocks keep
// the promise not to throw: whatever escapes a handler, from the camera or the JSON library alike,
// becomes a 500.
HttpReply Responder::Answer(const HttpRequest &request) {
    try {
        if (request.query.size() > LargestQueryBytes)
            return Plain(414, "the query is longer than " + std::to_string(LargestQueryBytes) + " bytes");
        if (request.body.size() > LargestBodyBytes)
            return Plain(413, "the body is longer than " + std::to_string(LargestBodyBytes) + " bytes");
        const std::string_view method = request.method == "HEAD" ? std::string_view("GET") : request.method;
        const std::string_view path = request.path;
        // The slash in the prefix matters: without it "/apis" would count as the device API. A
        // bare "/api" is let in so that it gets the hint about the path's shape instead of a 404.
        if (path == "/api" || path.starts_with("/api/"))
            return AnswerDevice(request, method);
        if (path.starts_with("/management/"))
            return AnswerManagement(request, method);
        if (path == "/setup" || path.starts_with("/setup/"))
            return AnswerSetup(request, method);
        return Plain(404, "nothing here: the server's page is /setup, the camera's API /api/v1/camera/0/");
    } catch (const std::exception &failure) {
        return Plain(500, std::string("the server failed: ") + failure.what());
    } catch (...) {
        return Plain(500, "the server failed");
    }
}

HttpReply Responder::AnswerDevice(const HttpRequest &request, std::string_view method) {
    const std::vector<std::string_view> segments = Segments(request.path);
    if (segments.size() != 5)
        return Plain(400,
                     "unknown path " + Shown(request.path) + ": the device API is /api/v1/camera/0/<member>");
    if (segments[1] != "v1")
        return Plain(400, "API version " + Shown(segments[1]) + " is not served: this server speaks v1");
    if (segments[2] != "camera") {
        const bool known =
            std::find(DeviceTypes.begin(), DeviceTypes.end(), segments[2]) != DeviceTypes.end();
        return Plain(400, known ? "this server has no " + std::string(segments[2])
                                : Shown(segments[2]) + " is not an Alpaca device type (they are lower case)");
    }
    if (segments[3] != "0")
        return Plain(400, "camera number " + Shown(segments[3]) + " is not served: this server has camera 0");
    const std::string_view member = segments[4];
    if (!IsMember(member))
        return Plain(400, Shown(member) + " is not a member of the camera (members are lower case)");
    if (method != "GET" && method != "PUT")
        return Plain(405, "the device API takes GET to read a property and PUT for everything else");
    const Verb verb = method == "GET" ? Verb::Get : Verb::Put;
    // The member's name is known by now, so a null definition means it exists under the other
    // verb, and the message names that one.
    const MemberDefinition *definition = FindMember(member, verb);
    if (definition == nullptr) {
        return Plain(400,
                     std::string(member) + (verb == Verb::Get ? " is called with PUT" : " is read with GET"));
    }

    // GET parameters travel in the query and match in any case; PUT fields in
    // the form-encoded body and match exactly.
    std::optional<std::vector<Parameter>> items;
    // A PUT body of another content type counts as no parameters at all, not as an error; nullopt
    // is left to mean a broken % escape.
    if (verb == Verb::Get)
        items = DecodeForm(request.query);
    else
        items = IsFormType(request.contentType) ? DecodeForm(request.body) : std::vector<Parameter>();
    if (!items)
        return Plain(400,
                     "the parameters are not form-encoded: a % is not followed by two hexadecimal digits");
    const Parameters parameters(std::move(*items), verb == Verb::Get ? KeyMatch::AnyCase : KeyMatch::Exact);
    Transaction transaction;
    if (const std::optional<std::string> bad = ReadClientIds(parameters, transaction.client))
        return Plain(400, *bad);
    // Drawn after the client's IDs are read, so requests refused up to here use up no number.
    transaction.server = NextServerTransactionId();

    MemberCall call{device_, parameters, identity_.version, [this] { return Link(); }};
    MemberAnswer answer;
    try {
        answer = Call(*definition, call);
    } catch (const BadRequest &bad) {
        return Plain(400, bad.message);
    }

    // The Accept header chooses between binary and JSON. A failed image read skips this block and
    // is answered as JSON even to a client that accepts image bytes, since only the envelope can
    // carry the error.
    if (answer.image && !answer.failure) {
        if (AcceptsImageBytes(request.accept)) {
            return {200, std::string(ImageBytesType),
                    ImageBytes(*answer.image, transaction.client, transaction.server)};
        }
        return {200, std::string(JsonType),
                ImageArrayJson(*answer.image, transaction.client, transaction.server)};
    }
    if (verb == Verb::Put)
        return JsonReply(Envelope(transaction, answer.failure));
    // A failed read still sends a Value, chosen by EmptyValue for the member's kind.
    json value = answer.failure ? EmptyValue(KindOf(*definition)) : std::move(answer.value);
    return JsonReply(WithValue(std::move(value), transaction, answer.failure));
}

HttpReply Responder::AnswerManagement(const HttpRequest &request, std::string_view method) {
    const std::vector<std::string_view> segments = Segments(request.path);
    const bool versions = segments.size() == 2 && segments[1] == "apiversions";
    const bool description = segments.size() == 3 && segments[1] == "v1" && segments[2] == "description";
    const bool devices = segments.size() == 3 && segments[1] == "v1" && segments[2] == "configureddevices";
    if (!versions && !description && !devices) {
        return Plain(400, "unknown path " + Shown(request.path) +
                              ": the management API is /management/apiversions and /management/v1/...");
    }
    if (method != "GET")
        return Plain(405, "the management API is read with GET");
    std::optional<std::vector<Parameter>> items = DecodeForm(request.query);
    if (!items)
        return Plain(400, "the query is not form-encoded: a % is not followed by two hexadecimal digits");
    const Parameters parameters(std::move(*items), KeyMatch::AnyCase);
    Transaction transaction;
    if (const std::optional<std::string> bad = ReadClientIds(parameters, transaction.client))
        return Plain(400, *bad);
    transaction.server = NextServerTransactionId();

    json value;
    if (versions) {
        value = json::array({1});
    } else if (description) {
        value = json::object();
        value["ServerName"] = "corvane-alpaca";
        value["Manufacturer"] = "Corvane";
        value["ManufacturerVersion"] = identity_.version;
        value["Location"] = identity_.location;
    } else {
        json camera = json::object();
        camera["DeviceName"] = "Corvane 12 bits";
        camera["DeviceType"] = "Camera";
        camera["DeviceNumber"] = 0;
        camera["UniqueID"] = identity_.uniqueId;
        value = json::array({camera});
    }
    return JsonReply(WithValue(std::move(value), transaction, std::nullopt));
}

bool Responder::ServesHost(std::string_view host) const {
    std::string_view name;
    uint32_t port = 0;
    if (!SplitHost(host, name, port) || port != identity_.httpPort)
        return false;
    // A fully qualified DNS name may end in a dot, so "localhost." is compared as "localhost".
    if (name.ends_with('.'))
        name.remove_suffix(1);
    if (EqualAnyCase(name, "localhost") || EqualAnyCase(name, identity_.listenAddress))
        return true;
    // On an any-address, clients name a concrete address of the machine, which never equals
    // listenAddress; hence the wider rules below. Bound to one address, the comparison above was
    // the last word.
    const bool anyAddress = identity_.listenAddress == "0.0.0.0" || identity_.listenAddress == "::";
    if (!anyAddress)
        return false;
    const std::string_view machine = identity_.location;
    // The test for an empty location is needed: without it the host "." (cut to nothing above) or
    // ".local" would match a machine with no name.
    return IsIpLiteral(name) || (!machine.empty() && (EqualAnyCase(name, machine) ||
                                                      EqualAnyCase(name, std::string(machine) + ".local")));
}

HttpReply Responder::AnswerSetup(const HttpRequest &request, std::string_view method) {
    const std::string_view path = request.path;
    if (!ServesHost(request.host)) {
        return Html(403, MessagePage("Host not served",
                                     "This server's pages answer to the address it listens on (or "
                                     "localhost) with its port, not to " +
                                         (request.host.empty() ? std::string("a request without a Host")
                                                               : "the name " + Shown(request.host)) +
                                         ". Nothing was read or changed."));
    }
    // Evaluated anew for each page, so the page after a save shows the new link_ and a refused one
    // the settings still in force.
    const auto state = [this] {
        const DeviceSnapshot snapshot = device_.Snapshot();
        return SetupState{Link(), snapshot.connected, device_.ExposureInFlight()};
    };
    if (path == "/setup" || path == "/setup/") {
        if (method != "GET")
            return Html(405, MessagePage("Method not allowed", "This page is read with GET."));
        return Html(200, ServerSetupPage(identity_, state()));
    }
    if (path != CameraSetupPath) {
        return Html(403,
                    MessagePage("No such device", "This server has one device, camera 0; its setup page is " +
                                                      std::string(CameraSetupPath) + "."));
    }
    if (method == "GET")
        return Html(200, CameraSetupPage(identity_, choices_, state(), std::nullopt));
    if (method != "POST")
        return Html(405, MessagePage("Method not allowed",
                                     "The camera's setup page is read with GET and saved with POST."));

    const auto refuse = [&](int status, std::string text) {
        return Html(status, CameraSetupPage(identity_, choices_, state(), PageNotice{true, std::move(text)}));
    };
    std::optional<std::vector<Parameter>> items =
        IsFormType(request.contentType) ? DecodeForm(request.body) : std::vector<Parameter>();
    if (!items)
        return refuse(400, "The form did not arrive form-encoded: nothing was changed.");
    const Parameters form(std::move(*items), KeyMatch::Exact);
    const std::string *token = form.Find("token");
    // Compared before any setting is read from the form. This reply is a bare message, unlike
    // those from refuse, which draw the setup form again.
    if (token == nullptr || *token != identity_.setupToken) {
        return Html(
            403,
            MessagePage("Form refused",
                        "This form was not sent from this server's own setup page, or the server has "
                        "restarted since the page was loaded: load the page again. Nothing was changed."));
    }
    if (device_.ExposureInFlight())
        return refuse(409, "An exposure is under way: nothing was changed. Save again once it has ended.");
    std::string refusal;
    const std::optional<LinkSettings> settings = ReadSetupForm(form, choices_, Link(), refusal);
    if (!settings)
        return refuse(400, "Refused: " + refusal + ". Nothing was changed.");
    std::string error;
    // Saving comes before link_ is replaced: when it fails, the next connect goes on with the old
    // settings, as the reply says.
    if (!save_(*settings, error))
        return refuse(500, "The settings could not be saved (" + error + "): nothing was changed.");
    {
        // The braces end the lock right after the assignment. state() below calls Link(), which
        // locks linkMutex_ again; std::mutex is not recursive, so holding it until the reply would
        // deadlock.
        const std::lock_guard lock(linkMutex_);
        link_ = *settings;
    }
    const DeviceSnapshot snapshot = device_.Snapshot();
    return Html(200, CameraSetupPage(identity_, choices_, state(),
                                     PageNotice{false, snapshot.connected
                                                           ? "Saved. They are taken at the next connect: "
                                                             "disconnect and connect again to use them now."
                                                           : "Saved. They are taken at the next connect."}));
}

} // namespace corvane::alpaca
