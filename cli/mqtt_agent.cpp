#include "cli/mqtt_agent.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mqtt/async_client.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cli/line_output.h"
#include "record/journal_line.h"

namespace tarvex::cli {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The longest wait between two connection attempts.
constexpr std::chrono::seconds kMaxBackoff{30};
// How often lines still being lost to a full spool are told again.
constexpr std::chrono::seconds kLossTellGap{10};
// Room in the library's own bound for the status messages, which the
// lines' bound does not hold back.
constexpr uint64_t kStatusRoom = 1000;

int64_t now_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// One level of the spool's path: made 0700 when missing; else it must be
// a folder of ours, not a link. Returns false with `error` set.
bool own_folder(const std::string& path, std::string& error) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "spool folder " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        error = "spool folder " + path + ": " + std::strerror(errno);
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        error = "spool folder " + path + " is a symbolic link: refused (remove it, or give "
                "--state-dir)";
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = "spool folder " + path + " is not a folder";
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        error = "spool folder " + path + " belongs to user " + std::to_string(st.st_uid) +
                ", not to us (" + std::to_string(::geteuid()) + "): refused";
        return false;
    }
    if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) {
        error = "spool folder " + path + ": " + std::strerror(errno);
        return false;
    }
    if (::access(path.c_str(), W_OK | X_OK) != 0) {
        error = "spool folder " + path + " cannot be written: " + std::strerror(errno);
        return false;
    }
    return true;
}

// Why an attempt or a publication failed, from the library's exception.
std::string described(const mqtt::exception& e) {
    if (std::string r = connack_refusal(e.get_return_code()); !r.empty())
        return r;
    std::string text = e.get_message();
    if (text.empty())
        text = e.get_error_str();
    if (text.empty())
        text = "error " + std::to_string(e.get_return_code());
    return text;
}

// True when a TCP connection to the host and port of `uri`
// (scheme://host:port, host possibly in brackets) is accepted within
// `within`: a failed TLS connection to such a broker failed in its
// handshake (a certificate not trusted or refused), not for want of a
// broker. False for no answer, a refusal or a malformed address.
bool tcp_answers(const std::string& uri, std::chrono::milliseconds within) {
    const std::size_t scheme = uri.find("://");
    const std::size_t colon = uri.rfind(':');
    if (scheme == std::string::npos || colon == std::string::npos || colon <= scheme + 3)
        return false;
    std::string host = uri.substr(scheme + 3, colon - scheme - 3);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const std::string port = uri.substr(colon + 1);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0)
        return false;
    bool answered = false;
    for (const addrinfo* a = found; a && !answered; a = a->ai_next) {
        const int s = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                               a->ai_protocol);
        if (s < 0)
            continue;
        if (::connect(s, a->ai_addr, a->ai_addrlen) == 0) {
            answered = true;
        } else if (errno == EINPROGRESS) {
            pollfd p{s, POLLOUT, 0};
            int error = 0;
            socklen_t len = sizeof error;
            answered = ::poll(&p, 1, static_cast<int>(within.count())) == 1 &&
                       ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
        }
        ::close(s);
    }
    ::freeaddrinfo(found);
    return answered;
}

// Keeps a client that must never be destroyed: the library's clean-up of
// a client whose publication failed with the connection would free the
// message's memory a second time. Held for the life of the process.
void set_aside(std::unique_ptr<mqtt::async_client> client) {
    static std::mutex guard; // guards kept
    static auto* const kept = new std::vector<std::unique_ptr<mqtt::async_client>>;
    const std::lock_guard lock(guard);
    kept->push_back(std::move(client));
}

} // namespace

std::string prepare_spool(const std::string& state_dir, const std::string& client_id,
                          std::string& error) {
    // The state folder and its parents as `mkdir -p -m 0700` makes them.
    std::string path;
    std::size_t at = 0;
    while (at != std::string::npos) {
        const std::size_t next = state_dir.find('/', at + 1);
        path = state_dir.substr(0, next);
        at = next;
        if (path.empty() || path == "/")
            continue;
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "state folder " + path + ": " + std::strerror(errno);
            return {};
        }
    }
    const std::string publish = state_dir + "/publish";
    const std::string spool = publish + "/" + client_id;
    if (!own_folder(publish, error) || !own_folder(spool, error))
        return {};
    return spool;
}

