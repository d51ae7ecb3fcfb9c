// The device dialog lists what the enumeration finds, as a person knows it,
// follows adapters coming and going while open, and gives back the path
// picked or typed. The device watch sees a lost path come back.

#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include "window/ports/device_dialog.h"
#include "window/ports/device_watch.h"

using tarvex::DeviceDialog;
using tarvex::DeviceWatch;
using tarvex::SerialDevice;

namespace {

// Tests the dialog and the watch without real adapters. The dialog is given a function that
// returns made-up devices and a list of folders to watch, so a test changes the device list and
// then touches a file in a temporary folder to make the dialog enumerate again. The watch tests
// create, remove and link files in such a folder and count the returned signals with a spy. In
// both, the change reaches the object through the event loop, so results are awaited and silence
// is checked by letting some time pass.
const SerialDevice kAdapter{"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K5XYZ-if00-port0",
                            "/dev/ttyUSB0", "FTDI", "FT232R USB UART", "A10K5XYZ"};
// A port without a by-id link or any description: the list then names it after its node, "ttyS0",
// and leaves the middle columns empty.
const SerialDevice kOnboard{"", "/dev/ttyS0", "", "", ""};

// The index must be below topLevelItemCount(), since topLevelItem() gives null beyond it.
QStringList row(const QTreeWidget* list, int i) {
    QStringList out;
    for (int c = 0; c < list->columnCount(); ++c)
        out << list->topLevelItem(i)->text(c);
    return out;
}

// Makes an empty file, or empties one that exists. A new name in a watched folder is what sets off
// the dialog and the watch.
bool touch(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly);
}

} // namespace

class DeviceDialogTest : public QObject {
    Q_OBJECT
private slots:
    void listShowsEachPortAsAPersonKnowsIt();
    void pickingARowFillsTheStableNameAndTypingAnyPathIsKept();
    void listFollowsAdaptersWhileOpen();
    void onlyAbsolutePathsOrNothingCanBeChosen_data();
    void onlyAbsolutePathsOrNothingCanBeChosen();
    void watchSeesALostPathReturn_data();
    void watchSeesALostPathReturn();
    void watchNeedsThePathToGoFirstAndStopsWhenCancelled();
};

void DeviceDialogTest::listShowsEachPortAsAPersonKnowsIt() {
    QTemporaryDir dir;
    DeviceDialog dialog(QStringLiteral("COM2"), kOnboard.node,
                        [] { return QList<SerialDevice>{kAdapter, kOnboard}; }, {dir.path()});
    const QTreeWidget* list = dialog.list();
    QCOMPARE(list->topLevelItemCount(), 2);
    // The first column is the last part of the by-id path, and the last column is the node it
    // leads to at present.
    QCOMPARE(row(list, 0), QStringList({"usb-FTDI_FT232R_USB_UART_A10K5XYZ-if00-port0", "FTDI",
                                        "FT232R USB UART", "A10K5XYZ", "/dev/ttyUSB0"}));
    QCOMPARE(row(list, 1), QStringList({"ttyS0", "", "", "", "/dev/ttyS0"}));
    QCOMPARE(list->currentItem(), list->topLevelItem(1)); // the device COM2 opens now
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Device for COM2"));
}

void DeviceDialogTest::pickingARowFillsTheStableNameAndTypingAnyPathIsKept() {
    QTemporaryDir dir;
    DeviceDialog dialog(QStringLiteral("COM1"), QString(),
                        [] { return QList<SerialDevice>{kAdapter, kOnboard}; }, {dir.path()});
    // Picking a row takes the by-id path rather than /dev/ttyUSB0, because the number in the node
    // can change when adapters are plugged in again.
    dialog.list()->setCurrentItem(dialog.list()->topLevelItem(0));
    QCOMPARE(dialog.chosen(), kAdapter.by_id);

    dialog.path_field()->clear();
    // The path is in no row of the list, and the blanks around it are dropped from the choice.
    QTest::keyClicks(dialog.path_field(), QStringLiteral(" /dev/pts/7 "));
    dialog.refresh(); // a refresh does not undo what was typed
    QCOMPARE(dialog.chosen(), QStringLiteral("/dev/pts/7"));
}

