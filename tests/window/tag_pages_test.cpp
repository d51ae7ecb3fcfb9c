// The 18000-6B and 18000-6C command pages: what each button sends, where
// each control sits, the hints, and which write-enable code is used.

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QCompleter>
#include <QFile>
#include <QHelpEvent>
#include <QLineEdit>
#include <QSettings>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QToolTip>
#include <memory>

#include "window/settings_file.h"
#include "window/tag_pages.h"
#include "window/tform_main.h"

using tarvex::TagPages;

namespace {

// The main window, whose SEND_STRING_COMA every command button calls.
struct Host {
    TFormMain window;
    QTabWidget* PageControlSRV = window.PageControlSRV;
    TagPages* pages = window.pages();

    Host() { window.show(); }

    // What the clicks so far have queued for the worker: the command box's
    // text, with the send flag raised and the same text where the worker
    // reads it; nothing while the flag is down.
    QStringList queued() {
        if (window.bridge().send_flag() != tarvex::FlagColour::Red)
            return {};
        const QString text = window.ComboBoxARMSend->currentText();
        if (QString::fromStdU16String(window.bridge().command_text()) != text)
            return {QStringLiteral("<worker would read: %1>")
                        .arg(QString::fromStdU16String(window.bridge().command_text()))};
        return {text};
    }

    QWidget* control(const QString& name) const {
        auto* found = window.findChild<QWidget*>(name);
        if (!found)
            qFatal("no control %s", qPrintable(name));
        return found;
    }

    // Brings the control's page to the front and clicks it.
    void click(const QString& name) {
        QWidget* button = control(name);
        PageControlSRV->setCurrentWidget(button->parentWidget());
        QTest::mouseClick(button, Qt::LeftButton);
    }
};

// Replaces the whole text of a box the way an operator does: select all,
// then type (or delete when `typed` is empty).
void retype(QWidget* box, const QString& typed) {
    box->setFocus();
    QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
    if (typed.isEmpty())
        QTest::keyClick(box, Qt::Key_Delete);
    else
        QTest::keyClicks(box, typed);
}

void remove_settings_file() {
    QFile::remove(tarvex::open_settings()->fileName());
}

} // namespace

class TagPagesTest : public QObject {
    Q_OBJECT
private slots:
    void init() { remove_settings_file(); }

    void commandButtonSendsItsText_data();
    void commandButtonSendsItsText();
    void controlSitsOnItsPageWithItsKindPlaceTextAndHint_data();
    void controlSitsOnItsPageWithItsKindPlaceTextAndHint();
    void hintShowsOnHoverOnlyWhereTabled();
    void inertControlsSendNothing();
    void writeEnableCodeFallsBackToDefaultUnlessStoredAndValid_data();
    void writeEnableCodeFallsBackToDefaultUnlessStoredAndValid();
};

