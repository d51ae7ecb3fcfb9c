// tarvex-cli publish through outages on both of its sides: a minute of the
// reader model's stream at the line rate on a pty, a broker of the test's own
// killed (SIGKILL) and started again three times, the program itself killed
// (SIGKILL) and started again once, and a persistent QoS 1 subscriber that
// collects what arrives. Every line the program took must arrive; the only
// lines missing are those the reader sent while no program ran.
//
// The program reaches the broker through a tap of the test's own: a TCP
// relay that passes every byte on and notes each PUBLISH the program sends
// and each PUBACK the broker returns. From it the test knows which lines the
// program had handed over before it was killed, and can tell a line the
// broker acknowledged and then lost (the broker's fault) from one the
// program never sent (the program's).

#include "tests/cli/cli_child.h"
#include "tests/cli/cli_text.h"
#include "tests/cli/temp_dir.h"
#include "tests/support/pty_pair.h"

#include "sim/output_pacing.h"
#include "sim/reader_model.h"

#include <MQTTAsync.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <pwd.h>
#include <set>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>

namespace tarvex {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test::CliChild;
using test::CliEnding;
using test::json_field;
using test::TempDir;

// "RUNID-N" split at its last "-": the run and the line's number in it.
std::optional<std::pair<std::string, uint64_t>> split_id(const std::string& id) {
    const std::size_t dash = id.rfind('-');
    if (dash == std::string::npos || dash == 0 || dash + 1 == id.size())
        return std::nullopt;
    try {
        std::size_t used = 0;
        const uint64_t n = std::stoull(id.substr(dash + 1), &used);
        if (used != id.size() - dash - 1)
            return std::nullopt;
        return std::make_pair(id.substr(0, dash), n);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string file_text(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string tail(const std::string& text, std::size_t n = 3000) {
    return text.size() > n ? "..." + text.substr(text.size() - n) : text;
}

// A socket listening on 127.0.0.1 at a free port; -1 when none could be had.
int listen_socket(int& port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(s, 16) != 0 || ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (s >= 0)
            ::close(s);
        return -1;
    }
    port = ntohs(a.sin_port);
    return s;
}

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port() {
    int port = -1;
    const int s = listen_socket(port);
    if (s >= 0)
        ::close(s);
    return port;
}

// ---------------------------------------------------------------------------
// The broker: mosquitto with a configuration and a persistence file of the
// test's own, killed and started again on the same port.

class Broker {
public:
    Broker(const fs::path& folder, int port) : port_(port) {
        conf_ = folder / "mosquitto.conf";
        // The subscriber's session (its subscription, what is queued for
        // it) must outlive a SIGKILL: the database is written every second.
        // What came in since the last write a SIGKILL loses, so the test
        // kills the broker only when the subscriber has every message the
        // broker has acknowledged; and a connected subscriber is sent each
        // message before its publisher gets the acknowledgement (nothing
        // limits the messages in flight to it or queued for it). A write
        // after every change would close that window too, but costs a whole
        // database write for each message: the broker then falls behind
        // the line rate.
        // Run as root, it would otherwise become another user, who may not
        // write the test's folder.
        const passwd* me = ::getpwuid(::getuid());
        std::ofstream(conf_) << "listener " << port << " 127.0.0.1\n"
                             << "user " << (me ? me->pw_name : "root") << "\n"
                             << "allow_anonymous true\n"
                             << "persistence true\n"
                             << "persistence_location " << folder.string() << "/\n"
                             << "persistence_file broker.db\n"
                             << "autosave_interval 1\n"
                             << "autosave_on_changes false\n"
                             << "max_inflight_messages 0\n"
                             << "max_queued_messages 0\n"
                             << "set_tcp_nodelay true\n"
                             << "log_dest stdout\nlog_type error\nlog_type warning\n"
                             << "log_type notice\nlog_type information\n";
    }
    ~Broker() {
        if (child_)
            stop();
    }

    int port() const { return port_; }

    // Starts it and waits until it listens. Returns whether it does.
    bool start() {
        // What it says is read all along by a thread of its own: a broker
        // whose output pipe is full stops.
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return false;
        // Line-buffered, so that "running" is seen as it is said.
        child_ = std::make_unique<CliChild>(
            "/usr/bin/stdbuf",
            std::vector<std::string>{"-oL", "/usr/sbin/mosquitto", "-c", conf_.string()},
            std::vector<std::string>{}, "", -1, fds[1], -1, fds[1]);
        ::close(fds[1]);
        const int out = fds[0];
        reader_ = std::thread([this, out] {
            char buf[4096];
            ssize_t n = 0;
            while ((n = ::read(out, buf, sizeof buf)) > 0) {
                std::lock_guard lock(mutex_);
                log_.append(buf, static_cast<std::size_t>(n));
                said_.notify_all();
            }
            ::close(out);
        });
        std::unique_lock lock(mutex_);
        const std::size_t from = log_.size();
        return child_->started() && said_.wait_for(lock, 15s, [&] {
            return log_.find(" running", from) != std::string::npos;
        });
    }
    // SIGKILL, and waits for its end.
    void kill() { end(SIGKILL); }
    void stop() { end(SIGTERM); }
    std::string log() const {
        std::lock_guard lock(mutex_);
        return log_;
    }

private:
    void end(int sig) {
        ::kill(child_->pid(), sig);
        child_->wait(10s);
        child_.reset();
        reader_.join(); // its output ends with it
        std::lock_guard lock(mutex_);
        log_ += sig == SIGKILL ? "-- killed\n" : "-- stopped\n";
    }

    int port_;
    fs::path conf_;
    std::unique_ptr<CliChild> child_;
    std::thread reader_;
    mutable std::mutex mutex_; // guards the two below
    std::condition_variable said_;
    std::string log_;
};

// ---------------------------------------------------------------------------
// The tap between the program and the broker.

// One MQTT control packet: its first byte and what follows its length.
struct Packet {
    uint8_t first = 0;
    std::string body;
    int type() const { return first >> 4; }
};

// Cuts a byte stream into MQTT packets.
class PacketCutter {
public:
    void add(const char* data, std::size_t n) { buf_.append(data, n); }
    // The next whole packet, if there is one.
    std::optional<Packet> next() {
        if (buf_.size() < 2)
            return std::nullopt;
        std::size_t length = 0;
        std::size_t at = 1;
        for (int shift = 0;; shift += 7, ++at) {
            if (at >= buf_.size() || at > 4)
                return std::nullopt;
            const auto b = static_cast<uint8_t>(buf_[at]);
            length |= static_cast<std::size_t>(b & 0x7F) << shift;
            if ((b & 0x80) == 0)
                break;
        }
        ++at;
        if (buf_.size() < at + length)
            return std::nullopt;
        Packet p{static_cast<uint8_t>(buf_[0]), buf_.substr(at, length)};
        buf_.erase(0, at + length);
        return p;
    }

private:
    std::string buf_;
};

uint16_t u16(const std::string& s, std::size_t at) {
    return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) | static_cast<uint8_t>(s[at + 1]));
}

// MQTT's variable byte integer at `at`, which it moves past it.
std::size_t varint(const std::string& s, std::size_t& at) {
    std::size_t v = 0;
    for (int shift = 0; at < s.size() && shift <= 21; shift += 7) {
        const auto b = static_cast<uint8_t>(s[at++]);
        v |= static_cast<std::size_t>(b & 0x7F) << shift;
        if ((b & 0x80) == 0)
            break;
    }
    return v;
}

class MqttTap {
public:
    // What the tap saw of one line message, by its payload's "text".
    struct Seen {
        std::string id;
        bool sent_while_held = false; // held back, never reached the broker
        bool reached_broker = false;
        bool acknowledged = false;    // the broker returned its PUBACK
    };

