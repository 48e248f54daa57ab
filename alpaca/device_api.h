// The camera's members as the Alpaca device API serves them: one table of
// every ICameraV3 member and the V4 additions, with the verb, the type of the
// value and how the member is answered.
#pragma once

#include "camera_device.h"
#include "errors.h"
#include "image_encoding.h"
#include "parameters.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::alpaca {

enum class Verb { Get, Put };

// The type of a GET member's value; an error answer carries an empty value of it.
enum class ValueKind { None, Bool, Int, Double, String, Strings, Array };

// A required parameter is missing or is not a value of its type: HTTP 400.
struct BadRequest {
    std::string message;
};

struct MemberAnswer {
    nlohmann::ordered_json value; // a GET's value (null for a PUT)
    std::optional<Failure> failure;
    std::shared_ptr<const ClientImage> image; // imagearray and imagearrayvariant
};

struct MemberCall {
    CameraDevice &device;
    const Parameters &parameters;       // form fields (PUT) or query (GET)
    std::string_view version;           // the server's, "0.1.0"
    std::function<LinkSettings()> link; // what a connect takes
};

struct MemberDefinition;

// The member of that name served with that verb, or null.
const MemberDefinition *FindMember(std::string_view name, Verb verb);
// Served with one verb or the other.
bool IsMember(std::string_view name);
ValueKind KindOf(const MemberDefinition &member);
// Throws BadRequest for a missing or malformed parameter.
MemberAnswer Call(const MemberDefinition &member, MemberCall &call);

// An empty value of the kind: false, 0, 0.0, "", [].
nlohmann::ordered_json EmptyValue(ValueKind kind);

// "2026-03-01T21:04:05.123Z": the current UTC time, as DeviceState gives it.
std::string UtcTimeStamp();

} // namespace corvane::alpaca
