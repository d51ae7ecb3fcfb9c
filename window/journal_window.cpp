/*
 * Builds the journal window and handles what is done in it: finding, filtering, copying and saving
 * lines, and sorting, choosing and saving tags. The lines table shows either the line model itself
 * or a direction filter over it, so code that needs an entry first turns the shown row into a row
 * of the line model. The tags table always sits on a sorting proxy. One flag, follow_, tells
 * whether the lines table sticks to its newest row; the scroll bar's signals, the filter switch
 * and the handling of dropped rows all share it. Both pages must be built before the tab order is
 * set.
 */
#include "window/journal_window.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollBar>
#include <QShortcut>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>

#include "window/journal_line.h"
#include "window/journal_model.h"
#include "window/tag_table.h"

namespace tarvex {

// Takes effect at once: invalidating the filter makes the proxy run filterAcceptsRow again on the
// source rows.
void DirectionFilter::set_direction(std::optional<Log> log) {
    log_ = log;
    invalidateFilter();
}

bool DirectionFilter::filterAcceptsRow(int source_row, const QModelIndex&) const {
    if (!log_)
        return true;
    // The cast relies on show_direction giving this filter no source but the JournalModel; a proxy
    // put in between would break it.
    const auto* lines = static_cast<const JournalModel*>(sourceModel());
    return lines->entry(source_row).log == *log_;
}

namespace {

// Sets what screen readers announce for a widget. Labels whose text changes later get a new
// description along with the new text.
void describe(QWidget* w, const QString& name, const QString& description) {
    w->setAccessibleName(name);
    w->setAccessibleDescription(description);
}

// A table of uniform rows: one text line each, no row numbers, whole rows
// selected.
void set_up_table(QTableView* view, int row_height) {
    view->verticalHeader()->setVisible(false);
    // Fixed heights mean that no row is measured by its contents, which matters with many rows
    // arriving in a stream.
    view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view->verticalHeader()->setDefaultSectionSize(row_height);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view->setWordWrap(false);
    view->setTabKeyNavigation(false); // Tab leaves the table
    view->horizontalHeader()->setHighlightSections(false);
}

// QSaveFile writes to a temporary file and puts it in place of the target only in commit(), so a
// failed save leaves an existing file as it was. A failed write() is remembered and makes commit()
// return false, which is why its result isn't tested here.
bool write_file(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(bytes);
    return file.commit();
}

} // namespace

JournalWindow::JournalWindow(JournalModel& lines, TagTable& tags, UidChosen uid_chosen,
                             QWidget* parent)
    : QWidget(parent, Qt::Window), lines_(lines), tags_(tags), uid_chosen_(std::move(uid_chosen)) {
    setObjectName(QStringLiteral("JournalWindow"));
    setWindowTitle(QStringLiteral("Tarvex — journal"));
    setAccessibleName(windowTitle());
    setAccessibleDescription(
        QStringLiteral("Every line of this run with its time, and the tags seen"));
    resize(860, 520);

    tabs_ = new QTabWidget(this);
    tabs_->setObjectName(QStringLiteral("TabsJournal"));
    describe(tabs_, QStringLiteral("Journal pages"), QStringLiteral("Lines and Tags"));
    // The order of the pages counts: the Find shortcut goes to index 0 for the lines, and
    // save_current_tab takes index 1 for the tags.
    tabs_->addTab(build_lines_page(), QStringLiteral("&Lines"));
    tabs_->addTab(build_tags_page(), QStringLiteral("&Tags"));

    save_ = new QPushButton(QStringLiteral("&Save…"), this);
    save_->setObjectName(QStringLiteral("ButtonJournalSave"));
    describe(save_, QStringLiteral("Save"),
             QStringLiteral("Save the lines shown as journal text, or the tags as CSV"));
    connect(save_, &QPushButton::clicked, this, &JournalWindow::save_current_tab);
    save_note_ = new QLabel(this);
    save_note_->setObjectName(QStringLiteral("LabelJournalSaveNote"));
    describe(save_note_, QStringLiteral("Save result"), QString());

    auto* bottom = new QHBoxLayout;
    bottom->addWidget(save_note_, 1);
    bottom->addWidget(save_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tabs_, 1);
    layout->addLayout(bottom);

    auto* find_shortcut = new QShortcut(QKeySequence::Find, this);
    // The lines page is brought to the front first, since the find box can't take the focus while
    // its page is hidden. Selecting the old text lets typing replace it.
    connect(find_shortcut, &QShortcut::activated, this, [this] {
        tabs_->setCurrentIndex(0);
        find_->setFocus(Qt::ShortcutFocusReason);
        find_->selectAll();
    });
    auto* next_shortcut = new QShortcut(QKeySequence::FindNext, this);
    // Works from the tags page too: the search runs in the lines table without changing the page.
    connect(next_shortcut, &QShortcut::activated, this, [this] { find(true); });
    auto* previous_shortcut = new QShortcut(QKeySequence::FindPrevious, this);
    connect(previous_shortcut, &QShortcut::activated, this, [this] { find(false); });

    // Each pair of neighbours is linked, which gives one chain through both pages to the save
    // button. The pointers are set by the two build functions, so this has to come after them.
    QWidget* order[] = {tabs_, find_,       previous_,   next_,      match_case_, direction_,
                        hex_,  lines_view_, clear_tags_, tags_view_, save_};
    for (std::size_t i = 1; i < std::size(order); ++i)
        setTabOrder(order[i - 1], order[i]);
}

QWidget* JournalWindow::build_lines_page() {
    // Made without a parent; addTab in the constructor hands the page to the tab widget, which
    // then owns it and, through it, the controls.
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("TabSheetJournalLines"));

