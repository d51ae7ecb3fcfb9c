#include "cli/mqtt_agent.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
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
// Room in the library's own bound for the status messages besides the
// window of lines.
constexpr int kStatusRoom = 16;
// Lines taken before publish_line flushes by itself (a batch is flushed
// when the reader falls quiet in any case).
constexpr std::size_t kBatchLines = 256;
// How often the lines flushed to the spool are handed to the library while
// it keeps up with the reader: the thread wakes once for the whole batch
// and reads the broker's acknowledgements of the batch before in the same
// turn. A line so reaches the broker at most this much later; it is on
// disk from its flush in any case. A backlog (after an outage) is handed
// over as fast as the window frees.
constexpr std::chrono::milliseconds kHandOverGap{200};
// The longest the thread sleeps while connected: the acknowledged position
// is written, and the library sends its keep-alive and notices a
// connection that ended, at least this often.
constexpr std::chrono::seconds kPositionSave{1};
// A connection attempt's whole time (TCP, TLS, CONNACK), and the keep-alive.
constexpr std::chrono::seconds kConnectTimeout{10};
constexpr int kKeepAliveSeconds = 20;
// While the window is full, the thread waits in the library for the
// broker's acknowledgements this long at a time (reading each as it
// comes), doubled up to kAckWaitMost while none come (a broker that
// stalls).
constexpr std::chrono::milliseconds kAckWait{2};
constexpr std::chrono::milliseconds kAckWaitMost{100};
// The library reads one packet a call: what has come is read in rounds of
// this many calls, until a round completes no delivery.
constexpr int kReadRound = 16;
// How much longer than its goodbye stop() waits for the connection thread.
constexpr std::chrono::milliseconds kStopMargin{500};
// The spool number of an in-flight message that is no line (the status).
constexpr uint64_t kNoLine = UINT64_MAX;

// The code in a response of the library's: its reason code, or (below 0)
// the library's own error, which the field's enum type has no name for.
// Read as the int it is stored as, never as the enum.
int code_of(const MQTTResponse& r) {
    int code = 0;
    static_assert(sizeof r.reasonCode == sizeof code);
    std::memcpy(&code, &r.reasonCode, sizeof code);
    return code;
}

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

// A client of the library with what its connection's options point to,
// kept together for as long as the client: the attempt's thread may
// outlive the agent (see Attempt).
struct MqttAgent::Client {
    MQTTClient handle = nullptr;
    int version = MQTTVERSION_5;
    MQTTClient_connectOptions options = MQTTClient_connectOptions_initializer;
    MQTTProperties properties = MQTTProperties_initializer; // the CONNECT's
    MQTTClient_willOptions will = MQTTClient_willOptions_initializer;
    MQTTClient_SSLOptions ssl = MQTTClient_SSLOptions_initializer;
    std::string user, password, will_topic, will_payload, cafile, cert, key;

    Client() = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() {
        ::MQTTProperties_free(&properties);
        if (handle)
            ::MQTTClient_destroy(&handle);
    }
};

// One connection attempt: the library's connect blocks (up to
// kConnectTimeout), so it runs on a thread of its own, which shares this
// with the connection thread. When the agent stops first, the attempt is
// abandoned: its thread destroys the client once the library returns.
struct MqttAgent::Attempt {
    std::unique_ptr<Client> client; // the attempt's thread's until `ended`
    std::mutex mutex;               // guards everything below
    std::condition_variable changed;
    bool ended = false;
    bool stop_asked = false; // stop() wants the connection thread back
    bool abandoned = false;  // nobody takes the client: the attempt's thread destroys it
    int code = 0;            // the library's return code: 0 connected
    std::size_t receive_maximum = 65535;
    SteadyClock::duration took{};
};

MqttAgent::MqttAgent(PublishConfig config, std::string spool, Tell tell)
    : config_(std::move(config)), spool_folder_(std::move(spool)), tell_(std::move(tell)),
      spool_(spool_folder_, {config_.spool_max_messages, config_.spool_max_bytes}),
      outcome_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

MqttAgent::~MqttAgent() {
    if (thread_.joinable())
        stop("ended", std::chrono::milliseconds(0));
    client_.reset();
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
    // A client made here shows at once that the library takes the
    // broker's address; each attempt makes its own again.
    if (!make_client(error))
        return false;
    thread_ = std::thread([this] { run(); });
    return true;
}

