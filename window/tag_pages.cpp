/*
 * Builds two tab pages of controls from tables and turns button clicks into command lines for the
 * send function given at construction. Controls are found by object name throughout: the
 * constructor files them in controls_, then hints, click handlers and command parameters look them
 * up there. Most handlers just name a keyword and the boxes whose texts follow it, and
 * send_command() joins them. The write-enable code is the exception: it is read from the settings
 * once, kept in memory and replaced when its dialog stores a new one.
 */
#include "window/tag_pages.h"

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QCompleter>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QToolButton>
#include <QWidget>

#include "window/command_table.h"
#include "window/settings_file.h"
#include "window/write_enable_code.h"

namespace tarvex {

namespace {

using Handler = void (TagPages::*)(QObject*);

// Pairs a button's object name with the method its click runs. The name has to be that of a button
// in the control table, since the constructor connects whatever the lookup returns. One method may
// serve several buttons, as the 6B temperature handler does.
struct ClickRow {
    const char* button;
    Handler handler;
};

// Which handler each command button runs. Buttons not listed carry no action.
const ClickRow kClicks[] = {
    {"sbGET_SNGL_UID", &TagPages::sbGET_SNGL_UIDClick},
    {"sb_RD_SNGL_UID", &TagPages::sb_RD_SNGL_UIDClick},
    {"sbRD_SNGL_UID", &TagPages::sbRD_SNGL_UIDClick},
    {"sbWR8_SNGL_UID", &TagPages::sbWR8_SNGL_UIDClick},
    {"sbRD_CURRENT_UID", &TagPages::sbRD_CURRENT_UIDClick},
    {"sbWR_CURRENT_UID", &TagPages::sbWR_CURRENT_UIDClick},
    {"sbLOAD_CONTROL_UID", &TagPages::sbLOAD_CONTROL_UIDClick},
    {"sbGET_CONTROL_UID", &TagPages::sbGET_CONTROL_UIDClick},
    {"sbCOLLISION_ARBITR", &TagPages::sbCOLLISION_ARBITRClick},
    {"sbAUTO_ON", &TagPages::sbAUTO_ONClick},
    {"sbAUTO_OFF", &TagPages::sbAUTO_OFFClick},
    {"SpeedButtonGET_TEMPERATURE_6B", &TagPages::SpeedButtonGET_TEMPERATURE_6BClick},
    {"SpeedButtonVorn_SetMode6B", &TagPages::SpeedButtonVorn_SetMode6BClick},
    {"SpeedButtonPOWER_ON", &TagPages::SpeedButtonPOWER_ONClick},
    {"BitBtnEPC_INIT_LABEL", &TagPages::BitBtnEPC_INIT_LABELClick},
    {"BitBtn_TROV_WR_DATA_EPC", &TagPages::BitBtn_TROV_WR_DATA_EPCClick},
    {"BitBtn_TROV_WR_DATA_USER", &TagPages::BitBtn_TROV_WR_DATA_USERClick},
    {"BitBtn_TROV_RD_DATA_EPC", &TagPages::BitBtn_TROV_RD_DATA_EPCClick},
    {"BitBtnTROV_RD_DATA_USER", &TagPages::BitBtnTROV_RD_DATA_USERClick},
    {"BitBtnVorn_QUERY_ACK", &TagPages::BitBtnVorn_QUERY_ACKClick},
    {"BitBtnTROV_CURR_WR_DATA_EPC", &TagPages::BitBtnTROV_CURR_WR_DATA_EPCClick},
    {"BitBtnTROV_CURR_WR_DATA_USER", &TagPages::BitBtnTROV_CURR_WR_DATA_USERClick},
    {"BitBtnTROV_CURR_RD_DATA_EPC", &TagPages::BitBtnTROV_CURR_RD_DATA_EPCClick},
    {"BitBtnTROV_CURR_RD_DATA_USER", &TagPages::BitBtnTROV_CURR_RD_DATA_USERClick},
    {"BitBtnEPC_INVENTORY_TIME", &TagPages::BitBtnEPC_INVENTORY_TIMEClick},
    {"BitBtnEPC_INVENTORY_N_TIME", &TagPages::BitBtnEPC_INVENTORY_N_TIMEClick},
    {"BitBtnTROV_INVENTORY_STOP", &TagPages::BitBtnTROV_INVENTORY_STOPClick},
    {"BitBtnSET_RF_LINE", &TagPages::BitBtnSET_RF_LINEClick},
    {"BitBtn_Vorn_POWER_ON", &TagPages::BitBtn_Vorn_POWER_ONClick},
    {"BitBtn_Vorn_POWER_OFF", &TagPages::BitBtn_Vorn_POWER_OFFClick},
    {"BitBtnSET_RF_KHZ", &TagPages::BitBtnSET_RF_KHZClick},
    {"BitBtnVorn_SET_ATT_OUT", &TagPages::BitBtnVorn_SET_ATT_OUTClick},
    {"BitBtnWG_MODE", &TagPages::BitBtnWG_MODEClick},
    {"BitBtnARM_GET_DEF_STRUCT", &TagPages::BitBtnARM_GET_DEF_STRUCTClick},
    {"BitBtnARM_WR_EN", &TagPages::BitBtnARM_WR_ENClick},
    {"SpeedButtonGET_TEMPERATURE_6C", &TagPages::SpeedButtonGET_TEMPERATURE_6BClick},
    {"SpeedButton_Vorn_SetModeGen2", &TagPages::SpeedButton_Vorn_SetModeGen2Click},
};

// An editable combo box: typing completes inline to the first list item
// that begins with the typed text, case ignored; typed texts never become
// list items. The default text is the edit text even when it is no item.
QComboBox* make_combo_box(const ControlRow& row, QWidget* page) {
    auto* box = new QComboBox(page);
    // Has to come first: making the box editable is what gives it the completer and line edit used
    // below.
    box->setEditable(true);
    box->setInsertPolicy(QComboBox::NoInsert);
    for (const char* item : row.items)
        box->addItem(QString::fromUtf8(item));
    box->completer()->setCompletionMode(QCompleter::InlineCompletion);
    box->completer()->setCaseSensitivity(Qt::CaseInsensitive);
    const QString text = QString::fromUtf8(row.text);
    // findText gives -1 for a default that is no item, which selects nothing and empties the edit
    // text. The text is therefore set after the index; in the other order such a default would be
    // lost.
    box->setCurrentIndex(box->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive));
    box->setEditText(text);
    box->lineEdit()->setCursorPosition(0); // show the start of a long text
    return box;
}

// Makes the widget for one table row. Each case sets up only what is special to its kind; name,
// position and accessible name are common and follow the switch.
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
        // In a dialog, push buttons are auto-default, and Enter could then press one and send its
        // command.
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
    // This name is the key under which the constructor files the control, and the one the hint,
    // click and parameter lookups use.
    control->setObjectName(QString::fromLatin1(row.name));
    // Positions are fixed, relative to the page; no layout moves the controls.
    control->setGeometry(row.left, row.top, row.width, row.height);
    // Without a description the row's text serves: the caption of a button, but the starting value
    // of a box.
    control->setAccessibleName(row.description ? QString::fromUtf8(row.description) : text);
    return control;
}

} // namespace

