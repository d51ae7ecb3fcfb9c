#include "window/arm_bridge.h"

#include <utility>

namespace tarvex {

ArmBridge::ArmBridge(ArmTarget& target, QObject* parent) : QObject(parent), target_(target) {
    tick_.setInterval(kBatchMs);
    connect(&tick_, &QTimer::timeout, this, &ArmBridge::tick);
}

void ArmBridge::set_command_text(const QString& text) {
    std::lock_guard lock(texts_mutex_);
    command_ = text.toStdU16String();
}

void ArmBridge::set_port_caption(const QString& caption) {
    std::lock_guard lock(texts_mutex_);
    port_ = caption.toStdU16String();
}

void ArmBridge::request_send() {
    std::lock_guard lock(texts_mutex_);
    ++requests_;
    send_flag_.store(FlagColour::Red);
}

void ArmBridge::request_send(const QString& text) {
    std::lock_guard lock(texts_mutex_);
    command_ = text.toStdU16String();
    ++requests_;
    send_flag_.store(FlagColour::Red);
}

std::u16string ArmBridge::command_text() const {
    std::lock_guard lock(texts_mutex_);
    taken_ = requests_;
    return command_;
}

std::u16string ArmBridge::port_caption() const {
    std::lock_guard lock(texts_mutex_);
    return port_;
}

void ArmBridge::set_run_flag_black() {
    // Only a connection still wanted fails: a blue (stop asked) stays blue.
    FlagColour red = FlagColour::Red;
    run_flag_.compare_exchange_strong(red, FlagColour::Black);
    queue({Change::Kind::Flags, Log::Info, {}, 0});
}

void ArmBridge::set_send_flag_black() {
    {
        std::lock_guard lock(texts_mutex_);
        if (requests_ != taken_)
            return; // a newer request came while this one went out
        send_flag_.store(FlagColour::Black);
    }
    queue({Change::Kind::Flags, Log::Info, {}, 0});
}

void ArmBridge::clear_log(Log log) {
    queue({Change::Kind::Clear, log, {}, 0});
}

void ArmBridge::add_line(Log log, const std::u16string& line) {
    queue({Change::Kind::Add, log, QString::fromStdU16String(line), 0});
}

void ArmBridge::set_uid(const std::u16string& uid) {
    queue({Change::Kind::Uid, Log::Info, QString::fromStdU16String(uid), 0});
}

void ArmBridge::port_failed(const std::string& device, int error) {
    queue({Change::Kind::PortFailed, Log::Info, QString::fromStdString(device), error});
}

void ArmBridge::port_opened(const std::string& device) {
    queue({Change::Kind::Opened, Log::Info, QString::fromStdString(device), 0});
}

void ArmBridge::connection_ended() {
    queue({Change::Kind::Ended, Log::Info, {}, 0});
}

void ArmBridge::queue(Change change) {
    bool post = false;
    {
        std::lock_guard lock(queue_mutex_);
        // Whatever arrives before the posted call or the next tick runs
        // rides along with it.
        post = pending_.empty() && !ticking_;
        pending_.push_back(std::move(change));
    }
    if (post)
        QMetaObject::invokeMethod(
            this, [this] { drain_paced(); }, Qt::QueuedConnection);
}

void ArmBridge::drain_paced() {
    if (!drained_.isValid() || drained_.elapsed() >= kBatchMs)
        drain();
    {
        std::lock_guard lock(queue_mutex_);
        ticking_ = true;
    }
    if (!tick_.isActive())
        tick_.start();
}

void ArmBridge::tick() {
    {
        std::lock_guard lock(queue_mutex_);
        if (pending_.empty()) {
            // Quiet: the next change posts a call again.
            ticking_ = false;
            tick_.stop();
            return;
        }
    }
    drain();
}

void ArmBridge::drain() {
    drained_.start();
    std::vector<Change> batch;
    {
        std::lock_guard lock(queue_mutex_);
        batch.swap(pending_);
    }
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
        if (batch[i].kind == Change::Kind::Uid)
            last_uid = i;
    bool flags = false;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        Change& c = batch[i];
        if (c.kind == Change::Kind::Uid && i != last_uid)
            continue;
        if (c.kind == Change::Kind::Add) {
            if (c.log != lines_log)
                flush();
            lines_log = c.log;
            lines.append(std::move(c.text));
            continue;
        }
        flush();
        switch (c.kind) {
        case Change::Kind::Clear:
            target_.clear_log(c.log);
            break;
        case Change::Kind::Uid:
            target_.set_uid(c.text);
            break;
        case Change::Kind::Flags:
            flags = true;
            break;
        case Change::Kind::PortFailed:
            target_.port_failed(c.text, c.error);
            break;
        case Change::Kind::Opened:
            target_.connection_opened(c.text);
            break;
        case Change::Kind::Ended:
            target_.connection_ended();
            break;
        case Change::Kind::Add:
            break;
        }
    }
    flush();
    // The captions show the flags as they stand now, so one repaint is enough.
    if (flags)
        target_.flags_changed();
}

} // namespace tarvex
