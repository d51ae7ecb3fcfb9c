/*
 * Carries text from the caller to a descriptor without the caller waiting for a slow reader. put()
 * gathers text in pending_, and flush() moves it under the mutex into a queue bounded by bound_ or
 * counts its lines as dropped. The writer thread takes the whole queue at once and writes it with
 * the mutex released, then signals an eventfd when it runs idle or fails; drain() polls that
 * descriptor. The first error stays, and later text is refused or counted as unprinted. pending_
 * has no lock, so put(), flush(), drain() and unprinted() belong to one thread.
 */
#include "cli/output_sink.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace tarvex::cli {

namespace {

// What put() gathers before it hands it on without waiting for a flush.
constexpr std::size_t kHandOnAt = 64 * 1024;

// Text without a newline counts as one line, so a lone fragment is not lost from the count: "abc"
// gives 1, "a\nb\n" gives 2, empty text 0.
std::size_t lines_in(std::string_view text) {
    const auto n = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    return n == 0 && !text.empty() ? 1 : n;
}

} // namespace

// Between the thread that puts and the writer thread.
struct OutputSink::Shared {
    std::mutex mutex; // guards everything below but error and the descriptors
    std::condition_variable wake;
    std::deque<std::string> queue; // handed on, not yet taken by the writer
    std::size_t queued_bytes = 0;
    std::size_t queued_lines = 0;
    std::size_t writing_lines = 0; // in the write under way; 0 when none is
    std::size_t dropped_lines = 0;
    bool writing = false;
    bool quit = false;
    // Atomic because broken(), error() and set_gone() use it without the mutex.
    std::atomic<int> error{0};
    int fd = -1;
    int done_fd = -1; // eventfd: readable after the writer emptied the queue or failed
    std::thread thread;

    void tell_done() const {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(done_fd, &one, sizeof one);
    }

    // The writer: takes what is queued, writes it whole (blocking), until
    // told to quit or a write fails.
    static void run(const std::shared_ptr<Shared>& s) {
        std::string chunk;
        for (;;) {
            {
                std::unique_lock lock(s->mutex);
                // quit is tested before the queue is taken, so text still queued at that moment is
                // not written; drain() beforehand is what gets it out.
                s->wake.wait(lock, [&] { return s->quit || !s->queue.empty(); });
                if (s->quit)
                    return;
                chunk.clear();
                for (const std::string& piece : s->queue)
                    chunk += piece;
                s->queue.clear();
                // The counts move from queued to writing in one locked step, so unprinted() still
                // includes these lines during the write. Their bytes leave queued_bytes, so a full
                // bound is free again while the chunk is being written.
                s->writing_lines = s->queued_lines;
                s->queued_bytes = 0;
                s->queued_lines = 0;
                s->writing = true;
            }
            std::size_t done = 0;
            int failed = 0;
            // A write may take only part: of 10 bytes it may take 4, and the next turn offers the
            // remaining 6.
            while (done < chunk.size()) {
                const ssize_t n = ::write(s->fd, chunk.data() + done, chunk.size() - done);
                if (n > 0) {
                    done += static_cast<std::size_t>(n);
                } else if (n < 0 && errno == EINTR) {
                    continue;
                } else if (n < 0 && errno == EAGAIN) {
                    // A descriptor made non-blocking by someone else.
                    pollfd p{s->fd, POLLOUT, 0};
                    ::poll(&p, 1, -1);
                } else {
                    // A write that returns 0 sets no errno; treating it as EIO ends the loop
                    // instead of spinning.
                    failed = n < 0 ? errno : EIO;
                    break;
                }
            }
            bool empty = false;
            {
                std::lock_guard lock(s->mutex);
                s->writing = false;
                if (failed != 0) {
                    // An error already set by set_gone() is kept.
                    if (s->error.load() == 0)
                        s->error.store(failed);
                    // Unprinted from now on: what was being written and
                    // everything queued.
                    s->dropped_lines += s->writing_lines + s->queued_lines;
                    s->queue.clear();
                    s->queued_bytes = 0;
                    s->queued_lines = 0;
                }
                s->writing_lines = 0;
                // Text may have been queued during the write; then nobody is told yet and the loop
                // takes another round.
                empty = s->queue.empty();
            }
            if (empty || failed != 0)
                s->tell_done();
            if (failed != 0)
                return;
            // clear() keeps the capacity, so after a burst above 1 MiB the buffer is swapped away
            // to give the memory back.
            if (chunk.capacity() > (1u << 20))
                std::string().swap(chunk);
        }
    }
};