// The order matters: the controls must exist before hints and clicks look them up by name. The tab
// widget takes ownership of both pages, and the pages own their controls.
TagPages::TagPages(QTabWidget* PageControlSRV, Send send, QObject* parent)
    : QObject(parent), send_(std::move(send)) {
    auto* page6b = new QWidget;
    page6b->setObjectName(QStringLiteral("TabSheet_180006B"));
    auto* page6c = new QWidget;
    page6c->setObjectName(QStringLiteral("TabSheet180006c"));
    PageControlSRV->addTab(page6b, QStringLiteral("18000-6B"));
    PageControlSRV->addTab(page6c, QStringLiteral("18000-6C"));
    PageControlSRV->setCurrentWidget(page6b);

    for (const ControlRow& row : tag_page_controls()) {
        // Any page value other than Type6B puts the control on the 18000-6C page.
        QWidget* control = make_control(row, row.page == TagPage::Type6B ? page6b : page6c);
        controls_.insert(control->objectName(), control);
    }
    for (const HintRow& hint : tag_page_hints()) {
        // Used without a null check, so each hint must name a control that the loop above has
        // made.
        QWidget* control = controls_.value(QString::fromLatin1(hint.name));
        const QString text = QString::fromUtf8(hint.text);
        control->setAccessibleDescription(text);
        // A hint not marked as shown still reaches assistive technology through the description.
        if (hint.shown)
            control->setToolTip(text);
    }
    for (const ClickRow& click : kClicks) {
        // QAbstractButton is the common base of the tool buttons and push buttons made above, so
        // one connection form fits both.
        auto* button = qobject_cast<QAbstractButton*>(controls_.value(click.button));
        const Handler handler = click.handler;
        // The button and the method pointer are captured by value, so the connection does not
        // depend on the loop's variables.
        connect(button, &QAbstractButton::clicked, this,
                [this, button, handler] { (this->*handler)(button); });
    }
    Edit_UID_ = qobject_cast<QLineEdit*>(controls_.value(QStringLiteral("Edit_UID")));

    // Later changes come through the dialog's codeStored signal; the settings are not read again
    // for each command.
    write_enable_code_ = read_write_enable_code(*open_settings());
    QWidget* wr_en = controls_.value(QStringLiteral("BitBtnARM_WR_EN"));
    auto* change_code = new QAction(QStringLiteral("Change write-enable code…"), wr_en);
    change_code->setObjectName(QStringLiteral("ActionChangeWriteEnableCode"));
    connect(change_code, &QAction::triggered, this, [this] { edit_write_enable_code(); });
    wr_en->addAction(change_code);
    // With this policy Qt shows the widget's own actions as its context menu, so no menu has to be
    // built.
    wr_en->setContextMenuPolicy(Qt::ActionsContextMenu);
    // Comes after the hint loop, so it replaces a description set there for this button.
    wr_en->setAccessibleDescription(
        QStringLiteral("Sends the write-enable code; its context menu changes the code"));
}

