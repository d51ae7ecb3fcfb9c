/*
 * Hands the latest command and the wanted connection's number from one thread to another under a
 * single mutex, with an eventfd to end the worker's wait. Posting a command or changing the
 * connection stores the state first and wakes after unlocking, so a worker that clears the wake-up
 * before it looks at the state misses nothing. The number of the command last taken is remembered,
 * so that text changed meanwhile can rejoin it in put_back().
 */
#include "link/mailbox.h"

#include <cerrno>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tarvex {

Mailbox::Mailbox() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Mailbox::~Mailbox() {
    if (wake_fd_ >= 0)
        ::close(wake_fd_);
}

uint64_t Mailbox::post_command(std::string bytes, char32_t refused) {
    uint64_t request = 0;
    {
        std::lock_guard lock(mutex_);
        request = ++requests_;
        command_ = Command{std::move(bytes), refused, request};
        has_command_ = true;
    }
    wake();
    return request;
}

bool Mailbox::replace_pending(std::string bytes, char32_t refused) {
    std::lock_guard lock(mutex_);
    if (!has_command_) {
        // With request 3 taken and none waiting, the new text is kept under 3; before the first
        // take there is no command it could belong to.
        newer_text_ = Command{std::move(bytes), refused, taken_};
        has_newer_text_ = taken_ != 0;
        return false;
    }
    command_.bytes = std::move(bytes);
    command_.refused = refused;
    return true;
}

std::optional<Mailbox::Command> Mailbox::pending() const {
    std::lock_guard lock(mutex_);
    if (!has_command_)
        return std::nullopt;
    return command_;
}

uint64_t Mailbox::want_connection() {
    uint64_t connection = 0;
    {
        std::lock_guard lock(mutex_);
        connection = wanted_ = ++connections_;
    }
    wake();
    return connection;
}

void Mailbox::drop_connection() {
    {
        std::lock_guard lock(mutex_);
        wanted_ = 0;
    }
    wake();
}

bool Mailbox::wanted(uint64_t connection) const {
    std::lock_guard lock(mutex_);
    return connection != 0 && wanted_ == connection;
}

bool Mailbox::replaced(uint64_t connection) const {
    std::lock_guard lock(mutex_);
    return wanted_ != 0 && wanted_ != connection;
}

bool Mailbox::put_back(Command command) {
    std::lock_guard lock(mutex_);
    if (has_command_)
        return false;
    // The numbers must match: text kept for request 3 never ends up in another command.
    if (has_newer_text_ && newer_text_.request == command.request)
        command = std::move(newer_text_);
    has_newer_text_ = false;
    command_ = std::move(command);
    has_command_ = true;
    return true;
}

std::optional<Mailbox::Command> Mailbox::take_command() {
    std::lock_guard lock(mutex_);
    if (!has_command_)
        return std::nullopt;
    has_command_ = false;
    taken_ = command_.request;
    has_newer_text_ = false;
    return std::move(command_);
}

void Mailbox::wake() {
    if (wake_fd_ < 0)
        return;
    const uint64_t one = 1;
    // A full counter (never in practice) is still readable: nothing lost.
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void Mailbox::clear_wake() {
    if (wake_fd_ < 0)
        return;
    uint64_t count = 0;
    // One read resets the counter to zero however many wakes came; at zero it fails with EAGAIN,
    // which ends the loop.
    while (::read(wake_fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

} // namespace tarvex
