#include "window/main/tform_main.h"

#include <QAbstractTextDocumentLayout>
#include <QCloseEvent>
#include <QComboBox>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyle>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>
#include <utility>

#include "link/secret_mask.h"
#include "link/status_time.h"
#include "window/main/item_completion.h"
#include "window/main/look_cached_scroll_bar.h"
#include "window/journal/journal.h"
#include "window/ports/port_controls.h"
#include "settings/inventory_resume.h"
#include "settings/port_map.h"
#include "settings/settings_file.h"
#include "window/main/tag_pages.h"

TFormMain* FormMain = nullptr;

using tarvex::FlagColour;
using tarvex::Log;

namespace {

constexpr int kMaxRecRows = 20;
constexpr int kPortCount = 10;

// Tahoma 8 pt at 96 dpi (11 pixels) where installed; otherwise the closest
// sans serif there is, at the same pixel height. DejaVu Sans Condensed has
// Tahoma's build and close to its widths, so captions sized for it fit.
QFont window_font() {
    static const char* const families[] = {"Tahoma",          "DejaVu Sans Condensed",
                                           "Liberation Sans", "DejaVu Sans",
                                           "Noto Sans",       "FreeSans"};
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    for (const char* family : families) {
        if (QFontDatabase::hasFamily(QString::fromLatin1(family))) {
            font = QFont(QString::fromLatin1(family));
            break;
        }
    }
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(11);
    return font;
}

QColor caption_colour(FlagColour c) {
    switch (c) {
    case FlagColour::Red:
        return QColor(Qt::red);
    case FlagColour::Blue:
        return QColor(Qt::blue);
    case FlagColour::Black:
        return QColor(Qt::black);
    case FlagColour::None:
        break;
    }
    return {};
}

void paint_caption(QToolButton* button, FlagColour c) {
    QPalette palette = button->parentWidget()->palette();
    if (c != FlagColour::None)
        palette.setColor(QPalette::ButtonText, caption_colour(c));
    else
        palette.setColor(QPalette::ButtonText, palette.color(QPalette::WindowText));
    button->setPalette(palette);
}

QToolButton* speed_button(QWidget* page, const char* name, const QString& caption, QRect geometry) {
    auto* button = new QToolButton(page);
    button->setObjectName(QString::fromLatin1(name));
    button->setText(caption);
    button->setGeometry(geometry);
    button->setFocusPolicy(Qt::StrongFocus);
    return button;
}

QPlainTextEdit* make_memo(QWidget* page, const char* name, QRect geometry, bool scroll_bar) {
    auto* m = new QPlainTextEdit(page);
    m->setObjectName(QString::fromLatin1(name));
    m->setGeometry(geometry);
    m->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m->setVerticalScrollBarPolicy(scroll_bar ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    m->setTabChangesFocus(true);
    // A log is appended to for hours: keeping every line on an undo stack
    // would cost memory and time without use.
    m->setUndoRedoEnabled(false);
    m->setPlainText(QString::fromLatin1(name));
    return m;
}

// Rows a block shows at the memo's width; lays out that block only.
int block_rows(const QPlainTextEdit* m, const QTextBlock& block) {
    m->document()->documentLayout()->blockBoundingRect(block);
    return std::max(1, block.layout()->lineCount());
}

} // namespace

TFormMain::TFormMain(QWidget* parent)
    : QWidget(parent),
      bridge_(std::make_unique<tarvex::ArmBridge>(static_cast<tarvex::ArmTarget&>(*this))) {
    setObjectName(QStringLiteral("FormMain"));
    setWindowTitle(QStringLiteral("Tarvex"));
    setFont(window_font());
    resize(947, 613);

    PageControlMain = new QTabWidget(this);
    PageControlMain->setObjectName(QStringLiteral("PageControlMain"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(PageControlMain);

    build_title_page();
    build_arm_page();
    set_accessibility();
    port_controls_ = new tarvex::PortControls(
        SpeedButtonARMPort, SpeedButtonARM, [this] { SpeedButtonARMClick(SpeedButtonARM); },
        [this] { update_port_hint(); },
        [this](const QString& message) {
            // The journal's own status line; the status log keeps its lines.
            const std::string line = tarvex::status_line(message.toLocal8Bit().toStdString());
            record_->add(Log::Info, {QString::fromLocal8Bit(line.data(), qsizetype(line.size()))});
        },
        this);
    record_ = tarvex::Journal::for_window(
        *this, [this](const QString& line) { add_lines(Log::Info, {line}); });
    // "Start" and "Stop" of the journal's "Tags" send as the tag pages do.
    record_->set_send([this](const QString& command) { SEND_STRING_COMA(command); });
    PageControlMain->setCurrentWidget(TabSheetARM);
    ComboBoxARMSend->setFocus();
}

TFormMain::~TFormMain() {
    stop_worker();
    if (FormMain == this)
        FormMain = nullptr;
}

void TFormMain::build_title_page() {
    TabSheetTitle = new QWidget;
    TabSheetTitle->setObjectName(QStringLiteral("TabSheetTitle"));
    PageControlMain->addTab(TabSheetTitle, QStringLiteral("Tarvex — UHF RFID reader console"));

    LabelTitle = new QLabel(QStringLiteral("Tarvex — UHF RFID reader console 2026"), TabSheetTitle);
    LabelTitle->setObjectName(QStringLiteral("LabelTitle"));
    // The label sizes to its text; a text wider than its place keeps the
    // right edge (784 + 94) so that it stays on the page.
    LabelTitle->adjustSize();
    const int width = std::max(94, LabelTitle->width());
    LabelTitle->setGeometry(std::min(784, 784 + 94 - width), 16, width,
                            std::max(13, LabelTitle->height()));

    LabelWWW = new QLabel(QStringLiteral("tarvex.example.org"), TabSheetTitle);
    LabelWWW->setObjectName(QStringLiteral("LabelWWW"));
    LabelWWW->adjustSize();
    LabelWWW->setGeometry(24, 552, std::max(74, LabelWWW->width()),
                          std::max(13, LabelWWW->height()));
}

void TFormMain::build_arm_page() {
    TabSheetARM = new QWidget;
    TabSheetARM->setObjectName(QStringLiteral("TabSheetARM"));
    PageControlMain->addTab(TabSheetARM, QStringLiteral("ARM"));
    QWidget* page = TabSheetARM;

    SpeedButtonARMSend =
        speed_button(page, "SpeedButtonARMSend", QStringLiteral("Send string"), {3, 3, 86, 22});
    connect(SpeedButtonARMSend, &QToolButton::clicked, this,
            [this] { SpeedButtonARMSendClick(SpeedButtonARMSend); });

    ComboBoxARMSend = new QComboBox(page);
    ComboBoxARMSend->setObjectName(QStringLiteral("ComboBoxARMSend"));
    ComboBoxARMSend->setGeometry(95, 3, 330, 21);
    ComboBoxARMSend->setEditable(true);
    ComboBoxARMSend->setInsertPolicy(QComboBox::NoInsert);
    ComboBoxARMSend->addItems({QStringLiteral("VERSION"), QStringLiteral("GET_TEMPERATURE")});
    tarvex::complete_to_items(ComboBoxARMSend);
    ComboBoxARMSend->setEditText(QStringLiteral("VERSION"));
    bridge_->set_command_text(ComboBoxARMSend->currentText());
    connect(ComboBoxARMSend, &QComboBox::editTextChanged, this, [this](const QString& text) {
        if (!showing_command_)
            bridge_->set_command_text(command_for_box(text));
    });
    connect(ComboBoxARMSend->lineEdit(), &QLineEdit::returnPressed, this,
            [this] { SpeedButtonARMSendClick(SpeedButtonARMSend); }); // Enter and keypad Enter

    MemoARMSend = make_memo(page, "MemoARMSend", {3, 30, 299, 116}, true);
    MemoARMRec = make_memo(page, "MemoARMRec", {308, 30, 388, 116}, true);
    // Its slider takes the same few places again and again while replies
    // stream (the 20-row rule): a picture of each look is copied instead of
    // drawn anew ten times a second.
    MemoARMRec->setVerticalScrollBar(new tarvex::LookCachedScrollBar(Qt::Vertical, MemoARMRec));
    MemoARM_info = make_memo(page, "MemoARM_info", {702, 30, 234, 51}, false);
    connect(MemoARMRec, &QPlainTextEdit::textChanged, this,
            [this] { MemoARMRecChange(MemoARMRec); });
    MemoARMSend->viewport()->installEventFilter(this);
    MemoARMRec->viewport()->installEventFilter(this);
    rec_repaint_.setSingleShot(true);
    connect(&rec_repaint_, &QTimer::timeout, this, [this] {
        rec_painted_.start();
        show_rec_lines();
        hold_rec_paint(false); // repaints what came meanwhile
    });
    rec_bar_repaint_.setSingleShot(true);
    connect(&rec_bar_repaint_, &QTimer::timeout, this, [this] {
        rec_bar_painted_.start();
        MemoARMRec->verticalScrollBar()->setUpdatesEnabled(true); // repaints it as it stands
    });
    // Fusion paints every pixel of a scroll bar: its repaints need not
    // repaint the memo's frame and the pages beneath it first.
    if (MemoARMRec->style()->name() == QLatin1String("fusion"))
        MemoARMRec->verticalScrollBar()->setAttribute(Qt::WA_OpaquePaintEvent);
    rec_estimate_ = std::make_unique<tarvex::RecRowEstimate>(MemoARMRec->font());
    rec_rows_ = rec_block_rows(MemoARMRec->document()->firstBlock()); // learns the row width

    SpeedButtonARMPort =
        speed_button(page, "SpeedButtonARMPort", QStringLiteral("COM1"), {702, 87, 86, 28});
    SpeedButtonARMPort->setProperty("Tag", 1);
    SpeedButtonARMPort->installEventFilter(this);
    connect(SpeedButtonARMPort, &QToolButton::clicked, this,
            [this] { SpeedButtonARMPortClick(SpeedButtonARMPort); });

    SpeedButtonARM =
        speed_button(page, "SpeedButtonARM", QStringLiteral("ARM Connect"), {803, 87, 86, 28});
    connect(SpeedButtonARM, &QToolButton::clicked, this,
            [this] { SpeedButtonARMClick(SpeedButtonARM); });

    PageControlSRV = new QTabWidget(page);
    PageControlSRV->setObjectName(QStringLiteral("PageControlSRV"));
    PageControlSRV->setGeometry(0, 152, 939, 433);
    page->installEventFilter(this); // keeps PageControlSRV on the bottom edge
    pages_ = new tarvex::TagPages(
        PageControlSRV, [this](const QString& s) { SEND_STRING_COMA(s); }, this);
    uid_pace_.setSingleShot(true);
    connect(&uid_pace_, &QTimer::timeout, this, &TFormMain::put_uid);
    connect(pages_->Edit_UID(), &QLineEdit::textChanged, this, [this] {
        if (!putting_uid_)
            uid_is_due_ = false;
    });

    paint_flags();
    update_port_hint();
}

void TFormMain::set_accessibility() {
    const auto describe = [](QWidget* w, const QString& name, const QString& description) {
        w->setAccessibleName(name);
        w->setAccessibleDescription(description);
    };
    describe(PageControlMain, QStringLiteral("Pages"), QStringLiteral("Title page and ARM page"));
    describe(LabelTitle, LabelTitle->text(), QString());
    describe(LabelWWW, LabelWWW->text(), QStringLiteral("Project web address"));
    describe(SpeedButtonARMSend, SpeedButtonARMSend->text(),
             QStringLiteral("Send the command in the command box"));
    describe(ComboBoxARMSend, QStringLiteral("Command"),
             QStringLiteral("The command to send; type it or pick one"));
    describe(MemoARMSend, QStringLiteral("Sent commands"),
             QStringLiteral("Commands as sent; double click clears both logs"));
    describe(MemoARMRec, QStringLiteral("Received lines"),
             QStringLiteral("Reader replies; double click clears both logs"));
    describe(MemoARM_info, QStringLiteral("Connection status"),
             QStringLiteral("Time-stamped status of the connection"));
    describe(SpeedButtonARMPort, SpeedButtonARMPort->text(),
             QStringLiteral("Serial port; click for the next one"));
    describe(SpeedButtonARM, SpeedButtonARM->text(), QString()); // the state, in words
    describe(PageControlSRV, QStringLiteral("Command pages"),
             QStringLiteral("Tag commands for 18000-6B and 18000-6C"));

    QWidget* order[] = {SpeedButtonARMSend, ComboBoxARMSend,    MemoARMSend,    MemoARMRec,
                        MemoARM_info,       SpeedButtonARMPort, SpeedButtonARM, PageControlSRV};
    for (std::size_t i = 1; i < std::size(order); ++i)
        setTabOrder(order[i - 1], order[i]);
}

void TFormMain::SpeedButtonARMClick(QObject*) {
    // Red to blue only if still red: a worker that just lost its port has
    // turned it black, and that is what the caption should go on showing.
    if (bridge_->drop_connection()) {
        paint_flags();
        port_controls_->stopping();
        return;
    }
    // The old worker, if still in its last pass, is told to stop; the new
    // connection's number makes it leave the new run flag alone.
    if (worker_)
        worker_->request_stop();
    const uint64_t connection = bridge_->want_connection();
    paint_flags();
    // The reconnection after a loss keeps the picture of the loss and tells
    // what became of a stream that ran then; a click starts afresh.
    const bool automatic = port_controls_->auto_connecting();
    keep_logs_ = automatic;
    stream_to_tell_ = automatic ? stream_at_loss_ : std::nullopt;
    stream_at_loss_.reset();
    streams_.reset(); // the new worker numbers its frames from 1
    port_controls_->connecting(); // a new attempt: the old reason goes

    const std::unique_ptr<QSettings> settings = tarvex::open_settings();
    auto worker = std::make_unique<tarvex::TARMCOM>(
        bridge_->mailbox(), bridge_->events(), connection,
        SpeedButtonARMPort->text().toStdString(), tarvex::PortMap::load(*settings).resolver());
    // A worker still in its last pass is asked to stop; the new one opens
    // the port only after the old one has closed it.
    worker->start(std::move(worker_));
    worker_ = std::move(worker);
}

void TFormMain::SpeedButtonARMPortClick(QObject*) {
    int tag = SpeedButtonARMPort->property("Tag").toInt() + 1;
    if (tag > kPortCount)
        tag = 1;
    SpeedButtonARMPort->setProperty("Tag", tag);
    SpeedButtonARMPort->setText(QStringLiteral("COM%1").arg(tag));
    SpeedButtonARMPort->setAccessibleName(SpeedButtonARMPort->text());
    update_port_hint();
}

void TFormMain::connect_to(int port) {
    if (port >= 1 && port <= kPortCount) {
        SpeedButtonARMPort->setProperty("Tag", port - 1);
        SpeedButtonARMPortClick(SpeedButtonARMPort); // the click that lands on `port`
    }
    SpeedButtonARMClick(SpeedButtonARM);
}

void TFormMain::SpeedButtonARMSendClick(QObject*) {
    const bool was_red = bridge_->send_flag() == FlagColour::Red;
    bridge_->request_send();
    // A code the operator typed goes out as typed and stays out of view.
    show_command(ComboBoxARMSend->currentText());
    if (!was_red)
        paint_flags();
}

void TFormMain::SEND_STRING_COMA(const QString& SSTR) {
    // Text and request in one step: a worker taking a pending request in
    // between would otherwise send SSTR and then again for this request.
    const bool was_red = bridge_->send_flag() == FlagColour::Red;
    bridge_->request_send(SSTR);
    show_command(SSTR); // the operator sees the command, its code masked
    if (!was_red)
        paint_flags();
}

void TFormMain::show_command(const QString& text) {
    const std::string utf8 = text.toStdString();
    const std::string masked = tarvex::mask_secrets(utf8);
    const QString shown = masked == utf8 ? text : QString::fromStdString(masked);
    if (ComboBoxARMSend->currentText() == shown)
        return;
    showing_command_ = true;
    ComboBoxARMSend->setEditText(shown);
    showing_command_ = false;
}

QString TFormMain::command_for_box(const QString& text) const {
    if (!pages_)
        return text;
    const std::string utf8 = text.toStdString();
    const std::string command =
        tarvex::with_write_code(utf8, pages_->write_enable_code().toStdString());
    return command == utf8 ? text : QString::fromStdString(command);
}

void TFormMain::MemoARMRecChange(QObject*) {
    if (rec_appending_)
        return; // add_lines counts as it goes
    rec_rows_ = count_rec_rows();
    if (rec_rows_ > kMaxRecRows)
        MemoARMRec->clear(); // comes back here and counts 0
}

void TFormMain::MemoARMRecDblClick(QObject*) {
    MemoARMSend->clear();
    MemoARMRec->clear();
}

void TFormMain::MemoARMSendDblClick(QObject* Sender) {
    MemoARMRecDblClick(Sender);
}

int TFormMain::rec_block_rows(const QTextBlock& block) {
    const int rows = block_rows(MemoARMRec, block);
    // A row is never wider than the viewport; a wider one was laid out
    // before the memo had its size (the next layout tells).
    const qreal width = block.layout()->lineCount() > 0 ? block.layout()->lineAt(0).width() : 0;
    rec_row_width_ = width <= MemoARMRec->viewport()->width() ? width : 0;
    return rows;
}

int TFormMain::count_rec_rows() const {
    const QTextDocument* doc = MemoARMRec->document();
    int rows = 0;
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next())
        rows += block_rows(MemoARMRec, b);
    // The empty row after a final line break is not a line.
    if (doc->lastBlock().length() <= 1)
        --rows;
    return rows;
}

void TFormMain::add_lines(Log log, const QStringList& lines, std::span<const int64_t> arrived) {
    record_->add(log, lines, arrived);
    QPlainTextEdit* m = memo(log);
    // Frames and reply lines are one byte per character.
    if (log == Log::Send)
        for (const QString& line : lines)
            streams_.sent(line.toLatin1().toStdString());
    else if (log == Log::Rec)
        for (const QString& line : lines)
            streams_.received(std::u16string_view(QStringView(line).utf16(),
                                                  static_cast<std::size_t>(line.size())));
    if (log != Log::Rec) {
        for (const QString& line : lines)
            m->appendPlainText(line);
        return;
    }
    rec_lines_total_ += static_cast<uint64_t>(lines.size());
    // As appendPlainText would: the log follows new lines only while the
    // operator has not scrolled away from its end.
    QScrollBar* bar = m->verticalScrollBar();
    rec_follow_end_ = bar->value() >= bar->maximum();
    // Line by line, as if each reply changed the memo on its own: the one
    // that takes it past 20 rows empties it.
    // The memo hears of its new size once a frame (show_rec_lines): each
    // time it hears, it lays out the rows at its end for its scroll bar, and
    // lines that scroll past between two frames need never be laid out.
    QAbstractTextDocumentLayout* layout = m->document()->documentLayout();
    rec_appending_ = true;
    {
        const QSignalBlocker quiet(layout);
        add_rec_lines(lines);
    }
    rec_appending_ = false;
    rec_size_stale_ = true; // shown when the batch is done: one frame a batch
}

void TFormMain::batch_done() {
    if (!rec_size_stale_)
        return;
    pace_rec_bar();
    pace_rec_repaint();
}

void TFormMain::add_rec_lines(const QStringList& lines) {
    QPlainTextEdit* m = MemoARMRec;
    QTextDocument* doc = m->document();
    // Lines whose rows the font's advances settle wait in a run and go in
    // together, one edit for the memo to hear of instead of one a line.
    QStringList run;
    bool empty = doc->isEmpty(); // the memo as it will be with the run in
    bool last_empty = !empty && doc->lastBlock().length() <= 1;
    const auto cleared = [&] {
        put_rec_run(run);
        run.clear();
        m->clear();
        rec_emptied_ = true;
        rec_rows_ = 0;
        empty = true;
        last_empty = false;
    };
    for (const QString& line : lines) {
        // A line that cannot fit in 20 rows would only be laid out to be
        // cleared at once, so it is not put in at all.
        const int known = line.isEmpty() ? 0
                                         : rec_estimate_->rows(line, rec_row_width_,
                                                               m->viewport()->width());
        if (known == tarvex::RecRowEstimate::kTooMany) {
            cleared();
            continue;
        }
        if (known == 0) {
            put_rec_run(run);
            run.clear();
            add_rec_line(line, known);
            empty = doc->isEmpty();
            last_empty = !empty && doc->lastBlock().length() <= 1;
            continue;
        }
        // Counted as add_rec_line counts.
        if (empty)
            rec_rows_ = 0;
        else if (last_empty)
            ++rec_rows_;
        rec_rows_ += known;
        run.append(line);
        empty = false;
        last_empty = false;
        if (rec_rows_ > kMaxRecRows)
            cleared();
    }
    put_rec_run(run);
}

void TFormMain::put_rec_run(const QStringList& run) {
    if (run.isEmpty())
        return;
    QTextDocument* doc = MemoARMRec->document();
    bool empty = doc->isEmpty();
    // Inserted as appendPlainText does, without its layout of the last
    // block; the memo lays out what it shows when it paints.
    QTextCursor end(doc);
    end.beginEditBlock(); // first: a move inside it does not lay out a line
    end.movePosition(QTextCursor::End);
    for (const QString& line : run) {
        if (!empty)
            end.insertBlock();
        end.insertText(line);
        empty = empty && line.isEmpty();
    }
    end.endEditBlock();
}

void TFormMain::add_rec_line(const QString& line, int known) {
    QPlainTextEdit* m = MemoARMRec;
    QTextDocument* doc = m->document();
    const bool was_empty = doc->isEmpty();
    const bool last_was_empty = !was_empty && doc->lastBlock().length() <= 1;
    put_rec_run({line});
    if (was_empty)
        rec_rows_ = 0;
    else if (last_was_empty)
        ++rec_rows_; // an empty last line the count left out is a row now
    // An empty line adds no row yet: the empty row after the final line
    // break is not a line.
    if (known > 0)
        rec_rows_ += known;
    else if (!line.isEmpty())
        rec_rows_ += rec_block_rows(doc->lastBlock());
    if (rec_rows_ > kMaxRecRows) {
        m->clear();
        rec_emptied_ = true;
        rec_rows_ = 0;
    }
}

namespace {
// At most one frame every 33 ms, for a reply someone waits for; while
// replies stream the bridge hands them over 10 times a second
// (ArmBridge::kStreamFrame), and each batch is painted in its own turn. The
// slack takes in how long a batch's lines took to put in, and a timer's
// wake-up a little later than the last one.
constexpr int kRecFrameMs = tarvex::ArmBridge::kBatchMs;
constexpr int kRecFrameSlackMs = 4;
// The scroll bar, which only shows where the view is, 10 times a second.
constexpr int kRecBarMs = 100;
// The UID box, 10 times a second while REC_ID replies stream: no one reads
// a UID that stands for less, and each new text is laid out and repainted
// with the page beneath the box.
constexpr int kUidMs = 100;
} // namespace

void TFormMain::pace_rec_bar() {
    QScrollBar* bar = MemoARMRec->verticalScrollBar();
    if (rec_bar_repaint_.isActive())
        return; // held; the timer shows it as it then stands
    // The operator's drag follows the mouse, and a bar not painted for a
    // while shows the new lines at once.
    if (bar->isSliderDown() || !rec_bar_painted_.isValid() ||
        rec_bar_painted_.elapsed() >= kRecBarMs - kRecFrameSlackMs) {
        rec_bar_painted_.start(); // paints on this turn of the event loop
        return;
    }
    bar->setUpdatesEnabled(false);
    rec_bar_repaint_.start(kRecBarMs - static_cast<int>(rec_bar_painted_.elapsed()));
}

void TFormMain::pace_rec_repaint() {
    if (rec_repaint_.isActive())
        return; // updates are held; the timer shows everything at once
    if (!rec_painted_.isValid() || rec_painted_.elapsed() >= kRecFrameMs - kRecFrameSlackMs) {
        rec_painted_.start(); // paints on this turn of the event loop
        show_rec_lines();
        return;
    }
    hold_rec_paint(true);
    rec_repaint_.start(kRecFrameMs - static_cast<int>(rec_painted_.elapsed()));
}

void TFormMain::show_rec_lines() {
    if (!rec_size_stale_)
        return;
    rec_size_stale_ = false;
    QAbstractTextDocumentLayout* layout = MemoARMRec->document()->documentLayout();
    // Emptied by the 20-row rule since the last frame: the log starts again
    // at its first row. The memo learns of its new size only now, and would
    // move the old picture by what its stale place gives (part of a row)
    // instead of painting afresh; with updates off it paints it whole.
    QWidget* viewport = MemoARMRec->viewport();
    const bool emptied = std::exchange(rec_emptied_, false);
    const bool painting = viewport->updatesEnabled();
    if (emptied && painting)
        viewport->setUpdatesEnabled(false);
    emit layout->documentSizeChanged(layout->documentSize());
    emit layout->update();
    QScrollBar* bar = MemoARMRec->verticalScrollBar();
    if (emptied)
        bar->setValue(rec_follow_end_ ? bar->maximum() : bar->minimum());
    else if (rec_follow_end_)
        bar->setValue(bar->maximum());
    if (emptied && painting)
        viewport->setUpdatesEnabled(true); // repaints all of it
}

void TFormMain::hold_rec_paint(bool hold) {
    // Only the text area and its scroll bar change with new lines; the
    // memo's frame and the page around it need no repaint. The scroll bar
    // may be held longer (pace_rec_bar).
    MemoARMRec->viewport()->setUpdatesEnabled(!hold);
    if (!rec_bar_repaint_.isActive()) // else pace_rec_bar holds it
        MemoARMRec->verticalScrollBar()->setUpdatesEnabled(!hold);
}

void TFormMain::clear_log(Log log) {
    if (keep_logs_ && log != Log::Info)
        return; // what was on screen at the loss stays
    memo(log)->clear();
}

void TFormMain::set_uid(const QString& uid) {
    uid_due_ = uid;
    uid_is_due_ = true;
    if (uid_pace_.isActive())
        return; // the timer puts in the latest
    if (!uid_put_.isValid() || uid_put_.elapsed() >= kUidMs - kRecFrameSlackMs) {
        put_uid();
        return;
    }
    uid_pace_.start(kUidMs - static_cast<int>(uid_put_.elapsed()));
}

void TFormMain::put_uid() {
    if (!uid_is_due_)
        return; // changed by other hands meanwhile: theirs stays
    uid_is_due_ = false;
    uid_put_.start();
    // A tag in the field answers again and again: setting the same text
    // would lay it out anew and drop the operator's selection in it.
    QLineEdit* box = pages_->Edit_UID();
    if (box->text() == uid_due_)
        return;
    putting_uid_ = true;
    box->setText(uid_due_);
    putting_uid_ = false;
}

void TFormMain::flags_changed() {
    paint_flags();
}

void TFormMain::port_failed(const QString& device, int error, const QString& holder) {
    if (port_controls_->state().phase() == tarvex::ConnectionState::Phase::Connected)
        stream_at_loss_ = streams_.running();
    keep_logs_ = false;
    stream_to_tell_.reset();
    port_controls_->failed(device, error, holder);
}

void TFormMain::connection_opened(const QString& device) {
    port_controls_->opened(device);
    keep_logs_ = false;
    tell_stream_at_loss();
    record_->set_connected(true);
}

void TFormMain::connection_ended() {
    const QString reason = port_controls_->ended();
    record_->set_connected(false);
    if (!reason.isEmpty())
        add_status(reason); // after the stop line, and into the journal
    record_->flush();
}

void TFormMain::add_status(const QString& message) {
    const std::string line = tarvex::status_line(message.toLocal8Bit().toStdString());
    add_lines(Log::Info, {QString::fromLocal8Bit(line.data(), qsizetype(line.size()))});
}

void TFormMain::tell_stream_at_loss() {
    if (!stream_to_tell_)
        return;
    const QString command = QString::fromLatin1(stream_to_tell_->data(),
                                                static_cast<qsizetype>(stream_to_tell_->size()));
    stream_to_tell_.reset();
    if (!tarvex::read_resume_after_reconnect(*tarvex::open_settings())) {
        add_status(QStringLiteral("stream %1 was running at the loss: not resumed").arg(command));
        return;
    }
    add_status(QStringLiteral("stream %1 was running at the loss: started again").arg(command));
    SEND_STRING_COMA(command);
}

QPlainTextEdit* TFormMain::memo(Log log) const {
    switch (log) {
    case Log::Send:
        return MemoARMSend;
    case Log::Rec:
        return MemoARMRec;
    case Log::Info:
        break;
    }
    return MemoARM_info;
}

void TFormMain::paint_flags() {
    paint_caption(SpeedButtonARM, bridge_->run_flag());
    paint_caption(SpeedButtonARMSend, bridge_->send_flag());
}

void TFormMain::update_port_hint() {
    const std::unique_ptr<QSettings> settings = tarvex::open_settings();
    const QString port = SpeedButtonARMPort->text();
    const QString device = tarvex::PortMap::load(*settings).device(port);
    const QString hint = QStringLiteral("%1 opens %2").arg(port, device);
    SpeedButtonARMPort->setToolTip(hint);
    SpeedButtonARMPort->setAccessibleDescription(hint);
}

void TFormMain::stop_worker() {
    if (!worker_)
        return;
    worker_->request_stop();
    // It wakes at once, also from a write on a wedged port; only the write
    // of a last pass that a stop preceded runs to its deadline (about a
    // second on a wedged port).
    worker_->wait();
    worker_.reset();
}

void TFormMain::closeEvent(QCloseEvent* event) {
    port_controls_->stopping(); // no reconnect once the window goes
    stop_worker();
    bridge_->drain(); // the stop line, for whoever looks before the end
    record_->close();
    QWidget::closeEvent(event);
}

bool TFormMain::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    const bool mouse_button = type == QEvent::MouseButtonPress ||
                              type == QEvent::MouseButtonRelease ||
                              type == QEvent::MouseButtonDblClick;
    const Qt::MouseButton button =
        mouse_button ? static_cast<QMouseEvent*>(event)->button() : Qt::NoButton;
    // The middle button does nothing on a log: no clearing, and no pasting
    // of the X selection into it.
    if (button == Qt::MiddleButton &&
        (watched == MemoARMSend->viewport() || watched == MemoARMRec->viewport()))
        return true;
    // Only the operator's ordinary (left) double click clears the logs.
    if (type == QEvent::MouseButtonDblClick && button == Qt::LeftButton) {
        if (watched == MemoARMSend->viewport()) {
            MemoARMSendDblClick(MemoARMSend);
            return true;
        }
        if (watched == MemoARMRec->viewport()) {
            MemoARMRecDblClick(MemoARMRec);
            return true;
        }
    } else if (event->type() == QEvent::Resize && watched == MemoARMRec->viewport()) {
        rec_row_width_ = 0; // the next line laid out tells the new one
    } else if (event->type() == QEvent::ToolTip && watched == SpeedButtonARMPort) {
        update_port_hint(); // an adapter may have come or gone since
    } else if (event->type() == QEvent::Resize && watched == TabSheetARM) {
        PageControlSRV->setGeometry(0, TabSheetARM->height() - 433, TabSheetARM->width(), 433);
    }
    return QWidget::eventFilter(watched, event);
}
