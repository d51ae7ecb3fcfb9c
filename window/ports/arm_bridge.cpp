#include "window/ports/arm_bridge.h"

#include <QCoreApplication>
#include <QEvent>
#include <QStringDecoder>
#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>
#include <sys/mman.h>
#include <unistd.h>

#include "window/ports/command_bytes.h"

namespace tarvex {

namespace {

// A line of this many bytes or more is decoded into a string whose pages
// are made present in one call first (populated).
constexpr std::size_t kPopulatedLine = std::size_t{256} << 10;

// Makes the whole pages of `bytes` at `data` present and writable in one
// call instead of a page fault at the first write to each: a fresh string
// of megabytes takes hundreds of them, and on a virtual machine they cost
// more than the decoding. Before Linux 5.14 it does nothing (the writes
// fault as before).
void populate(void* data, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto at = reinterpret_cast<uintptr_t>(data);
    const uintptr_t begin = (at + page - 1) & ~(page - 1);
    const uintptr_t end = (at + bytes) & ~(page - 1);
    if (end > begin)
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
    (void)data;
    (void)bytes;
#endif
}

// Status lines are in the locale's encoding (its time of day); frames and
// reply lines are one byte per character.
QString decode(Log log, const std::string& bytes) {
    const auto size = static_cast<qsizetype>(bytes.size());
    if (log == Log::Info)
        return QString::fromLocal8Bit(bytes.data(), size);
    if (bytes.size() < kPopulatedLine)
        return QString::fromLatin1(bytes.data(), size);
    QString text(size, Qt::Uninitialized);
    populate(text.data(), bytes.size() * sizeof(QChar));
    QStringDecoder latin1(QStringConverter::Latin1);
    latin1.appendToBuffer(text.data(), QByteArrayView(bytes.data(), size));
    return text;
}

} // namespace

ArmBridge::ArmBridge(ArmTarget& target, QObject* parent, std::chrono::milliseconds stream_frame)
    : QObject(parent), target_(target),
      stream_frame_ms_(std::max(static_cast<int>(stream_frame.count()), kBatchMs)),
      wake_(events_.wake_fd(), QSocketNotifier::Read) {
    tick_.setSingleShot(true);
    tick_.setTimerType(Qt::PreciseTimer); // never early: one batch a frame
    connect(&tick_, &QTimer::timeout, this, &ArmBridge::tick);
    if (events_.wake_fd() >= 0) {
        // The worker wrote to the descriptor: events came after a quiet
        // spell, or one someone may be waiting for came within a stream.
        connect(&wake_, &QSocketNotifier::activated, this, [this] {
            events_.clear_wake();
            drain_paced();
        });
    } else {
        // Nothing can wake us: take batches on the timer all along.
        wake_.setEnabled(false);
        events_.start_polling();
        tick_.start(kBatchMs);
    }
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
    send_flag_ = FlagColour::Red;
    if (post_due_)
        return; // this turn's command goes out once, with the text it ends with
    post_due_ = true;
    // Both run once this turn of the event loop is over, so the worker
    // never sees an earlier text of the turn: the filter before whatever
    // the event loop delivers next, the same-thread queued call when
    // nothing else comes first.
    if (QCoreApplication* app = QCoreApplication::instance())
        app->installEventFilter(this);
    QMetaObject::invokeMethod(this, &ArmBridge::post_request, Qt::QueuedConnection);
}

bool ArmBridge::eventFilter(QObject*, QEvent* event) {
    switch (event->type()) {
    case QEvent::Timer:
    case QEvent::SockAct:
    case QEvent::MetaCall:
    case QEvent::Expose:
        post_request();
        break;
    default:
        break;
    }
    return false;
}

void ArmBridge::post_request() {
    if (QCoreApplication* app = QCoreApplication::instance())
        app->removeEventFilter(this);
    if (!post_due_)
        return;
    post_due_ = false;
    CommandBytes bytes = command_bytes(command_);
    last_request_ = mailbox_.post_command(std::move(bytes.bytes), bytes.refused);
}

void ArmBridge::request_send(const QString& text) {
    command_ = text;
    request_send();
}

void ArmBridge::set_command_text(const QString& text) {
    if (text == command_)
        return;
    command_ = text;
    // A request of this turn takes the text when it goes; one posted
    // before waits in the mailbox until the worker's next pass.
    if (!post_due_ && send_flag_ == FlagColour::Red) {
        CommandBytes bytes = command_bytes(command_);
        mailbox_.replace_pending(std::move(bytes.bytes), bytes.refused);
    }
}

std::optional<QString> ArmBridge::queued_command() const {
    if (post_due_)
        return command_;
    const std::optional<Mailbox::Command> waiting = mailbox_.pending();
    if (!waiting)
        return std::nullopt;
    return decode(Log::Send, waiting->bytes);
}

void ArmBridge::drain_paced() {
    events_.start_polling();
    const qint64 since = drained_.isValid() ? drained_.elapsed() : kBatchMs;
    if (since < kBatchMs) {
        tick_within(static_cast<int>(kBatchMs - since));
        return;
    }
    drain();
    tick_.start(stream_frame_ms_);
}

void ArmBridge::tick_within(int ms) {
    if (!tick_.isActive() || tick_.remainingTime() > ms)
        tick_.start(ms);
}

void ArmBridge::tick() {
    if (!wake_.isEnabled()) {
        drain(); // no descriptor: every batch time, all along
        tick_.start(kBatchMs);
        return;
    }
    if (events_.stop_polling_if_idle())
        return; // quiet: the next event wakes the bridge again
    drain();
    tick_.start(stream_frame_ms_);
}

void ArmBridge::drain() {
    drained_.start();
    std::vector<LinkEvent> batch = events_.take();
    QStringList lines;
    std::vector<int64_t> arrived; // of each line in `lines`
    Log lines_log = Log::Info;
    const auto flush = [&] {
        if (!lines.isEmpty())
            target_.add_lines(lines_log, lines, arrived);
        lines.clear();
        arrived.clear();
    };
    // Only the last UID of a batch can be seen: the ones before it would be
    // replaced within this same turn of the event loop, unseen and unclicked.
    // It goes into its box with the next change of another kind, so that the
    // reply lines around it go into their log in one run.
    std::size_t last_uid = batch.size();
    for (std::size_t i = 0; i < batch.size(); ++i)
        if (std::holds_alternative<UidFound>(batch[i]))
            last_uid = i;
    const auto put_uid = [&] {
        if (last_uid >= batch.size())
            return;
        const std::string& uid = std::get<UidFound>(batch[last_uid]).uid;
        target_.set_uid(QString::fromLatin1(uid.data(), static_cast<qsizetype>(uid.size())));
        last_uid = batch.size();
    };
    bool flags = false;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (auto* added = std::get_if<LineAdded>(&batch[i])) {
            if (added->log != lines_log)
                flush();
            lines_log = added->log;
            lines.append(decode(added->log, added->line));
            arrived.push_back(added->wall_ms);
            continue;
        }
        if (std::holds_alternative<UidFound>(batch[i]))
            continue;
        flush();
        if (last_uid < i)
            put_uid();
        std::visit(
            [&](auto& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, LogCleared>) {
                    target_.clear_log(e.log);
                } else if constexpr (std::is_same_v<E, CommandTaken>) {
                    // A newer request still waits: the flag stays red for it.
                    if (e.request == last_request_ && !post_due_ &&
                        send_flag_ == FlagColour::Red) {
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
                    // The state follows the connection now wanted; a replaced
                    // one's reports are only its status lines.
                    if (e.connection == connection_)
                        target_.port_failed(decode(Log::Info, e.device), e.error,
                                            QString::fromLocal8Bit(e.holder.c_str()));
                } else if constexpr (std::is_same_v<E, PortOpened>) {
                    if (e.connection == connection_)
                        target_.connection_opened(decode(Log::Info, e.device));
                } else if constexpr (std::is_same_v<E, ConnectionEnded>) {
                    if (e.connection == connection_)
                        target_.connection_ended();
                }
            },
            batch[i]);
    }
    flush();
    put_uid();
    // The captions show the flags as they stand now, so one repaint is enough.
    if (flags)
        target_.flags_changed();
    if (!batch.empty())
        target_.batch_done();
}

} // namespace tarvex
