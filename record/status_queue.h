#pragma once
// Messages from the journal writer's thread for another thread to take: a
// queue and a descriptor that is readable while the queue holds any, for
// poll() or a socket notifier. Pushing never blocks.

#include <mutex>
#include <string>
#include <vector>

namespace tarvex::record {

class StatusQueue {
public:
    StatusQueue();
    ~StatusQueue();
    StatusQueue(const StatusQueue&) = delete;
    StatusQueue& operator=(const StatusQueue&) = delete;

    // Adds `message`; callable from any thread.
    void push(std::string message);
    // Returns every message pushed since the last take, oldest first (empty
    // when none), and makes fd() unreadable.
    std::vector<std::string> take();
    // Readable while messages wait; -1 when no descriptor could be made
    // (then only take() tells).
    int fd() const { return fd_; }

private:
    std::mutex mutex_; // guards messages_
    std::vector<std::string> messages_;
    int fd_ = -1; // an eventfd
};

} // namespace tarvex::record
