#include "cli/mqtt_agent.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <MQTTAsync.h>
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
// Room in the library's own bounds for the status messages besides the
// window of lines.
constexpr int kStatusRoom = 16;
// Lines taken before publish_line flushes by itself (a batch is flushed
// when the reader falls quiet in any case).
constexpr std::size_t kBatchLines = 256;
// How often the lines flushed to the spool are handed to the library while
// it keeps up with the reader: each hand-over wakes its sending and
// receiving threads once for the whole batch. A line so reaches the broker
// at most this much later; it is on disk from its flush in any case. A
// backlog (after an outage) is handed over as fast as the window frees.
constexpr std::chrono::milliseconds kHandOverGap{200};
// How long an acknowledged position may wait in memory before it is
// written, when nothing else wakes the connection thread.
constexpr std::chrono::seconds kPositionSave{1};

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

uint64_t library_spool_messages(const std::string& folder) {
    uint64_t messages = 0;
    // The library kept one folder per broker in the spool, a file per message.
    DIR* top = ::opendir(folder.c_str());
    if (!top)
        return 0;
    while (const dirent* e = ::readdir(top)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string sub = folder + "/" + name;
        struct stat st {};
        if (::lstat(sub.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        DIR* d = ::opendir(sub.c_str());
        if (!d)
            continue;
        while (const dirent* f = ::readdir(d)) {
            const std::string file = f->d_name;
            // Queued publications ("c-", "c5-") and sent ones not yet
            // acknowledged ("s-", "s5-").
            if (file.starts_with("c-") || file.starts_with("c5-") || file.starts_with("s-") ||
                file.starts_with("s5-"))
                ++messages;
        }
        ::closedir(d);
    }
    ::closedir(top);
    return messages;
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


// A client of the library with the listeners its tokens call, kept
// together: a client set aside keeps references to them. The client is
// destroyed first (declared last): no call reaches a listener gone.
struct MqttAgent::Client {
    Listener delivery;    // a line's publication: acknowledged, or failed
    Listener status_sent; // a status publication's end
    Listener connecting;  // a connection attempt's end
    uint64_t generation = 0;
    bool connected_once = false; // (mutex_)
    std::unique_ptr<mqtt::async_client> mqtt;
};

namespace {

// Keeps a client that must never be destroyed: the library's clean-up of
// a client whose publication failed with the connection would free the
// message's memory a second time. Held for the life of the process.
template <class C>
void set_aside(std::unique_ptr<C> client) {
    static std::mutex guard; // guards kept
    static auto* const kept = new std::vector<std::unique_ptr<C>>;
    const std::lock_guard lock(guard);
    kept->push_back(std::move(client));
}

} // namespace

MqttAgent::MqttAgent(PublishConfig config, std::string spool, Tell tell)
    : config_(std::move(config)), spool_folder_(std::move(spool)), tell_(std::move(tell)),
      spool_(spool_folder_, {config_.spool_max_messages, config_.spool_max_bytes}),
      outcome_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

MqttAgent::~MqttAgent() {
    if (thread_.joinable())
        stop("ended", std::chrono::milliseconds(0));
    bool untrusted = false;
    {
        const std::lock_guard lock(mutex_);
        untrusted = untrusted_;
    }
    // An untrusted client is set aside too; the spool keeps its lines for
    // the next run.
    if (untrusted)
        set_aside(std::move(client_));
    client_.reset(); // no handler is called after it
    {
        const std::lock_guard lock(mutex_);
        spool_.save_position();
    }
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
    uint64_t waiting = 0;
    {
        const std::lock_guard lock(mutex_);
        if (!spool_.open(error)) {
            error = "the spool: " + error;
            return false;
        }
        send_from_ = spool_.first_waiting();
        waiting = spool_.messages();
        for (const std::string& problem : spool_.problems())
            tell_("the spool: " + problem);
    }
    if (waiting > 0)
        tell_(std::to_string(waiting) + (waiting == 1 ? " line" : " lines") +
              " an earlier run spooled go out first");
    if (const uint64_t old = library_spool_messages(spool_folder_); old > 0)
        tell_("the spool folder " + spool_folder_ + " also holds " + std::to_string(old) +
              " messages in the MQTT library's own files, as an earlier version of publish "
              "kept them: they are not sent; remove its sub-folders once they are of no use");
    since_ms_ = now_ms();
    client_ = make_client(error);
    if (!client_)
        return false;
    thread_ = std::thread([this] { run(); });
    return true;
}

std::unique_ptr<MqttAgent::Client> MqttAgent::make_client(std::string& error) {
    // The library formats a trace entry of its own into memory for each
    // call and packet unless told only errors matter: a third of its work
    // a message, for a record nobody reads (its trace callback is unset).
    MQTTAsync_setTraceLevel(MQTTASYNC_TRACE_ERROR);
    auto c = std::make_unique<Client>();
    c->generation = generation_.load();
    try {
        mqtt::create_options create(protocol_.version(), static_cast<int>(kWindow) + kStatusRoom);
        // The library holds only what is in flight, in memory, and takes
        // nothing while disconnected: the spool keeps everything else.
        create.set_send_while_disconnected(false);
        c->mqtt = std::make_unique<mqtt::async_client>(
            config_.server_uri, config_.client_id, create,
            static_cast<mqtt::iclient_persistence*>(nullptr));
    } catch (const mqtt::exception& e) {
        error = "the MQTT client for " + config_.broker + ": " + described(e);
        return nullptr;
    }
    const uint64_t generation = c->generation;
    Client* const self = c.get();
    c->delivery.success = [this, generation](const mqtt::token& t) {
        acknowledged(generation, static_cast<uint64_t>(
                                     reinterpret_cast<uintptr_t>(t.get_user_context())));
    };
    // A publication that fails leaves the library's copy of the message
    // (kept for resending at the next connection) pointing at memory it has
    // freed; the copy in the spool is sound.
    const auto untrust = [this, generation](const mqtt::token&) {
        const std::lock_guard lock(mutex_);
        if (generation == generation_.load())
            untrusted_ = true;
    };
    c->delivery.failure = untrust;
    c->status_sent.failure = untrust;
    c->connecting.success = [this, generation, self](const mqtt::token&) {
        {
            const std::lock_guard lock(mutex_);
            if (generation != generation_.load())
                return;
            self->connected_once = true;
            link_ = Link::Connected;
            window_known_ = false;
            set_outcome(Outcome::Connected);
            backoff_ = std::chrono::seconds(0);
            status_due_ = true;
            send_paused_ = false;
            connect_error_.clear();
        }
        protocol_.connected();
        tell_("connected to " + config_.broker + " as " + config_.client_id + " (" +
              protocol_.name() + ")");
        wake_.notify_one();
    };
    c->connecting.failure = [this, generation](const mqtt::token&) {
        {
            const std::lock_guard lock(mutex_);
            if (generation != generation_.load())
                return;
            connect_error_ = "?"; // the thread takes the reason from the token
        }
        wake_.notify_one();
    };
    c->mqtt->set_connection_lost_handler([this, generation](const std::string& cause) {
        {
            const std::lock_guard lock(mutex_);
            if (stopping_ || generation != generation_.load())
                return;
            link_ = Link::Idle; // at once, then with back-off
        }
        tell_("connection to " + config_.broker + " lost" + (cause.empty() ? "" : ": " + cause));
        wake_.notify_one();
    });
    return c;
}

mqtt::connect_options MqttAgent::connect_options(const Client& client) const {
    // mutex_ held.
    mqtt::connect_options options;
    // A persistent session: what the broker holds for us survives the
    // connection. At QoS 2 a fresh client (which knows nothing of the
    // message ids the broker still holds from the one before) starts clean
    // once: its ids could be taken for duplicates of those. The spool sends
    // again whatever was not acknowledged.
    protocol_.apply(options);
    if (config_.qos == 2 && !client.connected_once) {
        if (protocol_.version() == MQTTVERSION_5)
            options.set_clean_start(true);
        else
            options.set_clean_session(true);
    }
    options.set_keep_alive_interval(std::chrono::seconds(20));
    options.set_connect_timeout(std::chrono::seconds(10));
    options.set_max_inflight(static_cast<int>(kWindow) + kStatusRoom);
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
        // No error handler: the library keeps a pointer to the options it
        // was given for the handler's context, and those are a temporary
        // of the call (connect takes them by value), gone when the
        // handshake fails. The reason is the token's.
        options.set_ssl(std::move(ssl));
    }
    return options;
}

bool MqttAgent::replace_client(const std::string& why) {
    // The connection thread, between a lost connection and the next
    // attempt: the client is not connected, so it sends nothing more.
    std::string error;
    ++generation_;
    std::unique_ptr<Client> fresh = make_client(error);
    if (!fresh) {
        --generation_;
        // Tried again after the back-off; the untrusted client never connects.
        const std::lock_guard lock(mutex_);
        connect_failed("cannot make the MQTT client again: " + error, false);
        return false;
    }
    set_aside(std::move(client_));
    client_ = std::move(fresh);
    {
        const std::lock_guard lock(mutex_);
        untrusted_ = false;
        // The fresh client holds nothing: every line not acknowledged goes
        // again, from the oldest.
        in_flight_ = 0;
        send_from_ = spool_.first_waiting();
        send_paused_ = false;
    }
    tell_(why);
    return true;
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

void MqttAgent::send_lines(std::unique_lock<std::mutex>& lock) {
    std::vector<LineSpool::Record> batch;
    const uint64_t from = send_from_;
    send_from_ = spool_.read(send_from_, window_ - std::min(in_flight_, window_), batch);
    if (batch.empty()) {
        // A spool that cannot be read here now is tried again after the
        // next acknowledgement or connection, not at once over and over.
        if (send_from_ == from && from < spool_.next_number())
            send_paused_ = true;
        return;
    }
    in_flight_ += batch.size();
    Client& c = *client_;
    lock.unlock();
    std::size_t handed = 0;
    try {
        for (; handed < batch.size(); ++handed) {
            const LineSpool::Record& r = batch[handed];
            // The line's number in the spool comes back with its token.
            c.mqtt->publish(config_.lines_topic, r.payload.data(), r.payload.size(), config_.qos,
                            false, reinterpret_cast<void*>(static_cast<uintptr_t>(r.number)),
                            c.delivery);
        }
    } catch (const mqtt::exception&) {
        // Not taken (the connection has just ended): handed over again from
        // here once connected, or once the library takes again.
    }
    lock.lock();
    if (handed < batch.size()) {
        in_flight_ -= batch.size() - handed;
        send_from_ = std::min(send_from_, batch[handed].number);
        send_paused_ = true;
    }
}

void MqttAgent::acknowledged(uint64_t generation, uint64_t number) {
    bool wake = false;
    {
        const std::lock_guard lock(mutex_);
        // The broker has it, whichever client handed it over.
        spool_.acknowledge(number);
        if (generation != generation_.load())
            return;
        if (in_flight_ > 0)
            --in_flight_;
        if (send_paused_) {
            send_paused_ = false;
            wake = true;
        }
        // A full window is woken for more once half of it is free, not at
        // every line. A small one (the broker's Receive Maximum) with a
        // backlog behind it is woken at every line: waiting for half of
        // it, both ends' TCP would wait for each other's delayed
        // acknowledgements (tens of milliseconds a turn), and an outage's
        // backlog would drain at a few hundred lines a second.
        const bool backlog = spool_.next_number() - send_from_ > kWindow;
        if (window_full_ && (in_flight_ <= window_ / 2 || (window_ < kWindow && backlog))) {
            window_full_ = false;
            wake = true;
        }
    }
    if (wake)
        wake_.notify_one();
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
        if (link_ == Link::Connected && !window_known_) {
            // Under MQTT 5 the broker may take fewer messages in flight
            // than the window (its Receive Maximum; mosquitto's default is
            // 20). The library would hold the rest back and send them only
            // at its own next turn, about a second later: the window is
            // made to fit, with room for a status message.
            window_known_ = true;
            const mqtt::token_ptr t = attempt;
            const bool v5 = protocol_.version() == MQTTVERSION_5;
            lock.unlock();
            const std::size_t most = v5 && t ? receive_maximum(*t) : kWindow;
            lock.lock();
            window_ = std::clamp<std::size_t>(most > 1 ? most - 1 : 1, 1, kWindow);
            continue;
        }
        if (link_ == Link::Connected && status_due_ && status_set_) {
            status_due_ = false;
            const std::string payload = status_payload(state_, reason_, device_, since_ms_);
            lock.unlock();
            try {
                client_->mqtt->publish(config_.status_topic, payload.data(), payload.size(), 1,
                                       true, nullptr, client_->status_sent);
            } catch (const mqtt::exception&) {
                // Connection lost meanwhile: published again at the next.
            }
            lock.lock();
            continue;
        }
        if (link_ == Link::Connected && !untrusted_ && !send_paused_ &&
            send_from_ < spool_.next_number()) {
            if (in_flight_ < window_ && SteadyClock::now() >= next_hand_over_) {
                send_lines(lock);
                next_hand_over_ = send_from_ >= spool_.next_number()
                                      ? SteadyClock::now() + kHandOverGap
                                      : SteadyClock::time_point{};
                continue;
            }
            window_full_ = true; // an acknowledgement wakes the thread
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
            const mqtt::connect_options options = connect_options(*client_);
            lock.unlock();
            mqtt::token_ptr t;
            std::string refused;
            try {
                t = client_->mqtt->connect(options, nullptr, client_->connecting);
            } catch (const mqtt::exception& e) {
                refused = described(e);
            }
            lock.lock();
            attempt = t;
            if (!refused.empty())
                connect_failed(refused, false);
            continue;
        }
        // The acknowledged position is written at each wake-up (a pwrite
        // when it moved), so at most kPositionSave after the last
        // acknowledgement while lines are in flight.
        spool_.save_position();
        if (link_ == Link::Waiting) {
            if (SteadyClock::now() >= retry_at_)
                link_ = Link::Idle;
            else
                wake_.wait_until(lock, std::min(retry_at_, SteadyClock::now() + kPositionSave));
            continue;
        }
        if (link_ == Link::Connected && send_from_ < spool_.next_number() && !window_full_ &&
            !send_paused_ && !untrusted_) {
            hand_over_timed_ = true;
            wake_.wait_until(lock, std::min(next_hand_over_, SteadyClock::now() + kPositionSave));
            hand_over_timed_ = false;
        }
        else if (in_flight_ > 0 || spool_.first_waiting() != spool_.next_number())
            wake_.wait_for(lock, kPositionSave);
        else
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
    {
        const std::lock_guard lock(mutex_);
        state_ = state;
        reason_ = reason;
        device_ = device;
        since_ms_ = now_ms();
        status_set_ = true;
        status_due_ = true;
    }
    wake_.notify_one();
}

void MqttAgent::publish_line(std::string payload) {
    pending_.push_back(std::move(payload));
    if (pending_.size() >= kBatchLines)
        flush();
}

void MqttAgent::flush() {
    if (pending_.empty())
        return;
    bool room_again = false;
    bool wake = false;
    State state = State::Online;
    std::string device;
    {
        const std::lock_guard lock(mutex_);
        const std::size_t taken = spool_.append(pending_);
        // Unless it sleeps until the next hand-over already, the thread
        // is told: it hands the lines over now, or sleeps until then.
        wake = taken > 0 && link_ == Link::Connected && !hand_over_timed_;
        if (taken == pending_.size()) {
            room_again = losing_;
            losing_ = false;
            state = state_;
            device = device_;
        }
        // Each line counted (and the first told) as it is lost.
        for (std::size_t i = taken; i < pending_.size(); ++i)
            count_loss(!spool_.error().empty()
                           ? "the spool cannot be written: " + spool_.error()
                           : "the spool is full (" + std::to_string(spool_.messages()) +
                                 " messages, " + std::to_string(spool_.bytes()) + " bytes)");
    }
    pending_.clear();
    if (wake)
        wake_.notify_one();
    if (room_again) {
        const std::string told = "the spool has room again: " + std::to_string(lost_.load()) +
                                 " lines lost to it so far";
        tell_(told);
        set_status(state, told, device);
    }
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
        // The status topic says so too.
        reason_ = told;
        since_ms_ = now_ms();
        status_due_ = true;
        wake_.notify_one();
    }
}

void MqttAgent::stop(const std::string& reason, std::chrono::milliseconds within) {
    flush();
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
    wake_.notify_one();
    if (thread_.joinable())
        thread_.join();
    if (!client_)
        return;
    if (was_connected && within.count() > 0) {
        try {
            const auto until = SteadyClock::now() + within;
            {
                // The connection thread has ended: the last lines taken go
                // out from here, as many as the window allows.
                std::unique_lock lock(mutex_);
                if (!untrusted_ && !send_paused_ && in_flight_ < window_)
                    send_lines(lock);
            }
            // The broker acknowledges in order: once the status is
            // acknowledged, so is every line before it. What is not within
            // `within` stays in the spool.
            const mqtt::delivery_token_ptr sent =
                client_->mqtt->publish(config_.status_topic, payload.data(), payload.size(), 1,
                                       true, nullptr, client_->status_sent);
            completed_within(*sent, within);
            const mqtt::token_ptr t = client_->mqtt->disconnect(0);
            t->wait_for(std::max(std::chrono::milliseconds(0),
                                 std::chrono::duration_cast<std::chrono::milliseconds>(
                                     until - SteadyClock::now())));
        } catch (const mqtt::exception&) {
            // Broker gone meanwhile: the lines stay spooled.
        }
    }
    const std::lock_guard lock(mutex_);
    spool_.save_position();
}

} // namespace tarvex::cli