    auto* find_label = new QLabel(QStringLiteral("&Find:"), page);
    find_ = new QLineEdit(page);
    find_->setObjectName(QStringLiteral("EditJournalFind"));
    find_->setClearButtonEnabled(true);
    find_label->setBuddy(find_);
    describe(find_, QStringLiteral("Find"),
             QStringLiteral("Text to look for in the lines; Enter finds the next"));
    connect(find_, &QLineEdit::returnPressed, this, [this] { find(true); });

    previous_ = new QPushButton(QStringLiteral("&Previous"), page);
    previous_->setObjectName(QStringLiteral("ButtonJournalFindPrevious"));
    describe(previous_, QStringLiteral("Find previous"),
             QStringLiteral("Select the previous line holding the text (Shift+F3)"));
    connect(previous_, &QPushButton::clicked, this, [this] { find(false); });
    next_ = new QPushButton(QStringLiteral("&Next"), page);
    next_->setObjectName(QStringLiteral("ButtonJournalFindNext"));
    describe(next_, QStringLiteral("Find next"),
             QStringLiteral("Select the next line holding the text (F3)"));
    connect(next_, &QPushButton::clicked, this, [this] { find(true); });

    match_case_ = new QCheckBox(QStringLiteral("&Match case"), page);
    match_case_->setObjectName(QStringLiteral("CheckBoxJournalMatchCase"));
    describe(match_case_, QStringLiteral("Match case"),
             QStringLiteral("Find only text with the same upper and lower case"));

    auto* direction_label = new QLabel(QStringLiteral("Sho&w:"), page);
    direction_ = new QComboBox(page);
    direction_->setObjectName(QStringLiteral("ComboBoxJournalDirection"));
    // Filled before the signal is connected: the first item added changes the index from -1 to 0,
    // and show_direction would then use hex_ and lines_view_, which are still null here.
    direction_->addItems({QStringLiteral("All lines"), QStringLiteral("Sent (>)"),
                          QStringLiteral("Received (<)"), QStringLiteral("Status (-)")});
    direction_label->setBuddy(direction_);
    describe(direction_, QStringLiteral("Show"),
             QStringLiteral("Which lines to show: all, sent, received or status"));
    connect(direction_, &QComboBox::currentIndexChanged, this, [this](int i) {
        // Listed in the order of the combo box items, so a new item needs an entry at the same
        // place and a higher upper limit in the clamp. Index -1, no item chosen, is clamped to 0
        // and shows all lines.
        static const std::optional<Log> logs[] = {std::nullopt, Log::Send, Log::Rec, Log::Info};
        show_direction(logs[std::clamp(i, 0, 3)]);
    });