SpoolUse measure_spool(const std::string& folder) {
    SpoolUse use;
    // The library keeps one folder per broker in the spool, a file per message.
    DIR* top = ::opendir(folder.c_str());
    if (!top)
        return use;
    while (const dirent* e = ::readdir(top)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string sub = folder + "/" + name;
        DIR* d = ::opendir(sub.c_str());
        if (!d)
            continue;
        while (const dirent* f = ::readdir(d)) {
            const std::string file = f->d_name;
            // Queued publications ("c-", "c5-") and sent ones not yet
            // acknowledged ("s-", "s5-").
            if (!file.starts_with("c-") && !file.starts_with("c5-") && !file.starts_with("s-") &&
                !file.starts_with("s5-"))
                continue;
            struct stat st {};
            if (::fstatat(::dirfd(d), f->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode)) {
                ++use.messages;
                use.bytes += static_cast<uint64_t>(st.st_size);
            }
        }
        ::closedir(d);
    }
    ::closedir(top);
    return use;
}

struct MqttAgent::Listener final : mqtt::iaction_listener {
    std::function<void(const mqtt::token&)> success;
    std::function<void(const mqtt::token&)> failure;
    void on_success(const mqtt::token& t) override {
        if (success)
            success(t);
    }
    void on_failure(const mqtt::token& t) override {
        if (failure)
            failure(t);
    }
};

MqttAgent::MqttAgent(PublishConfig config, std::string spool, Tell tell)
    : config_(std::move(config)), spool_(std::move(spool)), tell_(std::move(tell)),
      delivery_(std::make_unique<Listener>()), status_sent_(std::make_unique<Listener>()),
      connecting_(std::make_unique<Listener>()),
      outcome_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

MqttAgent::~MqttAgent() {
    if (thread_.joinable())
        stop("ended", std::chrono::milliseconds(0));
    bool untrusted = false;
    {
        const std::lock_guard lock(mutex_);
        untrusted = untrusted_;
    }
    // An untrusted client is set aside too; the spool keeps the message
    // for the next run.
    if (untrusted)
        set_aside(std::move(client_));
    client_.reset();
    if (outcome_fd_ >= 0)
        ::close(outcome_fd_);
}

MqttAgent::Outcome MqttAgent::outcome() const {
    const std::lock_guard lock(mutex_);
    return outcome_;
}

void MqttAgent::set_outcome(Outcome o) {
    outcome_ = o;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(outcome_fd_, &one, sizeof one);
}

bool MqttAgent::start(std::string& error) {
    if (outcome_fd_ < 0) {
        error = std::string("cannot make a wake-up descriptor: ") + std::strerror(errno);
        return false;
    }
    earlier_ = measure_spool(spool_);
    since_ms_ = now_ms();
    client_ = make_client(error);
    if (!client_)
        return false;
    // A publication that fails leaves the library's copy of the message
    // (kept for resending at the next connection) pointing at memory it has
    // freed; the copy in the spool is sound.
    const auto untrust = [this](const mqtt::token&) {
        const std::lock_guard lock(mutex_);
        untrusted_ = true;
    };
    delivery_->failure = untrust;
    status_sent_->failure = untrust;
    delivery_->success = [this](const mqtt::token& t) {
        std::size_t bytes = config_.lines_topic.size();
        if (const auto* d = dynamic_cast<const mqtt::delivery_token*>(&t))
            if (const mqtt::const_message_ptr m = d->get_message())
                bytes = m->get_topic().size() + m->get_payload().size();
        delivered(bytes);
    };
    connecting_->success = [this](const mqtt::token&) {
        {
            const std::lock_guard lock(mutex_);
            link_ = Link::Connected;
            set_outcome(Outcome::Connected);
            backoff_ = std::chrono::seconds(0);
            status_due_ = true;
            connect_error_.clear();
        }
        protocol_.connected();
        tell_("connected to " + config_.broker + " as " + config_.client_id + " (" +
              protocol_.name() + ")");
        wake_.notify_all();
    };
    connecting_->failure = [this](const mqtt::token&) {
        {
            const std::lock_guard lock(mutex_);
            connect_error_ = "?"; // the thread takes the reason from the token
        }
        wake_.notify_all();
    };
    thread_ = std::thread([this] { run(); });
    return true;
}

