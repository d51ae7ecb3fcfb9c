#include "window/main/tag_pages.h"

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QToolButton>
#include <QWidget>
#include <algorithm>
#include <vector>

#include "window/main/command_table.h"
#include "window/main/item_completion.h"
#include "window/main/narrow_arrow_style.h"
#include "settings/settings_file.h"
#include "window/main/write_enable_code.h"

namespace tarvex {

namespace {

// An editable combo box: typing completes to the first list item that
// begins with the typed text, case ignored (window/main/item_completion.h);
// typed texts never become list items. The default text is the edit text
// even when it is no item.
QComboBox* make_combo_box(const ControlRow& row, QWidget* page) {
    auto* box = new QComboBox(page);
    box->setEditable(true);
    box->setInsertPolicy(QComboBox::NoInsert);
    for (const char* item : row.items)
        box->addItem(QString::fromUtf8(item));
    complete_to_items(box);
    const QString text = QString::fromUtf8(row.text);
    box->setCurrentIndex(box->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive));
    box->setEditText(text);
    box->lineEdit()->setCursorPosition(0); // show the start of a long text
    return box;
}

QWidget* make_control(const ControlRow& row, QWidget* page) {
    const QString text = QString::fromUtf8(row.text);
    QWidget* control = nullptr;
    switch (row.kind) {
    case ControlKind::SpeedButton: {
        auto* button = new QToolButton(page);
        button->setText(text);
        control = button;
        break;
    }
    case ControlKind::PushButton: {
        auto* button = new QPushButton(text, page);
        button->setAutoDefault(false);
        control = button;
        break;
    }
    case ControlKind::ComboBox:
        control = make_combo_box(row, page);
        break;
    case ControlKind::Edit: {
        auto* edit = new QLineEdit(text, page);
        edit->setCursorPosition(0); // show the start of a long text
        control = edit;
        break;
    }
    }
    control->setObjectName(QString::fromLatin1(row.name));
    control->setGeometry(row.left, row.top, row.width, row.height);
    control->setAccessibleName(row.description ? QString::fromUtf8(row.description) : text);
    if (auto* box = qobject_cast<QComboBox*>(control))
        narrow_arrow_if_needed(box, text); // "20" whole in a 35 pixel box
    return control;
}

// Tab runs through a page's controls as a person reads it: rows top to
// bottom, left to right within a row. Taken by their middles from the top, a
// control joins the row so far when its middle is at most kRowStep pixels
// below the previous control's and it lies below none of the row's controls;
// otherwise it starts the next row. (The pages' rows are some 30 pixels
// apart; controls of one row sit a few pixels up or down.)
void set_reading_tab_order(std::vector<QWidget*> controls) {
    constexpr int kRowStep = 8;
    const auto middle = [](const QWidget* w) { return w->y() + w->height() / 2; };
    std::stable_sort(controls.begin(), controls.end(),
                     [&](const QWidget* a, const QWidget* b) { return middle(a) < middle(b); });
    for (std::size_t first = 0; first < controls.size();) {
        int highest_bottom = controls[first]->geometry().bottom();
        std::size_t end = first + 1;
        for (; end < controls.size(); ++end) {
            const QWidget* next = controls[end];
            if (middle(next) - middle(controls[end - 1]) > kRowStep || next->y() > highest_bottom)
                break;
            highest_bottom = std::min(highest_bottom, next->geometry().bottom());
        }
        std::stable_sort(controls.begin() + static_cast<std::ptrdiff_t>(first),
                         controls.begin() + static_cast<std::ptrdiff_t>(end),
                         [](const QWidget* a, const QWidget* b) { return a->x() < b->x(); });
        first = end;
    }
    for (std::size_t i = 1; i < controls.size(); ++i)
        QWidget::setTabOrder(controls[i - 1], controls[i]);
}

} // namespace

