// The window's port button menu, the connect button's state in words, Enter
// in the command box, and reconnecting when a lost device comes back; with
// the real connection worker and ptys playing the reader, reached through a
// symbolic link as the simulated reader's --link makes one.

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include "tests/window/window_rig.h"
#include "window/journal/journal.h"
#include "window/ports/port_controls.h"

using namespace tarvex::test;
using namespace std::chrono_literals;

namespace {

// An invalid QVariant removes the key instead of storing it, and init() uses that to put a setting
// back to its default. The save is checked before returning, so the value is in the file when the
// caller goes on to open a window or press a button.
void set_setting(const QString& key, const QVariant& value) {
    const auto settings = tarvex::open_settings();
    if (value.isValid())
        settings->setValue(key, value);
    else
        settings->remove(key);
    QVERIFY(tarvex::save_settings(*settings));
}

// Opens the settings afresh for the read, so a check sees what was stored and not what a widget
// happens to show.
QVariant setting(const QString& key) {
    return tarvex::open_settings()->value(key);
}

} // namespace

// A test begins with COM1 mapped to a link, the link pointing at a live pty, and the window open
// but not connected. Unplugging and returning are played by pull() and plug(): the path COM1 opens
// stays the same while the pty behind it changes, as with a real adapter that comes back under its
// old name.
class PortControlsTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void portMenuOffersTheDeviceDialogAndTheReconnectSetting();
    void aPathTypedInTheDialogIsStoredAndUsedAtOnce();
    void enterInTheCommandBoxSendsOneFrame_data();
    void enterInTheCommandBoxSendsOneFrame();
    void connectButtonSaysTheStateInWords();
    void aLostDeviceThatReturnsIsConnectedAgainWithinTwoSeconds_data();
    void aLostDeviceThatReturnsIsConnectedAgainWithinTwoSeconds();
    void noReconnectWithoutALossOrOnceCancelled_data();
    void noReconnectWithoutALossOrOnceCancelled();

private:
    // COM1 opens the link; the link points at a new pty.
    void plug();
    // The link goes, then the pty's reader end closes.
    void pull();
    // Looked up in the current window on each call, so no pointer is kept from one test's window
    // to the next. Valid after rig.open().
    tarvex::PortControls* controls() const { return rig.w->findChild<tarvex::PortControls*>(); }

    std::unique_ptr<QTemporaryDir> dir;
    // The path alone. It is fixed for the whole test, while the link at that path comes and goes.
    QString link;
    WindowRig rig;
};

// The order matters: the setting and the link are in place before the window opens, so COM1 leads
// to a live pty from the start.
void PortControlsTest::init() {
    dir = std::make_unique<QTemporaryDir>();
    link = dir->filePath(QStringLiteral("reader"));
    set_setting(QStringLiteral("ports/COM1"), link);
    // Removed, not set to false, so that a test sees the real default. One test stores true here
    // through the menu, and that would otherwise carry over into the next.
    set_setting(QStringLiteral("ports/reconnect"), QVariant());
    plug();
    QVERIFY(rig.open());
}

// The window is closed while the link still exists, and the temporary folder goes after it. The
// other way round, an open connection could take the removal for a lost device.
void PortControlsTest::cleanup() {
    rig.close();
    dir.reset();
}

// Makes a new pty each time, and assigning it destroys the previous one. The link cannot be made
// while one already exists at that path, so between two calls there must be a pull().
void PortControlsTest::plug() {
    rig.peer = std::make_unique<PtyPair>();
    QVERIFY(rig.peer->ok());
    QVERIFY(QFile::link(QString::fromStdString(rig.peer->path()), link));
}

// Removes the link itself, not the pty it points to. The link goes first, so by the time the
// window notices the closed pty there is nothing left at the path to reconnect to by mistake.
void PortControlsTest::pull() {
    QVERIFY(QFile::remove(link));
    rig.peer->close_master();
}