    hex_ = new QCheckBox(QStringLiteral("He&x"), page);
    hex_->setObjectName(QStringLiteral("CheckBoxJournalHex"));
    describe(hex_, QStringLiteral("Received bytes in hex"),
             QStringLiteral("Show a column with each received line's bytes in hex"));
    connect(hex_, &QCheckBox::toggled, this, &JournalWindow::show_hex);

    find_note_ = new QLabel(page);
    find_note_->setObjectName(QStringLiteral("LabelJournalFindNote"));
    describe(find_note_, QStringLiteral("Find result"), QString());

    lines_view_ = new QTableView(page);
    lines_view_->setObjectName(QStringLiteral("TableJournalLines"));
    describe(lines_view_, QStringLiteral("Lines"),
             QStringLiteral("Time, direction (> sent, < received, - status) and text of "
                            "each line; Ctrl+C copies the selected lines"));
    set_up_table(lines_view_, lines_view_->fontMetrics().height() + 4);
    lines_view_->setVerticalScrollMode(QAbstractItemView::ScrollPerItem); // a step is a row
    // The model comes before the column settings because the header has no columns to hide or size
    // until it has a model.
    lines_view_->setModel(&lines_);
    lines_view_->setColumnHidden(JournalModel::Hex, true);
    const QFontMetrics metrics = lines_view_->fontMetrics();
    lines_view_->setColumnWidth(JournalModel::Time,
                                metrics.horizontalAdvance(QStringLiteral("00:00:00.000")) + 16);
    lines_view_->setColumnWidth(JournalModel::Direction,
                                metrics.horizontalAdvance(QStringLiteral("Dir")) + 16);
    lines_view_->setColumnWidth(JournalModel::Text, 480);
    // The last visible column takes the spare width: the text while the hex column is hidden, the
    // hex column once it is shown.
    lines_view_->horizontalHeader()->setStretchLastSection(true);

    auto* copy = new QAction(QStringLiteral("&Copy"), lines_view_);
    copy->setShortcut(QKeySequence::Copy);
    // Limits Ctrl+C to the table having the focus, so that the find box keeps its own copy key.
    // The same action also serves as the table's context menu.
    copy->setShortcutContext(Qt::WidgetShortcut);
    connect(copy, &QAction::triggered, this, &JournalWindow::copy_selected_lines);
    lines_view_->addAction(copy);
    lines_view_->setContextMenuPolicy(Qt::ActionsContextMenu);

    // Following the stream: the newest line stays in view while the
    // scroll bar is at its end; scrolled up, the view stays where it is.
    QScrollBar* bar = lines_view_->verticalScrollBar();
    // Any move of the bar decides anew: at its end following goes on, above it following stops.
    // Scrolling back down to the end is enough to start it again.
    connect(bar, &QScrollBar::valueChanged, this,
            [this, bar](int value) { follow_ = value >= bar->maximum(); });
    // New rows raise the maximum but leave the value alone, so follow_ still holds the state from
    // before they came. With value and maximum at 100, three more rows make the maximum 103 and
    // the bar is moved there; with the value at 60 it stays at 60.
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int max) {
        if (follow_)
            bar->setValue(max);
    });
    connect(&lines_, &QAbstractItemModel::rowsRemoved, this,
            [this](const QModelIndex&, int first, int last) {
                // Only rows taken from the front shift the rest up. The range includes its last
                // row, so rows 0 to 62 mean 63 dropped.
                if (first == 0)
                    keep_place_on_drop(last + 1);
            });

    auto* bar_row = new QHBoxLayout;
    bar_row->addWidget(find_label);
    bar_row->addWidget(find_, 1);
    bar_row->addWidget(previous_);
    bar_row->addWidget(next_);
    bar_row->addWidget(match_case_);
    bar_row->addSpacing(12);
    bar_row->addWidget(direction_label);
    bar_row->addWidget(direction_);
    bar_row->addWidget(hex_);
    auto* layout = new QVBoxLayout(page);
    layout->addLayout(bar_row);
    layout->addWidget(find_note_);
    layout->addWidget(lines_view_, 1);
    return page;
}

