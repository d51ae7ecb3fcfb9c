// The 18000-6B and 18000-6C command pages: what each button sends (and that
// the reader knows it), that every control is built as its row in the
// command table says, the layout's invariants, the hints, completion, the
// Tab order, and which write-enable code is used.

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
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "link/secret_mask.h"
#include "sim/reader_model.h"
#include "tests/sim/program_frames.h"
#include "tests/window/window_rig.h"
#include "window/main/command_table.h"
#include "window/main/tag_pages.h"

using tarvex::TagPages;

namespace {

// The main window, whose SEND_STRING_COMA every command button calls.
struct Host {
    tarvex::test::WindowRig rig;
    // The comma expression opens the rig before rig.w is dereferenced. Members are initialised in
    // the order they are declared, so rig has to stay above window, and window above the two
    // pointers that are read from it.
    TFormMain& window = (rig.open(), *rig.w);
    QTabWidget* PageControlSRV = window.PageControlSRV;
    TagPages* pages = window.pages();

    // What the clicks so far have queued for the worker: the text where the
    // worker reads it, with the send flag raised and the command box showing
    // the same text (its write-enable code masked); nothing while the flag
    // is down.
    QStringList queued() {
        if (window.bridge().send_flag() != tarvex::FlagColour::Red)
            return {};
        const QString text = window.ComboBoxARMSend->currentText();
        // An empty optional becomes an empty text, so a raised flag with no command behind it
        // shows up as a mismatch with whatever the command box holds.
        const QString queued = window.bridge().queued_command().value_or(QString());
        // The mask is applied to the queued text because the box holds only the masked form. The
        // unmasked text is what gets returned, so a test can compare the real write-enable code.
        const QString shown = QString::fromStdString(tarvex::mask_secrets(queued.toStdString()));
        // A mismatch is returned as a marker text instead of being asserted here: the caller's
        // QCOMPARE then fails and prints what the worker would have read.
        if (shown != text)
            return {QStringLiteral("<worker would read: %1>").arg(queued)};
        return {queued};
    }

    QWidget* control(const QString& name) const {
        // The search goes through all descendants of the window, so a name is found on either page
        // or outside the tabs. A missing name ends the whole run in qFatal, which is why callers
        // use the result without a null check.
        auto* found = window.findChild<QWidget*>(name);
        if (!found)
            qFatal("no control %s", qPrintable(name));
        return found;
    }

