#include "loop_queue.h"

#include <libindi/indidevapi.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace corvane::indi {

LoopQueue::~LoopQueue() {
    if (callbackId_ >= 0)
        IERmCallback(callbackId_);
    for (int fd : {readFd_, writeFd_}) {
        if (fd >= 0)
            close(fd);
    }
}

bool LoopQueue::Open(std::string &error) {
    if (IsOpen())
        return true;
    int fds[2];
    // Neither end may block: the loop drains what is there, and a poster
    // whose wake-up byte does not fit finds one already waiting.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("cannot make the driver's event pipe: ") + std::strerror(errno);
        return false;
    }
    readFd_ = fds[0];
    writeFd_ = fds[1];
    callbackId_ = IEAddCallback(readFd_, &LoopQueue::Readable, this);
    return true;
}

void LoopQueue::Post(std::function<void()> work) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (!IsOpen())
            return;
        wake = posted_.empty();
        posted_.push_back(std::move(work));
    }
    // One byte per batch: the loop takes everything posted when it wakes.
    if (wake) {
        const char byte = 0;
        while (write(writeFd_, &byte, 1) < 0 && errno == EINTR) {
        }
    }
}

void LoopQueue::Readable(int fd, void *self) {
    char bytes[64];
    while (read(fd, bytes, sizeof bytes) > 0) {
    }
    static_cast<LoopQueue *>(self)->RunPosted();
}

void LoopQueue::RunPosted() {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(posted_);
    }
    for (auto &work : batch)
        work();
}

} // namespace corvane::indi