std::unique_ptr<mqtt::async_client> MqttAgent::make_client(std::string& error) {
    const uint64_t bound = std::min<uint64_t>(config_.spool_max_messages + kStatusRoom, INT_MAX);
    std::unique_ptr<mqtt::async_client> client;
    try {
        mqtt::create_options create(protocol_.version(), static_cast<int>(bound));
        // Publications are taken while the broker is away, before the first
        // connection too; none is dropped to make room.
        create.set_send_while_disconnected(true, true);
        create.set_delete_oldest_messages(false);
        create.set_restore_messages(true);
        create.set_persist_qos0(true);
        client = std::make_unique<mqtt::async_client>(config_.server_uri, config_.client_id,
                                                      create, spool_);
    } catch (const mqtt::exception& e) {
        error = "the MQTT client for " + config_.broker + ": " + described(e) +
                protocol_.refused_client_why(e.get_return_code(), spool_);
        return nullptr;
    }
    const uint64_t generation = generation_.load();
    client->set_connection_lost_handler([this, generation](const std::string& cause) {
        {
            const std::lock_guard lock(mutex_);
            if (stopping_ || generation != generation_.load())
                return;
            link_ = Link::Idle; // at once, then with back-off
        }
        tell_("connection to " + config_.broker + " lost" + (cause.empty() ? "" : ": " + cause));
        wake_.notify_all();
    });
    return client;
}

bool MqttAgent::replace_client(const std::string& why) {
    // The connection thread, between a lost connection and the next
    // attempt: the client is not connected, so it sends nothing more.
    std::string error;
    bool replaced = false;
    {
        const std::lock_guard hold(client_mutex_);
        ++generation_;
        std::unique_ptr<mqtt::async_client> fresh = make_client(error);
        if (fresh) {
            // What the old client took and did not send is in the spool
            // (publications wait for client_mutex_), so the fresh client has
            // it all; the old one is never used again.
            set_aside(std::move(client_));
            client_ = std::move(fresh);
            replaced = true;
            const SpoolUse use = measure_spool(spool_);
            const std::lock_guard lock(mutex_);
            untrusted_ = false;
            // The fresh client sends what it took from the spool before any
            // new publication, and acknowledges it to nobody: counted as an
            // earlier run's until the first new acknowledgement.
            earlier_ = use;
            spooled_messages_ = 0;
            spooled_bytes_ = 0;
        } else {
            --generation_;
        }
    }
    if (replaced) {
        tell_(why);
        return true;
    }
    // Tried again after the back-off; the untrusted client never connects.
    const std::lock_guard lock(mutex_);
    connect_failed("cannot make the MQTT client again: " + error, false);
    return false;
}

std::string MqttAgent::status_payload(State state, const std::string& reason,
                                      const std::string& device, int64_t since_ms) const {
    const char* name = state == State::Online       ? "online"
                       : state == State::ReaderLost ? "reader-lost"
                                                    : "offline";
    return std::string("{\"state\":\"") + name + "\",\"since\":" +
           json_string(record::journal_stamp(since_ms)) + ",\"reason\":" +
           json_string(reason) + ",\"device\":" + json_string(device) + "}";
}