    // Brings the control's page to the front and clicks it.
    void click(const QString& name) {
        // indexOf gives -1 when the parent is not one of the tab pages. Such a button is clicked
        // where it is, with the front page left alone.
        QWidget* button = control(name);
        if (PageControlSRV->indexOf(button->parentWidget()) >= 0)
            PageControlSRV->setCurrentWidget(button->parentWidget());
        QTest::mouseClick(button, Qt::LeftButton);
    }
};

// What each command button sends with the default texts: the command
// vocabulary the reader expects, written out here rather than taken from the
// command table.
struct ClickRow {
    // Object name of the button, used as the name of its test row as well.
    const char* button;
    // Compared character for character: a trailing space, or the doubled one after RD_CURRENT_UID,
    // is part of the expected text.
    const char* command;
};
const ClickRow kClicks[] = {
    // 18000-6B.
    {"sbGET_SNGL_UID", "GET_SNGL_UID"},
    {"sb_RD_SNGL_UID", "WR_SNGL_UID 20 55"},
    {"sbRD_SNGL_UID", "RD_SNGL_UID 20"},
    {"sbWR8_SNGL_UID", "WR8_SNGL_UID 20 55 66 66 66 77 00 00 00 "},
    {"sbRD_CURRENT_UID", "RD_CURRENT_UID  20 E0 04 00 00 C2 65 6D 01"},
    {"sbWR_CURRENT_UID", "WR_CURRENT_UID 20 55 E0 04 00 00 C2 65 6D 01"},
    {"sbLOAD_CONTROL_UID", "LOAD_CONTROL_UID E0 04 00 00 C2 65 6D 01"},
    {"sbGET_CONTROL_UID", "GET_CONTROL_UID "},
    {"sbCOLLISION_ARBITR", "COLLISION_ARBITRATION 2 20 20"},
    {"sbAUTO_ON", "M_AUTO 100"},
    {"sbAUTO_OFF", "M_AUTO 0"},
    {"SpeedButtonGET_TEMPERATURE_6B", "GET_TEMPERATURE"},
    {"SpeedButtonVorn_SetMode6B", "SET_MODE 2 "},
    {"SpeedButtonPOWER_ON", "POWER_ON"},
    // 18000-6C.
    {"BitBtnEPC_INIT_LABEL", "TROV_INIT_LABEL 3008 0000"},
    {"BitBtn_TROV_WR_DATA_EPC", "TROV_WR_DATA_EPC 1 0000"},
    {"BitBtn_TROV_WR_DATA_USER", "TROV_WR_DATA_USER 1 0000"},
    {"BitBtn_TROV_RD_DATA_EPC", "TROV_RD_DATA_EPC "},
    {"BitBtnTROV_RD_DATA_USER", "TROV_RD_DATA_USER "},
    {"BitBtnVorn_QUERY_ACK", "F_TST_EPC_0_QUERY_ACK "},
    {"BitBtnTROV_CURR_WR_DATA_EPC", "TROV_CURR_WR_DATA_EPC 0001 1 1234"},
    {"BitBtnTROV_CURR_WR_DATA_USER", "TROV_CURR_WR_DATA_USER 0001 1 1234"},
    {"BitBtnTROV_CURR_RD_DATA_EPC", "TROV_CURR_RD_DATA_EPC 0001"},
    {"BitBtnTROV_CURR_RD_DATA_USER", "TROV_CURR_RD_DATA_USER 0001"},
    {"BitBtnEPC_INVENTORY_TIME", "TROV_EPC_INVENTORY_TIME 20 5 15"},
    {"BitBtnEPC_INVENTORY_N_TIME", "TROV_EPC_INVENTORY_N_TIME 20 5 15 1"},
    {"BitBtnTROV_INVENTORY_STOP", "EPC_STOP"},
    {"BitBtnSET_RF_LINE", "SET_RF_LINE 1"},
    {"BitBtn_Vorn_POWER_ON", "POWER_ON "},
    {"BitBtn_Vorn_POWER_OFF", "POWER_OFF "},
    {"BitBtnSET_RF_KHZ", "SET_RF_KHZ 867000"},
    {"BitBtnVorn_SET_ATT_OUT", "SET_ATT_OUT 10"},
    {"BitBtnWG_MODE", "WG_MODE 0"},
    {"BitBtnARM_GET_DEF_STRUCT", "ARM_GET_DEF_STRUCT "},
    {"BitBtnARM_WR_EN", "ARM_WR_EN 381 "},
    {"SpeedButtonGET_TEMPERATURE_6C", "GET_TEMPERATURE"},
    {"SpeedButton_Vorn_SetModeGen2", "SET_MODE 0 "},
};

// Pairs of controls the window's layout overlaps on purpose (by 2 and 1
// pixels); any other overlap is a fault.
const std::set<std::pair<QString, QString>> kTabledOverlaps = {
    {"sbWR_STR_CURRENT_UID", "sbWR_ARR_CURRENT_UID"},
    {"BitBtnEPC_INVENTORY_TIME", "BitBtnEPC_INVENTORY_N_TIME"},
};

// The controls of a page as built: its direct children.
QList<QWidget*> page_controls(QWidget* page) {
    // Direct children only, because an editable combo box has a line edit of its own inside it,
    // which would otherwise count as a control and overlap its box.
    return page->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
}

// A control's own widget for the focus: a combo box for its line edit.
QWidget* control_of(QWidget* focus, QWidget* page) {
    // Climbs until the parent is the page. If the focus is null, or lies outside the page, the
    // climb runs past the top-level window and the result is null, which the Tab test takes as
    // having left the page.
    while (focus && focus->parentWidget() != page)
        focus = focus->parentWidget();
    return focus;
}

// Replaces the whole text of a box the way an operator does: select all,
// then type (or delete when `typed` is empty).
void retype(QWidget* box, const QString& typed) {
    box->setFocus();
    // With the whole text selected, the first key typed replaces it, so nothing of the default
    // text is left in front of the new one.
    QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
    // Typing an empty string would send no key at all and leave the old text standing, so clearing
    // a box needs the Delete key.
    if (typed.isEmpty())
        QTest::keyClick(box, Qt::Key_Delete);
    else
        QTest::keyClicks(box, typed);
}

void remove_settings_file() {
    // The settings are opened only to learn the path of their file. The result of remove is
    // ignored, since there is nothing to do when the file does not exist.
    QFile::remove(tarvex::open_settings()->fileName());
}

} // namespace

