#pragma once
// The connection's state in words, for the connect button's tool tip and
// accessible description: the caption colour alone says little to someone
// new or colour-blind.
//
// The window tells it what happens, in the order it happens: the operator's
// clicks (connecting, stopping) and the worker's reports as the bridge
// delivers them (opened, failed, ended). Reports of a worker the operator
// has already replaced come before the new worker's own and are told apart
// by the state they arrive in.

#include <QString>
#include <QTime>
#include <functional>

namespace tarvex {

class ConnectionState {
public:
    enum class Phase { NotConnected, Connecting, Connected, Stopping, Lost, OpenFailed };

    // `now` gives the time of day a connection counts as opened from.
    explicit ConnectionState(std::function<QTime()> now = &QTime::currentTime);

    // The operator asked for a connection on `port` (e.g. "COM1"), which
    // opens `device`. Forgets an earlier loss.
    void connecting(const QString& port, const QString& device);
    // The same, asked by the wait for a lost device that has returned: once
    // open, the state tells of the loss it recovered from until the next
    // click.
    void reconnecting(const QString& port, const QString& device);
    // The operator asked the running connection to stop. Forgets an earlier
    // loss.
    void stopping();
    // The worker has the port `device` open.
    void opened(const QString& device);
    // The worker could not open `device`, or lost it, with errno `error`.
    void failed(const QString& device, int error, const QString& holder = {});
    // The worker has closed the port. Returns true when the connection it
    // closed had been open and ended because the device went away while the
    // operator still wanted it; false otherwise (a failed open, the
    // operator's stop, or the report of a worker already replaced).
    bool ended();
    // Shown after the loss while the window waits for the device to return.
    void set_waiting(bool waiting) { waiting_ = waiting; }

    Phase phase() const { return phase_; }
    // The device of the last connection (as opened, or as resolved when it
    // did not open).
    const QString& device() const { return device_; }

    // The state as a sentence: "not connected", "connecting to COM1
    // (/dev/ttyUSB0)", "connected to COM1 (/dev/ttyUSB0) since 09:41:07",
    // "stopping", "lost COM1: <reason>", "could not open COM1: <reason>";
    // after a reconnection, "; reconnected 09:41:07 after a loss at
    // 09:40:55" follows until the next click.
    QString text() const;
    // The time of day of the last loss (invalid before one).
    QTime lost_at() const { return lost_at_; }

private:
    std::function<QTime()> now_;
    Phase phase_ = Phase::NotConnected;
    QString port_;
    QString device_;
    QString reason_;
    QTime since_;
    bool waiting_ = false;
    bool lost_ended_ = false; // ended() has reported this loss
    QTime lost_at_;           // when the last loss was reported
    bool reconnecting_ = false; // this attempt follows a loss
    QTime reconnected_;       // when that attempt opened; invalid before
};

} // namespace tarvex