TagPages::TagPages(QTabWidget* PageControlSRV, Send send, QObject* parent)
    : QObject(parent), send_(std::move(send)) {
    auto* page6b = new QWidget;
    page6b->setObjectName(QStringLiteral("TabSheet_180006B"));
    auto* page6c = new QWidget;
    page6c->setObjectName(QStringLiteral("TabSheet180006c"));
    PageControlSRV->addTab(page6b, QStringLiteral("18000-6B"));
    PageControlSRV->addTab(page6c, QStringLiteral("18000-6C"));
    PageControlSRV->setCurrentWidget(page6b);

    std::vector<QWidget*> controls6b, controls6c;
    for (const ControlRow& row : tag_page_controls()) {
        const bool is6b = row.page == TagPage::Type6B;
        QWidget* control = make_control(row, is6b ? page6b : page6c);
        controls_.insert(control->objectName(), control);
        (is6b ? controls6b : controls6c).push_back(control);
    }
    set_reading_tab_order(std::move(controls6b));
    set_reading_tab_order(std::move(controls6c));
    for (const HintRow& hint : tag_page_hints()) {
        QWidget* control = controls_.value(QString::fromLatin1(hint.name));
        const QString text = QString::fromUtf8(hint.text);
        control->setAccessibleDescription(text);
        if (hint.shown)
            control->setToolTip(text);
    }
    // Handlers first, then the buttons: a row may name another row's handler.
    for (const ControlRow& row : tag_page_controls()) {
        if (row.handler && row.command.keyword) {
            const Command* command = &row.command; // the rows live as long as the program
            handlers_.insert(QString::fromLatin1(row.handler),
                             [this, command](QObject*) { send_command(*command); });
        }
    }
    handlers_.insert(QStringLiteral("BitBtnARM_WR_ENClick"),
                     [this](QObject* Sender) { BitBtnARM_WR_ENClick(Sender); });
    for (const ControlRow& row : tag_page_controls()) {
        if (!row.handler)
            continue;
        auto* button =
            qobject_cast<QAbstractButton*>(controls_.value(QString::fromLatin1(row.name)));
        const QString handler = QString::fromLatin1(row.handler);
        Q_ASSERT(handlers_.contains(handler));
        connect(button, &QAbstractButton::clicked, this,
                [this, button, handler] { run_handler(handler, button); });
    }
    Edit_UID_ = qobject_cast<QLineEdit*>(controls_.value(QStringLiteral("Edit_UID")));

    write_enable_code_ = read_write_enable_code(*open_settings());
    QWidget* wr_en = controls_.value(QStringLiteral("BitBtnARM_WR_EN"));
    auto* change_code = new QAction(QStringLiteral("Change write-enable code…"), wr_en);
    change_code->setObjectName(QStringLiteral("ActionChangeWriteEnableCode"));
    connect(change_code, &QAction::triggered, this, [this] { edit_write_enable_code(); });
    wr_en->addAction(change_code);
    wr_en->setContextMenuPolicy(Qt::ActionsContextMenu);
    wr_en->setAccessibleDescription(
        QStringLiteral("Sends the write-enable code; its context menu changes the code"));
}

WriteEnableCodeDialog* TagPages::edit_write_enable_code() {
    QWidget* wr_en = controls_.value(QStringLiteral("BitBtnARM_WR_EN"));
    auto* dialog = new WriteEnableCodeDialog(write_enable_code_, wr_en->window());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &WriteEnableCodeDialog::codeStored, this,
            [this](const QString& code) { write_enable_code_ = code; });
    dialog->open();
    return dialog;
}

QString TagPages::box_text(const char* name) const {
    QWidget* box = controls_.value(QString::fromLatin1(name));
    if (auto* combo = qobject_cast<QComboBox*>(box))
        return combo->currentText();
    return qobject_cast<QLineEdit*>(box)->text();
}

bool TagPages::run_handler(const QString& handler, QObject* Sender) {
    const auto found = handlers_.constFind(handler);
    if (found == handlers_.constEnd())
        return false;
    (*found)(Sender);
    return true;
}

void TagPages::send_command(const Command& command) {
    QString text = QString::fromLatin1(command.keyword);
    bool first = true;
    for (const char* box : command.boxes) {
        if (!first)
            text += QLatin1Char(' ');
        text += box_text(box);
        first = false;
    }
    send_(text);
}

void TagPages::BitBtnARM_WR_ENClick(QObject*) {
    send_(QStringLiteral("ARM_WR_EN ") + write_enable_code_ + QLatin1Char(' '));
}

} // namespace tarvex