// Qt Test runs each private slot as a test and feeds a slot X with the rows that X_data adds. The
// test bodies that need a window build their own Host, so no queued command or edited text passes
// from one row to the next; only the settings file could, and init() removes it.
class TagPagesTest : public QObject {
    Q_OBJECT
private slots:
    // Runs before every test function and every data row. Without it the write-enable code stored
    // by one row would still be in force in the next, and the rows expecting 381 would depend on
    // the order of the run.
    void init() { remove_settings_file(); }

    void commandButtonSendsItsText_data();
    void commandButtonSendsItsText();
    void controlSitsOnItsPageWithItsKindPlaceTextAndHint_data();
    void controlSitsOnItsPageWithItsKindPlaceTextAndHint();
    void everyClickRowNamesAnExistingCommandButton();
    void handlersAreReachableByTheirNames();
    void everyKeywordAButtonSendsIsKnownToTheReader();
    void noTwoControlsOnAPageOverlapUnlessTabled();
    void everyControlLiesInsideItsPage();
    void tabRunsThroughEachPageInReadingOrder();
    void hintShowsOnHoverOnlyWhereTabled();
    void inertControlsSendNothing();
    void writeEnableCodeFallsBackToDefaultUnlessStoredAndValid_data();
    void writeEnableCodeFallsBackToDefaultUnlessStoredAndValid();
};

