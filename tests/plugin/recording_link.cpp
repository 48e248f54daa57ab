/*
 * Keeps one global record between a test and the plug-in's entries: the test resets it, picks the
 * outcomes, calls an entry, then reads what was left behind. Requests are copied, but rows is a
 * bare pointer, valid only as long as the caller's table.
 */
#include "recording_link.h"

namespace corvane::test {
namespace {

RecordingLink record;

} // namespace

RecordingLink &Link() {
    return record;
}

void ResetLink() {
    record = RecordingLink{};
}

} // namespace corvane::test

namespace corvane::link {

using test::record;

StartOutcome StartPose(const ExposureRequest &request, StampHook beginStamp) {
    ++record.starts;
    record.start = request;
    // The hook runs before the return, so the stamp is already taken when the entry sees the
    // outcome.
    if (record.startOutcome.result == StartResult::Started)
        beginStamp.take(beginStamp.context);
    return record.startOutcome;
}

StopResult StopPose(uint16_t port) {
    ++record.stops;
    record.stopPort = port;
    return record.stopResult;
}

ReadoutOutcome ReadImage(const ReadoutRequest &request, uint16_t *const *rows, StampHook endStamp) {
    ++record.readouts;
    record.readout = request;
    record.rows = rows;
    if (record.readoutOutcome.result == ReadoutResult::Complete)
        endStamp.take(endStamp.context);
    return record.readoutOutcome;
}

} // namespace corvane::link
