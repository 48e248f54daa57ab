// The error numbers an Alpaca client is answered with, one failed call, and
// the one table from the session's refusal kinds to the numbers.
#pragma once

#include "host/session/refusal.h"

#include <cstdint>
#include <string>

namespace corvane::alpaca {

enum class ErrorNumber : int32_t {
    None = 0,
    NotImplemented = 0x400,
    InvalidValue = 0x401,
    NotConnected = 0x407,
    InvalidOperation = 0x40B,
    // This camera's own, in the range left to drivers (0x500 to 0xFFF).
    CameraNotFound = 0x500, // nothing answered on the parallel port
    FrameFailed = 0x501,    // the frame ended without its image (the readout stopped part way)
    PluginFailed = 0x502,   // the plug-in library could not be loaded or opened
};

struct Failure {
    ErrorNumber number = ErrorNumber::None;
    std::string message; // never empty for a failure
};

// A value the camera does not take is the client's InvalidValue; a camera that
// is busy, an operation the state does not allow; a session that closes, a
// camera going away; the rest are the driver's own.
constexpr ErrorNumber ErrorNumberOf(host::RefusalKind kind) {
    switch (kind) {
    case host::RefusalKind::BadSetting:
        return ErrorNumber::InvalidValue;
    case host::RefusalKind::Busy:
        return ErrorNumber::InvalidOperation;
    case host::RefusalKind::Closing:
        return ErrorNumber::NotConnected;
    case host::RefusalKind::NoCamera:
        return ErrorNumber::CameraNotFound;
    case host::RefusalKind::PluginRefused:
        return ErrorNumber::FrameFailed;
    }
    return ErrorNumber::InvalidOperation;
}

// A refusal as the client is answered; the refusal must be set.
inline Failure FailureOf(const host::Refusal &refusal) {
    return {ErrorNumberOf(refusal.Kind()), refusal.Text()};
}

} // namespace corvane::alpaca
