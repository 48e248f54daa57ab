// A stand-in for the link's three operations, linked into the plug-in's tests
// in place of the real ones: it keeps the requests the entries hand over and
// answers with the outcome the test chose. Like the link, it takes the stamp
// only when the operation succeeded.
#pragma once

#include "link/exposure.h"
#include "link/readout.h"

#include <cstdint>

namespace corvane::test {

struct RecordingLink {
    // What the entries handed over, and how often.
    int starts = 0;
    int stops = 0;
    int readouts = 0;
    link::ExposureRequest start{};
    uint16_t stopPort = 0;
    link::ReadoutRequest readout{};
    uint16_t *const *rows = nullptr;

    // What the link answers.
    link::StartOutcome startOutcome{link::StartResult::Started, 0};
    link::StopResult stopResult = link::StopResult::Sent;
    link::ReadoutOutcome readoutOutcome{link::ReadoutResult::Complete, 0};
};

// The stand-in's record; Reset puts it back to answering success.
RecordingLink &Link();
void ResetLink();

} // namespace corvane::test
