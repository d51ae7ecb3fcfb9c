#pragma once
// The operator's record of a run: every sent frame, received line and
// status line goes, stamped and in order, to the journal file (when
// enabled; record/'s writer, on its own thread), to the ring behind the
// journal window's "Lines", and every REC_ID reply's UID to "Tags". Fed on
// the window's thread, one call per batch of lines the bridge hands the
// window; nothing here waits on the disk.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "link/link_events.h" // Log
#include "settings/inventory_settings.h"
#include "settings/journal_settings.h"
#include "settings/tags_settings.h"
#include "window/journal/journal_model.h"
#include "window/journal/tag_table.h"

class QLineEdit;
class QSettings;
class QSocketNotifier;
class QWidget;

namespace tarvex {

namespace record {
class JournalWriter;
class StatusQueue;
} // namespace record
class JournalWindow;

// The journal folder: $XDG_STATE_HOME/tarvex/journal, or
// ~/.local/state/tarvex/journal; empty when neither XDG_STATE_HOME
// (absolute) nor HOME is set.
QString journal_folder();

class Journal : public QObject {
    Q_OBJECT
public:
    // Takes a complete status log line ("[time]Journal error ...") to show.
    using StatusSink = std::function<void(const QString& line)>;

    // Writes files into `folder` when settings.enabled, after removing the
    // files there older than settings.keep_days. `status` is told, on this
    // object's thread and outside any call of add(), when the journal
    // cannot be written ("Journal error ...") and when it can again
    // ("Journal resumed ...": those two lines are in the file already).
    Journal(const JournalSettings& settings, const QString& folder, StatusSink status,
            QObject* parent = nullptr);
    // close() when it has not been called.
    ~Journal() override;

    // The journal of `main`, the main window: settings from the settings
    // file, files in journal_folder(), lines marked by [journal] highlight
    // (a pattern that cannot be used is said once through `status`). Adds
    // Ctrl+J to `main` and a "Journal…" item to the context menus of its
    // three logs (found by object name), both opening the journal window; a
    // double click in "Tags" puts the UID into main's "Edit_UID".
    static std::unique_ptr<Journal> for_window(QWidget& main, StatusSink status);

    // Records `lines` of `log`, each stamped with its moment of arrival
    // `arrived[i]` (ms since the epoch) when that is there and not 0, else
    // now.
    void add(Log log, const QStringList& lines, std::span<const int64_t> arrived = {});
    // Hands the ring and the tag table what is pending now and asks the
    // writer to put every line on the disk (fdatasync), at a connection's
    // end. Returns at once.
    void flush();
    // flush(), the journal window closes (the main window is closing) and
    // the writer ends, waited for at most kCloseWaitMs; when it has not
    // ended by then (a stalled disk), `status` and the standard error say
    // so and the window goes on closing.
    void close();

    // Sends a command through the open connection, shown in the logs as any
    // command ("Start" and "Stop" of "Tags").
    using Send = std::function<void(const QString& command)>;
    // How "Start" and "Stop" send, and whether a connection is open (they
    // are disabled while none is).
    void set_send(Send send);
    void set_connected(bool open);
    // The [inventory] and [tags] groups "Tags" goes by (for_window reads
    // them from the settings file).
    void set_tag_settings(const InventorySettings& inventory, const TagsSettings& tags);

    // Opens the journal window (made on first use), raised and active.
    // Returns it.
    JournalWindow* show_window();
    // The window, or null before the first show_window().
    JournalWindow* window() const { return window_.get(); }

    JournalModel& lines() { return lines_; }
    TagTable& tags() { return tags_; }
    // Where the files go; empty when the journal file is disabled.
    QString folder() const { return folder_; }
    // The path of today's file: the one lines last went to, or before the
    // first, the name the first line will take; empty when disabled.
    QString today_file() const;

    // The ring and the tag table take new lines at most this long after
    // they came (the file takes them at once).
    static constexpr int kFlushMs = 250;
    // The ring and the tag table (and so an open window) take new lines
    // this often: twice a second is as fast as a person reads a moving
    // table, and each time the window's views lay out, re-sort and repaint.
    static constexpr int kShowMs = 500;
    // How long close() waits for the writer.
    static constexpr int kCloseWaitMs = 2000;

private:
    void tick();
    void take_status();
    // Tells the window, if open, where the journal goes.
    void show_place();

    QString folder_;
    StatusSink status_;
    std::unique_ptr<record::StatusQueue> told_;   // the writer's messages
    std::unique_ptr<record::JournalWriter> file_; // null when disabled
    QSocketNotifier* told_notifier_ = nullptr;    // told_ has messages
    bool telling_ = false; // in status_: the line told is in the file already
    bool closed_ = false;
    JournalModel lines_;
    TagTable tags_;
    std::vector<JournalEntry> pending_;  // not yet in lines_
    std::vector<TagRead> pending_reads_; // not yet in tags_
    QTimer timer_;
    std::unique_ptr<JournalWindow> window_;
    QPointer<QLineEdit> uid_box_;
    Send send_;
    bool connected_ = false;
    InventorySettings inventory_;
    TagsSettings tag_settings_;
};

} // namespace tarvex
