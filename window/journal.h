#pragma once
// The operator's record of a run: every sent frame, received line and
// status line goes, stamped and in order, to the journal file (when
// enabled), to the ring behind the journal window's "Lines", and every
// REC_ID reply's UID to "Tags". Fed on the window's thread, one call per
// batch of lines the bridge hands the window.

#include <QDate>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "window/arm_bridge.h" // Log
#include "window/journal_model.h"
#include "window/tag_table.h"

class QLineEdit;
class QSettings;
class QWidget;

namespace tarvex {

class JournalFile;
class JournalWindow;

// [journal] enabled (default true) and keep_days (default 30; 0 keeps every
// file; anything else not a whole number >= 0 reads as 30) of the settings
// file.
struct JournalSettings {
    bool enabled = true;
    int keep_days = 30;
};
JournalSettings read_journal_settings(QSettings& settings);

class Journal : public QObject {
    Q_OBJECT
public:
    // Takes a complete status log line ("[time]Journal error ...") to show.
    using StatusSink = std::function<void(const QString& line)>;

    // Writes files into `folder` when settings.enabled, after removing the
    // files there older than settings.keep_days. `status` is told of the
    // first write error of the run, outside any call of add().
    Journal(const JournalSettings& settings, const QString& folder, StatusSink status,
            QObject* parent = nullptr);
    // Writes what is still buffered (without telling `status` of errors).
    ~Journal() override;

    // The journal of `main`, the main window: settings from the settings
    // file, files in journal_folder(), lines marked by [journal] highlight
    // (a pattern that cannot be used is said once through `status`). Adds
    // Ctrl+J to `main` and a "Journal…" item to the context menus of its
    // three logs (found by object name), both opening the journal window; a
    // double click in "Tags" puts the UID into main's "Edit_UID".
    static std::unique_ptr<Journal> for_window(QWidget& main, StatusSink status);

    // Records `lines` of `log`, stamped now.
    void add(Log log, const QStringList& lines);
    // Writes the buffered lines to the file and hands the ring and the tag
    // table what is pending now (at a connection's end).
    void flush();
    // flush(), and the journal window closes (the main window is closing).
    void close();

    // Opens the journal window (made on first use), raised and active.
    // Returns it.
    JournalWindow* show_window();
    // The window, or null before the first show_window().
    JournalWindow* window() const { return window_.get(); }

    JournalModel& lines() { return lines_; }
    TagTable& tags() { return tags_; }
    // Where the files go; empty when the journal file is disabled.
    QString folder() const { return folder_; }

    // Buffered lines reach the file at most this long after they came.
    static constexpr int kFlushMs = 250;
    // The ring and the tag table (and so an open window) take new lines
    // this often: a person reads no faster, and each time the window's
    // views lay out, re-sort and repaint.
    static constexpr int kShowMs = 250;

private:
    void tick();
    void write_file(bool report);
    QDate day_of(int64_t ms);

    QString folder_;
    StatusSink status_;
    std::unique_ptr<JournalFile> file_; // null when disabled
    bool error_told_ = false;           // "Journal error" is said once a run
    int64_t day_second_ = INT64_MIN;    // the second day_ was worked out for
    QDate day_;
    JournalModel lines_;
    TagTable tags_;
    std::vector<JournalEntry> pending_;  // not yet in lines_
    std::vector<TagRead> pending_reads_; // not yet in tags_
    QTimer timer_;
    std::unique_ptr<JournalWindow> window_;
    QPointer<QLineEdit> uid_box_;
};

} // namespace tarvex
