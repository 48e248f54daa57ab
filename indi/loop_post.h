// Work handed to the INDI event loop from other threads.
//
// INDI's device classes are not made for concurrent use: every property and
// chip change belongs on the event loop. The camera session reports from its
// own threads, so its reports are posted here and run on the loop, in the
// order they were posted (host/session/loop_handoff.h). A pipe the loop
// watches (IEAddCallback) wakes it.
#pragma once

#include "host/session/loop_handoff.h"

#include <atomic>
#include <functional>
#include <string>

namespace corvane::indi {

class LoopPost {
  public:
    LoopPost();
    ~LoopPost();
    LoopPost(const LoopPost &) = delete;
    LoopPost &operator=(const LoopPost &) = delete;

    // Makes the pipe and registers it with the event loop; false with the
    // reason in error. Call on the event loop's thread, before the loop runs
    // or from it.
    bool Open(std::string &error);
    bool IsOpen() const { return callbackId_ >= 0; }

    // From any thread: work runs on the event loop soon after; work posted
    // before Open runs once the loop watches the pipe.
    void Post(std::function<void()> work) { handoff_.Post(std::move(work)); }

  private:
    static void Readable(int fd, void *self);
    void Wake();

    std::atomic_int writeFd_{-1};
    int readFd_ = -1;
    int callbackId_ = -1;
    host::LoopHandoff handoff_;
};

} // namespace corvane::indi