    explicit MqttTap(int broker_port) : broker_port_(broker_port) {
        listen_ = listen_socket(port_);
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (listen_ >= 0 && wake_ >= 0)
            thread_ = std::thread([this] { run(); });
    }
    ~MqttTap() {
        quit_ = true;
        wake();
        if (thread_.joinable())
            thread_.join();
        for (auto& c : conns_)
            close_pair(*c, "the end");
        for (int fd : {listen_, wake_})
            if (fd >= 0)
                ::close(fd);
    }
    MqttTap(const MqttTap&) = delete;
    MqttTap& operator=(const MqttTap&) = delete;

    bool ok() const { return thread_.joinable(); }
    int port() const { return port_; }

    // While held, what the program sends is noted and dropped, never passed
    // on; the broker's side goes on as before.
    void hold(bool on) {
        std::lock_guard lock(mutex_);
        hold_ = on;
    }
    // While on, what the program sends is dropped as with hold(), without
    // being noted as held back: the program sends it again to the next
    // broker, before which this is turned off.
    void quiet(bool on) {
        std::lock_guard lock(mutex_);
        quiet_ = on;
    }
    // Waits up to `timeout` until the broker has acknowledged every line
    // message passed on to it over a connection still open.
    bool wait_all_acknowledged(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return unacknowledged_ == 0; });
    }

    // True when a line message whose text is `text` has come from the program.
    bool sent(const std::string& text) const {
        std::lock_guard lock(mutex_);
        return seen_.count(text) != 0;
    }
    std::map<std::string, Seen> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // The ids of the line messages the broker acknowledged at `since` or later.
    std::set<std::string> acknowledged_since(Clock::time_point since) const {
        std::lock_guard lock(mutex_);
        std::set<std::string> ids;
        for (const auto& [id, at] : acked_at_)
            if (at >= since)
                ids.insert(id);
        return ids;
    }
    // When the broker first acknowledged the line message `id`, if it did.
    std::optional<Clock::time_point> acknowledged_at(const std::string& id) const {
        std::lock_guard lock(mutex_);
        const auto found = acked_at_.find(id);
        return found == acked_at_.end() ? std::nullopt : std::optional(found->second);
    }
    // What happened to the connections, a line each, with the time.
    std::string events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // The text of the last line message the program sent.
    std::string last_sent() const {
        std::lock_guard lock(mutex_);
        return last_text_;
    }
    // Connections the broker has accepted (CONNACK passed) that are still open.
    int connected() const {
        std::lock_guard lock(mutex_);
        return connected_;
    }
    // Waits up to `timeout` for a connection the broker accepted.
    bool wait_connected(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return connected_ > 0; });
    }
    // Waits up to `timeout` for the broker's acknowledgement of the line
    // message whose text is `text`.
    bool wait_acknowledged(const std::string& text, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            const auto s = seen_.find(text);
            return s != seen_.end() && s->second.acknowledged;
        });
    }
    // Waits up to `timeout` for a line message whose text is `text`.
    bool wait_sent(const std::string& text, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return seen_.count(text) != 0; });
    }