void PortControlsTest::portMenuOffersTheDeviceDialogAndTheReconnectSetting() {
    QContextMenuEvent right_click(QContextMenuEvent::Mouse, QPoint(5, 5),
                                  rig.w->SpeedButtonARMPort->mapToGlobal(QPoint(5, 5)));
    // The event is delivered before sendEvent returns, so the menu has to be up already on the
    // next line. A menu that ran its own blocking loop would hang the test here.
    QApplication::sendEvent(rig.w->SpeedButtonARMPort, &right_click);
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    QVERIFY(menu);
    const QList<QAction*> actions = menu->actions();
    QCOMPARE(actions.size(), 2);
    QCOMPARE(actions[0]->text(), QStringLiteral("Choose device for COM1…"));
    QCOMPARE(actions[1]->text(), QStringLiteral("Reconnect when the device returns"));
    QVERIFY(actions[1]->isCheckable());
    QVERIFY(!actions[1]->isChecked()); // off by default

    actions[1]->trigger();
    QCOMPARE(setting(QStringLiteral("ports/reconnect")).toBool(), true);
    menu->close();

    QTest::mouseClick(rig.w->SpeedButtonARMPort, Qt::LeftButton); // the menu follows the port
    // The menu is built without being shown and belongs to the caller. Its tick must come from the
    // choice stored through the first menu, since this is a new object.
    std::unique_ptr<QMenu> next(controls()->make_menu(rig.w.get()));
    QCOMPARE(next->actions()[0]->text(), QStringLiteral("Choose device for COM2…"));
    QVERIFY(next->actions()[1]->isChecked());
}

void PortControlsTest::aPathTypedInTheDialogIsStoredAndUsedAtOnce() {
    PtyPair other;
    const QString path = QString::fromStdString(other.path());
    // Has to return with the dialog still open, because the test fills it in from the outside.
    controls()->choose_device();
    tarvex::DeviceDialog* dialog = controls()->dialog();
    QVERIFY(dialog);
    QCOMPARE(dialog->chosen(), link); // what COM1 opens now
    // Typed keys are added to what the field holds, so the old path must go first.
    dialog->path_field()->clear();
    QTest::keyClicks(dialog->path_field(), path);
    dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();

    QCOMPARE(setting(QStringLiteral("ports/COM1")).toString(), path);
    QCOMPARE(rig.w->SpeedButtonARMPort->toolTip(), QStringLiteral("COM1 opens ") + path);
    QVERIFY2(rig.connect_com1(), qPrintable(rig.status().join(" | ")));
    QTest::mouseClick(rig.w->SpeedButtonARMSend, Qt::LeftButton);
    // The frame arrives at the other pty and not at rig.peer, which shows that the typed path was
    // opened and the link was not.
    QCOMPARE(at_reader(other, 19, 2000ms), frame("VERSION"));
}

// The two keys differ in key code and in modifier, so a handler that knows just one of them fails
// a row.
void PortControlsTest::enterInTheCommandBoxSendsOneFrame_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::newRow("Enter") << int(Qt::Key_Return) << int(Qt::NoModifier);
    QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << int(Qt::KeypadModifier);
}

