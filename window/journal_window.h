#pragma once
// "Tarvex — journal": a top-level window beside the main one, with the tabs
// "Lines" (the last lines of this run: find, direction filter, copy, hex)
// and "Tags" (distinct UIDs with counts), and "Save…" for either.

#include <QSortFilterProxyModel>
#include <QWidget>
#include <functional>
#include <optional>

#include "window/arm_bridge.h" // Log

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTableView;

namespace tarvex {

class JournalModel;
class TagTable;

// Lines of one direction only, or all when none is set.
class DirectionFilter : public QSortFilterProxyModel {
    Q_OBJECT
public:
    using QSortFilterProxyModel::QSortFilterProxyModel;
    void set_direction(std::optional<Log> log);

protected:
    bool filterAcceptsRow(int source_row, const QModelIndex& source_parent) const override;

private:
    std::optional<Log> log_;
};

class JournalWindow : public QWidget {
    Q_OBJECT
public:
    // Called with a UID when a row of "Tags" is double-clicked (activated).
    using UidChosen = std::function<void(const QString& uid)>;

    // Shows `lines` and `tags`, which must outlive the window.
    JournalWindow(JournalModel& lines, TagTable& tags, UidChosen uid_chosen,
                  QWidget* parent = nullptr);

    // Selects the next (or previous) line, from the current one and around
    // the end, whose text holds the text of the find box. Returns whether
    // one was found.
    bool find(bool forward);
    // Shows only sent (Log::Send), received or status lines; all with none.
    void show_direction(std::optional<Log> log);
    // The selected lines of "Lines" as journal text, one per line, in order.
    QString selected_lines_text() const;

    // Writes the lines "Lines" shows (the filter applies) in the journal's
    // format. Returns false when the file could not be written.
    bool save_lines(const QString& path) const;
    // Writes "Tags" as CSV. Returns false when the file could not be written.
    bool save_tags(const QString& path) const;

    QTabWidget* tabs() const { return tabs_; }
    QTableView* lines_view() const { return lines_view_; }
    QTableView* tags_view() const { return tags_view_; }
    QLineEdit* find_box() const { return find_; }
    QLabel* totals() const { return totals_; }
    // True while "Lines" keeps the newest line in view.
    bool following() const { return follow_; }

private:
    QWidget* build_lines_page();
    QWidget* build_tags_page();
    void copy_selected_lines() const;
    void save_current_tab();
    void update_totals();
    void show_hex(bool on);
    void keep_place_on_drop(int dropped);

    JournalModel& lines_;
    TagTable& tags_;
    UidChosen uid_chosen_;
    DirectionFilter filter_model_;
    QSortFilterProxyModel tags_sorted_;
    bool follow_ = true;

    QTabWidget* tabs_ = nullptr;
    QLineEdit* find_ = nullptr;
    QPushButton* previous_ = nullptr;
    QPushButton* next_ = nullptr;
    QCheckBox* match_case_ = nullptr;
    QComboBox* direction_ = nullptr;
    QCheckBox* hex_ = nullptr;
    QLabel* find_note_ = nullptr;
    QTableView* lines_view_ = nullptr;
    QLabel* totals_ = nullptr;
    QPushButton* clear_tags_ = nullptr;
    QTableView* tags_view_ = nullptr;
    QPushButton* save_ = nullptr;
    QLabel* save_note_ = nullptr;
};

} // namespace tarvex