private:
    struct Pair {
        int program = -1;
        int broker = -1;
        PacketCutter up;   // program to broker
        PacketCutter down; // broker to program
        bool v5 = false;
        bool accepted = false; // CONNACK passed
        std::vector<std::string> recent; // the last packets from the program, described
        std::map<uint16_t, std::string> ids; // packet id -> the message's id
    };

    void wake() {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
    }

    // mutex_ held.
    void note(const std::string& what) {
        char at[32];
        std::snprintf(at, sizeof at, "%7.3f ",
                      std::chrono::duration<double>(Clock::now() - began_).count());
        events_ += at + what + "\n";
    }

    // A packet for the event log: type, flags, length, and its first bytes.
    static std::string describe(const Packet& packet) {
        char head[64];
        std::snprintf(head, sizeof head, "type %d flags %d length %zu:", packet.type(),
                      packet.first & 0x0F, packet.body.size());
        std::string text = head;
        for (std::size_t i = 0; i < packet.body.size() && i < 48; ++i) {
            const auto c = static_cast<unsigned char>(packet.body[i]);
            char byte[8];
            std::snprintf(byte, sizeof byte, c >= 0x20 && c < 0x7F ? "%c" : "\\x%02x", c);
            text += byte;
        }
        return text;
    }

    void close_pair(Pair& p, const char* why) {
        {
            std::lock_guard lock(mutex_);
            std::string last;
            for (const std::string& d : p.recent)
                last += "\n          last from the program: " + d;
            note(std::string("connection ") + std::to_string(p.program) + " closed: " + why +
                 (std::string(why) == "the broker closed" ? last : std::string()));
        }
        for (int* fd : {&p.program, &p.broker})
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        std::lock_guard lock(mutex_);
        if (p.accepted)
            --connected_;
        p.accepted = false;
        unacknowledged_ -= p.ids.size();
        p.ids.clear();
        changed_.notify_all();
    }

    static bool send_all(int fd, const char* data, std::size_t n) {
        while (n > 0) {
            const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            data += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }

    void accept_one() {
        const int program = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (program < 0)
            return;
        const int broker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(broker_port_));
        if (broker < 0 || ::connect(broker, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            // The broker is down: the program's connection ends at once, as
            // a refused one would.
            if (broker >= 0)
                ::close(broker);
            ::close(program);
            std::lock_guard lock(mutex_);
            note("a connection came; the broker is down");
            return;
        }
        const int one = 1;
        for (int fd : {program, broker})
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        {
            std::lock_guard lock(mutex_);
            note("connection " + std::to_string(program) + " accepted");
        }
        auto p = std::make_unique<Pair>();
        p->program = program;
        p->broker = broker;
        conns_.push_back(std::move(p));
    }

    // What the program sent: notes it, and passes it on unless held.
    bool from_program(Pair& p, const char* data, std::size_t n) {
        p.up.add(data, n);
        bool held = false;
        {
            std::lock_guard lock(mutex_);
            held = hold_ || quiet_;
            while (auto packet = p.up.next()) {
                p.recent.push_back(describe(*packet));
                if (p.recent.size() > 3)
                    p.recent.erase(p.recent.begin());
                if (packet->type() == 1 && packet->body.size() >= 7) {
                    const std::size_t name = u16(packet->body, 0);
                    if (packet->body.size() > 2 + name)
                        p.v5 = static_cast<uint8_t>(packet->body[2 + name]) == 5;
                } else if (packet->type() == 3) {
                    note_publish(p, *packet, held, hold_);
                }
            }
            changed_.notify_all();
        }
        return held || send_all(p.broker, data, n);
    }

    // mutex_ held.
    void note_publish(Pair& p, const Packet& packet, bool held, bool held_back) {
        const std::string& b = packet.body;
        if (b.size() < 2)
            return;
        std::size_t at = 2 + u16(b, 0);
        const int qos = (packet.first >> 1) & 3;
        std::optional<uint16_t> mid;
        if (qos > 0 && at + 2 <= b.size()) {
            mid = u16(b, at);
            at += 2;
        }
        if (p.v5)
            at += varint(b, at); // the properties
        if (at > b.size())
            return;
        const std::string payload = b.substr(at);
        const std::string text = json_field(payload, "text");
        const std::string id = json_field(payload, "id");
        if (text.empty())
            return; // the status topic's
        last_text_ = text;
        Seen& s = seen_[text];
        s.id = id;
        text_of_[id] = text;
        if (held_back)
            s.sent_while_held = !s.reached_broker;
        else if (!held)
            s.reached_broker = true;
        if (mid && !held && p.ids.insert_or_assign(*mid, id).second)
            ++unacknowledged_;
    }

    // What the broker sent: notes CONNACK and PUBACK, and passes it on.
    bool from_broker(Pair& p, const char* data, std::size_t n) {
        p.down.add(data, n);
        {
            std::lock_guard lock(mutex_);
            while (auto packet = p.down.next()) {
                if (packet->type() == 2 && packet->body.size() >= 2 &&
                    packet->body[1] == 0 && !p.accepted) {
                    p.accepted = true;
                    ++connected_;
                    note("connection " + std::to_string(p.program) + ": CONNACK");
                } else if (packet->type() == 4 && packet->body.size() >= 2) {
                    const auto found = p.ids.find(u16(packet->body, 0));
                    if (found != p.ids.end()) {
                        acked_at_.emplace(found->second, Clock::now());
                        const auto text = text_of_.find(found->second);
                        if (text != text_of_.end())
                            seen_[text->second].acknowledged = true;
                        p.ids.erase(found);
                        --unacknowledged_;
                    }
                }
            }
            changed_.notify_all();
        }
        return send_all(p.program, data, n);
    }

    void run() {
        std::vector<char> buf(1 << 16);
        while (!quit_) {
            std::vector<pollfd> fds{{wake_, POLLIN, 0}, {listen_, POLLIN, 0}};
            for (auto& c : conns_) {
                fds.push_back({c->program, POLLIN, 0});
                fds.push_back({c->broker, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
                return;
            if (fds[0].revents) {
                uint64_t v;
                [[maybe_unused]] const ssize_t n = ::read(wake_, &v, sizeof v);
            }
            for (std::size_t i = 0; i < conns_.size(); ++i) {
                Pair& p = *conns_[i];
                for (int side = 0; side < 2 && p.program >= 0; ++side) {
                    if (fds[2 + 2 * i + side].revents == 0)
                        continue;
                    const int fd = side == 0 ? p.program : p.broker;
                    const ssize_t r = ::read(fd, buf.data(), buf.size());
                    if (r < 0 && errno == EINTR)
                        continue;
                    const int error = r < 0 ? errno : 0;
                    const bool ok = r > 0 && (side == 0 ? from_program(p, buf.data(), r)
                                                        : from_broker(p, buf.data(), r));
                    // Either end gone: so is the other.
                    if (!ok)
                        close_pair(p, r > 0    ? (side == 0 ? "could not pass on to the broker"
                                                            : "could not pass on to the program")
                                      : r == 0 ? (side == 0 ? "the program closed"
                                                            : "the broker closed")
                                               : std::strerror(error));
                }
            }
            std::erase_if(conns_, [](const std::unique_ptr<Pair>& p) { return p->program < 0; });
            if (fds[1].revents & POLLIN)
                accept_one();
        }
    }

    int broker_port_;
    int port_ = -1;
    int listen_ = -1;
    int wake_ = -1;
    std::atomic<bool> quit_{false};
    std::vector<std::unique_ptr<Pair>> conns_; // the tap's thread only
    std::thread thread_;

    mutable std::mutex mutex_; // guards everything below
    std::condition_variable changed_;
    bool hold_ = false;
    bool quiet_ = false;
    // Line messages passed on to the broker over open connections, not yet
    // acknowledged (the sizes of the pairs' ids).
    std::size_t unacknowledged_ = 0;
    int connected_ = 0;
    std::map<std::string, Seen> seen_;
    std::map<std::string, std::string> text_of_; // id -> text
    std::string last_text_;
    std::string events_;
    Clock::time_point began_ = Clock::now();
    std::map<std::string, Clock::time_point> acked_at_; // id -> its first PUBACK
};

// ---------------------------------------------------------------------------
// The subscriber: a persistent session (a fixed client id, no clean start)
// at QoS 1, connected again by the library after each broker restart and
// subscribing again each time (the broker may have lost a subscription it
// had not written out).

class Collector {
public:
    struct Message {
        Clock::time_point at;
        std::string topic;
        std::string payload;
        bool retained = false;
    };

    Collector(int broker_port, std::string filter) : filter_(std::move(filter)) {
        const std::string uri = "tcp://127.0.0.1:" + std::to_string(broker_port);
        if (MQTTAsync_create(&client_, uri.c_str(), "outage-collector", MQTTCLIENT_PERSISTENCE_NONE,
                             nullptr) != MQTTASYNC_SUCCESS) {
            client_ = nullptr;
            return;
        }
        MQTTAsync_setCallbacks(client_, this, nullptr, &Collector::arrived, nullptr);
        MQTTAsync_setConnected(client_, this, &Collector::connected);
    }
    ~Collector() {
        if (!client_)
            return;
        MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer;
        d.timeout = 1000;
        MQTTAsync_disconnect(client_, &d);
        MQTTAsync_destroy(&client_);
    }
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    // Connects and waits until the subscription stands. Returns whether it does.
    bool connect(std::chrono::milliseconds timeout) {
        if (!client_)
            return false;
        MQTTAsync_connectOptions o = MQTTAsync_connectOptions_initializer;
        o.keepAliveInterval = 5;
        o.cleansession = 0;
        o.MQTTVersion = MQTTVERSION_3_1_1;
        o.automaticReconnect = 1;
        o.minRetryInterval = 1;
        o.maxRetryInterval = 1;
        if (MQTTAsync_connect(client_, &o) != MQTTASYNC_SUCCESS)
            return false;
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return subscriptions_ > 0; });
    }

    // Waits up to `timeout` until a line message has come with each of
    // `ids` (field "id"), or with each of `texts` (field "text"). Returns
    // whether they all have.
    bool wait_ids(std::set<std::string> ids, std::chrono::milliseconds timeout) {
        return wait_all(std::move(ids), ids_, timeout);
    }
    bool wait_texts(std::set<std::string> texts, std::chrono::milliseconds timeout) {
        return wait_all(std::move(texts), texts_, timeout);
    }
    std::vector<Message> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    // Waits up to `timeout` for a message on a status topic with the state
    // `state` that came at `after` or later. Returns when it came.
    std::optional<Clock::time_point> wait_status(const std::string& state, Clock::time_point after,
                                                 std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        std::optional<Clock::time_point> at;
        changed_.wait_for(lock, timeout, [&] {
            for (const Message& m : messages_)
                if (m.at >= after && m.topic.ends_with("/status") &&
                    json_field(m.payload, "state") == state) {
                    at = m.at;
                    return true;
                }
            return false;
        });
        return at;
    }
    int subscriptions() const {
        std::lock_guard lock(mutex_);
        return subscriptions_;
    }

private:
    bool wait_all(std::set<std::string> pending, const std::set<std::string>& got,
                  std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            std::erase_if(pending, [&](const std::string& v) { return got.count(v) != 0; });
            return pending.empty();
        });
    }

    static void connected(void* context, char*) {
        auto* self = static_cast<Collector*>(context);
        MQTTAsync_responseOptions r = MQTTAsync_responseOptions_initializer;
        r.context = self;
        r.onSuccess = [](void* c, MQTTAsync_successData*) {
            auto* me = static_cast<Collector*>(c);
            std::lock_guard lock(me->mutex_);
            ++me->subscriptions_;
            me->changed_.notify_all();
        };
        MQTTAsync_subscribe(self->client_, self->filter_.c_str(), 1, &r);
    }
    static int arrived(void* context, char* topic, int topic_len, MQTTAsync_message* m) {
        auto* self = static_cast<Collector*>(context);
        Message msg;
        msg.at = Clock::now();
        msg.topic = topic_len > 0 ? std::string(topic, static_cast<std::size_t>(topic_len))
                                  : std::string(topic);
        msg.payload.assign(static_cast<const char*>(m->payload),
                           static_cast<std::size_t>(m->payloadlen));
        msg.retained = m->retained != 0;
        MQTTAsync_freeMessage(&m);
        MQTTAsync_free(topic);
        std::lock_guard lock(self->mutex_);
        if (msg.topic.ends_with("/lines")) {
            self->ids_.insert(json_field(msg.payload, "id"));
            self->texts_.insert(json_field(msg.payload, "text"));
        }
        self->messages_.push_back(std::move(msg));
        self->changed_.notify_all();
        return 1;
    }

    std::string filter_;
    MQTTAsync client_ = nullptr;
    mutable std::mutex mutex_; // guards everything below
    std::condition_variable changed_;
    std::vector<Message> messages_;
    std::set<std::string> ids_;   // of the line messages so far
    std::set<std::string> texts_; // of the line messages so far
    int subscriptions_ = 0;
};

