// Work handed from the session's threads to an event loop the host does not
// own (INDI's, a GUI's): the loop's objects are touched from the loop alone,
// so the session's reports are posted here and run there, in the order each
// thread posted them.
//
// The queue is an Asio io_context that no thread of its own runs: the loop
// runs what is ready (RunPosted) when it is woken. The wake is the host's own
// (a byte down a pipe the loop watches, a message to a window): it is called
// from the posting thread when work was posted that the loop has not yet
// been woken for, and must neither block nor run the work.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace corvane::host {

class LoopHandoff {
  public:
    explicit LoopHandoff(std::function<void()> wake);
    // Work not yet run is dropped, not run.
    ~LoopHandoff();
    LoopHandoff(const LoopHandoff &) = delete;
    LoopHandoff &operator=(const LoopHandoff &) = delete;

    // From any thread.
    void Post(std::function<void()> work);
    // On the loop, once woken: runs the work posted so far, and what is
    // posted meanwhile, then returns how much ran. Work posted after it has
    // returned wakes the loop again.
    std::size_t RunPosted();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace corvane::host