std::unique_ptr<MqttAgent::Client> MqttAgent::make_client(std::string& error) {
    // The library formats a trace entry of its own into memory for each
    // call and packet unless told only errors matter: a third of its work
    // a message, for a record nobody reads (its trace callback is unset).
    ::MQTTClient_setTraceLevel(MQTTCLIENT_TRACE_ERROR);
    auto c = std::make_unique<Client>();
    c->version = protocol_.version();
    MQTTClient_createOptions create = MQTTClient_createOptions_initializer;
    create.MQTTVersion = c->version;
    // No persistence of the library's own: the spool keeps everything.
    const int rc =
        ::MQTTClient_createWithOptions(&c->handle, config_.server_uri.c_str(),
                                       config_.client_id.c_str(), MQTTCLIENT_PERSISTENCE_NONE,
                                       nullptr, &create);
    if (rc != MQTTCLIENT_SUCCESS) {
        c->handle = nullptr;
        error = "the MQTT client for " + config_.broker + ": " + ::MQTTClient_strerror(rc);
        return nullptr;
    }
    return c;
}

void MqttAgent::fill_connect_options(Client& c) const {
    // mutex_ held.
    if (c.version == MQTTVERSION_5) {
        const MQTTClient_connectOptions five = MQTTClient_connectOptions_initializer5;
        c.options = five;
    } else {
        const MQTTClient_connectOptions old = MQTTClient_connectOptions_initializer;
        c.options = old;
    }
    // A persistent session: what the broker holds for us survives the
    // connection. At QoS 2 each connection starts clean: its fresh client
    // knows nothing of the message ids the broker still holds from the one
    // before, and its own could be taken for duplicates of those. The
    // spool sends again whatever was not acknowledged.
    protocol_.apply(c.options, c.properties);
    if (config_.qos == 2) {
        if (c.version == MQTTVERSION_5)
            c.options.cleanstart = 1;
        else
            c.options.cleansession = 1;
    }
    c.options.keepAliveInterval = kKeepAliveSeconds;
    c.options.connectTimeout = static_cast<int>(kConnectTimeout.count());
    c.options.reliable = 0;
    c.options.maxInflightMessages = static_cast<int>(kWindow) + kStatusRoom;
    c.user = config_.user;
    c.password = config_.password;
    if (!c.user.empty())
        c.options.username = c.user.c_str();
    if (!c.password.empty()) {
        c.options.binarypwd.data = c.password.data();
        c.options.binarypwd.len = static_cast<int>(c.password.size());
    }
    c.will_topic = config_.status_topic;
    c.will_payload = status_payload(State::Offline, "the agent's connection ended without a word",
                                    device_, now_ms());
    c.will.topicName = c.will_topic.c_str();
    c.will.payload.data = c.will_payload.data();
    c.will.payload.len = static_cast<int>(c.will_payload.size());
    c.will.retained = 1;
    c.will.qos = 1;
    c.options.will = &c.will;
    if (config_.tls) {
        c.cafile = config_.cafile;
        c.cert = config_.cert;
        c.key = config_.key;
        c.ssl.trustStore = c.cafile.empty() ? nullptr : c.cafile.c_str();
        c.ssl.keyStore = c.cert.empty() ? nullptr : c.cert.c_str();
        c.ssl.privateKey = c.key.empty() ? nullptr : c.key.c_str();
        c.ssl.enableServerCertAuth = 1;
        c.ssl.verify = 1;
        c.options.ssl = &c.ssl;
    }
}

void MqttAgent::connect_attempt(const std::shared_ptr<Attempt>& a) {
    Client& c = *a->client;
    const SteadyClock::time_point began = SteadyClock::now();
    int code = 0;
    std::size_t most = 65535;
    if (c.version == MQTTVERSION_5) {
        MQTTResponse r = ::MQTTClient_connect5(c.handle, &c.options, &c.properties, nullptr);
        code = code_of(r);
        most = receive_maximum(r.properties);
        ::MQTTResponse_free(r);
    } else {
        code = ::MQTTClient_connect(c.handle, &c.options);
    }
    std::unique_ptr<Client> orphan;
    {
        const std::lock_guard lock(a->mutex);
        a->ended = true;
        a->code = code;
        a->receive_maximum = most;
        a->took = SteadyClock::now() - began;
        if (a->abandoned)
            orphan = std::move(a->client);
    }
    a->changed.notify_all();
    // Destroyed without a DISCONNECT: the broker tells the last will.
    orphan.reset();
}