// Returns at once with the dialog open. The dialog deletes itself when closed, so the caller must
// not hold on to the pointer. A stored code also replaces the copy in memory, and the next
// ARM_WR_EN uses it.
WriteEnableCodeDialog* TagPages::edit_write_enable_code() {
    QWidget* wr_en = controls_.value(QStringLiteral("BitBtnARM_WR_EN"));
    auto* dialog = new WriteEnableCodeDialog(write_enable_code_, wr_en->window());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &WriteEnableCodeDialog::codeStored, this,
            [this](const QString& code) { write_enable_code_ = code; });
    dialog->open();
    return dialog;
}

// Gives the text exactly as it stands, untrimmed and unchecked. For a combo box that is the edit
// text, which need not be a list item. The name must belong to a combo box or a line edit.
QString TagPages::box_text(const char* name) const {
    QWidget* box = controls_.value(QString::fromLatin1(name));
    if (auto* combo = qobject_cast<QComboBox*>(box))
        return combo->currentText();
    return qobject_cast<QLineEdit*>(box)->text();
}

// Spaces go between the box texts only; a keyword that takes parameters brings its own trailing
// space. "WR_SNGL_UID " with boxes holding 18 and 0A gives "WR_SNGL_UID 18 0A". An empty box keeps
// its separator, so with the first one empty the result is "WR_SNGL_UID  0A". Without boxes the
// keyword goes out as it is.
void TagPages::send_command(const char* keyword, std::initializer_list<const char*> boxes) {
    QString command = QString::fromLatin1(keyword);
    bool first = true;
    for (const char* box : boxes) {
        if (!first)
            command += QLatin1Char(' ');
        command += box_text(box);
        first = false;
    }
    send_(command);
}

// 18000-6B.

void TagPages::sbGET_SNGL_UIDClick(QObject*) {
    send_command("GET_SNGL_UID", {});
}

// Sends the address, then the data. The address box is shared with the other UID reads and writes,
// so a value set for one holds for the next.
void TagPages::sb_RD_SNGL_UIDClick(QObject*) {
    send_command("WR_SNGL_UID ", {"cbWR_RD_ADDR", "cbWR_RD_DAT"});
}