// ---------------------------------------------------------------------------
// The reader: the reader model on the master side of a pty, every byte paced
// as a 115200 8N2 line carries it. It answers the program's commands (the
// program's start command starts its auto mode) and keeps streaming whether
// or not anything reads the line, as a real reader does.

class ReaderLine {
public:
    // One line written, with where in the written bytes it starts.
    struct Line {
        std::string text;
        uint64_t start = 0;
        bool rec = false; // a REC_ID line
    };

    ReaderLine() : model_(sim::ModelOptions{}), pacer_(sim::kLineBytesPerSecond, 64) {
        // The master sees no hang-up while no program has the terminal open
        // (before the first, between a kill and the next): the test keeps
        // it open too, as the line a real reader stays on.
        slave_ = ::open(pty_.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (pty_.ok() && slave_ >= 0 && wake_ >= 0)
            thread_ = std::thread([this] { run(); });
    }
    ~ReaderLine() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        wake();
        if (thread_.joinable())
            thread_.join();
        for (int fd : {slave_, wake_})
            if (fd >= 0)
                ::close(fd);
    }
    ReaderLine(const ReaderLine&) = delete;
    ReaderLine& operator=(const ReaderLine&) = delete;

    bool ok() const { return thread_.joinable(); }
    const std::string& path() const { return pty_.path(); }