void TagPagesTest::commandButtonSendsItsText_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("box");   // box retyped before the click, if any
    QTest::addColumn<QString>("typed"); // its new text; empty clears it
    QTest::addColumn<QString>("command");
    const auto row = [](const char* button, const char* command) {
        QTest::newRow(button) << button << QString() << QString() << command;
    };
    // Default texts, 18000-6B.
    row("sbGET_SNGL_UID", "GET_SNGL_UID");
    row("sb_RD_SNGL_UID", "WR_SNGL_UID 20 55");
    row("sbRD_SNGL_UID", "RD_SNGL_UID 20");
    row("sbWR8_SNGL_UID", "WR8_SNGL_UID 20 55 66 66 66 77 00 00 00 ");
    row("sbRD_CURRENT_UID", "RD_CURRENT_UID  20 E0 04 00 00 C2 65 6D 01");
    row("sbWR_CURRENT_UID", "WR_CURRENT_UID 20 55 E0 04 00 00 C2 65 6D 01");
    row("sbLOAD_CONTROL_UID", "LOAD_CONTROL_UID E0 04 00 00 C2 65 6D 01");
    row("sbGET_CONTROL_UID", "GET_CONTROL_UID ");
    row("sbCOLLISION_ARBITR", "COLLISION_ARBITRATION 2 20 20");
    row("sbAUTO_ON", "M_AUTO 100");
    row("sbAUTO_OFF", "M_AUTO 0");
    row("SpeedButtonGET_TEMPERATURE_6B", "GET_TEMPERATURE");
    row("SpeedButtonVorn_SetMode6B", "SET_MODE 2 ");
    row("SpeedButtonPOWER_ON", "POWER_ON");
    // Default texts, 18000-6C.
    row("BitBtnEPC_INIT_LABEL", "TROV_INIT_LABEL 3008 0000");
    row("BitBtn_TROV_WR_DATA_EPC", "TROV_WR_DATA_EPC 1 0000");
    row("BitBtn_TROV_WR_DATA_USER", "TROV_WR_DATA_USER 1 0000");
    row("BitBtn_TROV_RD_DATA_EPC", "TROV_RD_DATA_EPC ");
    row("BitBtnTROV_RD_DATA_USER", "TROV_RD_DATA_USER ");
    row("BitBtnVorn_QUERY_ACK", "F_TST_EPC_0_QUERY_ACK ");
    row("BitBtnTROV_CURR_WR_DATA_EPC", "TROV_CURR_WR_DATA_EPC 0001 1 1234");
    row("BitBtnTROV_CURR_WR_DATA_USER", "TROV_CURR_WR_DATA_USER 0001 1 1234");
    row("BitBtnTROV_CURR_RD_DATA_EPC", "TROV_CURR_RD_DATA_EPC 0001");
    row("BitBtnTROV_CURR_RD_DATA_USER", "TROV_CURR_RD_DATA_USER 0001");
    row("BitBtnEPC_INVENTORY_TIME", "TROV_EPC_INVENTORY_TIME 20 5 15");
    row("BitBtnEPC_INVENTORY_N_TIME", "TROV_EPC_INVENTORY_N_TIME 20 5 15 1");
    row("BitBtnTROV_INVENTORY_STOP", "EPC_STOP");
    row("BitBtnSET_RF_LINE", "SET_RF_LINE 1");
    row("BitBtn_Vorn_POWER_ON", "POWER_ON ");
    row("BitBtn_Vorn_POWER_OFF", "POWER_OFF ");
    row("BitBtnSET_RF_KHZ", "SET_RF_KHZ 867000");
    row("BitBtnVorn_SET_ATT_OUT", "SET_ATT_OUT 10");
    row("BitBtnWG_MODE", "WG_MODE 0");
    row("BitBtnARM_GET_DEF_STRUCT", "ARM_GET_DEF_STRUCT ");
    row("BitBtnARM_WR_EN", "ARM_WR_EN 381 ");
    row("SpeedButtonGET_TEMPERATURE_6C", "GET_TEMPERATURE");
    row("SpeedButton_Vorn_SetModeGen2", "SET_MODE 0 ");

    // Texts read at the click, untrimmed; typing completes to a list item.
    const auto edited = [](const char* name, const char* button, const char* box, const char* typed,
                           const char* command) {
        QTest::newRow(name) << button << box << typed << command;
    };
    edited("cleared frequency box leaves the separator", "BitBtnSET_RF_KHZ", "ComboBoxSET_RF_KHZ",
           "", "SET_RF_KHZ ");
    edited("typing 1 completes the wiegand mode item", "BitBtnWG_MODE", "ComboBoxWG_MODE", "1",
           "WG_MODE 1  wiegand on  mode 1");
    edited("completion ignores case", "sb_RD_SNGL_UID", "cbWR_RD_DAT", "b", "WR_SNGL_UID 20 BB");
    edited("text that is no item is kept", "sbAUTO_ON", "cbAUTO_TIME", "7", "M_AUTO 7");
    edited("spaces are not trimmed", "BitBtnVorn_SET_ATT_OUT", "ComboBoxVorn_SET_ATT_OUT", " 3 ",
           "SET_ATT_OUT  3 ");
    edited("CURR_WR_DATA_USER shares the tag number", "BitBtnTROV_CURR_WR_DATA_USER",
           "ComboBoxTROV_CURR_WR_DATA_EPC_M", "0042", "TROV_CURR_WR_DATA_USER 0042 1 1234");
    edited("CURR_WR_DATA_USER shares the word number", "BitBtnTROV_CURR_WR_DATA_USER",
           "ComboBoxTROV_CURR_WR_DATA_EPC_P", "3", "TROV_CURR_WR_DATA_USER 0001 3 1234");
    edited("CURR_WR_DATA_USER shares the word", "BitBtnTROV_CURR_WR_DATA_USER",
           "ComboBoxTROV_CURR_WR_DATA_EPC_W", "BEEF", "TROV_CURR_WR_DATA_USER 0001 1 BEEF");
    edited("CURR_RD_DATA_EPC shares the tag number", "BitBtnTROV_CURR_RD_DATA_EPC",
           "ComboBoxTROV_CURR_WR_DATA_EPC_M", "0042", "TROV_CURR_RD_DATA_EPC 0042");
    edited("CURR_RD_DATA_USER shares the tag number", "BitBtnTROV_CURR_RD_DATA_USER",
           "ComboBoxTROV_CURR_WR_DATA_EPC_M", "0042", "TROV_CURR_RD_DATA_USER 0042");
    edited("address box feeds RD_CURRENT_UID", "sbRD_CURRENT_UID", "cbWR_RD_ADDR", "3f",
           "RD_CURRENT_UID  3F E0 04 00 00 C2 65 6D 01");
    // A REC_ID reply sets Edit_UID through the accessor (no typing).
    edited("received UID feeds LOAD_CONTROL_UID", "sbLOAD_CONTROL_UID", "Edit_UID()",
           "E0 04 01 02 03 04 05 06", "LOAD_CONTROL_UID E0 04 01 02 03 04 05 06");
    edited("received UID feeds WR_CURRENT_UID", "sbWR_CURRENT_UID", "Edit_UID()",
           "E0 04 01 02 03 04 05 06", "WR_CURRENT_UID 20 55 E0 04 01 02 03 04 05 06");
}