std::shared_ptr<MqttAgent::Attempt> MqttAgent::start_attempt(std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    std::string error;
    std::unique_ptr<Client> c = make_client(error);
    lock.lock();
    if (!c) {
        // Tried again after the back-off.
        connect_failed("cannot make the MQTT client: " + error, false);
        return nullptr;
    }
    fill_connect_options(*c);
    auto a = std::make_shared<Attempt>();
    a->client = std::move(c);
    link_ = Link::Connecting;
    attempt_ = a;
    std::thread([a] { connect_attempt(a); }).detach();
    return a;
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

void MqttAgent::attempt_ended(std::unique_lock<std::mutex>& lock, Attempt& a) {
    // mutex_ held; a.ended.
    if (a.code == MQTTCLIENT_SUCCESS) {
        client_ = std::move(a.client);
        link_ = Link::Connected;
        // Under MQTT 5 the broker may take fewer messages in flight than
        // the window (its Receive Maximum; mosquitto's default is 20): the
        // window is made to fit, with room for a status message.
        const std::size_t most = client_->version == MQTTVERSION_5 ? a.receive_maximum : kWindow + 1;
        window_ = std::clamp<std::size_t>(most > 1 ? most - 1 : 1, 1, kWindow);
        in_flight_.clear();
        send_from_ = spool_.first_waiting();
        send_paused_ = false;
        next_hand_over_ = {};
        backoff_ = std::chrono::seconds(0);
        status_due_ = true;
        set_outcome(Outcome::Connected);
        protocol_.connected();
        tell_("connected to " + config_.broker + " as " + config_.client_id + " (" +
              protocol_.name() + ")");
        return;
    }
    AttemptEnd end{a.code, false};
    std::string reason;
    bool refused = false;
    if (a.code > 0) {
        reason = connack_refusal(a.code);
        refused = !reason.empty();
        if (!refused)
            reason = "the broker answered with code " + std::to_string(a.code);
    } else if (a.took >= kConnectTimeout - std::chrono::milliseconds(500)) {
        reason = "no answer within " + std::to_string(kConnectTimeout.count()) + " s";
    } else {
        // The library says the same for an address where nothing listens
        // and for a broker that took the connection and closed it (or
        // failed its TLS handshake): a look of our own tells them apart.
        lock.unlock();
        const bool answers = tcp_answers(config_.server_uri, std::chrono::seconds(1));
        lock.lock();
        if (!answers) {
            reason = "nothing takes a connection there (" +
                     std::string(::MQTTClient_strerror(a.code)) + ")";
        } else if (config_.tls) {
            reason = "TLS: the handshake failed (is the broker's certificate trusted with "
                     "--cafile, and are --cert and --key right?)";
            refused = true;
        } else {
            end.closed_unanswered = true;
            reason = "the broker closed the connection without an answer";
        }
    }
    if (protocol_.fall_back(end)) {
        // The broker does not speak 5: at once with 3.1.1, on the next client.
        tell_(protocol_.fall_back_told(a.code));
        link_ = Link::Idle;
        return;
    }
    connect_failed(reason, refused);
}

std::size_t MqttAgent::take_acknowledgements(std::unique_lock<std::mutex>& lock,
                                             std::chrono::milliseconds wait) {
    // mutex_ held. client_ and in_flight_ are this thread's own.
    const MQTTClient h = client_->handle;
    lock.unlock();
    const auto read_once = [h](unsigned long ms) {
        char* topic = nullptr;
        int topic_length = 0;
        MQTTClient_message* message = nullptr;
        const int rc = ::MQTTClient_receive(h, &topic, &topic_length, &message, ms);
        // Nothing is subscribed: a message that comes all the same is dropped.
        if (message)
            ::MQTTClient_freeMessage(&message);
        if (topic)
            ::MQTTClient_free(topic);
        return rc != MQTTCLIENT_DISCONNECTED;
    };
    bool up = wait.count() == 0 || read_once(static_cast<unsigned long>(wait.count()));
    std::vector<uint64_t> done;
    while (up) {
        for (int i = 0; i < kReadRound && up; ++i)
            up = read_once(0);
        // A message the library no longer holds is complete: acknowledged.
        MQTTClient_deliveryToken* tokens = nullptr;
        ::MQTTClient_getPendingDeliveryTokens(h, &tokens);
        std::vector<int> pending;
        for (const MQTTClient_deliveryToken* t = tokens; t && *t != -1; ++t)
            pending.push_back(*t);
        if (tokens)
            ::MQTTClient_free(tokens);
        std::sort(pending.begin(), pending.end());
        const std::size_t before = done.size();
        std::erase_if(in_flight_, [&](const std::pair<int, uint64_t>& m) {
            if (std::binary_search(pending.begin(), pending.end(), m.first))
                return false;
            if (m.second != kNoLine)
                done.push_back(m.second);
            return true;
        });
        if (done.size() == before || in_flight_.empty())
            break;
    }
    if (up)
        up = ::MQTTClient_isConnected(h) != 0;
    lock.lock();
    for (const uint64_t number : done)
        spool_.acknowledge(number);
    if (!done.empty())
        send_paused_ = false;
    if (!up)
        connection_lost("");
    return done.size();
}

void MqttAgent::send_lines(std::unique_lock<std::mutex>& lock) {
    // mutex_ held.
    std::vector<LineSpool::Record> batch;
    const uint64_t from = send_from_;
    send_from_ = spool_.read(send_from_, window_ - std::min(in_flight_.size(), window_), batch);
    if (batch.empty()) {
        // A spool that cannot be read here now is tried again after the
        // next acknowledgement or connection, not at once over and over.
        if (send_from_ == from && from < spool_.next_number())
            send_paused_ = true;
        return;
    }
    const MQTTClient h = client_->handle;
    lock.unlock();
    std::size_t handed = 0;
    std::vector<uint64_t> sent_at_most_once;
    for (; handed < batch.size(); ++handed) {
        const LineSpool::Record& r = batch[handed];
        MQTTClient_deliveryToken token = 0;
        MQTTResponse sent = ::MQTTClient_publish5(
            h, config_.lines_topic.c_str(), static_cast<int>(r.payload.size()), r.payload.data(),
            config_.qos, 0, nullptr, &token);
        const int rc = code_of(sent);
        ::MQTTResponse_free(sent);
        if (rc != MQTTCLIENT_SUCCESS)
            break;
        if (config_.qos > 0)
            in_flight_.emplace_back(token, r.number);
        else
            sent_at_most_once.push_back(r.number);
    }
    lock.lock();
    // At QoS 0 a line written to the broker is as delivered as it gets.
    for (const uint64_t number : sent_at_most_once)
        spool_.acknowledge(number);
    if (handed < batch.size()) {
        // Not taken (the connection has just ended): handed over again
        // from here on the next connection.
        send_from_ = std::min(send_from_, batch[handed].number);
        send_paused_ = true;
    }
}

void MqttAgent::connection_lost(const std::string& why) {
    // mutex_ held.
    if (!stopping_)
        tell_("connection to " + config_.broker + " lost" + (why.empty() ? "" : ": " + why));
    // The next client sends again every line not acknowledged, from the oldest.
    client_.reset();
    in_flight_.clear();
    send_from_ = spool_.first_waiting();
    send_paused_ = false;
    link_ = Link::Idle; // at once, then with back-off
}

bool MqttAgent::publish_status(std::unique_lock<std::mutex>& lock, const std::string& payload) {
    // mutex_ held.
    const MQTTClient h = client_->handle;
    lock.unlock();
    MQTTClient_deliveryToken token = 0;
    MQTTResponse sent =
        ::MQTTClient_publish5(h, config_.status_topic.c_str(), static_cast<int>(payload.size()),
                              payload.data(), 1, 1, nullptr, &token);
    const int rc = code_of(sent);
    ::MQTTResponse_free(sent);
    lock.lock();
    if (rc != MQTTCLIENT_SUCCESS)
        return false;
    in_flight_.emplace_back(token, kNoLine);
    return true;
}

bool MqttAgent::serve(std::unique_lock<std::mutex>& lock) {
    // mutex_ held; connected.
    take_acknowledgements(lock, std::chrono::milliseconds(0));
    if (link_ != Link::Connected)
        return true;
    if (status_due_ && status_set_) {
        status_due_ = false;
        if (!publish_status(lock, status_payload(state_, reason_, device_, since_ms_)))
            status_due_ = true; // published at the next connection
        return true;
    }
    if (send_paused_ || send_from_ >= spool_.next_number())
        return false;
    if (in_flight_.size() < window_) {
        if (SteadyClock::now() < next_hand_over_)
            return false;
        send_lines(lock);
        next_hand_over_ = send_from_ >= spool_.next_number() ? SteadyClock::now() + kHandOverGap
                                                             : SteadyClock::time_point{};
        return true;
    }
    // The window is full and lines wait: the broker's acknowledgements as
    // they come.
    const std::size_t freed = take_acknowledgements(lock, ack_wait_);
    ack_wait_ = freed > 0 ? kAckWait : std::min(ack_wait_ * 2, kAckWaitMost);
    return true;
}

void MqttAgent::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (link_ == Link::Idle) {
            const std::shared_ptr<Attempt> a = start_attempt(lock);
            if (!a)
                continue;
            lock.unlock();
            bool ended = false;
            {
                std::unique_lock attempt_lock(a->mutex);
                a->changed.wait(attempt_lock, [&] { return a->ended || a->stop_asked; });
                ended = a->ended;
                if (!ended)
                    a->abandoned = true; // its thread destroys the client
            }
            lock.lock();
            attempt_.reset();
            if (!ended)
                abandoned_ = a;
            if (ended)
                attempt_ended(lock, *a);
            else
                link_ = Link::Idle;
            continue;
        }
        if (link_ == Link::Waiting) {
            if (SteadyClock::now() >= retry_at_)
                link_ = Link::Idle;
            else
                wake_.wait_until(lock, retry_at_);
            continue;
        }
        // Connected.
        if (serve(lock))
            continue;
        // The acknowledged position is written at each wake-up (a pwrite
        // when it moved).
        spool_.save_position();
        const SteadyClock::time_point tick = SteadyClock::now() + kPositionSave;
        if (!send_paused_ && send_from_ < spool_.next_number() && in_flight_.size() < window_) {
            hand_over_timed_ = true;
            wake_.wait_until(lock, std::min(next_hand_over_, tick));
            hand_over_timed_ = false;
        } else {
            wake_.wait_until(lock, tick);
        }
    }
    if (link_ == Link::Connected && client_ && SteadyClock::now() < goodbye_until_)
        say_goodbye(lock);
    thread_ended_ = true;
    thread_ended_cv_.notify_all();
}

