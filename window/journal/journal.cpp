/*
 * Takes batches of log lines on the window's thread and sends them two ways: to the file writer,
 * when there is one, and into pending lists that a one-shot timer empties into the ring and the
 * tag table. Messages from the writer come back through a queue, whose descriptor wakes
 * take_status() on this thread, and go to the status sink. Settings and connection state are
 * stored as they come and given to the journal window when show_window() makes it. flush() empties
 * the pending lists early, and close() does so before it ends the writer.
 */
#include "window/journal/journal.h"

#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QSettings>
#include <QShortcut>
#include <QSocketNotifier>
#include <QWidget>
#include <chrono>
#include <cstdio>

#include "link/status_time.h"
#include "record/journal_days.h"
#include "record/journal_writer.h"
#include "record/status_queue.h"
#include "settings/settings_file.h"
#include "window/journal/journal_highlight.h"
#include "window/journal/journal_line.h"
#include "window/journal/journal_window.h"
#include "window/journal/tags_page.h"

namespace tarvex {

namespace {

// A status log line, "[time]" + message, as the link makes them. The one
// place that knows the link's string type.
QString status_text(const QString& message) {
    // The time of day is in the locale's encoding, as the window shows it.
    return QString::fromLocal8Bit(status_line(message.toLocal8Bit().toStdString()));
}

// Wall-clock time in the same unit and epoch as the `arrived` stamps of add(), so it can step back
// when the system clock is set. The writer gets this function as its clock too; it keeps no state,
// so the thread it runs on does not matter.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

QString journal_folder() {
    return QString::fromStdString(record::journal_folder());
}

Journal::Journal(const JournalSettings& settings, const QString& folder, StatusSink status,
                 QObject* parent)
    : QObject(parent), status_(std::move(status)) {
    if (settings.enabled) {
        folder_ = folder;
        told_ = std::make_unique<record::StatusQueue>();
        record::WriterSettings writer;
        writer.keep_days = settings.keep_days;
        // The callback holds a bare pointer to the queue. told_ is declared before file_ and so
        // destroyed after it: the queue outlives the writer that pushes into it. Swapping the two
        // members would break this.
        record::StatusQueue* queue = told_.get();
        // The writer's messages wait in the queue; its descriptor wakes this
        // thread to take them. The writer calls nothing of Qt's.
        file_ = std::make_unique<record::JournalWriter>(
            QFile::encodeName(folder_).toStdString(), writer, now_ms,
            [queue](std::string message) { queue->push(std::move(message)); });
        // Without a descriptor there is no notifier, and messages wait for the take_status() in
        // the next tick() or close().
        if (told_->fd() >= 0) {
            told_notifier_ = new QSocketNotifier(told_->fd(), QSocketNotifier::Read, this);
            connect(told_notifier_, &QSocketNotifier::activated, this, &Journal::take_status);
        }
    }
    // While the window is shown the tag table takes reads every kShowMs.
    tags_.set_batch_gap_ms(kShowMs + 100);
    // One shot, started by add() only while idle: the first line of a batch sets the deadline, and
    // later ones cannot push it back. With the window hidden, lines coming at 0, 100 and 240 ms
    // all move at 250 ms.
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &Journal::tick);
}

Journal::~Journal() {
    if (!closed_ && file_)
        file_->close(std::chrono::milliseconds(kCloseWaitMs));
    delete told_notifier_; // before the descriptor it watches is closed
}

std::unique_ptr<Journal> Journal::for_window(QWidget& main, StatusSink status) {
    // Looked at once, without blocking; a file that cannot be taken leaves
    // every setting at its default and is said once.
    const std::string settings_trouble = settings_problem();
    const std::unique_ptr<QSettings> settings = open_settings();
    const JournalHighlight highlight = read_journal_highlight(*settings);
    auto journal = std::make_unique<Journal>(read_journal_settings(*settings), journal_folder(),
                                             std::move(status));
    // The lambdas below capture this pointer and also name it as their context object, so Qt drops
    // the timers and connections when the journal is destroyed.
    Journal* j = journal.get();
    j->lines_.set_highlight(highlight.pattern);
    if (!highlight.problem.isEmpty()) // said once the main window is made
        QTimer::singleShot(0, j, [j, line = status_text(highlight.problem)] {
            if (j->status_)
                j->status_(line);
        });
    if (!settings_trouble.empty())
        QTimer::singleShot(0, j, [j, line = status_text(QStringLiteral("Settings error ") +
                                                       QString::fromLocal8Bit(settings_trouble) +
                                                       QStringLiteral(": the defaults are used"))] {
            if (j->status_)
                j->status_(line);
        });
    j->uid_box_ = main.findChild<QLineEdit*>(QStringLiteral("Edit_UID"));
    j->set_tag_settings(read_inventory_settings(*settings), read_tags_settings(*settings));

    auto* open = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_J), &main);
    open->setObjectName(QStringLiteral("ShortcutJournal"));
    QObject::connect(open, &QShortcut::activated, j, [j] { j->show_window(); });

    for (const char* name : {"MemoARMSend", "MemoARMRec", "MemoARM_info"}) {
        auto* memo = main.findChild<QPlainTextEdit*>(QString::fromLatin1(name));
        if (!memo)
            continue;
        // The memo's standard items, and one more.
        memo->setContextMenuPolicy(Qt::CustomContextMenu);
        QObject::connect(memo, &QWidget::customContextMenuRequested, j, [j, memo](QPoint at) {
            QMenu* menu = memo->createStandardContextMenu(at);
            // popup() returns while the menu is still open, so the menu cannot be deleted here; it
            // deletes itself on closing.
            menu->setAttribute(Qt::WA_DeleteOnClose);
            menu->addSeparator();
            QAction* item =
                menu->addAction(QStringLiteral("&Journal…"), j, [j] { j->show_window(); });
            item->setObjectName(QStringLiteral("ActionJournal"));
            item->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_J));
            menu->popup(memo->viewport()->mapToGlobal(at));
        });
    }
    return journal;
}

