#pragma once
// "Tarvex — journal": a top-level window beside the main one, with the tabs
// "Lines" (the last lines of this run: find, a choice of lines shown, copy,
// hex, highlighted lines) and "Tags" (distinct UIDs with counts, find), and
// "Save…" for either. Escape closes it. While it is hidden its views are
// detached from the ring and the tag table, so lines streaming in cost them
// nothing; shown again, they pick up where the data is.

#include <QByteArray>
#include <QImage>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "window/ports/arm_bridge.h" // Log

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSocketNotifier;
class QTabWidget;
class QTableView;

namespace tarvex {

struct JournalEntry;
struct SaveOutbox;
class JournalModel;
class TagTable;
class TagsPage;

// Where the chart of "Tags" goes beside the CSV at `csv_path`: its ".csv"
// (any case) replaced by ".png", else ".png" added.
QString chart_png_path(const QString& csv_path);

// The choices of "Show" in "Lines", in their order.
enum class LineChoice { All, Sent, Received, Status, Highlighted };

// Whether `choice` shows `line`.
bool shows(LineChoice choice, const JournalEntry& line);

// The lines a choice of "Show" shows.
class LineFilter : public QSortFilterProxyModel {
    Q_OBJECT
public:
    using QSortFilterProxyModel::QSortFilterProxyModel;
    void set_choice(LineChoice choice);

protected:
    bool filterAcceptsRow(int source_row, const QModelIndex& source_parent) const override;

private:
    LineChoice choice_ = LineChoice::All;
};

class JournalWindow : public QWidget {
    Q_OBJECT
public:
    // Called with a UID when a row of "Tags" is double-clicked (activated).
    using UidChosen = std::function<void(const QString& uid)>;
    // Opens a folder in the desktop's file manager; returns whether the
    // desktop took it.
    using OpenFolder = std::function<bool(const QUrl& folder)>;
    // Shows `lines` and `tags`, which must outlive the window.
    JournalWindow(JournalModel& lines, TagTable& tags, UidChosen uid_chosen,
                  QWidget* parent = nullptr);

    // Selects the next (or previous) line, from the current one and around
    // the end, whose whole text (escaped as in the file) holds the text of
    // the find box. Returns whether one was found.
    bool find(bool forward);
    // Selects the next (or previous) row of "Tags", in the order shown, from
    // the current one and around the end, whose UID holds what the Tags
    // find box names (either UID form, see tag_find_key()). Returns whether
    // one was found.
    bool find_tag(bool forward);
    // Which lines "Lines" shows.
    void show_lines(LineChoice which);
    // Shows only sent (Log::Send), received or status lines; all with none.
    void show_direction(std::optional<Log> log);
    // The selected lines of "Lines" as journal text, one per line, in order,
    // each whole however long.
    QString selected_lines_text() const;

    // Starts writing the lines "Lines" shows (the choice of "Show"
    // applies), each whole, in the journal's format, to `path`, 0600 (see
    // write_private_file), on a thread of its own. saveFinished() tells how
    // it went. A save still under way when the program ends is cut off; it
    // leaves at most its temporary file (".name.XXXXXX") beside `path`.
    void save_lines(const QString& path);
    // The same for "Tags" as CSV, the rows in the order shown, and while
    // the window is shown its chart as PNG beside it (chart_png_path; the
    // result told is the CSV's, or the first error).
    void save_tags(const QString& path);
    // The path the Save dialog proposes for the current tab: a dated name
    // in the folder last saved to in this run, else the user's documents
    // folder (the home folder when there is none).
    QString save_suggestion() const;

    // Names where the journal goes: `folder` and today's file in it (a
    // path); an empty folder says the journal file is off. "Open folder"
    // opens `folder`.
    void set_journal_place(const QString& folder, const QString& file);
    // What "Open folder" calls; QDesktopServices::openUrl unless replaced.
    void set_folder_opener(OpenFolder open) { open_folder_ = std::move(open); }
    QLabel* journal_place() const { return place_; }
    QPushButton* open_folder_button() const { return open_folder_button_; }
    QLabel* find_note() const { return find_note_; }

    QTabWidget* tabs() const { return tabs_; }
    QTableView* lines_view() const { return lines_view_; }
    QTableView* tags_view() const;
    QLineEdit* find_box() const { return find_; }
    QLineEdit* tag_find_box() const;
    QLabel* totals() const;
    TagsPage* tags_page() const { return tags_page_; }
    // True while "Lines" keeps the newest line in view.
    bool following() const { return follow_; }
    // True while the views show the ring and the tag table (the window is
    // shown).
    bool views_attached() const { return attached_; }

signals:
    // A save started by save_lines or save_tags ended: `error` is empty when
    // the file was written, else the reason.
    void saveFinished(const QString& path, const QString& error);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QWidget* build_lines_page();
    void copy_selected_lines() const;
    void save_current_tab();
    // Writes `bytes` to `path`, and `chart`, when not null, as PNG to
    // chart_png_path(path), on a thread of its own.
    void save_bytes(const QString& path, QByteArray bytes, QImage chart = {});
    void save_done(const QString& path, const QString& error);
    void take_finished_saves();
    void show_hex(bool on);
    // Sizes the hex column to the widest hex of the rows in view, at most
    // half the view, the text column taking the rest.
    void fit_hex_column();
    void open_journal_folder();
    void keep_place_on_drop(int dropped);
    void set_views_attached(bool on);
    // The line at `row` of what "Lines" shows.
    const JournalEntry& shown_entry(int row) const;

    JournalModel& lines_;
    LineFilter filter_model_;
    // A stand-in with the same columns for the view while hidden, so that
    // the column widths stay.
    QStandardItemModel blank_lines_;
    bool follow_ = true;
    bool attached_ = true;
    uint64_t top_line_ = 0; // the first line in view when hidden scrolled up (a count of lines)
    QString last_folder_;   // where the last save went; empty before
    // Saves that ended, handed back from their threads; shared with them.
    std::shared_ptr<SaveOutbox> outbox_;
    QSocketNotifier* outbox_ready_ = nullptr;

    QTabWidget* tabs_ = nullptr;
    QLineEdit* find_ = nullptr;
    QPushButton* previous_ = nullptr;
    QPushButton* next_ = nullptr;
    QCheckBox* match_case_ = nullptr;
    QComboBox* direction_ = nullptr;
    QCheckBox* hex_ = nullptr;
    QLabel* find_note_ = nullptr;
    QTableView* lines_view_ = nullptr;
    TagsPage* tags_page_ = nullptr;
    QPushButton* save_ = nullptr;
    QLabel* save_note_ = nullptr;
    QLabel* place_ = nullptr;
    QPushButton* open_folder_button_ = nullptr;
    QString journal_dir_; // empty: the journal file is off
    OpenFolder open_folder_;
};

} // namespace tarvex