QWidget* JournalWindow::build_tags_page() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("TabSheetJournalTags"));

    totals_ = new QLabel(page);
    totals_->setObjectName(QStringLiteral("LabelJournalTotals"));
    describe(totals_, QStringLiteral("Totals"), QStringLiteral("Distinct tags and reads"));
    clear_tags_ = new QPushButton(QStringLiteral("&Clear"), page);
    clear_tags_->setObjectName(QStringLiteral("ButtonJournalClearTags"));
    describe(clear_tags_, QStringLiteral("Clear"), QStringLiteral("Forget every tag and read"));
    connect(clear_tags_, &QPushButton::clicked, this, [this] { tags_.clear(); });

    // Sorting happens in the proxy, by the values the tag model gives for its sort role instead of
    // the shown text. The dynamic setting keeps rows in order as the model's data changes. Rows in
    // the view are therefore not rows of tags_.
    tags_sorted_.setSourceModel(&tags_);
    tags_sorted_.setSortRole(TagTable::SortRole);
    tags_sorted_.setDynamicSortFilter(true);
    tags_view_ = new QTableView(page);
    tags_view_->setObjectName(QStringLiteral("TableJournalTags"));
    describe(tags_view_, QStringLiteral("Tags"),
             QStringLiteral("UID, count, first and last seen of each tag; double click or "
                            "Enter puts the UID into the UID box"));
    set_up_table(tags_view_, tags_view_->fontMetrics().height() + 4);
    tags_view_->setModel(&tags_sorted_);
    tags_view_->setSortingEnabled(true);
    // Starts with the most often read tags on top; a click on a header changes the order.
    tags_view_->sortByColumn(TagTable::Count, Qt::DescendingOrder);
    // Replaces the extended selection that set_up_table chose, so it must come after that call.
    tags_view_->setSelectionMode(QAbstractItemView::SingleSelection);
    const QFontMetrics metrics = tags_view_->fontMetrics();
    tags_view_->setColumnWidth(
        TagTable::Uid, metrics.horizontalAdvance(QStringLiteral("E0 04 00 00 C2 65 6D 01")) + 24);
    tags_view_->setColumnWidth(TagTable::Count,
                               metrics.horizontalAdvance(QStringLiteral("0000000000")));
    const int stamp =
        metrics.horizontalAdvance(QStringLiteral("2026-12-15T09:00:30.123+01:00")) + 16;
    tags_view_->setColumnWidth(TagTable::FirstSeen, stamp);
    tags_view_->setColumnWidth(TagTable::LastSeen, stamp);
    tags_view_->horizontalHeader()->setStretchLastSection(true);
    connect(tags_view_, &QAbstractItemView::activated, this, [this](const QModelIndex& index) {
        // The index belongs to the sorted proxy and may lie in any column, so it is mapped to the
        // tag model and then moved to the UID column of the same row. With an empty callback,
        // activating a row does nothing.
        const QModelIndex uid = tags_sorted_.mapToSource(index).siblingAtColumn(TagTable::Uid);
        if (uid.isValid() && uid_chosen_)
            uid_chosen_(uid.data().toString());
    });
    connect(&tags_, &TagTable::totalsChanged, this, &JournalWindow::update_totals);
    // Fills the label once at the start, as the signal comes only with later changes.
    update_totals();

    auto* top = new QHBoxLayout;
    top->addWidget(totals_, 1);
    top->addWidget(clear_tags_);
    auto* layout = new QVBoxLayout(page);
    layout->addLayout(top);
    layout->addWidget(tags_view_, 1);
    return page;
}

