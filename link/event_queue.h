#pragma once
// The event stream from the worker to the window: events queue up in order
// and the window takes them in batches. The consumer is woken through a
// descriptor (an eventfd) when an event comes after a quiet spell; while it
// takes batches on a timer of its own it is not woken again.
//
// The wake-up is a write of 8 bytes on the pushing thread and a read on the
// consumer's: no allocation or call crosses threads, and every event is
// handed over under the queue's own mutex.

#include <mutex>
#include <vector>

#include "link/link_events.h"

namespace tarvex {

class EventQueue : public EventSink {
public:
    // Opens the wake-up descriptor. wake_fd() is -1 if that failed; the
    // consumer must then take batches on a timer of its own all along.
    EventQueue();
    ~EventQueue();
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    // Any thread: appends the event. When the queue was empty and the
    // consumer was not polling, makes wake_fd() readable. Never blocks.
    void push(LinkEvent event) override;

    // Consumer: returns every queued event, oldest first, and empties the
    // queue. Returns an empty vector when nothing is queued.
    std::vector<LinkEvent> take();

    // Consumer: from now on it takes batches on its own; pushes do not wake
    // it.
    void start_polling();
    // Consumer: stops polling if nothing is queued, so that the next push
    // wakes it again. Returns true when it stopped; false when events wait
    // (it polls on and should take them).
    bool stop_polling_if_idle();

    // The descriptor that turns readable when the consumer is to be woken;
    // -1 if it could not be made.
    int wake_fd() const { return wake_fd_; }
    // Consumer: consumes the wake-ups so far, so that the descriptor blocks
    // again. Does not wait.
    void clear_wake();

private:
    int wake_fd_ = -1;
    std::mutex mutex_; // guards pending_ and polling_
    std::vector<LinkEvent> pending_;
    bool polling_ = false;
};

} // namespace tarvex
