#pragma once
// What the window asks of the connection worker: the command to send (the
// latest one not yet taken wins), which connection is wanted, and a
// wake-up descriptor on which the worker blocks together with its port.
//
// Owned by the window for the program's lifetime, so that a command queued
// while no worker runs waits here for the next one.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace tarvex {

class Mailbox {
public:
    // A command as the worker takes it: its bytes, one per character; the
    // first character that has no byte (above U+00FF), or 0 when every one
    // has; and the request number post_command gave it.
    struct Command {
        std::string bytes;
        char32_t refused = 0;
        uint64_t request = 0;
    };

    // Opens the wake-up descriptor (an eventfd). wake_fd() is -1 if that
    // failed; the worker then cannot block on it (see wake_fd).
    Mailbox();
    ~Mailbox();
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;

    // Window: queues a command, replacing one not yet taken, and wakes the
    // worker. Returns the request's number (1, 2, ...), which the worker's
    // CommandTaken event names when it takes it.
    uint64_t post_command(std::string bytes, char32_t refused = 0);
    // Window: replaces the text of a command not yet taken, keeping its
    // number. Returns false when none waits; the text is then kept for the
    // command last taken, should it come back through put_back().
    bool replace_pending(std::string bytes, char32_t refused = 0);
    // The command waiting to be taken, without taking it; nothing when none
    // waits.
    std::optional<Command> pending() const;

    // Window: a new connection is wanted. Returns its number (1, 2, ...);
    // a worker for an older number ends.
    uint64_t want_connection();
    // Window: no connection is wanted any more; the running worker ends.
    void drop_connection();

    // Worker: true while `connection` is the one wanted.
    bool wanted(uint64_t connection) const;
    // Worker: true while a connection other than `connection` is wanted
    // (its successor's); false when `connection` or none is wanted.
    bool replaced(uint64_t connection) const;
    // Worker: takes the waiting command. Returns nothing when none waits.
    std::optional<Command> take_command();
    // Worker: a taken command that did not go out whole waits again, with
    // its number (and the text the window gave it since it was taken, if
    // any), unless a newer one was posted meanwhile. Returns true when it
    // waits again; false when the newer one stays and this one is gone.
    bool put_back(Command command);

    // Wakes a worker blocked on wake_fd().
    void wake();
    // The descriptor that turns readable on wake(); -1 if it could not be
    // made (then a worker's poll() only ever wakes for its port).
    int wake_fd() const { return wake_fd_; }
    // Worker: consumes the wake-ups so far, so that the descriptor blocks
    // again. Does not wait.
    void clear_wake();

private:
    int wake_fd_ = -1;
    // guards command_, has_command_, taken_, has_newer_text_, requests_,
    // connections_ and wanted_
    mutable std::mutex mutex_;
    Command command_;
    bool has_command_ = false;
    uint64_t taken_ = 0;       // the request last taken
    Command newer_text_;       // its text as the window changed it since
    bool has_newer_text_ = false;
    uint64_t requests_ = 0;    // request numbers handed out
    uint64_t connections_ = 0; // connection numbers handed out
    uint64_t wanted_ = 0;      // the connection wanted, 0 for none
};

} // namespace tarvex
