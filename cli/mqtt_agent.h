#pragma once
// tarvex-cli publish's side of the broker, on the Paho MQTT C library's
// synchronous client: the lines go into a queue on disk of our own
// (LineSpool) the moment they are read, and a thread of the agent's own
// hands them from there to the library, at most kWindow at a time, each
// leaving the queue when the broker acknowledges it; what an earlier run
// left there goes out first. That thread is the only one that drives the
// library while connected: it writes the lines to the broker itself and
// reads the broker's acknowledgements at each hand-over (or, while the
// window is full, as they come), so a message costs no hand-over between
// threads. The library keeps only those in flight, in memory. The same
// thread keeps the connection up with back-off, and the retained status
// topic with its last will. Each connection is made on a fresh client (its
// attempt on a thread of its own, as the library's connect blocks for up
// to its time-out), which sends again from the oldest line the broker has
// not acknowledged.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/line_spool.h"
#include "cli/mqtt_protocol.h"
#include "cli/publish_config.h"

namespace tarvex::cli {

// Makes (0700) or checks `state_dir`/publish/`client_id`: each of the last
// two must be a folder of our own, not a symbolic link, that we can write.
// Returns the spool folder's path, or an empty one with `error` set.
std::string prepare_spool(const std::string& state_dir, const std::string& client_id,
                          std::string& error);

// Messages an earlier version's spool (the MQTT library's own files, a
// folder of them per broker) left in the spool folder: 0 when none.
uint64_t library_spool_messages(const std::string& folder);

class MqttAgent {
public:
    // Told from the calling thread or the agent's own, never blocking: what
    // the agent has to say ("connected to ...", a refusal with the
    // broker's reason, lines lost to a full spool).
    using Tell = std::function<void(const std::string& message)>;

    enum class State { Online, ReaderLost, Offline };

    // Lines handed to the library and not yet acknowledged, at most: well
    // under its 65,535 message ids, and enough to keep a link busy.
    static constexpr std::size_t kWindow = 500;

    // `spool` is prepare_spool's folder.
    MqttAgent(PublishConfig config, std::string spool, Tell tell);
    // As stop() with no time to wait, when not stopped yet.
    ~MqttAgent();
    MqttAgent(const MqttAgent&) = delete;
    MqttAgent& operator=(const MqttAgent&) = delete;

    // Opens the spool (taking in what an earlier run left, telling what
    // was damaged in it) and starts connecting. Returns false with `error`
    // set when the spool cannot be read or the library refuses the client.
    bool start(std::string& error);

    // Takes one message for the lines topic: kept in memory until flush()
    // (called here too once a batch is long). One thread only.
    void publish_line(std::string payload);
    // Appends the lines taken since the last flush to the spool in one
    // write and wakes the sending thread once. Lines past the spool's
    // bounds (or refused by the disk) are lost: counted in lost(), told.
    // The thread that calls publish_line.
    void flush();

    // Sets the status topic's state (retained): published as soon as
    // connected, and again at each connection to the broker. `device` is
    // the device path or empty.
    void set_status(State state, const std::string& reason, const std::string& device);

    // Ends the run: flushes, then when connected hands the library what it
    // can of the spool, the status "offline" with `reason`, and disconnects
    // cleanly, waiting at most `within` (and half a second more for the
    // connection thread); never waits for a connection under way. What is
    // not acknowledged stays spooled.
    void stop(const std::string& reason, std::chrono::milliseconds within);
    // True after a stop() that left the connection thread in the library
    // (a write to a broker gone silent): the agent must then never be
    // destroyed, and the process should end without its exit handlers.
    bool stuck() const;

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