    // While paused the reader has no tag to report: its stream sends no
    // REC_ID line (a line under way is finished).
    void pause(bool on) {
        {
            std::lock_guard lock(mutex_);
            paused_ = on;
            burst_ = 0;
        }
        wake();
    }
    // While paused: `n` more REC_ID lines (a tag passing by), then quiet again.
    void burst(uint64_t n) {
        {
            std::lock_guard lock(mutex_);
            burst_ = n;
        }
        wake();
    }
    // While no program runs, what the reader sends is read here and dropped,
    // as a serial line nobody listens on drops it. The exclusive use the
    // killed program took goes with it, as with a real device's last close.
    void drain(bool on) {
        if (on)
            ::ioctl(slave_, TIOCNXCL);
        {
            std::lock_guard lock(mutex_);
            draining_ = on;
        }
        wake();
    }

    // Waits until `n` streams have started. Returns the bytes written when
    // the n-th started (its first line comes after them), or nothing.
    std::optional<uint64_t> wait_stream(uint64_t n, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [&] { return stream_offsets_.size() >= n; }))
            return std::nullopt;
        return stream_offsets_[n - 1];
    }
    // Waits until the line is paused and idle. Returns the bytes written.
    std::optional<uint64_t> wait_idle(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [&] { return paused_ && burst_ == 0 && idle_; }))
            return std::nullopt;
        return written_;
    }
    uint64_t written() const {
        std::lock_guard lock(mutex_);
        return written_;
    }
    std::vector<Line> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The text of the last REC_ID line written; empty before the first.
    std::string last_rec() const {
        std::lock_guard lock(mutex_);
        for (auto it = lines_.rbegin(); it != lines_.rend(); ++it)
            if (it->rec)
                return it->text;
        return {};
    }
    uint64_t drained() const {
        std::lock_guard lock(mutex_);
        return drained_;
    }
    bool failed() const {
        std::lock_guard lock(mutex_);
        return failed_;
    }
    // The command frames the program sent, as they came.
    std::string commands() const {
        std::lock_guard lock(mutex_);
        return commands_;
    }

private:
    void wake() {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
    }

    // Reads what `fd` has (non-blocking) into `into`, or counts it.
    static std::size_t take(int fd, std::string* into) {
        std::size_t total = 0;
        char buf[4096];
        for (;;) {
            const ssize_t r = ::read(fd, buf, sizeof buf);
            if (r <= 0)
                return total;
            total += static_cast<std::size_t>(r);
            if (into)
                into->append(buf, static_cast<std::size_t>(r));
        }
    }

    void run() {
        std::string out; // bytes due on the line
        for (;;) {
            bool paused = false;
            bool draining = false;
            {
                std::lock_guard lock(mutex_);
                if (quit_)
                    return;
                paused = paused_ && burst_ == 0;
                draining = draining_;
            }
            std::string got;
            take(pty_.master(), &got);
            const std::size_t dropped = draining ? take(slave_, nullptr) : 0;
            std::unique_lock lock(mutex_);
            drained_ += dropped;
            if (!got.empty()) {
                commands_ += got;
                const uint64_t starts = model_.stream_starts();
                model_.feed(got);
                if (model_.stream_starts() != starts)
                    stream_offsets_.push_back(written_ + out.size());
            }
            if (out.empty()) {
                for (const std::string& line : model_.take_lines()) {
                    out += "\r\n";
                    lines_.push_back({line, written_ + out.size(),
                                      line.find(" REC_ID ") != std::string::npos});
                    out += line;
                }
                if (out.empty() && !paused && model_.pump_stream()) {
                    if (burst_ > 0)
                        --burst_;
                    continue;
                }
            }
            idle_ = out.empty();
            changed_.notify_all();
            lock.unlock();
            int timeout = -1;
            short master_events = POLLIN;
            if (!out.empty()) {
                const std::size_t n = std::min(out.size(), pacer_.allowance(sim::SimClock::now()));
                if (n > 0) {
                    const ssize_t w = ::write(pty_.master(), out.data(), n);
                    if (w > 0) {
                        pacer_.spent(static_cast<std::size_t>(w));
                        out.erase(0, static_cast<std::size_t>(w));
                        std::lock_guard relock(mutex_);
                        written_ += static_cast<uint64_t>(w);
                        continue;
                    }
                    if (w < 0 && errno != EAGAIN && errno != EINTR) {
                        std::lock_guard relock(mutex_);
                        failed_ = true;
                        changed_.notify_all();
                        return;
                    }
                    master_events |= POLLOUT; // the line is full: until it has room
                } else {
                    // Until the line has room for one more byte.
                    const auto wait =
                        std::chrono::ceil<std::chrono::milliseconds>(pacer_.wait_for_byte());
                    timeout = static_cast<int>(std::max<int64_t>(wait.count(), 1));
                }
            }
            pollfd p[3] = {{pty_.master(), master_events, 0},
                           {wake_, POLLIN, 0},
                           {draining ? slave_ : -1, POLLIN, 0}};
            ::poll(p, 3, timeout);
            if (p[1].revents) {
                uint64_t v;
                [[maybe_unused]] const ssize_t n = ::read(wake_, &v, sizeof v);
            }
        }
    }

    test::PtyPair pty_;
    int slave_ = -1;
    int wake_ = -1;
    sim::ReaderModel model_;  // the line's thread only
    sim::BytePacer pacer_;    // the line's thread only
    std::thread thread_;

    mutable std::mutex mutex_; // guards everything below
    std::condition_variable changed_;
    bool quit_ = false;
    bool paused_ = false;
    uint64_t burst_ = 0; // lines still to send while paused
    bool draining_ = false;
    bool idle_ = true;
    bool failed_ = false;
    uint64_t written_ = 0;
    uint64_t drained_ = 0;
    std::vector<Line> lines_;
    std::vector<uint64_t> stream_offsets_;
    std::string commands_;
};