// The kClicks rows leave `box` empty, which means a click on the default texts. The `edited` rows
// change one box first and expect the command to differ only in the part that box feeds.
void TagPagesTest::commandButtonSendsItsText_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("box");   // box retyped before the click, if any
    QTest::addColumn<QString>("typed"); // its new text; empty clears it
    QTest::addColumn<bool>("enter");    // Return pressed after typing
    QTest::addColumn<QString>("command");
    for (const ClickRow& click : kClicks)
        QTest::newRow(click.button)
            << click.button << QString() << QString() << false << click.command;

    // Texts read at the click, untrimmed; typing completes to a list item.
    const auto edited = [](const char* name, const char* button, const char* box, const char* typed,
                           const char* command, bool enter = true) {
        // `enter` is true unless a row says otherwise, so most rows press Return after typing. The
        // rows with false show that the completed text is already in the box while it is being
        // typed.
        QTest::newRow(name) << button << box << typed << enter << command;
    };
    edited("cleared frequency box leaves the separator", "BitBtnSET_RF_KHZ", "ComboBoxSET_RF_KHZ",
           "", "SET_RF_KHZ ");
    // The whole item goes into the command, not just its leading digit: "WG_MODE " followed by "1
    // wiegand on  mode 1".
    edited("typing 1 completes the wiegand mode item", "BitBtnWG_MODE", "ComboBoxWG_MODE", "1",
           "WG_MODE 1  wiegand on  mode 1");
    edited("completion ignores case", "sb_RD_SNGL_UID", "cbWR_RD_DAT", "b", "WR_SNGL_UID 20 BB");
    // The completed text is the item's own, also without Return.
    edited("typing a completes to the item AA, not aA", "sb_RD_SNGL_UID", "cbWR_RD_DAT", "a",
           "WR_SNGL_UID 20 AA", false);
    edited("typing both letters gives the item's own case", "sb_RD_SNGL_UID", "cbWR_RD_DAT", "cc",
           "WR_SNGL_UID 20 CC", false);
    // After the 2 the box may already be completed to an item such as 20 with the added part
    // selected. The f has to replace that part, so the box ends as 2F and not as 20f.
    edited("typing on replaces the completed part", "sbRD_SNGL_UID", "cbWR_RD_ADDR", "2f",
           "RD_SNGL_UID 2F", false);
    edited("a text no item begins with stays as typed", "sbRD_SNGL_UID", "cbWR_RD_ADDR", "x1",
           "RD_SNGL_UID x1", false);
    edited("the command box completes the same way", "SpeedButtonARMSend", "ComboBoxARMSend", "v",
           "VERSION", false);
    edited("text that is no item is kept", "sbAUTO_ON", "cbAUTO_TIME", "7", "M_AUTO 7");
    // The command's own separator is followed by the text as typed, so " 3 " gives two spaces
    // before the 3 and one after it.
    edited("spaces are not trimmed", "BitBtnVorn_SET_ATT_OUT", "ComboBoxVorn_SET_ATT_OUT", " 3 ",
           "SET_ATT_OUT  3 ");
    // The TROV_CURR commands take their parameters from one set of boxes. Retyping a single box
    // must change a single field: 0001 1 1234 becomes 0042 1 1234 here, 0001 3 1234 and 0001 1
    // BEEF in the next two rows.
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
    // The box that feeds RD_SNGL_UID feeds this command too. The typed 3f is completed to 3F, and
    // the doubled space before it stays.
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
    QFETCH(bool, enter);
    QFETCH(QString, command);
    Host host;
    // "Edit_UID()" with its brackets is a marker and not an object name: the text is set through
    // the accessor, with no focus, typing or completion involved.
    if (box == QLatin1String("Edit_UID()")) {
        host.pages->Edit_UID()->setText(typed);
    } else if (!box.isEmpty()) {
        QWidget* edit = host.control(box);
        // The page is brought to the front before typing, because a box on a hidden page cannot
        // take the keyboard focus.
        if (host.PageControlSRV->indexOf(edit->parentWidget()) >= 0)
            host.PageControlSRV->setCurrentWidget(edit->parentWidget());
        QApplication::setActiveWindow(&host.window);
        // Focus is only given to widgets of the active window, so typing before the window is
        // active could miss the box.
        QVERIFY(QTest::qWaitForWindowActive(&host.window));
        // Null for a plain line edit. The item count then stays 0 and the Return step is skipped.
        auto* combo = qobject_cast<QComboBox*>(edit);
        // Counted before typing because an editable combo box by default adds an entered text to
        // its list on Return. The comparison after Return catches a box built without the policy
        // that prevents this.
        const int items = combo ? combo->count() : 0;
        retype(edit, typed);
        if (combo && enter) {
            QTest::keyClick(combo, Qt::Key_Return);
            QCOMPARE(combo->count(), items); // typed texts never become items
        }
    }
    host.click(button);
    QCOMPARE(host.queued(), QStringList{command});
}

