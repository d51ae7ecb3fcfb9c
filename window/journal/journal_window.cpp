#include "window/journal/journal_window.h"

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QStyle>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "window/journal/journal_line.h"
#include "window/journal/journal_model.h"
#include "window/journal/private_file.h"
#include "window/journal/rate_chart.h"
#include "window/journal/tag_table.h"
#include "window/journal/tags_page.h"
#include "window/journal/widget_helpers.h"

namespace tarvex {

// Where a save's thread leaves its result for the window's thread.
struct SaveOutbox {
    // eventfd() gives -1 on failure; the constructor of the window then sets up no notifier and
    // save_bytes() refuses to start a thread. Non-blocking, so that reading a counter already at
    // zero cannot hang the window.
    SaveOutbox() : wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    // The window and each running save share the outbox, so the descriptor is closed by whichever
    // lets go last: a thread that outlives the window still has a valid one to write to.
    ~SaveOutbox() {
        if (wake >= 0)
            ::close(wake);
    }
    // A copy would close the same descriptor a second time.
    SaveOutbox(const SaveOutbox&) = delete;
    SaveOutbox& operator=(const SaveOutbox&) = delete;

    std::mutex mutex;                              // guards done
    std::vector<std::pair<QString, QString>> done; // path, error
    const int wake;                                // counts up once per finished save
};

// The one rule for which lines a choice takes. LineFilter uses it for the view and save_lines()
// for a hidden window, so both pick the same lines.
bool shows(LineChoice choice, const JournalEntry& line) {
    switch (choice) {
    case LineChoice::All:
        return true;
    case LineChoice::Sent:
        return line.log == Log::Send;
    case LineChoice::Received:
        return line.log == Log::Rec;
    case LineChoice::Status:
        return line.log == Log::Info;
    case LineChoice::Highlighted:
        return line.highlighted;
    }
    // Reached only by a value that is no enumerator; such a value shows everything rather than
    // nothing.
    return true;
}

// The new choice must be stored before the filter is invalidated, because that makes the rows be
// tested again through filterAcceptsRow().
void LineFilter::set_choice(LineChoice choice) {
    choice_ = choice;
    invalidateFilter();
}

// The cast is unchecked: the source model has to be a JournalModel, and show_lines() sets no
// other. The parent index is ignored because the table is flat.
bool LineFilter::filterAcceptsRow(int source_row, const QModelIndex&) const {
    return shows(choice_, static_cast<const JournalModel*>(sourceModel())->entry(source_row));
}

namespace {

// The values are the tab indexes, so they must follow the order of the addTab() calls in the
// constructor; find, shortcuts and saving compare currentIndex() with them.
enum Tab { LinesTab, TagsTab };

// A table of uniform rows: one text line each, no row numbers, whole rows
// selected.
void set_up_table(QTableView* view, int row_height) {
    // Hiding the row header does not take away its role: its fixed section size still sets the
    // height of each row, so no row is measured by its content.
    view->verticalHeader()->setVisible(false);
    view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view->verticalHeader()->setDefaultSectionSize(row_height);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view->setWordWrap(false);
    view->setTabKeyNavigation(false); // Tab leaves the table
    view->horizontalHeader()->setHighlightSections(false);
}


} // namespace

// Both models belong to the caller and must outlive the window. blank_lines_ has no rows but the
// same number of columns as the journal, which lets it take the ring's place in the view without
// disturbing the columns.
JournalWindow::JournalWindow(JournalModel& lines, TagTable& tags, UidChosen uid_chosen,
                             QWidget* parent)
    : QWidget(parent, Qt::Window), lines_(lines), blank_lines_(0, JournalModel::ColumnCount),
      outbox_(std::make_shared<SaveOutbox>()),
      open_folder_([](const QUrl& url) { return QDesktopServices::openUrl(url); }) {
    setObjectName(QStringLiteral("JournalWindow"));
    setWindowTitle(QStringLiteral("Tarvex — journal"));
    setAccessibleName(windowTitle());
    setAccessibleDescription(
        QStringLiteral("Every line of this run with its time, and the tags seen; Escape closes"));
    resize(860, 520);

    tabs_ = new QTabWidget(this);
    tabs_->setObjectName(QStringLiteral("TabsJournal"));
    describe(tabs_, QStringLiteral("Journal pages"), QStringLiteral("Lines and Tags"));
    // The page is built first because the code further down uses its widgets: the tab-change slot
    // clears find_note_, and the focus order names find_, lines_view_ and others.
    tabs_->addTab(build_lines_page(), QStringLiteral("&Lines"));
    tags_page_ = new TagsPage(tags, std::move(uid_chosen));
    tabs_->addTab(tags_page_, QStringLiteral("&Tags"));

    save_ = new QPushButton(QStringLiteral("&Save…"), this);
    save_->setObjectName(QStringLiteral("ButtonJournalSave"));
    describe(save_, QStringLiteral("Save"),
             QStringLiteral("Save the lines shown as journal text, or the tags as CSV in the "
                            "order shown"));
    connect(save_, &QPushButton::clicked, this, &JournalWindow::save_current_tab);
    save_note_ = new QLabel(this);
    save_note_->setObjectName(QStringLiteral("LabelJournalSaveNote"));
    describe(save_note_, QStringLiteral("Save result"), QString());

    place_ = new QLabel(this);
    place_->setObjectName(QStringLiteral("LabelJournalPlace"));
    place_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    describe(place_, QStringLiteral("Journal file"), QString());
    open_folder_button_ = new QPushButton(QStringLiteral("&Open folder"), this);
    open_folder_button_->setObjectName(QStringLiteral("ButtonJournalOpenFolder"));
    describe(open_folder_button_, QStringLiteral("Open folder"),
             QStringLiteral("Show the journal folder in the file manager"));
    connect(open_folder_button_, &QPushButton::clicked, this, &JournalWindow::open_journal_folder);
    // Starts in the "off" state, with the folder button disabled, until a caller gives a folder.
    // The label and the button must exist by now.
    set_journal_place(QString(), QString());

    auto* place_row = new QHBoxLayout;
    place_row->addWidget(place_, 1);
    place_row->addWidget(open_folder_button_);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(save_note_, 1);
    bottom->addWidget(save_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tabs_, 1);
    layout->addLayout(place_row);
    layout->addLayout(bottom);
    // A "not found" note stands for the search it answered.
    connect(tabs_, &QTabWidget::currentChanged, this, [this] { set_note(find_note_, QString()); });

    // The find shortcuts belong to the window and not to a page, so each looks at the current tab
    // when it fires and picks the matching search.
    auto* find_shortcut = new QShortcut(QKeySequence::Find, this);
    connect(find_shortcut, &QShortcut::activated, this, [this] {
        QLineEdit* box = tabs_->currentIndex() == TagsTab ? tags_page_->find_box() : find_;
        box->setFocus(Qt::ShortcutFocusReason);
        box->selectAll();
    });
    auto* next_shortcut = new QShortcut(QKeySequence::FindNext, this);
    connect(next_shortcut, &QShortcut::activated, this,
            [this] { tabs_->currentIndex() == TagsTab ? find_tag(true) : find(true); });
    auto* previous_shortcut = new QShortcut(QKeySequence::FindPrevious, this);
    connect(previous_shortcut, &QShortcut::activated, this,
            [this] { tabs_->currentIndex() == TagsTab ? find_tag(false) : find(false); });
    auto* close_shortcut = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    close_shortcut->setObjectName(QStringLiteral("ShortcutJournalClose"));
    connect(close_shortcut, &QShortcut::activated, this, &QWidget::close);

    // Without a descriptor there is nothing to watch, and no save will be started either.
    // Otherwise the notifier turns a thread's write into a call on the window's thread.
    if (outbox_->wake >= 0) {
        outbox_ready_ = new QSocketNotifier(outbox_->wake, QSocketNotifier::Read, this);
        connect(outbox_ready_, &QSocketNotifier::activated, this,
                &JournalWindow::take_finished_saves);
    }

    // The focus order across both pages and the bottom rows. A widget added to the window should
    // get its place here, and must have been created before this point.
    QWidget* order[] = {tabs_,
                        find_,
                        previous_,
                        next_,
                        match_case_,
                        direction_,
                        hex_,
                        lines_view_,
                        tags_page_->find_box(),
                        tags_page_->find_next_button(),
                        tags_page_->clear_button(),
                        tags_page_->view(),
                        open_folder_button_,
                        save_};
    // Each call links one neighbour to the next, so the pairs have to be made from front to back;
    // 14 widgets give 13 calls.
    for (std::size_t i = 1; i < std::size(order); ++i)
        setTabOrder(order[i - 1], order[i]);
}

// Builds the page without a parent; addTab() takes ownership of it. The slots set here keep the
// table on the newest line or in its place, using attached_ and follow_.
QWidget* JournalWindow::build_lines_page() {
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
    connect(find_, &QLineEdit::textChanged, this, [this] { set_note(find_note_, QString()); });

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
    // The index of an item is cast to LineChoice and back, so the items must stay in the order of
    // the enumerators.
    direction_->addItems({QStringLiteral("All lines"), QStringLiteral("Sent (>)"),
                          QStringLiteral("Received (<)"), QStringLiteral("Status (-)"),
                          QStringLiteral("Highlighted")});
    direction_label->setBuddy(direction_);
    describe(direction_, QStringLiteral("Show"),
             QStringLiteral("Which lines to show: all, sent, received, status, or those the "
                            "highlight pattern marks"));
    // Runs for a choice by the user as well as for one made by show_lines(). A cleared combo box
    // reports -1, which the clamp turns into 0, all lines; a new item needs a higher upper bound.
    connect(direction_, &QComboBox::currentIndexChanged, this, [this](int i) {
        set_note(find_note_, QString());
        show_lines(static_cast<LineChoice>(std::clamp(i, 0, 4)));
    });

    hex_ = new QCheckBox(QStringLiteral("He&x"), page);
    hex_->setObjectName(QStringLiteral("CheckBoxJournalHex"));
    describe(hex_, QStringLiteral("Bytes in hex"),
             QStringLiteral("Show a column with each sent frame's and received line's bytes "
                            "in hex"));
    connect(hex_, &QCheckBox::toggled, this, &JournalWindow::show_hex);

    find_note_ = new QLabel(page);
    find_note_->setObjectName(QStringLiteral("LabelJournalFindNote"));
    describe(find_note_, QStringLiteral("Find result"), QString());

    lines_view_ = new QTableView(page);
    lines_view_->setObjectName(QStringLiteral("TableJournalLines"));
    describe(lines_view_, QStringLiteral("Lines"),
             QStringLiteral("Time, direction (> sent, < received, - status) and text of "
                            "each line, highlighted lines in red; Ctrl+C copies the selected "
                            "lines whole"));
    set_up_table(lines_view_, lines_view_->fontMetrics().height() + 4);
    lines_view_->setVerticalScrollMode(QAbstractItemView::ScrollPerItem); // a step is a row
    lines_view_->setModel(&lines_);
    lines_view_->setColumnHidden(JournalModel::Hex, true);
    const QFontMetrics metrics = lines_view_->fontMetrics();
    lines_view_->setColumnWidth(JournalModel::Time,
                                metrics.horizontalAdvance(QStringLiteral("00:00:00.000")) + 16);
    lines_view_->setColumnWidth(JournalModel::Direction,
                                metrics.horizontalAdvance(QStringLiteral("Dir")) + 16);
    lines_view_->setColumnWidth(JournalModel::Text, 480);
    lines_view_->horizontalHeader()->setStretchLastSection(true);

    auto* copy = new QAction(QStringLiteral("&Copy"), lines_view_);
    copy->setShortcut(QKeySequence::Copy);
    // The shortcut works only while the table has the focus, so Ctrl+C in the find box still
    // copies the text of that box.
    copy->setShortcutContext(Qt::WidgetShortcut);
    connect(copy, &QAction::triggered, this, &JournalWindow::copy_selected_lines);
    lines_view_->addAction(copy);
    // The context menu is made from the view's own actions, so the Copy action added above serves
    // both the key and the menu.
    lines_view_->setContextMenuPolicy(Qt::ActionsContextMenu);

    // Following the stream: the newest line stays in view while the
    // scroll bar is at its end; scrolled up, the view stays where it is.
    QScrollBar* bar = lines_view_->verticalScrollBar();
    // Swapping models also moves the scroll bar. Without the attached_ test, the jump to an empty
    // table (value 0, maximum 0) would count as "at the end" and overwrite the follow_ that is to
    // be restored. With a maximum of 500, a value of 499 stops following and 500 resumes it.
    connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
        if (attached_)
            follow_ = value >= bar->maximum();
    });
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int max) {
        if (follow_ && attached_)
            bar->setValue(max);
    });
    // Only a removal at the top shifts the lines in view. The signal gives inclusive row numbers,
    // so rows 0 to 6249 mean last + 1 = 6250 dropped lines.
    connect(&lines_, &QAbstractItemModel::rowsRemoved, this,
            [this](const QModelIndex&, int first, int last) {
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

// Also called by show_lines() after a model swap, to apply the check box again and to measure the
// rows now shown. The width is not adjusted as further lines arrive.
void JournalWindow::show_hex(bool on) {
    lines_view_->setColumnHidden(JournalModel::Hex, !on);
    if (on)
        fit_hex_column();
}

// Sizes the hex column from a sample of rows instead of the whole ring, which would mean
// formatting up to a hundred thousand lines. It reads through the view's current model, so a
// filter is taken into account.
void JournalWindow::fit_hex_column() {
    const QAbstractItemModel* shown = lines_view_->model();
    const QFontMetrics metrics = lines_view_->fontMetrics();
    const int margin = 2 * lines_view_->style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 12;
    // The rows in view, or the last ones when the view has no size yet.
    int first = lines_view_->rowAt(0);
    // rowAt() gives -1 where there is no row: for the top when nothing is laid out or the table is
    // empty, for the bottom when the rows end above the lower edge.
    int last = lines_view_->rowAt(lines_view_->viewport()->height() - 1);
    const int rows = shown->rowCount();
    // Takes at most the last 64 rows: of 1000, rows 936 to 999. With no rows last becomes -1, the
    // loop does not run and the header alone sets the width.
    if (first < 0) {
        last = rows - 1;
        first = std::max(0, rows - 64);
    } else if (last < 0) {
        last = rows - 1;
    }
    int widest = metrics.horizontalAdvance(
        shown->headerData(JournalModel::Hex, Qt::Horizontal).toString());
    for (int row = first; row <= last && row < rows; ++row)
        widest = std::max(widest, metrics.horizontalAdvance(
                                      shown->index(row, JournalModel::Hex).data().toString()));
    const int view = lines_view_->viewport()->width();
    const int fixed = lines_view_->columnWidth(JournalModel::Time) +
                      lines_view_->columnWidth(JournalModel::Direction);
    // The column gets what its widest cell needs, but at most half the view, and that limit never
    // falls below 80 pixels: a view 800 wide allows 400, one 100 wide allows 80. The text column
    // then takes the rest, with a floor of 120.
    const int hex = std::min(widest + margin, std::max(80, view / 2));
    // The hex column is the last: it stretches over what the text leaves.
    lines_view_->setColumnWidth(JournalModel::Text, std::max(120, view - fixed - hex));
    lines_view_->setColumnWidth(JournalModel::Hex, hex);
}

// An empty folder means that the journal file is off; `file` is then not used.
void JournalWindow::set_journal_place(const QString& folder, const QString& file) {
    journal_dir_ = folder;
    const QString text =
        folder.isEmpty()
            ? QStringLiteral("The journal file is off ([journal] enabled in the settings file).")
            : QStringLiteral("Journal folder: %1    Today's file: %2")
                  .arg(QDir::toNativeSeparators(folder), QFileInfo(file).fileName());
    // A call with an unchanged place leaves the label alone. The text names only the file, so the
    // tool tip carries its full path.
    if (place_->text() != text) {
        place_->setText(text);
        place_->setToolTip(folder.isEmpty() ? QString() : QDir::toNativeSeparators(file));
        place_->setAccessibleDescription(text);
    }
    open_folder_button_->setEnabled(!folder.isEmpty());
}

void JournalWindow::open_journal_folder() {
    if (journal_dir_.isEmpty())
        return;
    if (!open_folder_(QUrl::fromLocalFile(journal_dir_)))
        set_note(save_note_, QStringLiteral("Could not open %1 in a file manager")
                                 .arg(QDir::toNativeSeparators(journal_dir_)));
}

// No value means all lines, and any direction other than sent or received means status. The
// highlighted choice cannot be reached from here.
void JournalWindow::show_direction(std::optional<Log> log) {
    show_lines(!log                ? LineChoice::All
               : *log == Log::Send ? LineChoice::Sent
               : *log == Log::Rec  ? LineChoice::Received
                                   : LineChoice::Status);
}

void JournalWindow::show_lines(LineChoice which) {
    // The combo box holds the choice, so it is brought in line first. Setting its index fires the
    // slot that calls this method again, now with equal values, and that inner call does the work;
    // going on here would do it twice.
    if (direction_->currentIndex() != static_cast<int>(which)) {
        direction_->setCurrentIndex(static_cast<int>(which)); // comes back here
        return;
    }
    // The choice is not lost while hidden: set_views_attached() reads it from the combo box when
    // the window is shown.
    if (!attached_)
        return; // applied when shown
    if (which == LineChoice::All) {
        // One scroll step must be one row here, because keep_place_on_drop() subtracts a number of
        // rows from the scroll bar's value.
        lines_view_->setVerticalScrollMode(QAbstractItemView::ScrollPerItem); // a step is a row
        set_view_model(lines_view_, &lines_);
        filter_model_.setSourceModel(nullptr); // nothing to keep up to date
    } else {
        // Setting a source model makes the filter start afresh, so it is skipped when only the
        // choice changes.
        if (filter_model_.sourceModel() != &lines_)
            filter_model_.setSourceModel(&lines_);
        filter_model_.set_choice(which);
        set_view_model(lines_view_, &filter_model_);
    }
    show_hex(hex_->isChecked());
    // Each new choice starts at the newest line. set_views_attached() therefore has to save
    // follow_ before it calls this method.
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
    // With the bar at 10000 and 6250 rows dropped, the same line is now at 3750. From 3000 the
    // result would be negative, so the view stops at 0, the oldest line left.
    bar->setValue(std::max(0, bar->value() - dropped));
}

// The models are attached before the base class handles the event, so the window comes up with its
// rows already in place.
void JournalWindow::showEvent(QShowEvent* event) {
    set_views_attached(true);
    QWidget::showEvent(event);
}

void JournalWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (!isVisible()) // not when only minimised
        set_views_attached(false);
}

void JournalWindow::set_views_attached(bool on) {
    if (on == attached_)
        return;
    // The number of lines before the ring's first row.
    const auto dropped = [this] {
        // With 150,000 lines appended and 100,000 kept this is 50,000. Added to a row it gives a
        // number that stays with the line however many older ones are dropped later.
        return lines_.total() - static_cast<uint64_t>(lines_.rowCount());
    };
    if (!on) {
        // A view that follows needs no position: it goes back to the end. An empty table has no
        // top row either, and top_line_ then keeps its earlier value.
        if (!follow_) {
            const int top = lines_view_->rowAt(0);
            if (top >= 0) {
                const int source =
                    lines_view_->model() == &lines_
                        ? top
                        : filter_model_.mapToSource(filter_model_.index(top, 0)).row();
                top_line_ = dropped() + static_cast<uint64_t>(std::max(0, source));
            }
        }
        // Must be cleared before the model is swapped, or the scroll bar's slots would take the
        // empty table's position for the user's and change follow_.
        attached_ = false;
        // The stand-ins have the same columns: widths and the hidden hex
        // column stay.
        set_view_model(lines_view_, &blank_lines_);
        // Cuts the filter off from the ring too; otherwise it would go on testing each batch for a
        // view that no longer shows it.
        filter_model_.setSourceModel(nullptr);
        tags_page_->set_attached(false);
        return;
    }
    // Must be set before show_lines(), which returns early while the views are detached.
    attached_ = true;
    tags_page_->set_attached(true);

    // Saved because show_lines() sets follow_ to true whatever it was.
    const bool follow = follow_;
    show_lines(static_cast<LineChoice>(direction_->currentIndex())); // attaches "Lines", following
    if (follow)
        return;
    // Back to the first line that was in view, or the oldest still kept.
    const int source = static_cast<int>(
        std::clamp<uint64_t>(top_line_ > dropped() ? top_line_ - dropped() : 0, 0,
                             static_cast<uint64_t>(std::max(0, lines_.rowCount() - 1))));
    // For top_line_ 50,010 and 50,000 lines dropped this is row 10; with 60,000 dropped by now it
    // is row 0. In an empty ring row 0 does not exist, so the index is invalid and nothing is
    // scrolled.
    QModelIndex at = lines_.index(source, JournalModel::Text);
    if (lines_view_->model() != &lines_)
        at = filter_model_.mapFromSource(at);
    // Also invalid when the filter does not show that line, for example because its highlight mark
    // has changed; the view then stays at the end, where show_lines() left it.
    if (at.isValid()) {
        lines_view_->scrollTo(at, QAbstractItemView::PositionAtTop);
        // When few lines come after the restored one, the view may already be at its end, and it
        // then follows again.
        follow_ = lines_view_->verticalScrollBar()->value() >=
                  lines_view_->verticalScrollBar()->maximum();
    }
}

const JournalEntry& JournalWindow::shown_entry(int row) const {
    const int source = lines_view_->model() == &lines_
                           ? row
                           : filter_model_.mapToSource(filter_model_.index(row, 0)).row();
    return lines_.entry(source);
}

// Searches from the current row in the given direction, wrapping at the ends, and selects the
// first match. Returns false with the note cleared when there is nothing to search, and with a
// "not found" note when no line matches.
bool JournalWindow::find(bool forward) {
    const QString needle = find_->text();
    const QAbstractItemModel* shown = lines_view_->model();
    const int rows = attached_ ? shown->rowCount() : 0;
    if (needle.isEmpty() || rows == 0) {
        find_note_->clear();
        return false;
    }
    const Qt::CaseSensitivity cs =
        match_case_->isChecked() ? Qt::CaseSensitive : Qt::CaseInsensitive;
    const QModelIndex current = lines_view_->currentIndex();
    // Without a current row the start lies just outside the table, so that the first step lands on
    // row 0 going forward and on the last row going back.
    int row = current.isValid() ? current.row() : (forward ? -1 : rows);
    // Takes exactly `rows` steps, so the current row is tested last and a match found only there
    // still counts. With 5 rows, forward goes from 4 to 0; backward goes from 0 to 4, where adding
    // `rows` avoids a negative remainder.
    for (int step = 0; step < rows; ++step) {
        row = forward ? (row + 1) % rows : (row - 1 + rows) % rows;
        // The whole line, not only what the view shows of a long one.
        if (!escape_journal_text(shown_entry(row).text()).contains(needle, cs))
            continue;
        const QModelIndex at = shown->index(row, JournalModel::Text);
        // The current index is where the next search starts, so repeated calls walk from match to
        // match.
        lines_view_->setCurrentIndex(at);
        lines_view_->selectRow(row);
        lines_view_->scrollTo(at);
        find_note_->clear();
        return true;
    }
    set_note(find_note_, QStringLiteral("“%1” not found").arg(needle));
    return false;
}

QTableView* JournalWindow::tags_view() const {
    return tags_page_->view();
}

QLineEdit* JournalWindow::tag_find_box() const {
    return tags_page_->find_box();
}

QLabel* JournalWindow::totals() const {
    return tags_page_->totals();
}

bool JournalWindow::find_tag(bool forward) {
    return tags_page_->find_tag(forward);
}

QString JournalWindow::selected_lines_text() const {
    if (!attached_)
        return {};
    QModelIndexList rows = lines_view_->selectionModel()->selectedRows();
    // selectedRows() promises no order by row, so the rows are sorted to give the text in the
    // order of the table.
    std::sort(rows.begin(), rows.end(),
              [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    QString text;
    for (const QModelIndex& index : rows) {
        const JournalEntry& e = shown_entry(index.row());
        // Uses the text the ring holds, not the cell, which is cut after kShownChars characters.
        text += export_journal_line(e.ms, e.log, e.text()) + QLatin1Char('\n');
    }
    return text;
}

void JournalWindow::copy_selected_lines() const {
    const QString text = selected_lines_text();
    // With nothing selected the clipboard keeps what it had.
    if (!text.isEmpty())
        QApplication::clipboard()->setText(text);
}

// Formats the lines on the window's thread, so that the save's thread works on bytes of its own
// and never reads the ring.
void JournalWindow::save_lines(const QString& path) {
    QByteArray bytes;
    const auto add = [&bytes](const JournalEntry& e) {
        bytes += export_journal_line(e.ms, e.log, e.text()).toUtf8();
        bytes += '\n';
    };
    if (attached_) {
        for (int row = 0; row < lines_view_->model()->rowCount(); ++row)
            add(shown_entry(row));
    } else {
        const auto choice = static_cast<LineChoice>(direction_->currentIndex());
        for (int row = 0; row < lines_.rowCount(); ++row)
            if (shows(choice, lines_.entry(row)))
                add(lines_.entry(row));
    }
    save_bytes(path, std::move(bytes));
}

// Names the chart's file beside the table's: "a.csv" and "a.CSV" both give "a.png", while "a.txt"
// gives "a.txt.png" because no other ending is removed.
QString chart_png_path(const QString& csv_path) {
    QString base = csv_path;
    if (base.endsWith(QLatin1String(".csv"), Qt::CaseInsensitive))
        base.chop(4);
    return base + QStringLiteral(".png");
}

void JournalWindow::save_tags(const QString& path) {
    // The chart as it is drawn now; made into PNG bytes on the save's thread.
    QImage chart;
    // Drawn widgets can be grabbed only on the window's thread, and a QImage, unlike a QPixmap,
    // may be handed to another one. When detached the image stays null and save_bytes() writes no
    // chart.
    if (attached_)
        chart = tags_page_->chart()->grab().toImage();
    save_bytes(path, tags_page_->csv_in_order_shown(), std::move(chart));
}

void JournalWindow::save_bytes(const QString& path, QByteArray bytes, QImage chart) {
    if (outbox_->wake < 0) {
        save_done(path, QStringLiteral("%1: no event descriptor for the save").arg(path));
        return;
    }
    set_note(save_note_, QStringLiteral("Saving to %1…").arg(path));
    // The disk may be slow or stalled: the file is written on a thread of
    // its own, which leaves the result in the outbox and wakes the window.
    std::thread([box = outbox_, path, bytes = std::move(bytes), chart = std::move(chart)] {
        // The thread holds the outbox, not the window, so it can finish after the window is gone.
        QString error = write_private_file(path, bytes);
        // The chart is tried only once the main file has been written. If the chart fails, its
        // error becomes the result of the whole save, although the main file is there.
        if (error.isEmpty() && !chart.isNull()) {
            QByteArray png;
            QBuffer buffer(&png);
            buffer.open(QIODevice::WriteOnly);
            if (chart.save(&buffer, "PNG"))
                error = write_private_file(chart_png_path(path), png);
            else
                error =
                    QStringLiteral("%1: the chart could not be made PNG").arg(chart_png_path(path));
        }
        {
            // The result is stored before the wake-up is written, so a woken window finds it; the
            // inner scope releases the lock first, so that window need not wait for it.
            const std::lock_guard<std::mutex> lock(box->mutex);
            box->done.emplace_back(path, std::move(error));
        }
        // An event descriptor takes exactly eight bytes, hence the fixed-width type.
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(box->wake, &one, sizeof one);
    }).detach();
}

void JournalWindow::take_finished_saves() {
    uint64_t count = 0;
    // Reading sets the counter back to zero and must come before the list is taken. In the reverse
    // order, a save finishing in between would have its wake-up cleared and its result left lying.
    // Several saves may share one wake-up, so the whole list is taken.
    [[maybe_unused]] const ssize_t n = ::read(outbox_->wake, &count, sizeof count);
    std::vector<std::pair<QString, QString>> done;
    {
        const std::lock_guard<std::mutex> lock(outbox_->mutex);
        // Swapping keeps the lock short and lets save_done() run without it, since its signal can
        // reach code that starts another save.
        done.swap(outbox_->done);
    }
    for (const auto& [path, error] : done)
        save_done(path, error);
}

void JournalWindow::save_done(const QString& path, const QString& error) {
    // Only a successful save changes the folder suggested next.
    if (error.isEmpty())
        last_folder_ = QFileInfo(path).absolutePath();
    set_note(save_note_, error.isEmpty() ? QStringLiteral("Saved to %1").arg(path)
                                         : QStringLiteral("Could not save: %1").arg(error));
    emit saveFinished(path, error);
}

QString JournalWindow::save_suggestion() const {
    QString folder = last_folder_;
    if (folder.isEmpty()) {
        folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        // The documents folder may be unset or not exist on disk; the home folder serves then.
        if (folder.isEmpty() || !QFileInfo(folder).isDir())
            folder = QDir::homePath();
    }
    const QString stamp =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd-HHmmss"));
    return folder + QLatin1Char('/') +
           (tabs_->currentIndex() == TagsTab ? QStringLiteral("tarvex-tags-%1.csv")
                                             : QStringLiteral("tarvex-lines-%1.log"))
               .arg(stamp);
}

// The tab is read once, before the dialog, so title, file type and content belong together. The
// lines are gathered after the dialog closes, so those that arrive while it is open are saved too.
void JournalWindow::save_current_tab() {
    const bool tags = tabs_->currentIndex() == TagsTab;
    const QString path = QFileDialog::getSaveFileName(
        this, tags ? QStringLiteral("Save tags") : QStringLiteral("Save lines"), save_suggestion(),
        tags ? QStringLiteral("CSV (*.csv);;All files (*)")
             : QStringLiteral("Journal text (*.log *.txt);;All files (*)"));
    // An empty path means that the dialog was cancelled.
    if (path.isEmpty())
        return;
    if (tags)
        save_tags(path);
    else
        save_lines(path);
}

} // namespace tarvex