void JournalWindow::update_totals() {
    totals_->setText(
        QStringLiteral("Distinct tags: %1    Reads: %2").arg(tags_.distinct()).arg(tags_.reads()));
    totals_->setAccessibleDescription(totals_->text());
}

// Hides the column in the view only; the model keeps offering it, whatever the check box says.
void JournalWindow::show_hex(bool on) {
    lines_view_->setColumnHidden(JournalModel::Hex, !on);
}

// Without a direction the view is put straight on the line model, which spares the work of
// filtering every new line. The view leaves the filter before the filter loses its source, so it
// never shows an emptied proxy on the way.
void JournalWindow::show_direction(std::optional<Log> log) {
    if (!log) {
        lines_view_->setVerticalScrollMode(QAbstractItemView::ScrollPerItem); // a step is a row
        lines_view_->setModel(&lines_);
        filter_model_.setSourceModel(nullptr); // nothing to keep up to date
    } else {
        // Going from one direction to another keeps the source and only filters again; the source
        // is set anew after "All lines" has detached it.
        if (filter_model_.sourceModel() != &lines_)
            filter_model_.setSourceModel(&lines_);
        filter_model_.set_direction(log);
        lines_view_->setModel(&filter_model_);
    }
    // The header is set up again for the new model, so the hex column is hidden or shown once more
    // to match the check box.
    show_hex(hex_->isChecked());
    // Changing the model can move the scroll bar and so clear follow_ through its signal; it is
    // set afterwards so that each switch ends at the newest line and stays there.
    follow_ = true;
    lines_view_->scrollToBottom();
}

void JournalWindow::keep_place_on_drop(int dropped) {
    // The oldest lines went: a view scrolled up keeps showing the same
    // lines (one scroll step is one row). Only where the view shows the
    // model itself; a filtered view moves by what it dropped on its own.
    if (follow_ || lines_view_->model() != &lines_)
        return;
    QScrollBar* bar = lines_view_->verticalScrollBar();
    // With 63 rows dropped, a bar at 200 goes to 137, where the same lines now are. A bar at 40
    // stops at 0, because the lines it showed at the top are gone.
    bar->setValue(std::max(0, bar->value() - dropped));
}

bool JournalWindow::find(bool forward) {
    const QString needle = find_->text();
    const QAbstractItemModel* shown = lines_view_->model();
    const int rows = shown->rowCount();
    // With nothing to look for or to look in, an old "not found" note is removed and the selection
    // stays.
    if (needle.isEmpty() || rows == 0) {
        find_note_->clear();
        return false;
    }
    const Qt::CaseSensitivity cs =
        match_case_->isChecked() ? Qt::CaseSensitive : Qt::CaseInsensitive;
    const QModelIndex current = lines_view_->currentIndex();
    // Without a current row the start lies just outside the table, so that the first step lands on
    // row 0 going forward or on the last row going back.
    int row = current.isValid() ? current.row() : (forward ? -1 : rows);
    // Takes at most one step per row, so the search ends even without a match, and the current row
    // is tried last. With 5 rows and row 3 current, going forward tries 4, 0, 1, 2, 3, so a sole
    // match is found again.
    for (int step = 0; step < rows; ++step) {
        // Adding rows keeps the backward step from going negative: from row 0 of 5, (0 - 1 + 5) %
        // 5 is 4.
        row = forward ? (row + 1) % rows : (row - 1 + rows) % rows;
        const QModelIndex at = shown->index(row, JournalModel::Text);
        // Compares with the text as displayed, which is escaped: a tab in a line is found as \x09,
        // and one backslash stands there as two.
        if (!at.data().toString().contains(needle, cs))
            continue;
        // The current row is where the next search starts, and the selected row is what Ctrl+C
        // copies, so both are set to the match.
        lines_view_->setCurrentIndex(at);
        lines_view_->selectRow(row);
        lines_view_->scrollTo(at);
        find_note_->clear();
        return true;
    }
    // A failed search leaves the current row and the selection untouched; only the note changes.
    find_note_->setText(QStringLiteral("“%1” not found").arg(needle));
    find_note_->setAccessibleDescription(find_note_->text());
    return false;
}