// One row per entry of the command table, named after the control so that the test can find the
// widget by its row name. The expected values are the table's own, so this checks how the pages
// are built and not whether the table is right.
void TagPagesTest::controlSitsOnItsPageWithItsKindPlaceTextAndHint_data() {
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QRect>("place");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<QString>("hint");
    QTest::addColumn<bool>("hintShown");

    // Indexes the hints by control name for the loop below. The map holds pointers and no copies,
    // so the hint table has to outlive this function. If a name occurred twice, the later hint
    // would replace the earlier.
    QHash<QString, const tarvex::HintRow*> hints;
    for (const tarvex::HintRow& hint : tarvex::tag_page_hints())
        hints.insert(QString::fromLatin1(hint.name), &hint);
    // Translates a table kind into the Qt class name expected of the widget. There is no default
    // label, so a compiler that checks switches can point out a kind added later; until it gets a
    // case it would be expected to be a QLineEdit.
    const auto kind_class = [](tarvex::ControlKind kind) {
        switch (kind) {
        case tarvex::ControlKind::SpeedButton:
            return "QToolButton";
        case tarvex::ControlKind::PushButton:
            return "QPushButton";
        case tarvex::ControlKind::ComboBox:
            return "QComboBox";
        case tarvex::ControlKind::Edit:
            break;
        }
        return "QLineEdit";
    };
    for (const tarvex::ControlRow& row : tarvex::tag_page_controls()) {
        QStringList items;
        for (const char* item : row.items)
            items << QString::fromUtf8(item);
        // A control without a hint gets a null pointer here, and its row then expects an empty
        // hint that is not shown.
        const tarvex::HintRow* hint = hints.value(QString::fromLatin1(row.name));
        QTest::newRow(row.name) << (row.page == tarvex::TagPage::Type6B ? "TabSheet_180006B"
                                                                        : "TabSheet180006c")
                                << kind_class(row.kind)
                                << QRect(row.left, row.top, row.width, row.height)
                                << QString::fromUtf8(row.text) << items
                                << (hint ? QString::fromUtf8(hint->text) : QString())
                                << (hint && hint->shown);
    }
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
    // Compares the exact class name. A subclass with its own Q_OBJECT would fail here even though
    // a qobject_cast to the Qt class would succeed.
    QCOMPARE(QString::fromLatin1(control->metaObject()->className()), kind);
    // Geometry is relative to the parent, so the table's left and top count from the corner of the
    // page and not of the window.
    QCOMPARE(control->geometry(), place);
    QVERIFY(!control->accessibleName().isEmpty());
    if (!hint.isEmpty())
        QCOMPARE(control->accessibleDescription(), hint);
    // A hint that is not marked as shown must leave the tool tip empty, while the check above
    // still wants its text in the accessible description.
    QCOMPARE(control->toolTip(), hintShown ? hint : QString());

    if (auto* button = qobject_cast<QAbstractButton*>(control)) {
        QCOMPARE(button->text(), text);
        QCOMPARE(button->accessibleName(), text);
    } else if (auto* line = qobject_cast<QLineEdit*>(control)) {
        QCOMPARE(line->text(), text);
    } else {
        // The class name was compared above, so a control that is neither a button nor a line edit
        // is a combo box by now and the cast cannot give null.
        auto* combo = qobject_cast<QComboBox*>(control);
        QVERIFY(combo->isEditable());
        QCOMPARE(combo->currentText(), text);
        QStringList listed;
        for (int i = 0; i < combo->count(); ++i)
            listed << combo->itemText(i);
        QCOMPARE(listed, items);
        QCOMPARE(combo->insertPolicy(), QComboBox::NoInsert);
        if (text.size() <= 6) { // a short default shows whole: "20" in cb_COLL_TRYX
            QLineEdit* edit = combo->lineEdit();
            // The cursor is measured before the first and after the last character. A box too
            // narrow scrolls when the cursor goes to the end, which makes the measured distance
            // shorter than the text. For a text 14 pixels wide that begins at 4, the end must be
            // at 18 or more and still less than the width of the edit.
            edit->setCursorPosition(0);
            const int begin = edit->inputMethodQuery(Qt::ImCursorRectangle).toRect().center().x();
            edit->setCursorPosition(text.size());
            const int end = edit->inputMethodQuery(Qt::ImCursorRectangle).toRect().center().x();
            QVERIFY2(end - begin >= combo->fontMetrics().horizontalAdvance(text) &&
                         end < edit->width(),
                     qPrintable(QStringLiteral("text from %1 to %2 of %3 pixels")
                                    .arg(begin)
                                    .arg(end)
                                    .arg(edit->width())));
        }
    }
}

void TagPagesTest::hintShowsOnHoverOnlyWhereTabled() {
    Host host;
    // Both buttons hovered below are on the second page, so that one has to be in front.
    host.PageControlSRV->setCurrentIndex(1);
    QVERIFY(QTest::qWaitForWindowExposed(&host.window));
    const auto hover = [&host](const char* name) {
        QWidget* control = host.control(QString::fromLatin1(name));
        const QPoint at = control->rect().center();
        // The tool tip event is sent straight to the control, so the test needs neither a real
        // mouse pointer nor the delay before a tip opens.
        QHelpEvent event(QEvent::ToolTip, at, control->mapToGlobal(at));
        QApplication::sendEvent(control, &event);
        return QToolTip::isVisible() ? QToolTip::text() : QString();
    };
    QVERIFY(!QToolTip::isVisible());
    QCOMPARE(hover("BitBtn_Vorn_POWER_ON"),
             QString::fromUtf8(
                 "переводит ридер в режим непрерывного излучения... без нагрузки не рекомендую"));
    QToolTip::hideText();
    // hideText closes the tip with a short delay. Without the wait, the next hover would still
    // find the first tip visible and return its text.
    QTRY_VERIFY(!QToolTip::isVisible());
    QCOMPARE(hover("BitBtnSET_RF_KHZ"), QString());
}

