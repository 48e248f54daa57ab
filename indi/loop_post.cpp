#include "loop_post.h"

#include <libindi/indidevapi.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace corvane::indi {

LoopPost::LoopPost() : handoff_([this] { Wake(); }) {}

LoopPost::~LoopPost() {
    if (callbackId_ >= 0)
        IERmCallback(callbackId_);
    for (int fd : {readFd_, writeFd_.load()}) {
        if (fd >= 0)
            close(fd);
    }
}

bool LoopPost::Open(std::string &error) {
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
    callbackId_ = IEAddCallback(readFd_, &LoopPost::Readable, this);
    // Work posted before the pipe was there has had no wake.
    Wake();
    return true;
}

void LoopPost::Wake() {
    const int fd = writeFd_;
    if (fd < 0)
        return;
    const char byte = 0;
    while (write(fd, &byte, 1) < 0 && errno == EINTR) {
    }
}

void LoopPost::Readable(int fd, void *self) {
    char bytes[64];
    while (read(fd, bytes, sizeof bytes) > 0) {
    }
    static_cast<LoopPost *>(self)->handoff_.RunPosted();
}

} // namespace corvane::indi
