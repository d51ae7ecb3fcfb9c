#pragma once
// The event stream from the worker to the window: events queue up in order
// and the window takes them in batches. The consumer is woken through a
// descriptor (an eventfd) when an event comes after a quiet spell. While it
// takes batches on a timer of its own it is woken again only for an event
// someone may be waiting for: one that is not part of a stream of lines
// (see push).
//
// The wake-up is a write of 8 bytes on the pushing thread and a read on the
// consumer's: no allocation or call crosses threads, and every event is
// handed over under the queue's own mutex.

#include <chrono>
#include <cstdint>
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

    // Lines of one log that arrive less than this apart (faster than 20 a
    // second) are a stream: no one reads them one by one.
    static constexpr std::chrono::milliseconds kStreamGap{50};

    // Any thread: appends the event. Makes wake_fd() readable when the
    // queue was empty and the consumer was not polling; and, once between
    // two takes, when the consumer polls and the event is prompt: any event
    // but a sent or received line that arrived (its steady_ns) less than
    // kStreamGap after the line before it in its log, or a UID or a taken
    // command following such a line. A line without a moment of arrival
    // (steady_ns 0) is taken as part of a stream. Never blocks.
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
    // Whether `event` is prompt (see push), noting its arrival; under mutex_.
    bool prompt(const LinkEvent& event);

    int wake_fd_ = -1;
    // guards pending_, polling_, prompt_woken_, last_line_ns_ and last_prompt_
    std::mutex mutex_;
    std::vector<LinkEvent> pending_;
    bool polling_ = false;
    bool prompt_woken_ = false;     // a prompt event woke the consumer since its last take
    int64_t last_line_ns_[2] = {};  // arrival of the last sent and received line
    bool last_prompt_ = true;       // whether the last event pushed was prompt
};

} // namespace tarvex
