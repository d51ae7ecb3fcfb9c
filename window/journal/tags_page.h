#pragma once
// The journal window's "Tags" page: find a UID, the totals, "Clear", and the
// table of distinct tags (sortable; a double click hands the UID on). While
// the window is hidden the page's view is detached from the tag table.

#include <QByteArray>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QWidget>
#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;

namespace tarvex {

class TagTable;

class TagsPage : public QWidget {
    Q_OBJECT
public:
    // Called with a UID when a row is double-clicked (activated).
    using UidChosen = std::function<void(const QString& uid)>;
    // Shows `tags`, which must outlive the page.
    TagsPage(TagTable& tags, UidChosen uid_chosen, QWidget* parent = nullptr);

    // Selects the next (or previous) row, in the order shown, from the
    // current one and around the end, whose UID holds what the find box
    // names (either UID form, see tag_find_key()). Returns whether one was
    // found.
    bool find_tag(bool forward);
    // Attaches the view to the tag table (true) or to a blank stand-in with
    // the same columns (false), keeping the sort.
    void set_attached(bool on);
    bool attached() const { return attached_; }
    // The table as CSV with the rows in the order shown (in the order first
    // seen while detached).
    QByteArray csv_in_order_shown() const;

    QLineEdit* find_box() const { return find_; }
    QPushButton* find_next_button() const { return next_; }
    QPushButton* clear_button() const { return clear_; }
    QTableView* view() const { return view_; }
    QLabel* totals() const { return totals_; }

private:
    void update_totals();

    TagTable& tags_;
    UidChosen uid_chosen_;
    QSortFilterProxyModel sorted_;
    QStandardItemModel blank_; // the stand-in while detached
    bool attached_ = true;

    QLabel* totals_ = nullptr;
    QLineEdit* find_ = nullptr;
    QPushButton* next_ = nullptr;
    QLabel* find_note_ = nullptr;
    QPushButton* clear_ = nullptr;
    QTableView* view_ = nullptr;
};

} // namespace tarvex
