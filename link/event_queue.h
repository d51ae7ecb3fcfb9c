#pragma once
// The event stream from the worker to the window: events queue up in order
// and the window takes them in batches. The consumer is told when an event
// comes after a quiet spell; while it takes batches on a timer of its own it
// is not told again.

#include <functional>
#include <mutex>
#include <vector>

#include "link/link_events.h"

namespace tarvex {

class EventQueue : public EventSink {
public:
    // `wake` is called on the pushing thread, outside the lock, when an
    // event arrives while the queue was empty and the consumer was not
    // polling. It must not block.
    explicit EventQueue(std::function<void()> wake);

    // Any thread: appends the event.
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

private:
    const std::function<void()> wake_;
    std::mutex mutex_; // guards pending_ and polling_
    std::vector<LinkEvent> pending_;
    bool polling_ = false;
};

} // namespace tarvex
