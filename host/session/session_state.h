// The camera session's one state machine: what the camera is doing, and the
// one table of what each state allows. Every refusal of an operation comes
// from that table and names the state.
//
//   state     | Start   | Abort   | Probe   | Configure | Search
//   ----------+---------+---------+---------+-----------+--------
//   Idle      | yes     | yes     | yes     | yes       | yes
//   Probing   | queued  | yes     | queued  | yes       | queued
//   Queued    | Busy    | yes     | queued  | Busy      | Busy
//   Exposing  | Busy    | yes     | queued  | Busy      | Busy
//   Reading   | Busy    | yes     | queued  | Busy      | Busy
//   Searching | Busy    | yes     | queued  | Busy      | Busy
//   Draining  | queued  | yes     | queued  | yes       | queued
//   Closing   | Closing | Closing | Closing | Closing   | Closing
//
// "queued": taken, and run once the camera is free. Configure is a setting for
// the next frame (a binning, a window): refused while an accepted frame has not
// delivered, so that what a client reads always describes the next image.
// Abort in Searching stops the search (its frame in flight is aborted); the
// search's own frames are the search's, not refused by its state.
#pragma once

#include "refusal.h"

#include <cstdint>

namespace corvane::host {

enum class SessionState : uint8_t {
    Idle,      // nothing on the camera
    Probing,   // a probe is queued or on the camera, and no frame
    Queued,    // a frame was accepted and waits for the camera
    Exposing,  // a frame is on the camera: settings sent, exposure started and counted
    Reading,   // a frame's pixels are read, or its image is handed over
    Searching, // a long job (the reading-delay search) takes frames of its own
    Draining,  // only aborted frames or a stopped search are left: the camera is still taken
    Closing,   // the session is closing: nothing more is taken
};
inline constexpr int SessionStateCount = 8;

enum class SessionOperation : uint8_t {
    Start,     // accept a frame
    Abort,     // end the frame in flight, or send the abort order
    Probe,     // a short exposure to tell whether a camera answers
    Configure, // change a setting of the next frame
    Search,    // start a long job of frames (the reading-delay search)
};
inline constexpr int SessionOperationCount = 5;

// "Idle", "Exposing", ...
const char *StateName(SessionState state);
const char *OperationName(SessionOperation operation);

// Nothing when state allows operation; otherwise a refusal of kind Busy or
// Closing whose sentence says what the camera is doing.
Refusal RefuseOperation(SessionState state, SessionOperation operation);

} // namespace corvane::host