OutputSink::OutputSink(int fd, std::size_t queue_bytes)
    : fd_(fd), bound_(queue_bytes), shared_(std::make_shared<Shared>()) {
    shared_->fd = fd;
    shared_->done_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Started last, since the writer reads both descriptors from its first round. It gets its own
    // shared_ptr, which keeps Shared alive if the thread is detached.
    shared_->thread = std::thread(&Shared::run, shared_);
}

OutputSink::~OutputSink() {
    flush();
    bool stuck = false;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->quit = true;
        // Read under the same lock that sets quit: a writer not in a write now will see quit
        // before it takes another chunk, so the join below cannot hang on a blocked reader.
        stuck = shared_->writing;
    }
    shared_->wake.notify_one();
    // A writer held in a write (a reader that takes nothing) ends with the
    // process; it holds its own share of what it uses.
    if (stuck)
        shared_->thread.detach();
    else
        shared_->thread.join();
    // Closed only after the join, because a detached writer may still signal through it.
    if (!stuck && shared_->done_fd >= 0)
        ::close(shared_->done_fd);
}

bool OutputSink::put(std::string_view text) {
    if (broken())
        return false;
    pending_ += text;
    if (pending_.size() >= kHandOnAt)
        return flush();
    return true;
}

bool OutputSink::flush() {
    if (pending_.empty())
        return !broken();
    const std::size_t lines = lines_in(pending_);
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->error.load() != 0) {
            shared_->dropped_lines += lines;
        } else if (shared_->queued_bytes + pending_.size() > bound_) {
            // The gathered text is dropped whole, never cut: with a bound of 100 and 80 queued, 30
            // more are dropped while 20 would still fit.
            shared_->dropped_lines += lines;
        } else {
            shared_->queued_bytes += pending_.size();
            shared_->queued_lines += lines;
            shared_->queue.push_back(std::move(pending_));
        }
    }
    // Gives pending_ a known empty state, both after the move and when its text was dropped.
    pending_ = std::string();
    shared_->wake.notify_one();
    return !broken();
}

bool OutputSink::drain(std::optional<Clock::time_point> until, int interrupt_fd) {
    flush();
    for (;;) {
        {
            std::lock_guard lock(shared_->mutex);
            if (shared_->error.load() != 0)
                return false;
            // Both conditions are needed, as the writer empties the queue before its write begins.
            // The eventfd only wakes this loop; the answer comes from this state, so a stale
            // signal costs just one more turn.
            if (shared_->queue.empty() && !shared_->writing)
                return true;
        }
        int timeout = -1;
        if (until) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
            if (left <= 0)
                return false;
            // Capped to fit poll's int. A longer wait simply goes round the loop again.
            timeout = static_cast<int>(std::min<int64_t>(left, 1 << 30));
        }
        // poll ignores a negative descriptor and leaves its revents 0, so an interrupt_fd of -1
        // never fires.
        pollfd p[2] = {{shared_->done_fd, POLLIN, 0}, {interrupt_fd, POLLIN, 0}};
        if (::poll(p, 2, timeout) < 0 && errno != EINTR)
            return false;
        // The byte is left unread for the caller.
        if (p[1].revents & POLLIN)
            return false;
        if (p[0].revents & POLLIN) {
            // Reading resets the eventfd's count to 0; otherwise the next poll would return at
            // once.
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(shared_->done_fd, &count, sizeof count);
        }
    }
}

bool OutputSink::broken() const {
    return shared_->error.load() != 0;
}

int OutputSink::error() const {
    return shared_->error.load();
}

void OutputSink::set_gone(int error) {
    int none = 0;
    // Takes effect only while error is 0, so the first cause stays.
    shared_->error.compare_exchange_strong(none, error);
}

std::size_t OutputSink::unprinted() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->dropped_lines + shared_->queued_lines + shared_->writing_lines +
           lines_in(pending_);
}

} // namespace tarvex::cli