void MqttAgent::run() {
    std::unique_lock lock(mutex_);
    mqtt::token_ptr attempt;
    while (!stopping_) {
        if (!connect_error_.empty() && link_ == Link::Connecting) {
            // The attempt failed: its reason is in its token.
            const mqtt::token_ptr t = attempt;
            lock.unlock();
            std::string reason = "no reason given";
            bool refused = false;
            int code = 0;
            std::string said;
            try {
                if (t)
                    t->wait();
            } catch (const mqtt::exception& e) {
                reason = described(e);
                code = e.get_return_code();
                said = e.get_message();
                refused = !connack_refusal(code).empty();
            }
            if (protocol_.fall_back(code, said)) {
                // The broker does not speak 5: at once with 3.1.1, on a client made for it.
                if (!replace_client(protocol_.fall_back_told(code)))
                    protocol_.stay_with_5();
                lock.lock();
                if (link_ == Link::Connecting)
                    link_ = Link::Idle;
                continue;
            }
            if (config_.tls && !refused && tcp_answers(config_.server_uri, std::chrono::seconds(1))) {
                // The library says "TCP/TLS connect failure" for both.
                reason = "TLS: the handshake failed (is the broker's certificate trusted with "
                         "--cafile, and are --cert and --key right?)";
                refused = true;
            }
            lock.lock();
            connect_failed(reason, refused);
            continue;
        }
        if (link_ == Link::Connected && status_due_ && status_set_) {
            status_due_ = false;
            const std::string payload = status_payload(state_, reason_, device_, since_ms_);
            lock.unlock();
            try {
                const std::lock_guard hold(client_mutex_);
                client_->publish(config_.status_topic, payload.data(), payload.size(), 1, true,
                                 nullptr, *status_sent_);
            } catch (const mqtt::exception&) {
                // Connection lost meanwhile: published again at the next.
            }
            lock.lock();
            continue;
        }
        if (link_ == Link::Idle && untrusted_) {
            lock.unlock();
            replace_client("a publication failed with the connection: the MQTT client is made "
                           "again from the spool");
            lock.lock();
            continue;
        }
        if (link_ == Link::Idle) {
            link_ = Link::Connecting;
            connect_error_.clear();
            mqtt::connect_options options;
            // A persistent session: what the broker holds for us, and what
            // we resend, survives the connection.
            protocol_.apply(options);
            options.set_keep_alive_interval(std::chrono::seconds(20));
            options.set_connect_timeout(std::chrono::seconds(10));
            options.set_max_inflight(100);
            if (!config_.user.empty())
                options.set_user_name(config_.user);
            if (!config_.password.empty())
                options.set_password(config_.password);
            const std::string will = status_payload(
                State::Offline, "the agent's connection ended without a word", device_, now_ms());
            options.set_will(mqtt::will_options(config_.status_topic, will, 1, true));
            if (config_.tls) {
                mqtt::ssl_options ssl;
                if (!config_.cafile.empty())
                    ssl.set_trust_store(config_.cafile);
                if (!config_.cert.empty())
                    ssl.set_key_store(config_.cert);
                if (!config_.key.empty())
                    ssl.set_private_key(config_.key);
                ssl.set_enable_server_cert_auth(true);
                ssl.set_verify(true);
                // No error handler: the library keeps a pointer to the
                // options it was given for the handler's context, and those
                // are a temporary of the call (connect takes them by value),
                // gone when the handshake fails. The reason is the token's.
                options.set_ssl(std::move(ssl));
            }
            lock.unlock();
            mqtt::token_ptr t;
            std::string refused;
            try {
                t = client_->connect(options, nullptr, *connecting_);
            } catch (const mqtt::exception& e) {
                refused = described(e);
            }
            lock.lock();
            attempt = t;
            if (!refused.empty())
                connect_failed(refused, false);
            continue;
        }
        if (link_ == Link::Waiting) {
            if (SteadyClock::now() >= retry_at_)
                link_ = Link::Idle;
            else
                wake_.wait_until(lock, retry_at_);
            continue;
        }
        wake_.wait(lock);
    }
}

void MqttAgent::connect_failed(const std::string& reason, bool refused) {
    // mutex_ held.
    backoff_ = backoff_.count() == 0 ? std::chrono::seconds(1) : std::min(backoff_ * 2, kMaxBackoff);
    retry_at_ = SteadyClock::now() + backoff_;
    link_ = Link::Waiting;
    connect_error_.clear();
    tell_("cannot connect to " + config_.broker + ": " + reason + "; trying again in " +
          std::to_string(backoff_.count()) + " s");
    set_outcome(refused ? Outcome::Refused : Outcome::Unreachable);
}

bool MqttAgent::connected() const {
    const std::lock_guard lock(mutex_);
    return link_ == Link::Connected;
}

void MqttAgent::set_status(State state, const std::string& reason, const std::string& device) {
    std::string payload;
    {
        const std::lock_guard lock(mutex_);
        state_ = state;
        reason_ = reason;
        device_ = device;
        since_ms_ = now_ms();
        status_set_ = true;
        payload = status_payload(state_, reason_, device_, since_ms_);
    }
    try {
        // Spooled as any message while the broker is away.
        const std::lock_guard hold(client_mutex_);
        if (!client_)
            return;
        client_->publish(config_.status_topic, payload.data(), payload.size(), 1, true, nullptr,
                         *status_sent_);
    } catch (const mqtt::exception&) {
        const std::lock_guard lock(mutex_);
        status_due_ = true; // sent at the next connection
    }
}