void TagPagesTest::commandButtonSendsItsText() {
    QFETCH(QString, button);
    QFETCH(QString, box);
    QFETCH(QString, typed);
    QFETCH(QString, command);
    Host host;
    if (box == QLatin1String("Edit_UID()")) {
        host.pages->Edit_UID()->setText(typed);
    } else if (!box.isEmpty()) {
        QWidget* edit = host.control(box);
        host.PageControlSRV->setCurrentWidget(edit->parentWidget());
        QApplication::setActiveWindow(&host.window);
        QVERIFY(QTest::qWaitForWindowActive(&host.window));
        auto* combo = qobject_cast<QComboBox*>(edit);
        const int items = combo ? combo->count() : 0;
        retype(edit, typed);
        if (combo) {
            QTest::keyClick(combo, Qt::Key_Return);
            QCOMPARE(combo->count(), items); // typed texts never become items
        }
    }
    host.click(button);
    QCOMPARE(host.queued(), QStringList{command});
}

void TagPagesTest::controlSitsOnItsPageWithItsKindPlaceTextAndHint_data() {
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QRect>("place");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<QString>("hint");
    QTest::addColumn<bool>("hintShown");

    const char* page = nullptr;
    const auto row = [&page](const char* name, const char* kind, int left, int top, int width,
                             int height, const char* text, QStringList items = {},
                             const char* hint = "", bool shown = true) {
        QTest::newRow(name) << page << kind << QRect(left, top, width, height)
                            << QString::fromUtf8(text) << items << QString::fromUtf8(hint)
                            << (shown && *hint);
    };
    const char* speed = "QToolButton";
    const char* push = "QPushButton";
    const char* combo = "QComboBox";
    const char* edit = "QLineEdit";

    page = "TabSheet_180006B";
    row("sbGET_SNGL_UID", speed, 8, 3, 113, 22, "GET_SNGL_UID");
    row("sb_RD_SNGL_UID", speed, 8, 31, 113, 22, "WR_SNGL_UID");
    row("sbRD_SNGL_UID", speed, 8, 59, 113, 22, "RD_SNGL_UID");
    row("sbWR8_SNGL_UID", speed, 8, 87, 113, 22, "WR8_SNGL_UID");
    row("sbRD_CURRENT_UID", speed, 8, 147, 113, 22, "RD_CURRENT_UID");
    row("sbWR_CURRENT_UID", speed, 8, 175, 113, 22, "WR_CURRENT_UID");
    row("sbLOAD_CONTROL_UID", speed, 319, 3, 129, 22, "LOAD_CONTROL_UID");
    row("sbGET_CONTROL_UID", speed, 319, 31, 129, 22, "GET_CONTROL_UID");
    row("sbCOLLISION_ARBITR", speed, 319, 86, 81, 22, "COLLISION");
    row("sbAUTO_ON", speed, 584, 3, 65, 22, "AUTO ON");
    row("sbAUTO_OFF", speed, 584, 30, 65, 21, "AUTO OFF");
    row("SpeedButtonGET_TEMPERATURE_6B", speed, 759, 3, 137, 22, "GET_TEMPERATURE");
    row("SpeedButtonVorn_SetMode6B", speed, 759, 31, 137, 22, "Set Reader Mode 6B");
    row("SpeedButtonPOWER_ON", speed, 759, 86, 94, 22, "POWER_ON");
    row("cbWR_RD_ADDR", combo, 127, 31, 49, 21, "20",
        {"00", "10", "20", "30", "40", "50", "60", "70", "80", "1F", "2F", "3F"},
        "адрес внутренней памяти HEX");
    row("cbWR_RD_DAT", combo, 182, 31, 49, 21, "55",
        {"00", "11", "22", "33", "44", "55", "66", "77", "88", "99", "AA", "BB", "CC", "DD", "EE",
         "FF"},
        "байт данных HEX");
    row("Edit_UID", edit, 127, 58, 137, 21, "E0 04 00 00 C2 65 6D 01");
    row("EditRD_DATA8", edit, 127, 87, 137, 21, "55 66 66 66 77 00 00 00 ", {},
        "8 байт данных HEX");
    row("cb_COLL_NUM", combo, 406, 87, 34, 21, "2");
    row("cb_COLL_TRY", combo, 446, 87, 49, 21, "20");
    row("cb_COLL_TRYX", combo, 502, 87, 35, 21, "20");
    row("cbAUTO_TIME", combo, 655, 3, 57, 21, "100", {"0", "10", "100", "1000"});
    row("sb_GET_UID", speed, 311, 217, 25, 22, "<<");
    row("sb_UID_ADD", speed, 342, 217, 25, 22, ">>");
    row("sbEQ_GET_SNGL_UID", speed, 311, 260, 129, 22, "EQ_GET_SNGL_UID");
    row("sbWR8_CURRENT_UID", speed, 8, 304, 113, 22, "WR8_CURRENT_UID");
    row("sbWR_STR_CURRENT_UID", speed, 127, 260, 154, 22, "WR_STR_CURRENT_UID");
    row("sbWR_ARR_CURRENT_UID", speed, 127, 280, 153, 22, "WR_ARR_CURRENT_UID", {},
        "запись массива HEX чисел ( 32 max)");
    row("sb_Str_Conv", speed, 573, 299, 44, 22, "<<");
    row("sbDEVICE_ID", speed, 520, 244, 97, 22, "DEVICE ID");
    row("sbRD_ARR_CURRENT_UID", speed, 127, 331, 153, 22, "RD_ARR_CURRENT_UID");
    row("sbRD_STR_CURRENT_UID", speed, 304, 331, 153, 22, "RD_STR_CURRENT_UID");
    row("ComboBox_UID", combo, 373, 217, 148, 21, "E0 04 00 00 C2 65 6D 01");
    row("Edit_ARR", edit, 127, 304, 440, 21,
        "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A 1B 1C "
        "1D 1E 1F");
    row("EditSTR", edit, 489, 272, 128, 21, "Tarvex — UHF RFID reader console 2026");

    page = "TabSheet180006c";
    row("BitBtnEPC_INIT_LABEL", push, 11, 16, 102, 25, "INIT_LABEL", {},
        "инициализация метки (единственная метка в поле)");
    row("BitBtn_TROV_WR_DATA_EPC", push, 11, 55, 102, 26, "WR_DATA_EPC", {},
        "запись слова данных в область EPC (единственная метка в поле)");
    row("BitBtn_TROV_WR_DATA_USER", push, 11, 95, 102, 25, "WR_DATA_USER", {},
        "запись слова данных в область USER  (единственная метка в поле)");
    row("BitBtn_TROV_RD_DATA_EPC", push, 11, 126, 166, 25, "RD_DATA_EPC", {},
        "чтение области EPC метки  (единственная метка в поле)");
    row("BitBtnTROV_RD_DATA_USER", push, 11, 157, 166, 25, "RD_DATA_USER", {},
        "чтение области USER метки  (единственная метка в поле)");
    row("BitBtnVorn_QUERY_ACK", push, 11, 234, 102, 25, "QUERY_ACK");
    row("BitBtnTROV_CURR_WR_DATA_EPC", push, 256, 16, 134, 25, "CURR_WR_DATA_EPC", {},
        "запись слова в область EPC  метки с конкретным номером");
    row("BitBtnTROV_CURR_WR_DATA_USER", push, 254, 47, 136, 25, "CURR_WR_DATA_USER", {},
        "запись слова в область USER  метки с конкретным номером");
    row("BitBtnTROV_CURR_RD_DATA_EPC", push, 254, 78, 136, 25, "CURR_RD_DATA_EPC", {},
        "чтение EPC области конкретной метки");
    row("BitBtnTROV_CURR_RD_DATA_USER", push, 254, 109, 136, 25, "CURR_RD_DATA_USER", {},
        "чтение USER области конкретной метки");
    row("BitBtnEPC_INVENTORY_TIME", push, 254, 140, 136, 25, "EPC_INVENTORY_TIME", {},
        "запуск режима INVENTORY");
    row("BitBtnEPC_INVENTORY_N_TIME", push, 254, 164, 136, 25, "EPC_INVENTORY_N_TIME", {},
        "запуск режима INVENTORY с ограниченным числом циклов");
    row("BitBtnTROV_INVENTORY_STOP", push, 254, 195, 136, 25, "INVENTORY_STOP", {},
        "остановка режима INVENTORY");
    row("BitBtnSET_RF_LINE", push, 256, 248, 134, 25, "SET_RF_LINE");
    row("BitBtn_Vorn_POWER_ON", push, 672, 39, 75, 25, "POWER_ON", {},
        "переводит ридер в режим непрерывного излучения... без нагрузки не рекомендую");
    row("BitBtn_Vorn_POWER_OFF", push, 672, 70, 75, 25, "POWER_OFF");
    row("BitBtnSET_RF_KHZ", push, 648, 136, 99, 25, "SET_RF_KHZ", {},
        "выставить рабочую частоту, кГц", false);
    row("BitBtnVorn_SET_ATT_OUT", push, 648, 167, 99, 25, "SET_ATT_OUT");
    row("BitBtnWG_MODE", push, 648, 198, 99, 25, "WG_MODE");
    row("BitBtnARM_GET_DEF_STRUCT", push, 761, 269, 98, 25, "DEF_STRUCT");
    row("BitBtnARM_WR_EN", push, 761, 300, 98, 25, "ARM_WR_EN");
    row("SpeedButtonGET_TEMPERATURE_6C", speed, 759, 3, 137, 22, "GET_TEMPERATURE");
    row("SpeedButton_Vorn_SetModeGen2", speed, 761, 31, 135, 22, "Set Reader Mode Gen2");
    row("ComboBox_EPC_INIT_LABEL_W1", combo, 119, 16, 58, 21, "3008", {},
        "код производителя 0000..FFFF");
    row("ComboBox_EPC_INIT_LABEL_W2", combo, 190, 16, 60, 21, "0000", {}, "номер метки 0000..FFFF");
    row("ComboBox_TROV_WR_DATA_EPC_P", combo, 119, 55, 58, 21, "1", {"1", "2", "3", "4", "5"},
        "адрес слова данных");
    row("ComboBoxTROV_WR_DATA_EPC_DATA", combo, 190, 55, 58, 21, "0000", {}, "записываемое слово");
    row("ComboBox_TROV_WR_DATA_USER_P", combo, 119, 95, 58, 21, "1", {"1", "2", "3", "4", "5"},
        "адрес слова данных");
    row("ComboBoxTROV_WR_DATA_USER_DATA", combo, 190, 95, 58, 21, "0000", {}, "записываемое слово");
    row("ComboBoxSET_RF_LINE", combo, 400, 248, 54, 21, "1", {"1", "2", "3", "4"});
    row("ComboBoxEPC_INVENTORY_TIME_N", combo, 396, 168, 46, 21, "1",
        {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}, "число циклов INVENTORY");
    row("ComboBoxEPC_INVENTORY_TIME_Q", combo, 396, 142, 46, 21, "20");
    row("ComboBoxEPC_INVENTORY_TIME_C", combo, 448, 142, 46, 21, "5");
    row("ComboBoxEPC_INVENTORY_TIME_CNTR", combo, 500, 142, 45, 21, "15");
    row("ComboBoxTROV_CURR_WR_DATA_EPC_W", combo, 510, 16, 74, 21, "1234", {},
        "записываемое слово");
    row("ComboBoxTROV_CURR_WR_DATA_EPC_P", combo, 460, 16, 44, 21, "1", {},
        "номер(адрес) записываемого слова");
    row("ComboBoxTROV_CURR_WR_DATA_EPC_M", combo, 396, 16, 58, 21, "0001", {}, "номер метки");
    row("ComboBoxSET_RF_KHZ", combo, 753, 135, 64, 21, "867000",
        {"865000", "866000", "867000", "868000"});
    row("ComboBoxVorn_SET_ATT_OUT", combo, 753, 167, 57, 21, "10");
    row("ComboBoxWG_MODE", combo, 753, 198, 57, 21, "0",
        {"0  wiegand off", "1  wiegand on  mode 1", "2  wiegand on  mode 2",
         "3  wiegand on  mode 3"});
}

