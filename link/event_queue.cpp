#include "link/event_queue.h"

#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>
#include <variant>

namespace tarvex {

EventQueue::EventQueue() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

EventQueue::~EventQueue() {
    if (wake_fd_ >= 0)
        ::close(wake_fd_);
}

bool EventQueue::prompt(const LinkEvent& event) {
    if (const auto* added = std::get_if<LineAdded>(&event)) {
        if (added->log == Log::Info)
            return last_prompt_ = true;
        int64_t& last = last_line_ns_[added->log == Log::Rec ? 1 : 0];
        const int64_t gap_ns = std::chrono::nanoseconds(kStreamGap).count();
        if (added->steady_ns == 0)
            return last_prompt_ = false;
        const bool apart = added->steady_ns - last >= gap_ns; // the first line too
        last = added->steady_ns;
        return last_prompt_ = apart;
    }
    // A UID comes with its reply line, a taken command with its frame.
    if (std::holds_alternative<UidFound>(event) || std::holds_alternative<CommandTaken>(event))
        return last_prompt_;
    return last_prompt_ = true;
}

void EventQueue::push(LinkEvent event) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        const bool now = prompt(event);
        // Whatever arrives before the consumer takes the queue rides along.
        if (!polling_) {
            wake = pending_.empty();
        } else if (now && !prompt_woken_) {
            wake = true; // the consumer takes it before its next frame is due
            prompt_woken_ = true;
        }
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
    prompt_woken_ = false;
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
