// Work handed to the INDI event loop from other threads.
//
// INDI's device classes are not made for concurrent use: every property and
// chip change belongs on the event loop. The camera session reports from its
// own threads, so its reports are posted here and run on the loop, in the
// order they were posted. A pipe the loop watches (IEAddCallback) wakes it.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace corvane::indi {

class LoopQueue {
  public:
    LoopQueue() = default;
    ~LoopQueue();
    LoopQueue(const LoopQueue &) = delete;
    LoopQueue &operator=(const LoopQueue &) = delete;

    // Makes the pipe and registers it with the event loop; false with the
    // reason in error. Call on the event loop's thread, before the loop runs
    // or from it.
    bool Open(std::string &error);
    bool IsOpen() const { return callbackId_ >= 0; }

    // From any thread: work runs on the event loop soon after. Dropped when
    // the queue is not open.
    void Post(std::function<void()> work);

  private:
    static void Readable(int fd, void *self);
    void RunPosted();

    int readFd_ = -1;
    int writeFd_ = -1;
    int callbackId_ = -1;
    std::mutex mutex_;
    std::deque<std::function<void()>> posted_;
};

} // namespace corvane::indi