void TagPagesTest::controlSitsOnItsPageWithItsKindPlaceTextAndHint() {
    QFETCH(QString, page);
    QFETCH(QString, kind);
    QFETCH(QRect, place);
    QFETCH(QString, text);
    QFETCH(QStringList, items);
    QFETCH(QString, hint);
    QFETCH(bool, hintShown);
    Host host;
    QWidget* control = host.control(QString::fromLatin1(QTest::currentDataTag()));
    QCOMPARE(control->parentWidget()->objectName(), page);
    QCOMPARE(QString::fromLatin1(control->metaObject()->className()), kind);
    QCOMPARE(control->geometry(), place);
    QVERIFY(!control->accessibleName().isEmpty());
    if (!hint.isEmpty())
        QCOMPARE(control->accessibleDescription(), hint);
    QCOMPARE(control->toolTip(), hintShown ? hint : QString());

    if (auto* button = qobject_cast<QAbstractButton*>(control)) {
        QCOMPARE(button->text(), text);
        QCOMPARE(button->accessibleName(), text);
    } else if (auto* line = qobject_cast<QLineEdit*>(control)) {
        QCOMPARE(line->text(), text);
    } else {
        auto* combo = qobject_cast<QComboBox*>(control);
        QVERIFY(combo->isEditable());
        QCOMPARE(combo->currentText(), text);
        QStringList listed;
        for (int i = 0; i < combo->count(); ++i)
            listed << combo->itemText(i);
        QCOMPARE(listed, items);
        QCOMPARE(combo->insertPolicy(), QComboBox::NoInsert);
    }
}