// Checks both directions: each button in kClicks exists, and the set of names equals the set of
// table rows that have a handler. A new command button therefore fails here until its expected
// text is added to kClicks.
void TagPagesTest::everyClickRowNamesAnExistingCommandButton() {
    Host host;
    QSet<QString> with_handler;
    for (const tarvex::ControlRow& row : tarvex::tag_page_controls())
        if (row.handler)
            with_handler.insert(QString::fromLatin1(row.name));
    QSet<QString> clicked;
    for (const ClickRow& click : kClicks) {
        const QString name = QString::fromLatin1(click.button);
        // Uses findChild and not Host::control, whose qFatal would end the run. A missing widget
        // gives null, the cast passes null on, and the check fails with the name.
        QVERIFY2(qobject_cast<QAbstractButton*>(host.window.findChild<QWidget*>(name)),
                 qPrintable(name));
        clicked.insert(name);
    }
    QCOMPARE(clicked, with_handler); // and every command button has its click row
}

void TagPagesTest::handlersAreReachableByTheirNames() {
    Host host;
    // A handler is looked up by the control's name followed by "Click". The null sender shows that
    // these handlers run without the button that would normally call them.
    QVERIFY(host.pages->run_handler(QStringLiteral("sb_RD_SNGL_UIDClick"), nullptr));
    QCOMPARE(host.queued(), QStringList{QStringLiteral("WR_SNGL_UID 20 55")});
    QVERIFY(host.pages->run_handler(QStringLiteral("BitBtnARM_WR_ENClick"), nullptr));
    // The second command has taken the place of the first, as only one command is held for the
    // worker at a time.
    QCOMPARE(host.queued(), QStringList{QStringLiteral("ARM_WR_EN 381 ")});
    // An unknown name must return false and leave the command queued before it untouched, which
    // the next line checks.
    QVERIFY(!host.pages->run_handler(QStringLiteral("sbNO_SUCH_BUTTONClick"), nullptr));
    QCOMPARE(host.queued(), QStringList{QStringLiteral("ARM_WR_EN 381 ")});
}

// Plays the worker and the wire: each button is clicked, the queued text is put into a program
// frame and fed to the simulated reader, and the replies are searched for UNKNOWN_COMMAND. One
// host and one reader serve all the buttons in turn.
void TagPagesTest::everyKeywordAButtonSendsIsKnownToTheReader() {
    Host host;
    tarvex::sim::ReaderModel reader({});
    // Frame number, raised before each frame. Each button uses two: the first button's command is
    // 1 and its EPC_STOP 2, the second button's are 3 and 4.
    int32_t number = 0;
    for (const tarvex::ControlRow& row : tarvex::tag_page_controls()) {
        if (!row.handler)
            continue;
        host.click(QString::fromLatin1(row.name));
        const QStringList queued = host.queued();
        // The list is empty while the send flag is down, so this check also guards the queued[0]
        // below.
        QCOMPARE(queued.size(), 1);
        reader.feed(tarvex::sim::testing::program_frame(++number, queued[0].toStdString()));
        const std::vector<std::string> replies = reader.take_lines();
        // A reader that says nothing must fail too. Without this check an empty list would pass
        // the loop below unexamined.
        QVERIFY2(!replies.empty(), row.name);
        for (const std::string& reply : replies)
            QVERIFY2(reply.find("UNKNOWN_COMMAND") == std::string::npos,
                     qPrintable(QStringLiteral("%1: %2").arg(queued[0], reply.c_str())));
        // Without the stop and the discarded replies, lines left over from this command would
        // count as the next button's answer and could hide that the reader did not answer it.
        reader.feed(tarvex::sim::testing::program_frame(++number, "EPC_STOP"));
        reader.take_lines(); // a stream the command started ends here
    }
}

