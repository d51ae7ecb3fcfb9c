#pragma once
// Standard output of tarvex-cli through a bounded queue and a writer thread
// of its own: the link's side never waits for the reader of our output. When
// the queue is full, what is put is dropped and counted (the journal keeps
// every line regardless).

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex::cli {

class OutputSink {
public:
    using Clock = std::chrono::steady_clock;

    // Most bytes waiting to be written; what would go beyond is dropped.
    static constexpr std::size_t kQueueBytes = 4u << 20;

    // Writes to `fd`, which stays blocking as it is (it may be shared with
    // other processes). `queue_bytes`: the bound of the queue.
    explicit OutputSink(int fd, std::size_t queue_bytes = kQueueBytes);
    // Ends the writer when it is idle or has failed; a writer still held in
    // a write is left to the process's end.
    ~OutputSink();
    OutputSink(const OutputSink&) = delete;
    OutputSink& operator=(const OutputSink&) = delete;

    // Queues `text` (whole lines). Returns false once the output is gone (a
    // write failed); a text that does not fit the queue is dropped, its
    // lines counted in unprinted(), and true is returned.
    bool put(std::string_view text);
    // Hands what was put to the writer. Returns false once the output is gone.
    bool flush();
    // Waits until everything put has been written, the output failed, a
    // byte is readable on `interrupt_fd` (-1: none) or `until` passes.
    // Returns true when everything put has been written.
    bool drain(std::optional<Clock::time_point> until, int interrupt_fd = -1);

    // True once a write failed (error() says why).
    bool broken() const;
    // The errno of the write that failed (EPIPE: the reader went away); 0
    // while none has.
    int error() const;
    // Marks the output gone as a failed write with `error` would (the reader
    // of a pipe seen gone before anything was written).
    void set_gone(int error);
    // Lines put but not written: dropped for want of room, or still queued
    // (or cut short in a write) now.
    std::size_t unprinted() const;

    int fd() const { return fd_; }

private:
    struct Shared;
    int fd_;
    std::size_t bound_;
    std::string pending_;   // put since the last flush
    std::shared_ptr<Shared> shared_;
};

} // namespace tarvex::cli
