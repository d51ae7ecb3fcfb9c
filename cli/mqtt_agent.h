#pragma once
// tarvex-cli publish's side of the broker, on the Paho MQTT library: a
// client with its file persistence as the spool (every message not yet
// acknowledged is on disk from the moment it is published, and what an
// earlier run left there goes out first), a connection kept up by a thread
// of its own with back-off, the retained status topic and its last will.
// A client whose memory of an unacknowledged message can no longer be
// trusted (see MqttAgent::run) is set aside for a fresh one on the same
// spool, which takes the message from its file.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cli/mqtt_protocol.h"
#include "cli/publish_config.h"

namespace mqtt {
class async_client;
class connect_options;
class token;
} // namespace mqtt

namespace tarvex::cli {

// Messages and bytes in a spool folder (the files the library keeps there).
struct SpoolUse {
    uint64_t messages = 0;
    uint64_t bytes = 0;
};

// Makes (0700) or checks `state_dir`/publish/`client_id`: each of the last
// two must be a folder of our own, not a symbolic link, that we can write.
// Returns the spool folder's path, or an empty one with `error` set.
std::string prepare_spool(const std::string& state_dir, const std::string& client_id,
                          std::string& error);

// What the spool folder holds now, counted from its files.
SpoolUse measure_spool(const std::string& folder);

class MqttAgent {
public:
    // Told from any thread (the library's included), never blocking: what
    // the agent has to say ("connected to ...", a refusal with the
    // broker's reason, lines lost to a full spool).
    using Tell = std::function<void(const std::string& message)>;

    enum class State { Online, ReaderLost, Offline };

    // `spool` is prepare_spool's folder.
    MqttAgent(PublishConfig config, std::string spool, Tell tell);
    // As stop() with no time to wait, when not stopped yet.
    ~MqttAgent();
    MqttAgent(const MqttAgent&) = delete;
    MqttAgent& operator=(const MqttAgent&) = delete;

    // Opens the spool (taking in what an earlier run left) and starts
    // connecting. Returns false with `error` set when the library refuses
    // the client.
    bool start(std::string& error);

    // Publishes one message on the lines topic. Returns false when it is
    // lost (the spool full): counted in lost(), told.
    bool publish_line(const std::string& payload);

    // Sets the status topic's state (retained): now, and again at each
    // connection to the broker. `device` is the device path or empty.
    void set_status(State state, const std::string& reason, const std::string& device);

    // Ends the run: the status "offline" with `reason`, then a clean
    // disconnection when connected, waiting at most `within`; never waits
    // for a connection under way. Unacknowledged messages stay spooled.
    void stop(const std::string& reason, std::chrono::milliseconds within);

    // How the latest connection attempt ended.
    enum class Outcome {
        Pending,     // none has ended yet
        Connected,   // connected (and still, or lost since)
        Refused,     // the broker said no (its CONNACK), or TLS failed
        Unreachable, // no answer: no route, nothing listening, a time-out
    };
    Outcome outcome() const;
    // Readable (an eventfd) each time outcome() changes; read it to clear.
    int outcome_fd() const { return outcome_fd_; }

    // Lines lost to the spool's bounds in this run.
    uint64_t lost() const { return lost_.load(); }
    // True while connected to the broker.
    bool connected() const;

private:
    struct Listener;
    void run();                                   // the connection thread
    // A client on the spool folder (taking in what is there), with the
    // connection-lost handler set. Returns it, or null with `error` set.
    std::unique_ptr<mqtt::async_client> make_client(std::string& error);
    // The connection thread, mutex_ not held: a fresh client, `why` told.
    // Returns whether it was made.
    bool replace_client(const std::string& why);
    std::string status_payload(State state, const std::string& reason,
                               const std::string& device, int64_t since_ms) const;
    void publish_status_locked();                 // mutex_ held
    void count_loss(const std::string& why);
    void delivered(std::size_t bytes);
    void connect_failed(const std::string& reason, bool refused);
    void set_outcome(Outcome o);    // mutex_ held

    PublishConfig config_;
    std::string spool_;
    Tell tell_;
    // The MQTT version: changed only by the connection thread.
    MqttProtocol protocol_{config_.mqtt_version};
    // Guards client_ against its replacement while another thread
    // publishes through it. Taken before mutex_ when both are held, never
    // after it, and never by the library's callbacks.
    std::mutex client_mutex_;
    // Written only by the connection thread (under client_mutex_), which
    // may therefore read it without the lock.
    std::unique_ptr<mqtt::async_client> client_;
    std::unique_ptr<Listener> delivery_;  // counts acknowledged messages
    std::unique_ptr<Listener> status_sent_; // a status publication's end
    std::unique_ptr<Listener> connecting_; // a connection attempt's end
    // Raised at each replacement: a set-aside client's handlers do nothing.
    std::atomic<uint64_t> generation_{0};

    mutable std::mutex mutex_; // guards everything below up to the thread
    std::condition_variable wake_;
    enum class Link { Idle, Connecting, Connected, Waiting } link_ = Link::Idle;
    bool stopping_ = false;
    // A publication failed: the client's copy of a message it keeps for
    // resending may be freed memory, so it must not connect again.
    bool untrusted_ = false;
    bool status_due_ = false;     // publish the status at the next chance
    bool status_set_ = false;     // set_status was called: there is a status to publish
    std::string connect_error_;   // why the last attempt failed
    std::chrono::steady_clock::time_point retry_at_{};
    std::chrono::seconds backoff_{0};
    State state_ = State::Offline;
    std::string reason_ = "starting";
    std::string device_;
    int64_t since_ms_ = 0;
    uint64_t spooled_messages_ = 0; // this run's, not yet acknowledged
    uint64_t spooled_bytes_ = 0;
    SpoolUse earlier_;              // an earlier run's, until this run's first acknowledgement
    Outcome outcome_ = Outcome::Pending;
    std::thread thread_;
    int outcome_fd_ = -1;

    std::atomic<uint64_t> lost_{0};
    std::chrono::steady_clock::time_point last_loss_told_{};
    bool losing_ = false;           // lines are being lost now (mutex_)
};

} // namespace tarvex::cli
