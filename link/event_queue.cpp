#include "link/event_queue.h"

#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

namespace tarvex {

EventQueue::EventQueue() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

EventQueue::~EventQueue() {
    if (wake_fd_ >= 0)
        ::close(wake_fd_);
}

void EventQueue::push(LinkEvent event) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        // Whatever arrives before the consumer takes the queue rides along.
        wake = pending_.empty() && !polling_;
        pending_.push_back(std::move(event));
    }
    if (!wake || wake_fd_ < 0)
        return;
    const uint64_t one = 1;
    // A full counter (never in practice) is still readable: nothing lost.
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

std::vector<LinkEvent> EventQueue::take() {
    std::vector<LinkEvent> batch;
    std::lock_guard lock(mutex_);
    batch.swap(pending_);
    return batch;
}

void EventQueue::start_polling() {
    std::lock_guard lock(mutex_);
    polling_ = true;
}

bool EventQueue::stop_polling_if_idle() {
    std::lock_guard lock(mutex_);
    if (!pending_.empty())
        return false;
    polling_ = false;
    return true;
}

void EventQueue::clear_wake() {
    if (wake_fd_ < 0)
        return;
    uint64_t count = 0;
    while (::read(wake_fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

} // namespace tarvex