bool MqttAgent::publish_line(const std::string& payload) {
    const uint64_t size = config_.lines_topic.size() + payload.size();
    bool room_again = false;
    bool published = false;
    State state = State::Online;
    std::string device;
    {
        // Counted and published with the client held, so that a
        // replacement's count of the spool sees both or neither.
        const std::lock_guard hold(client_mutex_);
        {
            const std::lock_guard lock(mutex_);
            const uint64_t messages = spooled_messages_ + earlier_.messages;
            const uint64_t bytes = spooled_bytes_ + earlier_.bytes;
            if (messages >= config_.spool_max_messages ||
                bytes + size > config_.spool_max_bytes) {
                const std::string why = "the spool is full (" + std::to_string(messages) +
                                        " messages, " + std::to_string(bytes) + " bytes)";
                count_loss(why);
                return false;
            }
            ++spooled_messages_;
            spooled_bytes_ += size;
            room_again = losing_;
            losing_ = false;
            state = state_;
            device = device_;
        }
        try {
            client_->publish(mqtt::make_message(config_.lines_topic, payload, config_.qos, false),
                             nullptr, *delivery_);
            published = true;
        } catch (const mqtt::exception& e) {
            const std::lock_guard lock(mutex_);
            --spooled_messages_;
            spooled_bytes_ -= size;
            count_loss(e.get_return_code() == MQTTASYNC_NO_MORE_MSGIDS
                           ? "the MQTT library holds 65535 unacknowledged messages, its most"
                           : described(e));
        }
    }
    if (room_again) {
        const std::string told = "the spool has room again: " + std::to_string(lost_.load()) +
                                 " lines lost to it so far";
        tell_(told);
        set_status(state, told, device);
    }
    return published;
}

void MqttAgent::count_loss(const std::string& why) {
    // mutex_ held.
    const uint64_t lost = ++lost_;
    const SteadyClock::time_point now = SteadyClock::now();
    const bool first = !losing_;
    losing_ = true;
    if (!first && now - last_loss_told_ < kLossTellGap)
        return;
    last_loss_told_ = now;
    const std::string told = std::to_string(lost) + (lost == 1 ? " line" : " lines") +
                             " not published: " + why;
    tell_(told);
    if (first) {
        // The status topic says so too (outside the lines' bound).
        reason_ = told;
        since_ms_ = now_ms();
        status_due_ = true;
        wake_.notify_all();
    }
}

void MqttAgent::delivered(std::size_t bytes) {
    const std::lock_guard lock(mutex_);
    if (spooled_messages_ > 0)
        --spooled_messages_;
    spooled_bytes_ -= std::min<uint64_t>(spooled_bytes_, bytes);
    // The library sends what an earlier run left before anything of ours.
    earlier_ = {};
}

void MqttAgent::stop(const std::string& reason, std::chrono::milliseconds within) {
    std::string payload;
    bool was_connected = false;
    {
        const std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        stopping_ = true;
        state_ = State::Offline;
        reason_ = reason;
        since_ms_ = now_ms();
        payload = status_payload(state_, reason_, device_, since_ms_);
        was_connected = link_ == Link::Connected;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    if (!client_)
        return;
    try {
        // The connection thread has ended: client_ stays as it is.
        const mqtt::delivery_token_ptr sent = client_->publish(
            config_.status_topic, payload.data(), payload.size(), 1, true, nullptr, *status_sent_);
        if (was_connected && within.count() > 0) {
            // The broker acknowledges in order: once the status is
            // acknowledged, so is every line before it. What is not within
            // `within` stays in the spool.
            const auto until = SteadyClock::now() + within;
            completed_within(*sent, within);
            const mqtt::token_ptr t = client_->disconnect(0);
            t->wait_for(std::max(std::chrono::milliseconds(0),
                                 std::chrono::duration_cast<std::chrono::milliseconds>(
                                     until - SteadyClock::now())));
        }
    } catch (const mqtt::exception&) {
        // Broker gone meanwhile: the status stays spooled.
    }
}

} // namespace tarvex::cli
