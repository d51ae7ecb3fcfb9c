/*
 * Lets a test play the window while a worker drives the same object through the ArmView overrides.
 * The test sets the port and command text and turns a flag red; the worker reads them, turns the
 * flag black and writes lines, the UID or a port error back. Text and logs pass under the mutex as
 * copies, while the two flags are atomics outside it. A test then calls wait_for with a condition
 * built from the getters, since the results may come from another thread.
 */
#pragma once
// An in-memory window for the worker: flags, command box, port caption, the
// three logs and the UID box, all guarded by one mutex.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/arm_view.h"

namespace tarvex::test {

class FakeView : public ArmView {
public:
    enum class Flag { None, Red, Blue, Black };

    bool run_flag_red() const override { return run == Flag::Red; }
    void set_run_flag_black() override { run = Flag::Black; }
    bool send_flag_red() const override { return send == Flag::Red; }
    void set_send_flag_black() override { send = Flag::Black; }

    std::u16string command_text() const override {
        std::lock_guard lock(mutex_);
        return command_;
    }
    std::u16string port_caption() const override {
        std::lock_guard lock(mutex_);
        return port_;
    }
    void clear_log(Log log) override {
        std::lock_guard lock(mutex_);
        lines(log).clear();
    }
    void add_line(Log log, const std::u16string& line) override {
        std::lock_guard lock(mutex_);
        lines(log).push_back(line);
        // Counted apart from the log itself, because clear_log empties rec_log_ but leaves this
        // total: two lines, a clear and one more line give a log of 1 and a total of 3.
        if (log == Log::Rec)
            ++rec_total_;
    }
    void set_uid(const std::u16string& uid) override {
        std::lock_guard lock(mutex_);
        uid_ = uid;
    }
    void port_failed(const std::string& device, int error) override {
        std::lock_guard lock(mutex_);
        failed_device_ = device;
        failed_error_ = error;
    }

    // The window's side.
    void request_send(const std::u16string& text) {
        {
            std::lock_guard lock(mutex_);
            command_ = text;
        }
        // Turned red only after the text is stored, so a worker that sees red and then asks for
        // the command gets this text and not the one before it.
        send = Flag::Red;
    }
    void set_port(const std::u16string& caption) {
        std::lock_guard lock(mutex_);
        port_ = caption;
    }
    std::vector<std::u16string> log(Log which) const {
        std::lock_guard lock(mutex_);
        // The cast is needed because lines() is not const; nothing is changed, and the copy is
        // made before the lock is released.
        return const_cast<FakeView*>(this)->lines(which);
    }
    std::u16string uid() const {
        std::lock_guard lock(mutex_);
        return uid_;
    }
    std::size_t rec_total() const {
        std::lock_guard lock(mutex_);
        return rec_total_;
    }
    int failed_error() const {
        std::lock_guard lock(mutex_);
        return failed_error_;
    }

    // Waits up to `timeout` for `done` to hold; returns whether it did.
    bool wait_for(const std::function<bool(const FakeView&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        const auto until = std::chrono::steady_clock::now() + timeout;
        // Called without mutex_ held, since the condition will use getters that lock it and a
        // std::mutex can't be locked twice by one thread. It is tried before the clock is read, so
        // a condition that already holds succeeds even with a zero timeout.
        while (!done(*this)) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    std::atomic<Flag> run{Flag::None};
    std::atomic<Flag> send{Flag::None};

private:
    // Hands out a reference into the guarded data, so the caller must hold mutex_ for as long as
    // it uses the result.
    std::vector<std::u16string>& lines(Log log) {
        return log == Log::Send ? send_log_ : log == Log::Rec ? rec_log_ : info_log_;
    }

    mutable std::mutex mutex_; // guards everything below
    std::u16string command_ = u"VERSION";
    std::u16string port_ = u"COM1";
    std::vector<std::u16string> send_log_, rec_log_, info_log_;
    std::size_t rec_total_ = 0;
    std::u16string uid_;
    std::string failed_device_;
    int failed_error_ = 0;
};

} // namespace tarvex::test
