#include "window/ports/connection_state.h"

#include "settings/port_map.h"

namespace tarvex {

ConnectionState::ConnectionState(std::function<QTime()> now) : now_(std::move(now)) {}

void ConnectionState::connecting(const QString& port, const QString& device) {
    phase_ = Phase::Connecting;
    port_ = port;
    device_ = device;
    reason_.clear();
    waiting_ = false;
    reconnecting_ = false;
    reconnected_ = QTime();
}

void ConnectionState::reconnecting(const QString& port, const QString& device) {
    connecting(port, device);
    reconnecting_ = true;
}

void ConnectionState::stopping() {
    phase_ = Phase::Stopping;
    waiting_ = false;
    reconnecting_ = false;
    reconnected_ = QTime();
}

void ConnectionState::opened(const QString& device) {
    // After the operator's stop the opening worker is on its way out; any
    // other state means this report belongs to the connection now wanted
    // (a replaced worker's own failure may have come just before it).
    if (phase_ == Phase::Stopping)
        return;
    phase_ = Phase::Connected;
    device_ = device;
    since_ = now_();
    if (reconnecting_)
        reconnected_ = since_;
}

void ConnectionState::failed(const QString& device, int error, const QString& holder) {
    switch (phase_) {
    case Phase::Connecting:
    case Phase::Connected:
        phase_ = phase_ == Phase::Connected ? Phase::Lost : Phase::OpenFailed;
        device_ = device;
        reason_ = open_failure_reason(device, error, holder);
        lost_ended_ = false;
        if (phase_ == Phase::Lost)
            lost_at_ = now_();
        break;
    case Phase::Stopping: // the operator had let it go already
    case Phase::NotConnected:
    case Phase::Lost:
    case Phase::OpenFailed:
        break;
    }
}

bool ConnectionState::ended() {
    switch (phase_) {
    case Phase::Stopping:
    case Phase::Connected: // closed without a loss: nothing is connected
        phase_ = Phase::NotConnected;
        return false;
    case Phase::Lost: {
        const bool first = !lost_ended_;
        lost_ended_ = true;
        return first;
    }
    case Phase::Connecting: // the end of a worker the new one replaced
    case Phase::NotConnected:
    case Phase::OpenFailed:
        return false;
    }
    return false;
}

QString ConnectionState::text() const {
    switch (phase_) {
    case Phase::NotConnected:
        return QStringLiteral("not connected");
    case Phase::Connecting:
        return QStringLiteral("connecting to %1 (%2)").arg(port_, device_);
    case Phase::Connected: {
        const QString hms = QStringLiteral("HH:mm:ss");
        QString text = QStringLiteral("connected to %1 (%2) since %3")
                           .arg(port_, device_, since_.toString(hms));
        if (reconnected_.isValid())
            text += QStringLiteral("; reconnected %1 after a loss at %2")
                        .arg(reconnected_.toString(hms), lost_at_.toString(hms));
        return text;
    }
    case Phase::Stopping:
        return QStringLiteral("stopping");
    case Phase::Lost:
        return QStringLiteral("lost %1: %2").arg(port_, reason_) +
               (waiting_ ? QStringLiteral(" Reconnects when it returns.") : QString());
    case Phase::OpenFailed:
        return QStringLiteral("could not open %1: %2").arg(port_, reason_);
    }
    return {};
}

} // namespace tarvex