void TagPagesTest::hintShowsOnHoverOnlyWhereTabled() {
    Host host;
    host.PageControlSRV->setCurrentIndex(1);
    QVERIFY(QTest::qWaitForWindowExposed(&host.window));
    const auto hover = [&host](const char* name) {
        QWidget* control = host.control(QString::fromLatin1(name));
        const QPoint at = control->rect().center();
        QHelpEvent event(QEvent::ToolTip, at, control->mapToGlobal(at));
        QApplication::sendEvent(control, &event);
        return QToolTip::isVisible() ? QToolTip::text() : QString();
    };
    QVERIFY(!QToolTip::isVisible());
    QCOMPARE(hover("BitBtn_Vorn_POWER_ON"),
             QString::fromUtf8(
                 "переводит ридер в режим непрерывного излучения... без нагрузки не рекомендую"));
    QToolTip::hideText();
    QTRY_VERIFY(!QToolTip::isVisible());
    QCOMPARE(hover("BitBtnSET_RF_KHZ"), QString());
}

void TagPagesTest::inertControlsSendNothing() {
    Host host;
    for (const char* name : {"sb_GET_UID", "sb_UID_ADD", "sbEQ_GET_SNGL_UID", "sbWR8_CURRENT_UID",
                             "sbWR_STR_CURRENT_UID", "sbWR_ARR_CURRENT_UID", "sb_Str_Conv",
                             "sbDEVICE_ID", "sbRD_ARR_CURRENT_UID", "sbRD_STR_CURRENT_UID"})
        host.click(QString::fromLatin1(name));
    for (const char* name : {"ComboBox_UID", "Edit_ARR", "EditSTR"}) {
        QWidget* box = host.control(QString::fromLatin1(name));
        retype(box, QStringLiteral("1"));
        QTest::keyClick(box, Qt::Key_Return);
    }
    QCOMPARE(host.queued(), QStringList{});
}

