// The error numbers an Alpaca client is answered with, and one failed call.
#pragma once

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

} // namespace corvane::alpaca