void DeviceDialogTest::listFollowsAdaptersWhileOpen() {
    QTemporaryDir dir; // stands for /dev
    // The dialog's function reads this list by reference, so it is declared before the dialog and
    // outlives it.
    QList<SerialDevice> present{kOnboard};
    DeviceDialog dialog(QStringLiteral("COM1"), QString(), [&present] { return present; },
                        {dir.path(), dir.filePath("serial")});
    dialog.show();
    QCOMPARE(dialog.list()->topLevelItemCount(), 1);

    // The list changes before the file is made, because the file is what prompts the enumeration;
    // the other way round, the dialog could read the old list and never look again.
    present.prepend(kAdapter); // plugged in: the node appears
    QVERIFY(touch(dir.filePath("ttyUSB0")));
    QTRY_COMPARE_WITH_TIMEOUT(dialog.list()->topLevelItemCount(), 2, 2000);
    QCOMPARE(dialog.list()->topLevelItem(0)->text(DeviceDialog::Node), kAdapter.node);

    // A folder that did not exist at first is watched once it does.
    QVERIFY(QDir(dir.path()).mkdir("serial"));
    // Without this pause the next file could be made before the new folder is watched, and its
    // appearance would go unnoticed.
    QTest::qWait(300); // the dialog settles and starts watching it
    present.removeFirst(); // pulled
    QVERIFY(touch(dir.filePath("serial/gone")));
    QTRY_COMPARE_WITH_TIMEOUT(dialog.list()->topLevelItemCount(), 1, 2000);
}

void DeviceDialogTest::onlyAbsolutePathsOrNothingCanBeChosen_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("ok");
    QTest::newRow("absolute path") << "/dev/ttyACM0" << true;
    QTest::newRow("empty: the automatic choice") << "" << true;
    QTest::newRow("relative path") << "ttyUSB0" << false;
}

void DeviceDialogTest::onlyAbsolutePathsOrNothingCanBeChosen() {
    QFETCH(QString, typed);
    QFETCH(bool, ok);
    QTemporaryDir dir;
    // The dialog starts with an absolute path, so the empty row tests clearing a choice and the
    // relative row tests that OK becomes disabled.
    DeviceDialog dialog(QStringLiteral("COM1"), QStringLiteral("/dev/ttyS0"),
                        [] { return QList<SerialDevice>{}; }, {dir.path()});
    dialog.path_field()->setText(typed);
    const auto* buttons = dialog.findChild<QDialogButtonBox*>();
    QCOMPARE(buttons->button(QDialogButtonBox::Ok)->isEnabled(), ok);
}

void DeviceDialogTest::watchSeesALostPathReturn_data() {
    QTest::addColumn<bool>("folder_goes_too");
    QTest::newRow("the link goes and comes back") << false;
    QTest::newRow("its folder goes and comes back, as by-id does") << true;
}

void DeviceDialogTest::watchSeesALostPathReturn() {
    QFETCH(bool, folder_goes_too);
    QTemporaryDir dir;
    const QString target = dir.filePath("ttyUSB0");
    QVERIFY(touch(target));
    const QString folder = dir.filePath("serial/by-id");
    const QString link = folder + "/usb-adapter";
    QVERIFY(QDir().mkpath(folder));

    DeviceWatch watch;
    QSignalSpy returned(&watch, &DeviceWatch::returned);
    watch.wait_for(link); // gone already
    if (folder_goes_too) {
        // With serial gone, the nearest folder left to watch is the temporary one. The folders
        // going and coming must not count as the path's return.
        QVERIFY(QDir(dir.filePath("serial")).removeRecursively());
        QTest::qWait(100);
        QVERIFY(returned.isEmpty());
        QVERIFY(QDir().mkpath(folder));
        QTest::qWait(100); // the watch moves down to the new folder
    }
    QVERIFY(QFile::link(target, link));
    QVERIFY(returned.wait(2000));
    QCOMPARE(returned.size(), 1);
    QCOMPARE(returned.first().first().toString(), link);
    // One return ends the wait; a later loss needs a new wait_for.
    QVERIFY(!watch.waiting());
}

void DeviceDialogTest::watchNeedsThePathToGoFirstAndStopsWhenCancelled() {
    QTemporaryDir dir;
    const QString path = dir.filePath("ttyUSB0");
    QVERIFY(touch(path));
    DeviceWatch watch;
    QSignalSpy returned(&watch, &DeviceWatch::returned);
    watch.wait_for(path); // still there: the device is on its way out
    // Another file in the same folder makes the watch look while the awaited path is still there,
    // and that must not be taken for a return.
    QVERIFY(touch(dir.filePath("other")));
    QTest::qWait(200);
    QVERIFY(returned.isEmpty());

    // No event loop runs between the removal and the new file, yet this quick exchange must count
    // as gone and back.
    QVERIFY(QFile::remove(path));
    QVERIFY(touch(path));
    QVERIFY(returned.wait(2000));

    watch.wait_for(dir.filePath("ttyUSB1"));
    // After cancel the path's appearance stays silent: the spy's wait has to run out its 300 ms
    // and return false.
    watch.cancel();
    QVERIFY(touch(dir.filePath("ttyUSB1")));
    QVERIFY(!returned.wait(300));
}

QTEST_MAIN(DeviceDialogTest)
#include "device_dialog_test.moc"
