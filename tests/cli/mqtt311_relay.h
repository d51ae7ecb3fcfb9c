#pragma once
// A broker that speaks MQTT 3.1.1 only, made of the test's mosquitto behind
// a relay on a port of its own: a CONNECT of protocol level 5 is turned
// away (answered with CONNACK return code 1, "unacceptable protocol
// version", then closed, as a 3.1.1 broker does; or just closed), any other
// connection is passed through to the broker byte for byte.

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tarvex::test {

class Mqtt311Relay {
public:
    enum class On5 { Refuse, Close };

    Mqtt311Relay(int broker_port, On5 on5) : broker_port_(broker_port), on5_(on5) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        accepting_ = std::thread([this] { accept_all(); });
    }
    ~Mqtt311Relay() {
        const uint64_t one = 1;
        if (stop_ >= 0) {
            [[maybe_unused]] const ssize_t n = ::write(stop_, &one, sizeof one);
        }
        if (accepting_.joinable())
            accepting_.join();
        for (std::thread& t : connections_)
            t.join();
        if (listener_ >= 0)
            ::close(listener_);
        if (stop_ >= 0)
            ::close(stop_);
    }
    Mqtt311Relay(const Mqtt311Relay&) = delete;
    Mqtt311Relay& operator=(const Mqtt311Relay&) = delete;

    // The relay's port; -1 when it could not listen.
    int port() const { return port_; }
    // MQTT 5 CONNECTs turned away so far.
    int turned_away() const { return turned_away_.load(); }
    // Connections passed through to the broker so far.
    int passed() const { return passed_.load(); }

private:
    void accept_all() {
        for (;;) {
            pollfd p[2] = {{listener_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (p[1].revents & POLLIN)
                return;
            const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0)
                connections_.emplace_back([this, c] { serve(c); });
        }
    }

    // The protocol level of the CONNECT at the start of `s`: -1 while not
    // all in, 0 for a first packet that is no CONNECT.
    static int protocol_level(const std::string& s) {
        if (s.empty())
            return -1;
        if (static_cast<uint8_t>(s[0]) != 0x10)
            return 0;
        std::size_t i = 1; // the remaining length: 1 to 4 bytes
        while (i < s.size() && i < 4 && (static_cast<uint8_t>(s[i]) & 0x80))
            ++i;
        const std::size_t level = i + 1 + 6; // after the length and 00 04 "MQTT"
        return s.size() > level ? static_cast<uint8_t>(s[level]) : -1;
    }

    // Waits for `fd` (or the stop) and reads what is there. Returns false
    // at its end, an error or the stop.
    bool read_some(int fd, std::string& into) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_, POLLIN, 0}};
        while (::poll(p, 2, -1) < 0)
            if (errno != EINTR)
                return false;
        if (p[1].revents & POLLIN)
            return false;
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        into.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    static bool write_all(int fd, const std::string& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    void serve(int client) {
        std::string first;
        int level = -1;
        while (level < 0 && read_some(client, first))
            level = protocol_level(first);
        if (level == 5) {
            ++turned_away_;
            if (on5_ == On5::Refuse) {
                const std::string connack("\x20\x02\x00\x01", 4);
                write_all(client, connack);
            }
        }
        if (level < 0 || level == 5) {
            ::close(client);
            return;
        }
        ++passed_;
        const int broker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(broker_port_));
        if (broker >= 0 && ::connect(broker, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            write_all(broker, first)) {
            // Both ways until either side ends.
            for (;;) {
                pollfd p[3] = {{client, POLLIN, 0}, {broker, POLLIN, 0}, {stop_, POLLIN, 0}};
                if (::poll(p, 3, -1) < 0) {
                    if (errno == EINTR)
                        continue;
                    break;
                }
                if (p[2].revents & POLLIN)
                    break;
                std::string data;
                if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) &&
                    !(read_some(client, data) && write_all(broker, data)))
                    break;
                data.clear();
                if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) &&
                    !(read_some(broker, data) && write_all(client, data)))
                    break;
            }
        }
        if (broker >= 0)
            ::close(broker);
        ::close(client);
    }

    int broker_port_;
    On5 on5_;
    int listener_ = -1;
    int stop_ = -1;
    int port_ = -1;
    std::atomic<int> turned_away_{0};
    std::atomic<int> passed_{0};
    std::thread accepting_;
    // Only the accepting thread adds to it, joined before it is read.
    std::vector<std::thread> connections_;
};

} // namespace tarvex::test
