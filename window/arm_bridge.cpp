#include "window/arm_bridge.h"

#include <type_traits>
#include <utility>
#include <variant>

#include "window/command_bytes.h"

namespace tarvex {

namespace {

// Status lines are in the locale's encoding (its time of day); frames and
// reply lines are one byte per character.
QString decode(Log log, const std::string& bytes) {
    const auto size = static_cast<qsizetype>(bytes.size());
    return log == Log::Info ? QString::fromLocal8Bit(bytes.data(), size)
                            : QString::fromLatin1(bytes.data(), size);
}

} // namespace

ArmBridge::ArmBridge(ArmTarget& target, QObject* parent)
    : QObject(parent), target_(target), events_([this] {
          // On the worker's thread: a queued call, never a wait.
          QMetaObject::invokeMethod(this, [this] { drain_paced(); }, Qt::QueuedConnection);
      }) {
    tick_.setInterval(kBatchMs);
    connect(&tick_, &QTimer::timeout, this, &ArmBridge::tick);
}

uint64_t ArmBridge::want_connection() {
    run_flag_ = FlagColour::Red;
    connection_ = mailbox_.want_connection();
    return connection_;
}

bool ArmBridge::drop_connection() {
    if (run_flag_ != FlagColour::Red)
        return false;
    run_flag_ = FlagColour::Blue;
    mailbox_.drop_connection();
    return true;
}

void ArmBridge::request_send() {
    CommandBytes bytes = command_bytes(command_);
    if (posted_this_turn_) {
        // The worker, woken at once, may have taken this turn's command
        // already; this request is that command then, not a second frame.
        if (mailbox_.replace_pending(std::move(bytes.bytes), bytes.refused))
            send_flag_ = FlagColour::Red;
        return;
    }
    last_request_ = mailbox_.post_command(std::move(bytes.bytes), bytes.refused);
    send_flag_ = FlagColour::Red;
    posted_this_turn_ = true;
    QMetaObject::invokeMethod(this, [this] { posted_this_turn_ = false; }, Qt::QueuedConnection);
}

void ArmBridge::request_send(const QString& text) {
    command_ = text;
    request_send();
}

void ArmBridge::set_command_text(const QString& text) {
    if (text == command_)
        return;
    command_ = text;
    if (send_flag_ == FlagColour::Red) {
        CommandBytes bytes = command_bytes(command_);
        mailbox_.replace_pending(std::move(bytes.bytes), bytes.refused);
    }
}

std::optional<QString> ArmBridge::queued_command() const {
    const std::optional<Mailbox::Command> waiting = mailbox_.pending();
    if (!waiting)
        return std::nullopt;
    return decode(Log::Send, waiting->bytes);
}

void ArmBridge::drain_paced() {
    if (!drained_.isValid() || drained_.elapsed() >= kBatchMs)
        drain();
    events_.start_polling();
    if (!tick_.isActive())
        tick_.start();
}

void ArmBridge::tick() {
    if (events_.stop_polling_if_idle()) {
        // Quiet: the next event posts a call again.
        tick_.stop();
        return;
    }
    drain();
}

void ArmBridge::drain() {
    drained_.start();
    std::vector<LinkEvent> batch = events_.take();
    QStringList lines;
    Log lines_log = Log::Info;
    const auto flush = [&] {
        if (!lines.isEmpty())
            target_.add_lines(lines_log, lines);
        lines.clear();
    };
    // Only the last UID of a batch can be seen: the ones before it would be
    // replaced within this same turn of the event loop, unseen and unclicked.
    std::size_t last_uid = batch.size();
    for (std::size_t i = 0; i < batch.size(); ++i)
        if (std::holds_alternative<UidFound>(batch[i]))
            last_uid = i;
    bool flags = false;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (auto* added = std::get_if<LineAdded>(&batch[i])) {
            if (added->log != lines_log)
                flush();
            lines_log = added->log;
            lines.append(decode(added->log, added->line));
            continue;
        }
        flush();
        std::visit(
            [&](auto& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, LogCleared>) {
                    target_.clear_log(e.log);
                } else if constexpr (std::is_same_v<E, UidFound>) {
                    if (i == last_uid)
                        target_.set_uid(QString::fromLatin1(e.uid.data(),
                                                            static_cast<qsizetype>(e.uid.size())));
                } else if constexpr (std::is_same_v<E, CommandTaken>) {
                    // A newer request still waits: the flag stays red for it.
                    if (e.request == last_request_ && send_flag_ == FlagColour::Red) {
                        send_flag_ = FlagColour::Black;
                        flags = true;
                    }
                } else if constexpr (std::is_same_v<E, PortFailed>) {
                    // Only the connection still wanted fails: a blue (stop
                    // asked) stays blue, and a worker making way for a newer
                    // connection leaves that one's red alone.
                    if (e.connection == connection_ && run_flag_ == FlagColour::Red) {
                        run_flag_ = FlagColour::Black;
                        flags = true;
                    }
                    target_.port_failed(QString::fromLocal8Bit(e.device.data(),
                                                               static_cast<qsizetype>(e.device.size())),
                                        e.error);
                } else if constexpr (std::is_same_v<E, PortOpened>) {
                    target_.connection_opened(QString::fromLocal8Bit(
                        e.device.data(), static_cast<qsizetype>(e.device.size())));
                } else if constexpr (std::is_same_v<E, ConnectionEnded>) {
                    target_.connection_ended();
                }
            },
            batch[i]);
    }
    flush();
    // The captions show the flags as they stand now, so one repaint is enough.
    if (flags)
        target_.flags_changed();
}

} // namespace tarvex
