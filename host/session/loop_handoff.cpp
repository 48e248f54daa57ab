#include "loop_handoff.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>

namespace corvane::host {

struct LoopHandoff::State {
    explicit State(std::function<void()> wakeLoop) : wake(std::move(wakeLoop)) {}
    std::function<void()> wake;
    boost::asio::io_context context{1};
    // Keeps the context from stopping when it runs out of work: poll always runs.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{context.get_executor()};
    // The loop was woken and has not yet begun to run the work since.
    std::atomic_bool woken{false};
};

LoopHandoff::LoopHandoff(std::function<void()> wake) : state_(std::make_unique<State>(std::move(wake))) {}

LoopHandoff::~LoopHandoff() = default;

void LoopHandoff::Post(std::function<void()> work) {
    boost::asio::post(state_->context, std::move(work));
    // Posted before the flag is read: a run that cleared it takes this work,
    // or this call wakes the loop again.
    if (!state_->woken.exchange(true) && state_->wake)
        state_->wake();
}

std::size_t LoopHandoff::RunPosted() {
    // Cleared before the queue is read: work posted from here on wakes the loop anew.
    state_->woken = false;
    return state_->context.poll();
}

} // namespace corvane::host