QString JournalWindow::selected_lines_text() const {
    const QAbstractItemModel* shown = lines_view_->model();
    QModelIndexList rows = lines_view_->selectionModel()->selectedRows();
    // The selection model promises no row order, as rows may have been picked in any sequence. The
    // filter keeps the order of its source, so sorting by shown row gives the order of the
    // journal.
    std::sort(rows.begin(), rows.end(),
              [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    QString text;
    for (const QModelIndex& index : rows) {
        // Entries are looked up by their row in the line model. Under a filter, shown row 0 may
        // be, say, row 7 there, so using it directly would copy the wrong line.
        const int source = shown == &lines_ ? index.row() : filter_model_.mapToSource(index).row();
        const JournalEntry& e = lines_.entry(source);
        text += journal_line(e.ms, e.log, e.text()) + QLatin1Char('\n');
    }
    return text;
}

void JournalWindow::copy_selected_lines() const {
    const QString text = selected_lines_text();
    // With no row selected the clipboard keeps what it had.
    if (!text.isEmpty())
        QApplication::clipboard()->setText(text);
}

bool JournalWindow::save_lines(const QString& path) const {
    // Lines are built from the entries and not from the cells, so each has its full date and
    // offset, and the hex column is left out even when shown. With no lines shown an empty file is
    // written, which counts as success.
    const QAbstractItemModel* shown = lines_view_->model();
    QByteArray bytes;
    for (int row = 0; row < shown->rowCount(); ++row) {
        const int source =
            shown == &lines_ ? row : filter_model_.mapToSource(filter_model_.index(row, 0)).row();
        const JournalEntry& e = lines_.entry(source);
        bytes += journal_line(e.ms, e.log, e.text()).toUtf8();
        bytes += '\n';
    }
    return write_file(path, bytes);
}

bool JournalWindow::save_tags(const QString& path) const {
    // Exports from the tag model directly, so the sort order chosen in the view isn't passed on.
    return write_file(path, tags_.to_csv());
}

void JournalWindow::save_current_tab() {
    const bool tags = tabs_->currentIndex() == 1;
    // Gives a name down to the second, such as tarvex-lines-2026-12-15-090030.log, so that later
    // saves are offered a new name.
    const QString stamp =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd-HHmmss"));
    const QString suggested =
        QDir::homePath() + QLatin1Char('/') +
        (tags ? QStringLiteral("tarvex-tags-%1.csv") : QStringLiteral("tarvex-lines-%1.log"))
            .arg(stamp);
    const QString path = QFileDialog::getSaveFileName(
        this, tags ? QStringLiteral("Save tags") : QStringLiteral("Save lines"), suggested,
        tags ? QStringLiteral("CSV (*.csv);;All files (*)")
             : QStringLiteral("Journal text (*.log *.txt);;All files (*)"));
    // An empty path means the dialog was cancelled; the note of an earlier save stays.
    if (path.isEmpty())
        return;
    const bool saved = tags ? save_tags(path) : save_lines(path);
    save_note_->setText(saved ? QStringLiteral("Saved to %1").arg(path)
                              : QStringLiteral("Could not save to %1").arg(path));
    save_note_->setAccessibleDescription(save_note_->text());
}

} // namespace tarvex