    // Lines lost to the spool's bounds (or its disk) in this run.
    uint64_t lost() const { return lost_.load(); }
    // True after stop() while a connection attempt it did not wait for is
    // still in the library (a broker that takes the connection and never
    // answers): the process should then end without its exit handlers,
    // which could pull the library's (and its TLS library's) state from
    // under the attempt.
    bool attempt_abandoned() const;
    // True while connected to the broker (a connection that ended while
    // no line was in flight is noticed within a second).
    bool connected() const;

private:
    struct Client;
    struct Attempt;
    void run(); // the connection thread
    // An attempt's own thread: blocks in the library's connect, then hands
    // its end over (or, abandoned, destroys the client).
    static void connect_attempt(const std::shared_ptr<Attempt>& a);
    // A fresh client for the MQTT version now in use, with no persistence
    // of its own. Returns it, or null with `error` set.
    std::unique_ptr<Client> make_client(std::string& error);
    // Starts an attempt on a fresh client (mutex_ held, given back while
    // the client is made). Returns it, or null when no client could be made
    // (told, and tried again after the back-off).
    std::shared_ptr<Attempt> start_attempt(std::unique_lock<std::mutex>& lock);
    // Takes the end of `attempt` in (mutex_ held, given back around the
    // library's calls): connected, falling back to 3.1.1, or waiting.
    void attempt_ended(std::unique_lock<std::mutex>& lock, Attempt& attempt);
    // The connection thread while connected (mutex_ held, given back around
    // the library's calls): reads the acknowledgements that came, publishes
    // the status when due, hands lines over when due. Returns true when it
    // did something that may be followed at once by more.
    bool serve(std::unique_lock<std::mutex>& lock);
    // Reads what the broker sent, waiting up to `wait` (0: what has come
    // already), and acknowledges in the spool each line the library holds
    // no more. Returns how many were acknowledged. mutex_ held, given back.
    std::size_t take_acknowledgements(std::unique_lock<std::mutex>& lock,
                                      std::chrono::milliseconds wait);
    // Hands the library the spool's next lines, as many as the window
    // allows (mutex_ held, given back while they are written).
    void send_lines(std::unique_lock<std::mutex>& lock);
    // Publishes `payload` on the status topic, retained, at QoS 1, its
    // acknowledgement awaited with the lines'. Returns false when the
    // library did not take it (the connection ended). mutex_ held, given back.
    bool publish_status(std::unique_lock<std::mutex>& lock, const std::string& payload);
    // The connection ended under us: told, the client dropped, a new
    // attempt at once (mutex_ held).
    void connection_lost(const std::string& why);
    // The end of a connection at the stop (the connection thread, mutex_
    // held, given back around the library's calls): the lines the window
    // takes, the status goodbye_, acknowledgements until goodbye_until_,
    // a DISCONNECT.
    void say_goodbye(std::unique_lock<std::mutex>& lock);
    // The connect options and CONNECT properties for `client` (mutex_
    // held); the texts they point to are the client's.
    void fill_connect_options(Client& client) const;
    std::string status_payload(State state, const std::string& reason,
                               const std::string& device, int64_t since_ms) const;
    void count_loss(const std::string& why);      // mutex_ held
    void connect_failed(const std::string& reason, bool refused); // mutex_ held
    void set_outcome(Outcome o);                  // mutex_ held

    PublishConfig config_;
    std::string spool_folder_;
    Tell tell_;
    // The MQTT version: changed only by the connection thread.
    MqttProtocol protocol_{config_.mqtt_version};
    // The connected client: used only by the connection thread while it
    // runs (and by the destructor after it ended): no lock.
    std::unique_ptr<Client> client_;
    // Lines handed to client_ and not acknowledged, oldest first: the
    // library's delivery token of each and its number in the spool.
    // The connection thread's own.
    std::vector<std::pair<int, uint64_t>> in_flight_;
    // How long the thread waits for acknowledgements while the window is
    // full: short while they come, longer while they do not (its own).
    std::chrono::milliseconds ack_wait_{2};
    // Lines taken since the last flush (the reading thread's own).
    std::vector<std::string> pending_;

    mutable std::mutex mutex_; // guards everything below up to the thread
    std::condition_variable wake_;
    LineSpool spool_;
    uint64_t send_from_ = 0;        // the spool's next line to hand the library
    std::size_t window_ = kWindow;  // lines in flight at most: kWindow, or fewer if the broker says
    // While the spool holds no backlog, lines go to the library once a
    // hand-over gap, not at each flush: the thread then wakes a batch at a
    // time.
    std::chrono::steady_clock::time_point next_hand_over_{};
    bool hand_over_timed_ = false;  // the thread sleeps until next_hand_over_
    bool send_paused_ = false;      // the spool could not be read: wait for an
                                    // acknowledgement or a connection
    enum class Link { Idle, Connecting, Connected, Waiting } link_ = Link::Idle;
    std::shared_ptr<Attempt> attempt_;   // the attempt under way (Connecting)
    std::shared_ptr<Attempt> abandoned_; // the attempt left to its thread at the stop
    bool stopping_ = false;
    std::string goodbye_;                                  // the status published at the stop
    std::chrono::steady_clock::time_point goodbye_until_{}; // acknowledgements awaited until then
    bool thread_ended_ = false;                            // the connection thread has left run()
    std::condition_variable thread_ended_cv_;
    bool stuck_ = false;                                   // stop() left the thread in the library
    bool status_due_ = false;     // publish the status at the next chance
    bool status_set_ = false;     // set_status was called: there is a status to publish
    std::chrono::steady_clock::time_point retry_at_{};
    std::chrono::seconds backoff_{0};
    State state_ = State::Offline;
    std::string reason_ = "starting";
    std::string device_;
    int64_t since_ms_ = 0;
    Outcome outcome_ = Outcome::Pending;
    std::thread thread_;
    int outcome_fd_ = -1;

    std::atomic<uint64_t> lost_{0};
    std::chrono::steady_clock::time_point last_loss_told_{};
    bool losing_ = false;           // lines are being lost now (mutex_)
};

} // namespace tarvex::cli
