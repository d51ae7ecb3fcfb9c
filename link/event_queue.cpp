#include "link/event_queue.h"

#include <utility>

namespace tarvex {

EventQueue::EventQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

void EventQueue::push(LinkEvent event) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        // Whatever arrives before the consumer takes the queue rides along.
        wake = pending_.empty() && !polling_;
        pending_.push_back(std::move(event));
    }
    if (wake && wake_)
        wake_();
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

} // namespace tarvex
