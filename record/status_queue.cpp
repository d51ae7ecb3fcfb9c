/*
 * Pairs a mutex-guarded vector with an eventfd counter: push() appends and then raises the
 * counter, take() resets it and then empties the vector.
 */
#include "record/status_queue.h"

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tarvex::record {

StatusQueue::StatusQueue() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

StatusQueue::~StatusQueue() {
    if (fd_ >= 0)
        ::close(fd_);
}

void StatusQueue::push(std::string message) {
    {
        const std::lock_guard lock(mutex_);
        messages_.push_back(std::move(message));
    }
    if (fd_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one); // never blocks
    }
}

std::vector<std::string> StatusQueue::take() {
    if (fd_ >= 0) {
        uint64_t count = 0;
        // Reset before the swap: a push in between costs one wake-up that finds nothing, where the
        // reverse order could leave a message queued with fd() unreadable.
        [[maybe_unused]] const ssize_t n = ::read(fd_, &count, sizeof count);
    }
    const std::lock_guard lock(mutex_);
    std::vector<std::string> taken;
    taken.swap(messages_);
    return taken;
}

} // namespace tarvex::record