void PortControlsTest::enterInTheCommandBoxSendsOneFrame() {
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QVERIFY2(rig.connect_com1(), qPrintable(rig.status().join(" | ")));
    rig.w->ComboBoxARMSend->setFocus();
    rig.w->ComboBoxARMSend->setEditText(QStringLiteral("GET_TEMPERATURE"));
    QTest::keyClick(rig.w->ComboBoxARMSend, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    const std::string expected = frame("GET_TEMPERATURE");
    // Asks for one byte more than the frame has. With a single frame the wait runs its 500 ms and
    // returns exactly the frame; a second frame would supply the extra byte and break the
    // comparison.
    QCOMPARE(at_reader(*rig.peer, expected.size() + 1, 500ms), expected); // and nothing after it
    // An editable combo box by default adds the typed text to its list on Enter, which would make
    // this 3.
    QCOMPARE(rig.w->ComboBoxARMSend->count(), 2); // the list stays as it was
}

void PortControlsTest::connectButtonSaysTheStateInWords() {
    // Gives the tool tip only if the accessible description has the same text. Otherwise it gives
    // a word that no check expects, so each comparison below tests both.
    const auto says = [this] {
        const QString tip = rig.w->SpeedButtonARM->toolTip();
        return rig.w->SpeedButtonARM->accessibleDescription() == tip ? tip : QStringLiteral("differs");
    };
    QCOMPARE(says(), QStringLiteral("not connected"));
    QTest::mouseClick(rig.w->SpeedButtonARM, Qt::LeftButton);
    // Compared once, without retrying, so the click itself must change the text before the worker
    // reports anything.
    QCOMPARE(says(), QStringLiteral("connecting to COM1 (%1)").arg(link));
    QTRY_VERIFY_WITH_TIMEOUT(says().startsWith(QStringLiteral("connected to COM1 (%1) since ")
                                                   .arg(link)),
                             3000);
    // The last eight characters are the clock time, such as 14:03:27.
    QVERIFY(QTime::fromString(says().right(8), QStringLiteral("HH:mm:ss")).isValid());
    QTest::mouseClick(rig.w->SpeedButtonARM, Qt::LeftButton);
    QCOMPARE(says(), QStringLiteral("stopping"));
    QTRY_COMPARE_WITH_TIMEOUT(says(), QStringLiteral("not connected"), 2000);

    QVERIFY2(rig.connect_com1(), qPrintable(rig.status().join(" | ")));
    pull();
    // The whole text is compared. Reconnecting is off here, so no sentence about waiting for the
    // device may follow.
    QTRY_COMPARE_WITH_TIMEOUT(says(), QStringLiteral("lost COM1: %1 went away (unplugged or "
                                                     "failed).")
                                          .arg(link),
                              3000);
    QCOMPARE(rig.w->SpeedButtonARM->text(), QStringLiteral("ARM Connect")); // the caption stays
}

// The fourth combination, false with true, is left out: the device cannot be back before a setting
// that was on from the start. With such a row the test would never plug the device in.
void PortControlsTest::aLostDeviceThatReturnsIsConnectedAgainWithinTwoSeconds_data() {
    QTest::addColumn<bool>("turned_on_after_the_loss");
    QTest::addColumn<bool>("back_before_turned_on");
    QTest::newRow("reconnect on before the loss") << false << false;
    QTest::newRow("reconnect turned on after the loss") << true << false;
    QTest::newRow("reconnect turned on when the device is back already") << true << true;
}

void PortControlsTest::aLostDeviceThatReturnsIsConnectedAgainWithinTwoSeconds() {
    QFETCH(bool, turned_on_after_the_loss);
    QFETCH(bool, back_before_turned_on);
    if (!turned_on_after_the_loss)
        set_setting(QStringLiteral("ports/reconnect"), true);
    QVERIFY2(rig.connect_com1(), qPrintable(rig.status().join(" | ")));
    pull();
    QElapsedTimer back;
    if (turned_on_after_the_loss) {
        // Waits until the loss has been handled to the end, so the setting is really turned on
        // afterwards.
        QTRY_COMPARE_WITH_TIMEOUT(rig.status().last(), kStopLine, 3000);
        if (back_before_turned_on) {
            plug();
            back.start();
        }
        std::unique_ptr<QMenu> menu(controls()->make_menu(rig.w.get()));
        // Goes through the menu, not set_setting(), so the window is told of the change while it
        // is running.
        menu->actions()[1]->trigger();
    }
    if (!back_before_turned_on) {
        // This sentence shows that the wait has begun. Plugging in earlier could test an ordinary
        // open instead.
        QTRY_VERIFY_WITH_TIMEOUT(
            rig.w->SpeedButtonARM->toolTip().endsWith("Reconnects when it returns."), 3000);
        QCOMPARE(rig.status(), QStringList({kStartLine, kOpenLine, "ARM Error COM1", kStopLine}));
        back.start();
        plug();
    }
    // Compares the whole log: the error and stop lines must be gone, so the two lines left come
    // from a new connection and not from the first one.
    QTRY_COMPARE_WITH_TIMEOUT(rig.status(), QStringList({kStartLine, kOpenLine}), 2000);
    qInfo("connected again %lld ms after the device returned", back.elapsed());
    QTest::mouseClick(rig.w->SpeedButtonARMSend, Qt::LeftButton);
    QCOMPARE(at_reader(*rig.peer, 19, 2000ms), frame("VERSION")); // on the new device

    // The loss is not forgotten with the logs the new connection cleared:
    // the tool tip tells of it until the next click, and the journal has a
    // line for the loss and one for the reconnection.
    const QString tip = rig.w->SpeedButtonARM->toolTip();
    // A full tip reads, for example, "connected to COM1 (/tmp/x/reader) since 10:15:09;
    // reconnected 10:15:09 after a loss at 10:15:06". The path is matched loosely because the
    // folder differs from run to run.
    QVERIFY2(QRegularExpression(QStringLiteral("^connected to COM1 \\(.*\\) since \\d\\d:\\d\\d:\\d\\d; "
                                               "reconnected \\d\\d:\\d\\d:\\d\\d after a loss at "
                                               "\\d\\d:\\d\\d:\\d\\d$"))
                 .match(tip)
                 .hasMatch(),
             qPrintable(tip));
    const auto journal_has = [this](const QString& start) {
        const tarvex::JournalModel& lines = rig.w->journal().lines();
        // Searches all rows, since other journal lines may stand before or after the one wanted.
        // In "[10:15:06]lost COM1" the stamp fills positions 0 to 9, so the text starts at 10.
        for (int row = 0; row < lines.rowCount(); ++row)
            if (lines.entry(row).text().mid(10).startsWith(start)) // after "[HH:MM:SS]"
                return true;
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(journal_has(QStringLiteral("lost COM1: %1 went away").arg(link)), 2000);
    QTRY_VERIFY_WITH_TIMEOUT(journal_has(QStringLiteral("reconnecting COM1 (")), 2000);
    QVERIFY(!rig.status().join(" ").contains("reconnecting")); // the status log keeps its lines
    QTest::mouseClick(rig.w->SpeedButtonARM, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(rig.w->SpeedButtonARM->toolTip(), QStringLiteral("not connected"), 2000);
}

void PortControlsTest::noReconnectWithoutALossOrOnceCancelled_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("after the operator's stop") << "stop";
    QTest::newRow("after a failed first open") << "failed open";
    QTest::newRow("after a click on the connect button while waiting") << "click";
    QTest::newRow("with the setting off") << "off";
}

void PortControlsTest::noReconnectWithoutALossOrOnceCancelled() {
    QFETCH(QString, how);
    // On in all rows but "off", so in the others the setting cannot be what prevents the
    // reconnect.
    set_setting(QStringLiteral("ports/reconnect"), how != "off");
    QStringList before;
    if (how == "stop") {
        QVERIFY2(rig.connect_com1(), qPrintable(rig.status().join(" | ")));
        QTest::mouseClick(rig.w->SpeedButtonARM, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(rig.status().last(), kStopLine, 2000);
        pull();
    } else if (how == "failed open") {
        // Pulled before the first open, so there has been no connection that could be lost.
        pull();
        QTest::mouseClick(rig.w->SpeedButtonARM, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(rig.status().last(), kStopLine, 2000);
    } else {
        QVERIFY2(rig.connect_com1(), qPrintable(rig.status().join(" | ")));
        pull();
        QTRY_COMPARE_WITH_TIMEOUT(rig.status().last(), kStopLine, 3000);
        if (how == "click") {
            // Without this check the row could pass with no wait to cancel.
            QVERIFY(controls()->waiting());
            QTest::mouseClick(rig.w->SpeedButtonARM, Qt::LeftButton); // fails: nothing there
            // The click makes a fresh attempt, and its failure must not start the wait again.
            QTRY_COMPARE_WITH_TIMEOUT(rig.status(), QStringList({kStartLine, "ARM Error COM1", kStopLine}),
                                      2000);
        }
    }
    QVERIFY(!controls()->waiting());
    before = rig.status();

    plug();
    QTest::qWait(2500); // longer than a reconnect may take
    // Any new attempt, even a failed one, would change the log. The wait above exceeds the 2000 ms
    // in which the reconnect test demands success.
    QCOMPARE(rig.status(), before);
    // The prefix covers both "connecting to" and "connected to", but not "not connected".
    QVERIFY(!rig.w->SpeedButtonARM->toolTip().startsWith("connect"));
}

TARVEX_TEST_MAIN(PortControlsTest)
#include "port_controls_test.moc"