void TagPages::sbRD_SNGL_UIDClick(QObject*) {
    send_command("RD_SNGL_UID ", {"cbWR_RD_ADDR"});
}

// The data comes from EditRD_DATA8 here, not from the cbWR_RD_DAT box of the other writes.
void TagPages::sbWR8_SNGL_UIDClick(QObject*) {
    send_command("WR8_SNGL_UID ", {"cbWR_RD_ADDR", "EditRD_DATA8"});
}

void TagPages::sbRD_CURRENT_UIDClick(QObject*) {
    // The keyword ends in two spaces, and both are sent ahead of the address.
    send_command("RD_CURRENT_UID  ", {"cbWR_RD_ADDR", "Edit_UID"});
}

// The UID goes last, after address and data.
void TagPages::sbWR_CURRENT_UIDClick(QObject*) {
    send_command("WR_CURRENT_UID ", {"cbWR_RD_ADDR", "cbWR_RD_DAT", "Edit_UID"});
}

void TagPages::sbLOAD_CONTROL_UIDClick(QObject*) {
    send_command("LOAD_CONTROL_UID ", {"Edit_UID"});
}

void TagPages::sbGET_CONTROL_UIDClick(QObject*) {
    send_command("GET_CONTROL_UID ", {});
}

// The order of the names is the order of the parameters: number, then the TRY and TRYX boxes.
void TagPages::sbCOLLISION_ARBITRClick(QObject*) {
    send_command("COLLISION_ARBITRATION ", {"cb_COLL_NUM", "cb_COLL_TRY", "cb_COLL_TRYX"});
}

void TagPages::sbAUTO_ONClick(QObject*) {
    send_command("M_AUTO ", {"cbAUTO_TIME"});
}

// Same keyword as sbAUTO_ON with a fixed 0; a 0 typed into cbAUTO_TIME would send the identical
// text.
void TagPages::sbAUTO_OFFClick(QObject*) {
    send_command("M_AUTO 0", {});
}

// Also runs for SpeedButtonGET_TEMPERATURE_6C, so a change here affects both buttons.
void TagPages::SpeedButtonGET_TEMPERATURE_6BClick(QObject*) {
    send_command("GET_TEMPERATURE", {});
}

// Differs from SpeedButton_Vorn_SetModeGen2 only in the mode number, 2 against 0.
void TagPages::SpeedButtonVorn_SetMode6BClick(QObject*) {
    send_command("SET_MODE 2 ", {});
}

void TagPages::SpeedButtonPOWER_ONClick(QObject*) {
    send_command("POWER_ON", {});
}

// 18000-6C.

void TagPages::BitBtnEPC_INIT_LABELClick(QObject*) {
    send_command("TROV_INIT_LABEL ", {"ComboBox_EPC_INIT_LABEL_W1", "ComboBox_EPC_INIT_LABEL_W2"});
}

void TagPages::BitBtn_TROV_WR_DATA_EPCClick(QObject*) {
    send_command("TROV_WR_DATA_EPC ",
                 {"ComboBox_TROV_WR_DATA_EPC_P", "ComboBoxTROV_WR_DATA_EPC_DATA"});
}

void TagPages::BitBtn_TROV_WR_DATA_USERClick(QObject*) {
    send_command("TROV_WR_DATA_USER ",
                 {"ComboBox_TROV_WR_DATA_USER_P", "ComboBoxTROV_WR_DATA_USER_DATA"});
}

// Takes no parameters: the P and DATA boxes of the matching write play no part.
void TagPages::BitBtn_TROV_RD_DATA_EPCClick(QObject*) {
    send_command("TROV_RD_DATA_EPC ", {});
}

void TagPages::BitBtnTROV_RD_DATA_USERClick(QObject*) {
    send_command("TROV_RD_DATA_USER ", {});
}

void TagPages::BitBtnVorn_QUERY_ACKClick(QObject*) {
    send_command("F_TST_EPC_0_QUERY_ACK ", {});
}