void TagPagesTest::noTwoControlsOnAPageOverlapUnlessTabled() {
    Host host;
    for (int p = 0; p < host.PageControlSRV->count(); ++p) {
        const QList<QWidget*> controls = page_controls(host.PageControlSRV->widget(p));
        // An empty page would pass the loops below without a single comparison.
        QVERIFY(!controls.isEmpty());
        for (qsizetype i = 0; i < controls.size(); ++i)
            for (qsizetype j = i + 1; j < controls.size(); ++j) {
                const QWidget* a = controls[i];
                const QWidget* b = controls[j];
                // Controls that merely touch do not intersect: one at x 10 with width 20 covers
                // pixels 10 to 29, so a neighbour may start at 30.
                if (!a->geometry().intersects(b->geometry()))
                    continue;
                // The table names each pair in one order only, while the children of a page can
                // come in the other, so both are looked up. A tabled pair may overlap by any
                // amount; its size is not checked.
                const bool tabled = kTabledOverlaps.count({a->objectName(), b->objectName()}) ||
                                    kTabledOverlaps.count({b->objectName(), a->objectName()});
                QVERIFY2(tabled, qPrintable(a->objectName() + " overlaps " + b->objectName()));
            }
    }
}

void TagPagesTest::everyControlLiesInsideItsPage() {
    Host host;
    QVERIFY(QTest::qWaitForWindowExposed(&host.window));
    for (int p = 0; p < host.PageControlSRV->count(); ++p) {
        // Each page is made the current one and the pending events are handled before measuring,
        // so that the page has the size it is really shown with.
        host.PageControlSRV->setCurrentIndex(p);
        QWidget* page = host.PageControlSRV->widget(p);
        QApplication::processEvents();
        for (const QWidget* control : page_controls(page))
            QVERIFY2(page->rect().contains(control->geometry()),
                     qPrintable(QStringLiteral("%1 at %2,%3 %4x%5 on a page of %6x%7")
                                    .arg(control->objectName())
                                    .arg(control->x())
                                    .arg(control->y())
                                    .arg(control->width())
                                    .arg(control->height())
                                    .arg(page->width())
                                    .arg(page->height())));
    }
}

void TagPagesTest::tabRunsThroughEachPageInReadingOrder() {
    Host host;
    QApplication::setActiveWindow(&host.window);
    QVERIFY(QTest::qWaitForWindowActive(&host.window));
    for (int p = 0; p < host.PageControlSRV->count(); ++p) {
        host.PageControlSRV->setCurrentIndex(p);
        QWidget* page = host.PageControlSRV->widget(p);
        const QList<QWidget*> controls = page_controls(page);
        // The first control a reader meets: the topmost row's leftmost.
        QWidget* first = *std::min_element(controls.begin(), controls.end(), [](auto* a, auto* b) {
            // One control comes before another when its middle is above the other's top, or when
            // both tops are equal and it is further left. With y 10 and height 20 the middle is at
            // 20, so a control at y 21 comes later, while one at y 15 counts as neither earlier
            // nor later.
            return a->y() + a->height() / 2 < b->y() || (a->y() == b->y() && a->x() < b->x());
        });
        first->setFocus(Qt::TabFocusReason);
        // Focus can arrive after setFocus has returned, so the comparison is retried. control_of
        // turns a focused inner widget into the control on the page.
        QTRY_COMPARE(control_of(QApplication::focusWidget(), page), first);
        QList<QWidget*> visited{first};
        // Each Tab press has to reach a control not seen before, or a check below ends the test.
        // The loop can therefore not run forever, and when it ends every control has had the focus
        // exactly once.
        while (visited.size() < controls.size()) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QWidget* control = control_of(QApplication::focusWidget(), page);
            QVERIFY2(control, "Tab left the page before every control had the focus");
            QVERIFY2(!visited.contains(control), qPrintable(control->objectName()));
            visited << control;
        }
        // A control entirely below another comes after it; of two side by
        // side (sharing three quarters of the smaller height), the left one
        // comes first. Controls in a staircase are left to the row rule.
        for (qsizetype i = 0; i < visited.size(); ++i)
            for (qsizetype j = i + 1; j < visited.size(); ++j) {
                const QRect a = visited[i]->geometry();
                const QRect b = visited[j]->geometry();
                // Number of pixel rows the two share. QRect::bottom() is top + height - 1, hence
                // the + 1. Zero or less means that one lies entirely below the other.
                const int overlap =
                    std::min(a.bottom(), b.bottom()) - std::max(a.top(), b.top()) + 1;
                // Three quarters written in whole numbers. With heights 20 and 24, 15 shared rows
                // give 60 >= 60 and count as side by side; 14 give 56, so the pair is skipped
                // below.
                const bool side_by_side = 4 * overlap >= 3 * std::min(a.height(), b.height());
                if (!side_by_side && overlap > 0)
                    continue;
                // Here the two are either side by side, where the later one must be further right,
                // or fully apart, where it must start below the earlier one's last row.
                const bool reads_later = side_by_side ? b.x() > a.x() : b.top() > a.bottom();
                QVERIFY2(reads_later, qPrintable(visited[j]->objectName() + " comes after " +
                                                 visited[i]->objectName()));
            }
    }
}

