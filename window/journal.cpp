/*
 * Gathers the log lines of the main window and passes them on in batches to a list model, a list
 * of tag reads and, if enabled, a file. add() stamps and queues the lines, and a single-shot timer
 * then runs tick(), which empties the queues and writes the file. flush() does the same at once,
 * for callers that need the lists up to date. for_window() ties a journal to the main window's
 * memos, shortcut and UID box, and the journal window is made when first asked for.
 */
#include "window/journal.h"

#include <QDateTime>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QSettings>
#include <QShortcut>
#include <QWidget>

#include "link/status_time.h"
#include "window/journal_file.h"
#include "window/journal_highlight.h"
#include "window/journal_line.h"
#include "window/journal_window.h"
#include "window/settings_file.h"

namespace tarvex {

namespace {

// A status log line, "[time]" + message, as the link makes them. The one
// place that knows the link's string type.
QString status_text(const QString& message) {
    // The time of day is in the locale's encoding, as the window shows it.
    return QString::fromLocal8Bit(status_line(message.toLocal8Bit().toStdString()));
}

} // namespace

// A missing or unusable value leaves the default of JournalSettings in place.
JournalSettings read_journal_settings(QSettings& settings) {
    JournalSettings s;
    const QVariant enabled = settings.value(QStringLiteral("journal/enabled"));
    // Only the four words below switch the journal off, whatever their case or outer spaces: " Off
    // " does, while an empty value or a misspelling leaves it on.
    if (enabled.isValid()) {
        const QString text = enabled.toString().trimmed().toLower();
        s.enabled = !(text == QLatin1String("false") || text == QLatin1String("0") ||
                      text == QLatin1String("no") || text == QLatin1String("off"));
    }
    bool ok = false;
    const int keep = settings.value(QStringLiteral("journal/keep_days")).toString().toInt(&ok);
    // 0 is accepted; "-1" and "7 days" are not and keep the default.
    if (ok && keep >= 0)
        s.keep_days = keep;
    return s;
}

Journal::Journal(const JournalSettings& settings, const QString& folder, StatusSink status,
                 QObject* parent)
    : QObject(parent), status_(std::move(status)) {
    // When disabled, file_ stays null, which add() and write_file() test; lines are still
    // collected for the journal window.
    if (settings.enabled) {
        folder_ = folder;
        remove_old_journals(folder_, settings.keep_days, QDate::currentDate());
        file_ = std::make_unique<JournalFile>(folder_);
    }
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &Journal::tick);
}

Journal::~Journal() {
    // Writes what came since the last tick, without a report, so that status_ is not called during
    // destruction.
    write_file(false);
}

std::unique_ptr<Journal> Journal::for_window(QWidget& main, StatusSink status) {
    const std::unique_ptr<QSettings> settings = open_settings();
    const JournalHighlight highlight = read_journal_highlight(*settings);
    auto journal = std::make_unique<Journal>(read_journal_settings(*settings), journal_folder(),
                                             std::move(status));
    // The lambdas keep this plain pointer, which stays valid when the unique_ptr is moved to the
    // caller. Those given j as context are dropped with the journal.
    Journal* j = journal.get();
    j->lines_.set_highlight(highlight.pattern);
    // The line is stamped here, when the lambda is made, and not when it is delivered.
    if (!highlight.problem.isEmpty()) // said once the main window is made
        QTimer::singleShot(0, j, [j, line = status_text(highlight.problem)] {
            if (j->status_)
                j->status_(line);
        });
    // The main window's widgets must already exist and carry their object names; a box not found
    // stays null and is checked before use.
    j->uid_box_ = main.findChild<QLineEdit*>(QStringLiteral("Edit_UID"));

    auto* open = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_J), &main);
    open->setObjectName(QStringLiteral("ShortcutJournal"));
    QObject::connect(open, &QShortcut::activated, j, [j] { j->show_window(); });

    for (const char* name : {"MemoARMSend", "MemoARMRec", "MemoARM_info"}) {
        auto* memo = main.findChild<QPlainTextEdit*>(QString::fromLatin1(name));
        if (!memo)
            continue;
        // The memo's standard items, and one more.
        memo->setContextMenuPolicy(Qt::CustomContextMenu);
        // popup() returns at once, so the menu lives on the heap and deletes itself on closing.
        QObject::connect(memo, &QWidget::customContextMenuRequested, j, [j, memo](QPoint at) {
            QMenu* menu = memo->createStandardContextMenu(at);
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

void Journal::add(Log log, const QStringList& lines) {
    if (lines.isEmpty())
        return;
    // One time stamp serves the whole batch.
    const int64_t ms = QDateTime::currentMSecsSinceEpoch();
    const QDate day = file_ ? day_of(ms) : QDate();
    for (const QString& line : lines) {
        if (file_)
            file_->append(day, journal_line(ms, log, line));
        pending_.push_back({ms, log, line});
        if (log == Log::Rec)
            if (std::optional<QString> uid = reply_uid(line))
                pending_reads_.push_back({std::move(*uid), ms});
    }
    // A running timer is not restarted, so a steady stream cannot keep putting off the tick.
    if (!timer_.isActive())
        timer_.start(window_ && window_->isVisible() ? kShowMs : kFlushMs);
}

// The local date of `ms`. Worked out once per second: each conversion has
// the C library look at the time zone file again, and a stream brings a
// batch of lines every 16 ms.
QDate Journal::day_of(int64_t ms) {
    // Rounds down before 1970 as well: -1 ms gives second -1, where plain division would give 0
    // and share the cached date of the second after it.
    const int64_t second = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    if (second != day_second_) {
        day_ = QDateTime::fromMSecsSinceEpoch(ms).date();
        day_second_ = second;
    }
    return day_;
}

void Journal::tick() {
    lines_.append(std::move(pending_));
    // A moved-from vector is only sure to be empty once cleared.
    pending_.clear();
    tags_.add(pending_reads_);
    pending_reads_.clear();
    write_file(true);
}

void Journal::flush() {
    // Stopped first, so that the pending tick does not run again on empty queues.
    timer_.stop();
    tick();
}

void Journal::close() {
    flush();
    if (window_)
        window_->close();
}

void Journal::write_file(bool report) {
    if (!file_)
        return;
    const QString error = file_->flush();
    // Only the first error is told, as a failing disk would otherwise add a status line at every
    // tick.
    if (error.isEmpty() || error_told_ || !report)
        return;
    error_told_ = true;
    if (status_)
        status_(status_text(QStringLiteral("Journal error ") + error));
}

JournalWindow* Journal::show_window() {
    // Later calls bring the same window back to the front; the journal keeps ownership of the
    // returned pointer.
    if (!window_) {
        flush(); // the window opens on every line so far
        window_ = std::make_unique<JournalWindow>(lines_, tags_, [this](const QString& uid) {
            if (uid_box_)
                uid_box_->setText(uid);
        });
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
    return window_.get();
}

} // namespace tarvex
