#pragma once
// The window side of a connection: owns the mailbox the window posts into
// and the event queue the worker fills, keeps the two caption flags, and
// turns the worker's events into changes of the window on its own thread.
//
// Events are applied in order, in batches, one batch a frame of the window:
// the queue's wake-up descriptor turns readable when an event comes after a
// quiet spell (taken at once), and while lines stream faster than 20 a
// second one timer tick per stream frame (100 ms) takes what came. An event
// someone may be waiting for (a line after a pause in its log, a status
// line, a port's report) wakes the bridge again within a stream: it is
// taken at once, or kBatchMs after the last batch. Nothing but that
// descriptor and the queue's mutex passes between the worker's thread and
// the window's.

#include <QElapsedTimer>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "link/event_queue.h"
#include "link/link_events.h"
#include "link/mailbox.h"

namespace tarvex {

// A flag as a caption colour. None is the window text colour before first
// use; only Red counts as set.
enum class FlagColour : uint8_t { None, Red, Blue, Black };

// What the bridge changes on the window's thread.
class ArmTarget {
public:
    virtual void clear_log(Log log) = 0;
    // Appends lines, in order, to one log. `arrived[i]`, when there, is the
    // moment line i arrived (ms since the epoch; 0: not known).
    virtual void add_lines(Log log, const QStringList& lines,
                           std::span<const int64_t> arrived) = 0;
    virtual void set_uid(const QString& uid) = 0;
    // A flag changed from the worker's side; repaint both captions.
    virtual void flags_changed() = 0;
    // `holder`: the process seen holding a busy device ("PID 4242 (cat)"),
    // empty when none was seen.
    virtual void port_failed(const QString& device, int error, const QString& holder) = 0;
    // The port `device` is open and configured.
    virtual void connection_opened(const QString& device) = 0;
    // The worker has closed the port and written its stop line.
    virtual void connection_ended() = 0;
    // A batch is applied: what it changed may be shown now, in one frame.
    virtual void batch_done() {}

protected:
    ~ArmTarget() = default;
};

class ArmBridge : public QObject {
    Q_OBJECT
public:
    // `target` must outlive the bridge; it is only called on the bridge's
    // thread (the window's). Every function here is for that thread too,
    // except what the worker does through mailbox() and events().
    // `stream_frame`: how often batches are taken while lines stream.
    explicit ArmBridge(ArmTarget& target, QObject* parent = nullptr,
                       std::chrono::milliseconds stream_frame = kStreamFrame);

    // What a worker is built with: the window's requests and the queue for
    // its events.
    Mailbox& mailbox() { return mailbox_; }
    EventQueue& events() { return events_; }

    FlagColour run_flag() const { return run_flag_; }
    FlagColour send_flag() const { return send_flag_; }

    // Connect: the run flag turns red. Returns the new connection's number
    // for its worker; workers of older numbers end.
    uint64_t want_connection();
    // Disconnect: a red run flag turns blue and the worker ends. Returns
    // false, changing nothing, when the flag was not red (a worker that lost
    // its port has turned it black, and black it stays).
    bool drop_connection();

    // Queues the command text: the send flag turns red. The requests of one
    // turn of the event loop make one command, posted to the mailbox when
    // the turn is over and carrying the text the command box has then. A
    // request made after the worker has taken the last one keeps the flag
    // red until the worker has taken this one too.
    void request_send();
    // The same with a new command text, set in the same step.
    void request_send(const QString& text);
    // The command box's text. A request still waiting (not yet taken by the
    // worker) follows it.
    void set_command_text(const QString& text);
    QString command_text() const { return command_; }
    // The command waiting to be posted or taken, as text; nothing when none
    // waits.
    std::optional<QString> queued_command() const;

    // Applies every queued event, in order, to the target. The bridge does
    // this on its own when the worker wakes it.
    void drain();

    // A change someone may be waiting for reaches the window at most this
    // long after the batch before it (a frame of the received log: each
    // batch is painted in its own turn); after a quiet spell it goes
    // through at once.
    static constexpr int kBatchMs = 33;
    // While lines stream faster than 20 a second (EventQueue::kStreamGap),
    // the batches come one a stream frame: 10 frames a second.
    static constexpr std::chrono::milliseconds kStreamFrame{100};

protected:
    // While a request of this turn waits (the filter is on the application
    // only then): the first timer, socket notifier, queued call or exposure
    // delivered after the turn posts it before its own work, so that no
    // batch, paint or timer of the window goes out first. None of them is
    // delivered within a turn.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // On a wake-up: drains at once unless the last drain was less than
    // kBatchMs ago (then the tick comes kBatchMs after it), and ticks on
    // while events stream.
    void drain_paced();
    // The next tick in `ms`, unless one is due sooner.
    void tick_within(int ms);
    // Posts this turn's request to the mailbox: once the turn is over,
    // before whatever comes next (see eventFilter), or at the latest by a
    // queued call.
    void post_request();
    // Every stream frame while events stream in; stops on a tick that
    // finds nothing, after which the next event wakes the bridge again.
    void tick();

    ArmTarget& target_;
    Mailbox mailbox_;
    EventQueue events_;

    FlagColour run_flag_ = FlagColour::None;
    FlagColour send_flag_ = FlagColour::None;
    uint64_t connection_ = 0;   // the connection last wanted
    uint64_t last_request_ = 0; // the number of the last request posted
    bool post_due_ = false;     // a request of this turn is still to be posted
    QString command_;

    const int stream_frame_ms_;
    QElapsedTimer drained_; // since the last drain
    QSocketNotifier wake_;  // on events_.wake_fd()
    QTimer tick_;           // single shot, set anew after each batch
};

} // namespace tarvex