void Journal::add(Log log, const QStringList& lines, std::span<const int64_t> arrived) {
    if (lines.isEmpty())
        return;
    // Read once, so lines without a stamp share one time. For three lines with `arrived` {5000, 0}
    // the stamps are 5000, now and now.
    const int64_t now = now_ms();
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString& line = lines[i];
        const auto at = static_cast<std::size_t>(i);
        const int64_t ms = at < arrived.size() && arrived[at] != 0 ? arrived[at] : now;
        // A line the writer told is in the file already.
        const bool to_file = file_ && !telling_;
        if (line.size() > JournalModel::kKeptChars) {
            // A long line (a piece of one of megabytes) is neither converted
            // nor copied here: the ring keeps the string itself, shared, and
            // the writer's thread encodes the file's copy from it.
            if (to_file)
                file_->add(ms, log, [line] { return line.toStdString(); },
                           static_cast<std::size_t>(line.size()) * sizeof(QChar));
            pending_.emplace_back(ms, log, line);
        } else {
            // Converted once, for the file and the ring.
            QByteArray utf8 = line.toUtf8();
            if (to_file)
                file_->add(ms, log,
                           std::string_view(utf8.constData(),
                                            static_cast<std::size_t>(utf8.size())));
            // Moved only after the writer was given a view of these bytes. The character count
            // goes along because the byte count can differ: "ä" is one character but two bytes.
            pending_.emplace_back(ms, log, line.size(), std::move(utf8));
        }
        if (log == Log::Rec)
            if (std::optional<QString> uid = reply_uid(line))
                pending_reads_.push_back({std::move(*uid), ms});
    }
    if (!timer_.isActive())
        timer_.start(window_ && window_->isVisible() ? kShowMs : kFlushMs);
}

void Journal::tick() {
    // The pending lists are emptied before take_status(), since the sink may call add(): such
    // lines then wait in fresh lists and start the timer again.
    lines_.append(std::move(pending_));
    pending_.clear();
    tags_.add(pending_reads_);
    pending_reads_.clear();
    take_status();
    show_place();
}

QString Journal::today_file() const {
    if (!file_)
        return {};
    const std::string written = file_->file_path();
    if (!written.empty())
        return QFile::decodeName(QByteArray::fromStdString(written));
    return folder_ + QLatin1Char('/') +
           QString::fromStdString(record::day_file_name(record::local_day(now_ms()), 1));
}

void Journal::show_place() {
    if (window_ && window_->isVisible())
        window_->set_journal_place(folder_, today_file());
}

void Journal::take_status() {
    if (!told_)
        return;
    for (const std::string& message : told_->take()) {
        if (!status_)
            continue;
        // The sink may pass the line back to add() before it returns; telling_ keeps it from the
        // file there, while the ring still gets it.
        telling_ = true;
        status_(status_text(QString::fromStdString(message)));
        telling_ = false;
    }
}

void Journal::flush() {
    timer_.stop();
    tick();
    if (file_)
        file_->sync();
}

void Journal::close() {
    flush();
    if (window_)
        window_->close();
    // A second call still flushes and closes the window but leaves the writer alone, as does the
    // destructor once closed_ is set.
    if (closed_ || !file_)
        return;
    closed_ = true;
    const bool ended = file_->close(std::chrono::milliseconds(kCloseWaitMs));
    // Collects what the writer queued while it was ending, without waiting for the event loop to
    // run the notifier.
    take_status();
    if (!ended) {
        const QString message = QStringLiteral("Journal error %1: the disk did not take the last "
                                               "lines within %2 ms; not waiting longer")
                                    .arg(folder_)
                                    .arg(kCloseWaitMs);
        std::fprintf(stderr, "tarvex: %s\n", message.toLocal8Bit().constData());
        if (status_) {
            telling_ = true; // the file cannot take it
            status_(status_text(message));
            telling_ = false;
        }
    }
}

void Journal::set_send(Send send) {
    send_ = std::move(send);
    set_tag_settings(inventory_, tag_settings_);
}

void Journal::set_connected(bool open) {
    connected_ = open;
    if (window_)
        window_->tags_page()->set_connected(open);
}

void Journal::set_tag_settings(const InventorySettings& inventory, const TagsSettings& tags) {
    inventory_ = inventory;
    tag_settings_ = tags;
    tags_.set_stale_after_ms(static_cast<int64_t>(tags.stale_after_s * 1000));
    if (!window_)
        return;
    // send_ and connected_ are read when a command is sent, not when the callback is installed, so
    // a connection that closes in between stops it.
    window_->tags_page()->set_inventory(inventory.start, inventory.stop,
                                        [this](const QString& command) {
                                            if (send_ && connected_)
                                                send_(command);
                                        });
}

JournalWindow* Journal::show_window() {
    if (!window_) {
        flush(); // the window opens on every line so far
        // window_ owns the window and keeps it after it is closed, so it must not delete itself on
        // closing. It is declared after lines_ and tags_ and so destroyed before them.
        window_ = std::make_unique<JournalWindow>(lines_, tags_, [this](const QString& uid) {
            if (uid_box_)
                uid_box_->setText(uid);
        });
        set_tag_settings(inventory_, tag_settings_);
        window_->tags_page()->set_connected(connected_);
    }
    // Set before show() because show_place() passes over a hidden window, whose path may be out of
    // date.
    window_->set_journal_place(folder_, today_file());
    window_->show();
    window_->raise();
    window_->activateWindow();
    return window_.get();
}

} // namespace tarvex