void TagPagesTest::writeEnableCodeFallsBackToDefaultUnlessStoredAndValid_data() {
    QTest::addColumn<QVariant>("stored"); // invalid QVariant: key absent
    QTest::addColumn<QString>("used");
    QTest::newRow("absent") << QVariant() << "381";
    QTest::newRow("stored digits") << QVariant("4242") << "4242";
    QTest::newRow("stored letters and digits") << QVariant("ab12") << "ab12";
    QTest::newRow("empty") << QVariant("") << "381";
    QTest::newRow("with a space") << QVariant("12 34") << "381";
    QTest::newRow("with a semicolon") << QVariant("12;") << "381";
    QTest::newRow("longer than 16") << QVariant("12345678901234567") << "381";
    QTest::newRow("a list") << QVariant(QStringList{"1", "2"}) << "381";
}

void TagPagesTest::writeEnableCodeFallsBackToDefaultUnlessStoredAndValid() {
    QFETCH(QVariant, stored);
    QFETCH(QString, used);
    if (stored.isValid()) {
        const auto settings = tarvex::open_settings();
        settings->setValue(QStringLiteral("reader/write_enable_code"), stored);
        QVERIFY(tarvex::save_settings(*settings));
    }
    Host host;
    host.click(QStringLiteral("BitBtnARM_WR_EN"));
    QCOMPARE(host.queued(), QStringList{QStringLiteral("ARM_WR_EN ") + used + QLatin1Char(' ')});
}

int main(int argc, char** argv) {
    // Keep the settings file of these tests out of the user's configuration.
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    QApplication app(argc, argv);
    TagPagesTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tag_pages_test.moc"
