#pragma once
// An in-memory window for the worker: the mailbox it posts into, and the
// worker's events applied as the window applies them (the three logs, the
// UID box, the last request taken, a failed port), under one mutex.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "link/link_events.h"
#include "link/mailbox.h"

namespace tarvex::test {

class FakeWindow : public EventSink {
public:
    void push(LinkEvent event) override {
        std::lock_guard lock(mutex_);
        std::visit(
            [this](auto& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, LogCleared>) {
                    lines(e.log).clear();
                } else if constexpr (std::is_same_v<E, LineAdded>) {
                    lines(e.log).push_back(e.line);
                    if (e.log == Log::Rec) {
                        ++rec_total_;
                        rec_cut_.push_back(e.cut);
                    }
                } else if constexpr (std::is_same_v<E, UidFound>) {
                    uid_ = e.uid;
                } else if constexpr (std::is_same_v<E, CommandTaken>) {
                    taken_ = e.request;
                } else if constexpr (std::is_same_v<E, PortFailed>) {
                    failed_error_ = e.error;
                    failed_connection_ = e.connection;
                } else if constexpr (std::is_same_v<E, ConnectionEnded>) {
                    ++ended_;
                }
            },
            event);
    }

    // The window's side.
    uint64_t connect() { return connection_ = mailbox.want_connection(); }
    void disconnect() { mailbox.drop_connection(); }
    // The connection last asked for (test thread only).
    uint64_t connection() const { return connection_; }
    void request_send(const std::string& text, char32_t refused = 0) {
        const uint64_t request = mailbox.post_command(text, refused);
        std::lock_guard lock(mutex_);
        requested_ = request;
    }
    // The last request made has been taken (the send flag would be black).
    bool send_taken() const {
        std::lock_guard lock(mutex_);
        return requested_ != 0 && taken_ == requested_;
    }
    std::vector<std::string> log(Log which) const {
        std::lock_guard lock(mutex_);
        return const_cast<FakeWindow*>(this)->lines(which);
    }
    void clear(Log which) {
        std::lock_guard lock(mutex_);
        lines(which).clear();
    }
    std::string uid() const {
        std::lock_guard lock(mutex_);
        return uid_;
    }
    std::size_t rec_total() const {
        std::lock_guard lock(mutex_);
        return rec_total_;
    }
    // For each received line so far, whether it came as a cut piece.
    std::vector<bool> rec_cut() const {
        std::lock_guard lock(mutex_);
        return rec_cut_;
    }
    // The errno value of the last failed port, 0 when none failed.
    int failed_error() const {
        std::lock_guard lock(mutex_);
        return failed_error_;
    }
    // The connection whose port failed last, 0 when none did.
    uint64_t failed_connection() const {
        std::lock_guard lock(mutex_);
        return failed_connection_;
    }
    int ended() const {
        std::lock_guard lock(mutex_);
        return ended_;
    }

    // Waits up to `timeout` for `done` to hold; returns whether it did.
    bool wait_for(const std::function<bool(const FakeWindow&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (!done(*this)) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    Mailbox mailbox;

private:
    std::vector<std::string>& lines(Log log) {
        return log == Log::Send ? send_log_ : log == Log::Rec ? rec_log_ : info_log_;
    }

    uint64_t connection_ = 0; // test thread only

    mutable std::mutex mutex_; // guards everything below
    std::vector<std::string> send_log_, rec_log_, info_log_;
    std::size_t rec_total_ = 0;
    std::vector<bool> rec_cut_;
    std::string uid_;
    uint64_t requested_ = 0, taken_ = 0;
    int failed_error_ = 0;
    uint64_t failed_connection_ = 0;
    int ended_ = 0;
};

} // namespace tarvex::test