void MqttAgent::connect_failed(const std::string& reason, bool refused) {
    // mutex_ held.
    backoff_ = backoff_.count() == 0 ? std::chrono::seconds(1) : std::min(backoff_ * 2, kMaxBackoff);
    retry_at_ = SteadyClock::now() + backoff_;
    link_ = Link::Waiting;
    tell_("cannot connect to " + config_.broker + ": " + reason + "; trying again in " +
          std::to_string(backoff_.count()) + " s");
    set_outcome(refused ? Outcome::Refused : Outcome::Unreachable);
}

bool MqttAgent::attempt_abandoned() const {
    std::shared_ptr<Attempt> a;
    {
        const std::lock_guard lock(mutex_);
        a = abandoned_;
    }
    if (!a)
        return false;
    const std::lock_guard lock(a->mutex);
    return !a->ended;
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

void MqttAgent::say_goodbye(std::unique_lock<std::mutex>& lock) {
    // mutex_ held; connected, stopping_.
    // The last lines taken go out, as many as the window allows, then the
    // status; what is not acknowledged by goodbye_until_ stays spooled.
    if (!send_paused_ && in_flight_.size() < window_)
        send_lines(lock);
    if (link_ == Link::Connected)
        publish_status(lock, goodbye_);
    while (link_ == Link::Connected && !in_flight_.empty() && SteadyClock::now() < goodbye_until_)
        take_acknowledgements(lock, std::chrono::milliseconds(10));
    if (client_ && ::MQTTClient_isConnected(client_->handle)) {
        const MQTTClient handle = client_->handle;
        lock.unlock();
        ::MQTTClient_disconnect(handle, 0);
        lock.lock();
    }
}

void MqttAgent::stop(const std::string& reason, std::chrono::milliseconds within) {
    flush();
    {
        const std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        stopping_ = true;
        state_ = State::Offline;
        reason_ = reason;
        since_ms_ = now_ms();
        goodbye_ = status_payload(state_, reason_, device_, since_ms_);
        goodbye_until_ = SteadyClock::now() + within;
        // An attempt under way is not waited for.
        if (attempt_) {
            const std::lock_guard attempt_lock(attempt_->mutex);
            attempt_->stop_asked = true;
            attempt_->changed.notify_all();
        }
    }
    wake_.notify_one();
    if (thread_.joinable()) {
        std::unique_lock lock(mutex_);
        // The library can hold the thread in a write the broker does not
        // take (a connection gone silent with its send buffer full) until
        // its keep-alive gives up: it is waited for a little past the
        // goodbye, not longer.
        if (within.count() > 0 &&
            !thread_ended_cv_.wait_until(lock, goodbye_until_ + kStopMargin,
                                         [this] { return thread_ended_; })) {
            stuck_ = true;
            tell_("the connection to " + config_.broker + " did not end within " +
                  std::to_string((within + kStopMargin).count()) +
                  " ms: what the broker has not acknowledged stays spooled");
            thread_.detach();
        } else {
            lock.unlock();
            thread_.join();
        }
    }
    const std::lock_guard lock(mutex_);
    spool_.save_position();
}

bool MqttAgent::stuck() const {
    const std::lock_guard lock(mutex_);
    return stuck_;
}

} // namespace tarvex::cli