void TagPagesTest::inertControlsSendNothing() {
    Host host;
    // None of these buttons has a row in kClicks. They are on the pages, but a click on them must
    // not raise the send flag.
    for (const char* name : {"sb_GET_UID", "sb_UID_ADD", "sbEQ_GET_SNGL_UID", "sbWR8_CURRENT_UID",
                             "sbWR_STR_CURRENT_UID", "sbWR_ARR_CURRENT_UID", "sb_Str_Conv",
                             "sbDEVICE_ID", "sbRD_ARR_CURRENT_UID", "sbRD_STR_CURRENT_UID"})
        host.click(QString::fromLatin1(name));
    // Boxes can be edited and confirmed with Return, which must not send anything either.
    for (const char* name : {"ComboBox_UID", "Edit_ARR", "EditSTR"}) {
        QWidget* box = host.control(QString::fromLatin1(name));
        retype(box, QStringLiteral("1"));
        QTest::keyClick(box, Qt::Key_Return);
    }
    // One check for all the controls above: a failure shows the queued command but not which
    // control sent it.
    QCOMPARE(host.queued(), QStringList{});
}

// The valid codes here consist of letters and digits. Each invalid one breaks a single rule, and
// the default must be used as a whole; no row expects a stored code to be repaired or shortened.
void TagPagesTest::writeEnableCodeFallsBackToDefaultUnlessStoredAndValid_data() {
    QTest::addColumn<QVariant>("stored"); // invalid QVariant: key absent
    QTest::addColumn<QString>("used");
    QTest::newRow("absent") << QVariant() << "381";
    QTest::newRow("stored digits") << QVariant("4242") << "4242";
    QTest::newRow("stored letters and digits") << QVariant("ab12") << "ab12";
    QTest::newRow("empty") << QVariant("") << "381";
    QTest::newRow("with a space") << QVariant("12 34") << "381";
    // A semicolon ends a frame on the wire, so inside the code it would cut the command short.
    QTest::newRow("with a semicolon") << QVariant("12;") << "381";
    // 17 characters, one more than the longest code allowed.
    QTest::newRow("longer than 16") << QVariant("12345678901234567") << "381";
    // QSettings reads an unquoted value with commas back as a string list, so a list can turn up
    // where a single text is expected.
    QTest::newRow("a list") << QVariant(QStringList{"1", "2"}) << "381";
}

void TagPagesTest::writeEnableCodeFallsBackToDefaultUnlessStoredAndValid() {
    QFETCH(QVariant, stored);
    QFETCH(QString, used);
    // For the "absent" row nothing is written, and init() has already removed the file, so the key
    // does not exist.
    if (stored.isValid()) {
        const auto settings = tarvex::open_settings();
        settings->setValue(QStringLiteral("reader/write_enable_code"), stored);
        // The code is saved before the Host below opens its window, so it is in place whichever
        // moment the pages choose to read it.
        QVERIFY(tarvex::save_settings(*settings));
    }
    Host host;
    host.click(QStringLiteral("BitBtnARM_WR_EN"));
    // queued() has compared the masked form with the command box, while the text checked here
    // holds the real code followed by a space.
    QCOMPARE(host.queued(), QStringList{QStringLiteral("ARM_WR_EN ") + used + QLatin1Char(' ')});
}

// The test class is declared in a .cpp, so the moc output has to be included after it for the code
// behind Q_OBJECT to be built.
TARVEX_TEST_MAIN(TagPagesTest)
#include "tag_pages_test.moc"