// ---------------------------------------------------------------------------

bool installed(std::string& missing) {
    for (const char* program : {"/usr/sbin/mosquitto", "/usr/bin/stdbuf"})
        if (::access(program, X_OK) != 0) {
            missing = std::string(program) + " is not installed (Debian packages mosquitto and "
                                             "coreutils; scripts/install-deps.sh installs them)";
            return false;
        }
    CliChild help(TARVEX_CLI, {"help", "publish"}, {});
    if (!help.started() || help.wait(20s).exit_code != 0) {
        missing = std::string(TARVEX_CLI) + " has no publish subcommand";
        return false;
    }
    return true;
}

// Calls `then` at the end of its scope when the test has failed so far.
struct OnFailure {
    std::function<void()> then;
    ~OnFailure() {
        if (::testing::Test::HasFailure())
            then();
    }
};

// REC_ID lines the program has sent, none acknowledged, when it is killed.
constexpr uint64_t kSpooledAtKill = 40;

// The program as the test runs it: its output in files of the test's own.
class Agent {
public:
    Agent(const std::vector<std::string>& args, const std::vector<std::string>& env,
          const fs::path& out, const fs::path& err)
        : out_(out), err_(err) {
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        child_ = std::make_unique<CliChild>(TARVEX_CLI, args, env, "", -1, o, -1, e);
        ::close(o);
        ::close(e);
    }
    bool started() const { return child_->started(); }
    pid_t pid() const { return child_->pid(); }
    CliEnding wait(std::chrono::milliseconds t) { return child_->wait(t); }
    std::string output() const {
        return "stdout:\n" + tail(file_text(out_)) + "\nstderr:\n" + tail(file_text(err_));
    }

private:
    fs::path out_, err_;
    std::unique_ptr<CliChild> child_;
};

