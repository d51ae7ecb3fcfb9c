#pragma once
// A pseudo-terminal pair: the test holds the master and plays the reader;
// the code under test opens the slave by its path like a serial device.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace tarvex::test {

class PtyPair {
public:
    PtyPair() {
        int slave = -1;
        char name[256] = {};
        if (::openpty(&master_, &slave, name, nullptr, nullptr) == 0) {
            path_ = name;
            ::close(slave); // the code under test opens its own
            ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
        }
    }
    ~PtyPair() { close_master(); }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool ok() const { return master_ >= 0; }
    const std::string& path() const { return path_; }
    int master() const { return master_; }

    void close_master() {
        if (master_ >= 0)
            ::close(master_);
        master_ = -1;
    }

    // Writes every byte to the master side, waiting while the pty is full
    // (false when it stays full for `stall`).
    bool write(const std::string& bytes, std::chrono::milliseconds stall = std::chrono::seconds(2)) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t w = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (w > 0) {
                done += static_cast<std::size_t>(w);
                continue;
            }
            if (w < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            pollfd p{master_, POLLOUT, 0};
            if (::poll(&p, 1, static_cast<int>(stall.count())) <= 0)
                return false;
        }
        return true;
    }

    // Reads from the master until `want` bytes have come or `timeout` passes.
    std::string read(std::size_t want, std::chrono::milliseconds timeout) {
        std::string out;
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (out.size() < want) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            char buf[4096];
            const ssize_t r = ::read(master_, buf, std::min(sizeof buf, want - out.size()));
            if (r <= 0)
                break;
            out.append(buf, static_cast<std::size_t>(r));
        }
        return out;
    }

private:
    int master_ = -1;
    std::string path_;
};

} // namespace tarvex::test
