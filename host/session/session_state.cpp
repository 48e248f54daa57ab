/*
 * Decides whether a session operation may go ahead in a given state, and words the refusal when it
 * may not. RefuseOperation turns the two enum values into a row and a column of a constant table;
 * the cell then selects acceptance, a Busy refusal worded by BusyText, or a Closing refusal.
 * Nothing here stores or changes the session's state: the caller passes the state in and acts on
 * the answer.
 */
#include "session_state.h"

namespace corvane::host {
namespace {

// Allowed means taken, whether the operation runs at once or is queued; the table does not tell
// the two apart.
enum class Access : uint8_t { Allowed, Busy, Closing };

constexpr Access Y = Access::Allowed;
constexpr Access B = Access::Busy;
constexpr Access C = Access::Closing;

// Rows in the order of SessionState, columns in the order of SessionOperation:
// Start, Abort, Probe, Configure, Search.
constexpr Access Table[SessionStateCount][SessionOperationCount] = {
    {Y, Y, Y, Y, Y}, // Idle
    {Y, Y, Y, Y, Y}, // Probing
    {B, Y, Y, B, B}, // Queued
    {B, Y, Y, B, B}, // Exposing
    {B, Y, Y, B, B}, // Reading
    {B, Y, Y, B, B}, // Searching
    {Y, Y, Y, Y, Y}, // Draining
    {C, C, C, C, C}, // Closing
};

// What the camera is doing, for a refusal. A frame's states keep the one
// sentence every tool has always shown.
const char *BusyText(SessionState state) {
    // As the table stands, only Queued, Exposing, Reading and Searching reach this switch through
    // RefuseOperation, because no other row holds a Busy cell.
    switch (state) {
    case SessionState::Queued:
    case SessionState::Exposing:
    case SessionState::Reading:
        return "an exposure is in progress; abort it or wait for its image";
    case SessionState::Probing:
        return "the camera is being probed; wait for its answer";
    case SessionState::Searching:
        return "the reading delay is being searched for; abort the search or wait for its end";
    case SessionState::Draining:
        return "an aborted frame is still draining; wait for the camera";
    case SessionState::Idle:
    case SessionState::Closing:
        break;
    }
    return "the camera is busy";
}

} // namespace

const char *StateName(SessionState state) {
    switch (state) {
    case SessionState::Idle:
        return "Idle";
    case SessionState::Probing:
        return "Probing";
    case SessionState::Queued:
        return "Queued";
    case SessionState::Exposing:
        return "Exposing";
    case SessionState::Reading:
        return "Reading";
    case SessionState::Searching:
        return "Searching";
    case SessionState::Draining:
        return "Draining";
    case SessionState::Closing:
        return "Closing";
    }
    return "?";
}

const char *OperationName(SessionOperation operation) {
    switch (operation) {
    case SessionOperation::Start:
        return "Start";
    case SessionOperation::Abort:
        return "Abort";
    case SessionOperation::Probe:
        return "Probe";
    case SessionOperation::Configure:
        return "Configure";
    case SessionOperation::Search:
        return "Search";
    }
    return "?";
}

Refusal RefuseOperation(SessionState state, SessionOperation operation) {
    const auto row = static_cast<int>(state);
    const auto column = static_cast<int>(operation);
    // The casts pass on whatever number the enums hold, so both indexes are checked before the
    // table is read: a state of 8 is refused as Busy instead of reading past the last row.
    if (row < 0 || row >= SessionStateCount || column < 0 || column >= SessionOperationCount)
        return {RefusalKind::Busy, "the camera is busy"};
    // Configure while Exposing reads row 3, column 3, which is B, so the refusal carries the
    // exposure sentence; Abort in that row is Y and gives an empty Refusal.
    switch (Table[row][column]) {
    case Access::Allowed:
        return std::nullopt;
    case Access::Busy:
        return {RefusalKind::Busy, BusyText(state)};
    case Access::Closing:
        return {RefusalKind::Closing, "the camera session is closing"};
    }
    return {RefusalKind::Busy, "the camera is busy"};
}

} // namespace corvane::host