TEST(PublishOutage, everyLineTheProgramTookArrivesThroughBrokerAndProgramKills) {
    std::string missing;
    if (!installed(missing))
        GTEST_SKIP() << missing;
    const auto began = Clock::now();
    TempDir folder;
    ASSERT_FALSE(folder.path().empty());
    const fs::path broker_dir = folder.path() / "broker";
    const fs::path state_dir = folder.path() / "state";
    fs::create_directories(broker_dir);
    fs::create_directories(state_dir);

    const int broker_port = free_port();
    ASSERT_GT(broker_port, 0);
    Broker broker(broker_dir, broker_port);
    ASSERT_TRUE(broker.start()) << broker.log();
    MqttTap tap(broker_port);
    ASSERT_TRUE(tap.ok());

    const std::string prefix = "tarvex-outage";
    Collector collector(broker_port, prefix + "/#");
    ASSERT_TRUE(collector.connect(15s)) << broker.log();

    ReaderLine reader;
    ASSERT_TRUE(reader.ok());
    const auto say = [&](const std::string& what) {
        std::printf("%6.1f s  %s (lines written: %llu)\n",
                    std::chrono::duration<double>(Clock::now() - began).count(), what.c_str(),
                    static_cast<unsigned long long>(reader.lines().size()));
        std::fflush(stdout);
    };

    // Two runs; each numbers its commands from its own base, so that the
    // two streams' lines differ (the number is in each line).
    const std::vector<std::string> args{"-p",
                                        reader.path(),
                                        "publish",
                                        "--broker",
                                        "mqtt://127.0.0.1:" + std::to_string(tap.port()),
                                        "--client-id",
                                        "outage-agent",
                                        "--prefix",
                                        prefix,
                                        "--host",
                                        "rig",
                                        "--qos",
                                        "1",
                                        "--state-dir",
                                        state_dir.string()};
    const auto env = [&](const char* first) {
        return std::vector<std::string>{"XDG_CONFIG_HOME=" + (folder.path() / "config").string(),
                                        "XDG_STATE_HOME=" + state_dir.string(),
                                        std::string("TARVEX_FIRST_NUMBER=") + first};
    };
    auto agent = std::make_unique<Agent>(args, env("10000000"), folder.path() / "run1.out",
                                         folder.path() / "run1.err");
    ASSERT_TRUE(agent->started());
    std::string run1_output;
    const OnFailure tell{[&] {
        std::printf("the tap:\n%s\nthe broker:\n%s\nthe first run:\n%s\n",
                    tail(tap.events(), 6000).c_str(), tail(broker.log(), 6000).c_str(),
                    run1_output.empty() ? agent->output().c_str() : run1_output.c_str());
        if (!run1_output.empty())
            std::printf("the second run:\n%s\n", agent->output().c_str());
    }};
    ASSERT_TRUE(reader.wait_stream(1, 20s)) << "the program sent no start command\n"
                                            << agent->output();
    const auto t0 = Clock::now();
    say("the first run's stream started");

    // Caught up: the program is connected, and the subscriber has every
    // line message the broker has acknowledged so far. Only then is the
    // broker killed: nothing it acknowledged exists only in its memory.
    // What the subscriber got last, for failure messages.
    const auto received_tail = [&] {
        const std::vector<Collector::Message> ms = collector.messages();
        std::string text = std::to_string(ms.size()) + " messages received; the last ones:";
        for (std::size_t i = ms.size() > 6 ? ms.size() - 6 : 0; i < ms.size(); ++i)
            text += "\n  " + ms[i].topic + " " + ms[i].payload;
        return text;
    };
    // When the broker running now started.
    Clock::time_point broker_started = Clock::now();
    const auto catch_up = [&](const char* before) {
        const bool connected = tap.wait_connected(30s);
        const auto snapshot = Clock::now();
        const std::set<std::string> acked = tap.acknowledged_since(broker_started);
        const bool all = collector.wait_ids(acked, 30s);
        if (!all) {
            std::set<std::string> got;
            for (const auto& m : collector.messages())
                got.insert(json_field(m.payload, "id"));
            std::string list;
            int n = 0;
            for (const std::string& id : acked)
                if (got.count(id) == 0 && ++n < 10)
                    list += " " + id;
            say(std::to_string(n) + " acknowledged, not received:" + list + "; subscriptions " +
                std::to_string(collector.subscriptions()) + "\nbroker:\n" + tail(broker.log()));
        }
        EXPECT_TRUE(connected) << "the program did not connect again before " << before << "\n"
                               << agent->output();
        EXPECT_TRUE(all) << "the subscriber did not get what the broker acknowledged before "
                         << before;
        return snapshot;
    };

    std::vector<double> down_seconds;
    // From the last catch-up before each broker kill to the kill: what the
    // broker acknowledged then may have reached neither the subscriber nor
    // its database. Such a message is the broker's loss, not the program's.
    std::vector<std::pair<Clock::time_point, Clock::time_point>> unsaved;
    const auto broker_outage = [&](std::chrono::milliseconds down, const char* name) {
        catch_up(name);
        // A message the broker acknowledges after the catch-up could die
        // with it before it is saved or passed on: the broker's loss, not
        // the program's. So from here to the kill the program's sends are
        // kept from it (the program sends them again to the next broker), and
        // the subscriber catches up once more with everything it acknowledged.
        tap.quiet(true);
        EXPECT_TRUE(tap.wait_all_acknowledged(30s))
            << "the broker did not acknowledge what it got before " << name;
        const auto caught_up = catch_up(name);
        const auto killed = Clock::now();
        unsaved.emplace_back(caught_up, killed);
        say(std::string("killing the broker: ") + name);
        broker.kill();
        tap.quiet(false);
        // The outage itself: a deliberate time with no broker.
        std::this_thread::sleep_for(down);
        ASSERT_TRUE(broker.start()) << broker.log();
        broker_started = Clock::now();
        down_seconds.push_back(std::chrono::duration<double>(Clock::now() - killed).count());
    };

    std::this_thread::sleep_until(t0 + 6s);
    ASSERT_NO_FATAL_FAILURE(broker_outage(2000ms, "the first broker kill"));
    std::this_thread::sleep_until(t0 + 16s);
    ASSERT_NO_FATAL_FAILURE(broker_outage(3500ms, "the second broker kill"));

    // The program's kill. The reader falls quiet and the program hands
    // every line over; then, with the tap holding back all the program
    // sends, a tag passes by: once the tap has seen each of its lines come,
    // the program has taken them and the broker has acknowledged none. The
    // program is killed with them in its spool.
    std::this_thread::sleep_until(t0 + 27s);
    catch_up("the program's kill");
    reader.pause(true);
    ASSERT_TRUE(reader.wait_idle(10s));
    const std::string last_acked = reader.last_rec();
    ASSERT_TRUE(tap.wait_acknowledged(last_acked, 30s))
        << "the broker never acknowledged " << last_acked << " (sent: " << tap.sent(last_acked)
        << "; the last line message sent: " << tap.last_sent() << ")\n"
        << received_tail() << "\n"
        << agent->output();
    tap.hold(true);
    // Fewer than any sensible limit of messages in flight: all of them go
    // out at once.
    reader.burst(kSpooledAtKill);
    ASSERT_TRUE(reader.wait_idle(10s));
    const std::string last_before_kill = reader.last_rec();
    ASSERT_TRUE(tap.wait_sent(last_before_kill, 20s))
        << "the program never sent " << last_before_kill << "\n"
        << agent->output();
    const auto killed_at = Clock::now();
    say("killing the program");
    ::kill(agent->pid(), SIGKILL);
    agent->wait(10s);
    run1_output = agent->output();
    tap.hold(false);
    // No program runs: the reader goes on, and nobody takes its lines. The
    // program stays away a deliberate second and a half, and at least until
    // its last will has come.
    const uint64_t gap_from = reader.written();
    reader.drain(true);
    reader.pause(false);
    const std::optional<Clock::time_point> will = collector.wait_status("offline", killed_at, 20s);
    EXPECT_TRUE(will) << "no offline on the status topic after the kill (the last will)";
    std::this_thread::sleep_until(killed_at + 1500ms);
    reader.drain(false);
    const auto restarted_at = Clock::now();
    agent = std::make_unique<Agent>(args, env("20000000"), folder.path() / "run2.out",
                                    folder.path() / "run2.err");
    ASSERT_TRUE(agent->started());
    const std::optional<uint64_t> gap_to = reader.wait_stream(2, 20s);
    ASSERT_TRUE(gap_to) << "the second run sent no start command\n" << agent->output();
    const double program_down = std::chrono::duration<double>(Clock::now() - killed_at).count();

    std::this_thread::sleep_until(t0 + 40s);
    ASSERT_NO_FATAL_FAILURE(broker_outage(5000ms, "the third broker kill"));

    // The end of the minute: the program, connected again, stops the
    // reader's stream and ends.
    std::this_thread::sleep_until(t0 + 60s);
    catch_up("the end");
    say("stopping the program");
    ::kill(agent->pid(), SIGTERM);
    const CliEnding end = agent->wait(30s);
    EXPECT_TRUE(end.ended) << agent->output();
    EXPECT_EQ(end.exit_code, 0) << agent->output();
    ASSERT_FALSE(reader.failed());
    ASSERT_GE(reader.drained(), 1u) << "nothing was sent while no program ran";

    const std::vector<ReaderLine::Line> written = reader.lines();
    // Which written lines must arrive: all but those the reader began to
    // send between the kill and the second run's start command.
    std::map<std::string, bool> must; // REC_ID line text -> must arrive
    uint64_t rec_lines = 0;
    for (const ReaderLine::Line& l : written)
        if (l.rec) {
            ++rec_lines;
            must[l.text] = l.start < gap_from || l.start >= *gap_to;
        }
    const std::map<std::string, MqttTap::Seen> seen_at_end = tap.seen();
    const auto broker_risk = [&](const std::string& id) {
        const std::optional<Clock::time_point> at = tap.acknowledged_at(id);
        return at && std::any_of(unsaved.begin(), unsaved.end(), [&](const auto& w) {
                   return *at >= w.first && *at <= w.second;
               });
    };
    std::set<std::string> needed;
    for (const auto& [text, need] : must) {
        const auto s = seen_at_end.find(text);
        if (need && (s == seen_at_end.end() || !broker_risk(s->second.id)))
            needed.insert(text);
    }
    const bool all_arrived = collector.wait_texts(needed, 30s);
    broker.stop();
    const std::vector<Collector::Message> messages = collector.messages();
    const std::map<std::string, MqttTap::Seen> seen = tap.seen();
    std::printf("REC_ID lines written: %llu; broker down %.1f s, %.1f s, %.1f s; program down "
                "%.1f s; messages received: %zu; test took %.0f s\n",
                static_cast<unsigned long long>(rec_lines),
                down_seconds.size() > 0 ? down_seconds[0] : 0.0,
                down_seconds.size() > 1 ? down_seconds[1] : 0.0,
                down_seconds.size() > 2 ? down_seconds[2] : 0.0,
                program_down, messages.size(), std::chrono::duration<double>(Clock::now() - began).count());

    // Every line message: its run, its number, its text; per run in order of
    // first arrival.
    std::map<std::string, std::vector<uint64_t>> numbers; // run -> N, first arrivals in order
    std::map<std::string, std::set<uint64_t>> numbered;
    std::map<std::string, std::string> text_id; // REC_ID text -> the id it arrived with
    std::vector<std::string> runs;
    std::vector<std::pair<Clock::time_point, std::string>> states;
    for (const Collector::Message& m : messages) {
        if (m.topic.ends_with("/status")) {
            states.emplace_back(m.at, json_field(m.payload, "state"));
            continue;
        }
        if (!m.topic.ends_with("/lines"))
            continue;
        const std::string id = json_field(m.payload, "id");
        const auto parts = split_id(id);
        ASSERT_TRUE(parts) << "a line message without a proper id: " << m.payload;
        const auto& [run, n] = *parts;
        if (std::find(runs.begin(), runs.end(), run) == runs.end())
            runs.push_back(run);
        if (numbered[run].insert(n).second)
            numbers[run].push_back(n);
        const std::string text = json_field(m.payload, "text");
        if (must.count(text) != 0)
            text_id.emplace(text, id);
    }

    EXPECT_EQ(runs.size(), 2u) << "runs seen";
    for (const auto& [run, ns] : numbers) {
        EXPECT_TRUE(std::is_sorted(ns.begin(), ns.end()) &&
                    std::adjacent_find(ns.begin(), ns.end()) == ns.end())
            << "run " << run << ": its lines came out of order";
        const std::set<uint64_t>& got = numbered[run];
        std::vector<uint64_t> holes;
        for (uint64_t n = 1; n <= *got.rbegin() && holes.size() < 20; ++n)
            if (got.count(n) == 0 && !broker_risk(run + "-" + std::to_string(n)))
                holes.push_back(n);
        std::string list;
        for (uint64_t n : holes)
            list += " " + run + "-" + std::to_string(n);
        EXPECT_TRUE(holes.empty()) << "numbered by the program but never arrived:" << list;
    }

    // The lines that had to arrive, and why any did not.
    std::vector<std::string> lost;
    std::vector<std::string> broker_lost;
    bool gap_started = false;
    bool gap_ended = false;
    uint64_t gap_lines = 0;
    uint64_t gap_taken = 0;
    for (const ReaderLine::Line& l : written) {
        if (!l.rec)
            continue;
        const bool arrived = text_id.count(l.text) != 0;
        if (!must[l.text]) {
            ++gap_lines;
            // Inside the gap: lost from its start, then (the second run's
            // port open) taken to its end.
            if (arrived) {
                ++gap_taken;
                gap_ended = true;
            } else {
                gap_started = true;
                EXPECT_FALSE(gap_ended) << "a line inside the gap was lost after a later one came: "
                                        << l.text;
            }
            continue;
        }
        if (arrived)
            continue;
        const auto s = seen.find(l.text);
        if (s != seen.end() && broker_risk(s->second.id)) {
            broker_lost.push_back(l.text);
            continue;
        }
        const char* why = s == seen.end()               ? "never sent by the program"
                          : s->second.acknowledged      ? "acknowledged by the broker, then lost"
                          : s->second.sent_while_held   ? "held back at the kill, not sent again"
                                                        : "sent, never acknowledged";
        lost.push_back(l.text + " (" + why + ")");
    }
    std::string list;
    for (std::size_t i = 0; i < lost.size() && i < 20; ++i)
        list += "\n  " + lost[i];
    EXPECT_TRUE(all_arrived && lost.empty())
        << lost.size() << " lines the program took did not arrive:" << list;
    EXPECT_TRUE(gap_started) << "no line went missing while no program ran";
    // Told, not failed: the broker's own loss on SIGKILL.
    std::printf("lines the broker acknowledged just before a kill and lost: %zu%s%s\n",
                broker_lost.size(), broker_lost.empty() ? "" : ", the first ",
                broker_lost.empty() ? "" : broker_lost.front().c_str());
    std::printf("lines in the gap: %llu, of them taken by the second run after its port opened: "
                "%llu\n",
                static_cast<unsigned long long>(gap_lines), static_cast<unsigned long long>(gap_taken));

    // The lines held back at the kill went out after the restart, with the
    // ids the first run gave them.
    uint64_t held = 0;
    for (const auto& [text, s] : seen)
        if (s.sent_while_held) {
            ++held;
            const auto got = text_id.find(text);
            if (got != text_id.end()) {
                EXPECT_EQ(got->second, s.id) << "a spooled line came with another id: " << text;
            }
        }
    EXPECT_EQ(held, kSpooledAtKill) << "lines held back at the kill";

    // The status topic: online before the kill, then the last will's offline,
    // then online again from the second run.
    std::string told;
    for (const auto& [at, state] : states)
        told += " " + state + "@" +
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(at - began).count() /
                               100 / 10.0).substr(0, 5);
    std::printf("status topic:%s; the program killed at %.1f s\n", told.c_str(),
                std::chrono::duration<double>(killed_at - began).count());
    // Online before the kill; the last will's offline came before the
    // second run started (waited for above); online again after that.
    std::optional<std::string> before_kill;
    bool online_again = false;
    for (const auto& [at, state] : states) {
        if (at < killed_at)
            before_kill = state;
        online_again = online_again || (at > restarted_at && state == "online");
    }
    EXPECT_EQ(before_kill.value_or("none"), "online") << "the status before the kill";
    EXPECT_TRUE(online_again) << "no online after the gap";

    EXPECT_EQ(down_seconds.size(), 3u);
    for (double d : down_seconds)
        EXPECT_GE(d, 2.0);
}

} // namespace
} // namespace tarvex