void TagPages::BitBtnTROV_CURR_WR_DATA_EPCClick(QObject*) {
    send_command("TROV_CURR_WR_DATA_EPC ",
                 {"ComboBoxTROV_CURR_WR_DATA_EPC_M", "ComboBoxTROV_CURR_WR_DATA_EPC_P",
                  "ComboBoxTROV_CURR_WR_DATA_EPC_W"});
}

// Reads the same three boxes as the EPC write above, despite the EPC in their names; only the
// keyword tells the two commands apart.
void TagPages::BitBtnTROV_CURR_WR_DATA_USERClick(QObject*) {
    send_command("TROV_CURR_WR_DATA_USER ",
                 {"ComboBoxTROV_CURR_WR_DATA_EPC_M", "ComboBoxTROV_CURR_WR_DATA_EPC_P",
                  "ComboBoxTROV_CURR_WR_DATA_EPC_W"});
}

// Of the three boxes for the current-label writes only the M box is used, and the USER read below
// shares it.
void TagPages::BitBtnTROV_CURR_RD_DATA_EPCClick(QObject*) {
    send_command("TROV_CURR_RD_DATA_EPC ", {"ComboBoxTROV_CURR_WR_DATA_EPC_M"});
}

void TagPages::BitBtnTROV_CURR_RD_DATA_USERClick(QObject*) {
    send_command("TROV_CURR_RD_DATA_USER ", {"ComboBoxTROV_CURR_WR_DATA_EPC_M"});
}

void TagPages::BitBtnEPC_INVENTORY_TIMEClick(QObject*) {
    send_command("TROV_EPC_INVENTORY_TIME ",
                 {"ComboBoxEPC_INVENTORY_TIME_Q", "ComboBoxEPC_INVENTORY_TIME_C",
                  "ComboBoxEPC_INVENTORY_TIME_CNTR"});
}

// The first three parameters come from the same boxes as TROV_EPC_INVENTORY_TIME; the N box adds a
// fourth at the end.
void TagPages::BitBtnEPC_INVENTORY_N_TIMEClick(QObject*) {
    send_command("TROV_EPC_INVENTORY_N_TIME ",
                 {"ComboBoxEPC_INVENTORY_TIME_Q", "ComboBoxEPC_INVENTORY_TIME_C",
                  "ComboBoxEPC_INVENTORY_TIME_CNTR", "ComboBoxEPC_INVENTORY_TIME_N"});
}

void TagPages::BitBtnTROV_INVENTORY_STOPClick(QObject*) {
    send_command("EPC_STOP", {});
}

void TagPages::BitBtnSET_RF_LINEClick(QObject*) {
    send_command("SET_RF_LINE ", {"ComboBoxSET_RF_LINE"});
}

// Sends the same keyword as SpeedButtonPOWER_ON, but with a trailing space.
void TagPages::BitBtn_Vorn_POWER_ONClick(QObject*) {
    send_command("POWER_ON ", {});
}

void TagPages::BitBtn_Vorn_POWER_OFFClick(QObject*) {
    send_command("POWER_OFF ", {});
}

void TagPages::BitBtnSET_RF_KHZClick(QObject*) {
    send_command("SET_RF_KHZ ", {"ComboBoxSET_RF_KHZ"});
}

void TagPages::BitBtnVorn_SET_ATT_OUTClick(QObject*) {
    send_command("SET_ATT_OUT ", {"ComboBoxVorn_SET_ATT_OUT"});
}

void TagPages::BitBtnWG_MODEClick(QObject*) {
    send_command("WG_MODE ", {"ComboBoxWG_MODE"});
}

void TagPages::BitBtnARM_GET_DEF_STRUCTClick(QObject*) {
    send_command("ARM_GET_DEF_STRUCT ", {});
}

// Bypasses send_command() because the code is held in memory and not in a box. A space closes the
// line as well: a code of 1234 gives "ARM_WR_EN 1234 ".
void TagPages::BitBtnARM_WR_ENClick(QObject*) {
    send_(QStringLiteral("ARM_WR_EN ") + write_enable_code_ + QLatin1Char(' '));
}

void TagPages::SpeedButton_Vorn_SetModeGen2Click(QObject*) {
    send_command("SET_MODE 0 ", {});
}

} // namespace tarvex
