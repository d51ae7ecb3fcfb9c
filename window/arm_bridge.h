#pragma once
// The window side of a connection: implements what the worker needs of the
// window (tarvex::ArmView) without ever touching a widget from the worker's
// thread.
//
// The two flags live in atomics and the command text and port caption in a
// copy the window keeps current, so the worker reads them without waiting on
// the window's thread. Changes the worker makes (logs, UID, flag colours, a
// failed port) are queued in order and applied on the window's thread by one
// posted call per batch.

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "link/arm_view.h"

namespace tarvex {

// A flag as a caption colour. None is the window text colour before first
// use; only Red counts as set.
enum class FlagColour : uint8_t { None, Red, Blue, Black };

// What the bridge changes on the window's thread.
class ArmTarget {
public:
    virtual void clear_log(Log log) = 0;
    // Appends lines, in order, to one log.
    virtual void add_lines(Log log, const QStringList& lines) = 0;
    virtual void set_uid(const QString& uid) = 0;
    // A flag changed from the worker's side; repaint both captions.
    virtual void flags_changed() = 0;
    virtual void port_failed(const QString& device, int error) = 0;
    // The port `device` is open and configured.
    virtual void connection_opened(const QString& device) = 0;
    // The worker has closed the port and written its stop line.
    virtual void connection_ended() = 0;

protected:
    ~ArmTarget() = default;
};

class ArmBridge : public QObject, public ArmView {
    Q_OBJECT
public:
    // `target` must outlive the bridge; it is only called on the bridge's
    // thread (the window's).
    explicit ArmBridge(ArmTarget& target, QObject* parent = nullptr);

    // Window side: flags, command text and port caption.
    FlagColour run_flag() const { return run_flag_.load(); }
    void set_run_flag(FlagColour c) { run_flag_.store(c); }
    // Sets the run flag to `to` if it is `from`. Returns whether it did.
    bool change_run_flag(FlagColour from, FlagColour to) {
        return run_flag_.compare_exchange_strong(from, to);
    }
    FlagColour send_flag() const { return send_flag_.load(); }
    void set_send_flag(FlagColour c) { send_flag_.store(c); }
    // Raises the send flag for the command text as it now stands. A request
    // made after the worker has taken the text keeps the flag red, so it is
    // sent on the next pass instead of being lost.
    void request_send();
    // The same with a new command text, set in the same step.
    void request_send(const QString& text);
    void set_command_text(const QString& text);
    void set_port_caption(const QString& caption);

    // Applies every queued change, in order, to the target. Window's thread
    // only; a posted call does this on its own.
    void drain();

    // Changes reach the window at most this often while they stream in; a
    // change after a quiet spell goes through at once.
    static constexpr int kBatchMs = 16;

    // Worker side (tarvex::ArmView): never blocks on the window's thread.
    bool run_flag_red() const override { return run_flag_.load() == FlagColour::Red; }
    void set_run_flag_black() override;
    bool send_flag_red() const override { return send_flag_.load() == FlagColour::Red; }
    void set_send_flag_black() override;
    std::u16string command_text() const override;
    std::u16string port_caption() const override;
    void clear_log(Log log) override;
    void add_line(Log log, const std::u16string& line) override;
    void set_uid(const std::u16string& uid) override;
    void port_failed(const std::string& device, int error) override;
    void port_opened(const std::string& device) override;
    void connection_ended() override;

private:
    struct Change {
        enum class Kind : uint8_t { Clear, Add, Uid, Flags, PortFailed, Opened, Ended } kind;
        Log log = Log::Info;
        QString text; // the line, the UID or the device
        int error = 0;
    };
    void queue(Change change);
    // Posted when changes come after a quiet spell: drains at once unless
    // the last drain was less than a batch time ago, and ticks on.
    void drain_paced();
    // Every batch time while changes stream in; stops on a tick that finds
    // nothing, after which the next change is posted again.
    void tick();

    ArmTarget& target_;
    std::atomic<FlagColour> run_flag_{FlagColour::None};
    std::atomic<FlagColour> send_flag_{FlagColour::None};

    mutable std::mutex texts_mutex_; // guards command_, port_, requests_ and taken_
    std::u16string command_;
    std::u16string port_;
    uint64_t requests_ = 0;      // send requests made by the window
    mutable uint64_t taken_ = 0; // requests_ when the worker last took the text

    std::mutex queue_mutex_; // guards pending_ and ticking_
    std::vector<Change> pending_;
    bool ticking_ = false; // tick_ runs and takes what comes: no post needed

    // Window's thread only.
    QElapsedTimer drained_; // since the last drain
    QTimer tick_;
};

} // namespace tarvex
