// COM names to devices: the [ports] group, /dev/serial/by-id, /dev/ttyS(n-1),
// and the operator's reason text for a failed open.

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>

#include "settings/port_map.h"
#include "settings/settings_file.h"
#include "tests/window/temp_config_main.h"

using tarvex::PortMap;

namespace {

// Creates the missing parent folders first. The file is closed on return, so its content is
// written out before a QSettings reads it. Empty content still leaves a file, which is enough for
// a by-id entry.
void write_file(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(content);
}

} // namespace

// The table tests build their own settings file and by-id folder in a temporary place, so adapters
// plugged into the machine cannot change the results. One test goes through open_settings()
// instead, to cover the real file's location.
class PortMapTest : public QObject {
    Q_OBJECT
private slots:
    void comNamesResolveByEntryThenById_data();
    void comNamesResolveByEntryThenById();
    void malformedOrMissingSettingsGiveDefaults_data();
    void malformedOrMissingSettingsGiveDefaults();
    void entriesAreReadFromTheUserSettingsFile();
    void failureReasonNamesTheCause_data();
    void failureReasonNamesTheCause();
};

void PortMapTest::comNamesResolveByEntryThenById_data() {
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QStringList>("by_id");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("device"); // "@" stands for the by-id folder

    // B stands before A, so the adapter rows pass only if the names are sorted and not taken in
    // the order the files were made.
    const QStringList two{"usb-B_Serial-if00-port0", "usb-A_Serial-if00-port0"};
    QTest::newRow("nothing plugged: COM1 is ttyS0") << QByteArray() << QStringList() << "COM1"
                                                    << "/dev/ttyS0";
    QTest::newRow("nothing plugged: COM10 is ttyS9") << QByteArray() << QStringList() << "COM10"
                                                     << "/dev/ttyS9";
    QTest::newRow("adapters sorted: COM1 first") << QByteArray() << two << "COM1"
                                                 << "@/usb-A_Serial-if00-port0";
    QTest::newRow("adapters sorted: COM2 second") << QByteArray() << two << "COM2"
                                                  << "@/usb-B_Serial-if00-port0";
    // The two adapters take COM1 and COM2. COM3 has none left and falls back to its own number
    // less one, ttyS2, not to the first free ttyS.
    QTest::newRow("numbers left over: COM3 is ttyS2") << QByteArray() << two << "COM3"
                                                      << "/dev/ttyS2";
    QTest::newRow("entry wins over an adapter")
        << QByteArray("[ports]\nCOM1=/dev/ttyUSB3\n") << two << "COM1"
        << "/dev/ttyUSB3";
    QTest::newRow("entry wins over ttyS")
        << QByteArray("[ports]\nCOM7=/dev/ttyACM0\n") << QStringList() << "COM7"
        << "/dev/ttyACM0";
    // An entry counts for its own name alone: COM2 still falls back to ttyS1.
    QTest::newRow("entry for another port leaves this one")
        << QByteArray("[ports]\nCOM1=/dev/ttyUSB3\n") << QStringList() << "COM2"
        << "/dev/ttyS1";
    QTest::newRow("not a COM name") << QByteArray() << QStringList() << "LPT1"
                                    << "";
    // By the n-1 rule COM0 would become ttyS-1, so the number needs a check of its range before
    // the subtraction.
    QTest::newRow("COM0 is no port") << QByteArray() << QStringList() << "COM0"
                                     << "";
}

void PortMapTest::comNamesResolveByEntryThenById() {
    QFETCH(QByteArray, ini);
    QFETCH(QStringList, by_id);
    QFETCH(QString, port);
    QFETCH(QString, device);

    QTemporaryDir dir;
    const QString by_id_dir = dir.filePath(QStringLiteral("by-id"));
    QDir().mkpath(by_id_dir);
    // Plain empty files stand in for the links that the real folder holds; the names are what is
    // compared.
    for (const QString& name : by_id)
        write_file(by_id_dir + QLatin1Char('/') + name, {});
    write_file(dir.filePath(QStringLiteral("t.conf")), ini);
    QSettings settings(dir.filePath(QStringLiteral("t.conf")), QSettings::IniFormat);

    const PortMap map = PortMap::load(settings, by_id_dir);
    // The temporary folder is known only at run time, so "@/usb-A_Serial-if00-port0" becomes a
    // full path here. Rows without an "@" stay as they are.
    device.replace(QLatin1Char('@'), by_id_dir);
    QCOMPARE(map.device(port), device);
    // The resolver is the same lookup in std::string form and must agree with device() for each
    // row.
    QCOMPARE(QString::fromStdString(map.resolver()(port.toStdString())), device);
}

void PortMapTest::malformedOrMissingSettingsGiveDefaults_data() {
    QTest::addColumn<QByteArray>("ini"); // null: no file at all
    QTest::newRow("missing file") << QByteArray();
    QTest::newRow("garbage") << QByteArray("\x01\x02 not ini at all [[[ =\n==\n");
    QTest::newRow("relative path") << QByteArray("[ports]\nCOM2=ttyUSB0\n");
    QTest::newRow("empty value") << QByteArray("[ports]\nCOM2=\n");
    // QSettings splits an unquoted value at the comma, so this arrives as a list of two strings
    // and not as one path.
    QTest::newRow("list value") << QByteArray("[ports]\nCOM2=/dev/a, /dev/b\n");
}

// Each bad input must end in the same place as no entry at all: COM2 gives ttyS1, and loading must
// not fail.
void PortMapTest::malformedOrMissingSettingsGiveDefaults() {
    QFETCH(QByteArray, ini);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("t.conf"));
    // A null array and an empty one differ here: null leaves the file out, so QSettings is given a
    // path with nothing there.
    if (!ini.isNull())
        write_file(path, ini);
    QSettings settings(path, QSettings::IniFormat);
    // The by-id folder does not exist either, which has to count as no adapters.
    const PortMap map = PortMap::load(settings, dir.filePath(QStringLiteral("no-such-dir")));
    QCOMPARE(map.device(QStringLiteral("COM2")), QStringLiteral("/dev/ttyS1"));
}

void PortMapTest::entriesAreReadFromTheUserSettingsFile() {
    const QString path = qEnvironmentVariable("XDG_CONFIG_HOME") + "/tarvex/tarvex.conf";
    // Written before the settings are opened, so they are read with the entry in place. The key is
    // in lower case while COM3 is asked for below, so the case of a name must not matter.
    write_file(path, "[ports]\ncom3=/dev/ttyUSB7\n");
    const auto settings = tarvex::open_settings();
    QCOMPARE(settings->fileName(), path);
    // Loads with the default by-id folder. The result does not depend on the machine's adapters,
    // because an entry wins over them.
    QCOMPARE(PortMap::load(*settings).device(QStringLiteral("COM3")),
             QStringLiteral("/dev/ttyUSB7"));
}

void PortMapTest::failureReasonNamesTheCause_data() {
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("words");
    QTest::newRow("permission") << EACCES << "dialout group";
    QTest::newRow("device policy") << EPERM << "a device policy refuses it";
    QTest::newRow("busy") << EBUSY << "in use by another program";
    QTest::newRow("absent") << ENOENT << "No such device: /dev/ttyUSB0";
    QTest::newRow("no tty") << ENOTTY << "not a serial port";
    QTest::newRow("gone") << EIO << "went away";
    QTest::newRow("settings did not take") << tarvex::kSettingsNotTaken
                                           << "could not be set to 115200 8N2";
    QTest::newRow("settings refused") << EINVAL << "could not be set to 115200 8N2";
    QTest::newRow("write gave up") << ETIMEDOUT << "the write gave up";
}

// Checks for a part of the text, so the wording around it may change, but the device path must
// appear whatever the error.
void PortMapTest::failureReasonNamesTheCause() {
    QFETCH(int, error);
    QFETCH(QString, words);
    const QString reason = tarvex::open_failure_reason(QStringLiteral("/dev/ttyUSB0"), error);
    QVERIFY2(reason.contains(words), qPrintable(reason));
    QVERIFY2(reason.contains(QStringLiteral("/dev/ttyUSB0")), qPrintable(reason));
}

TARVEX_TEST_MAIN(PortMapTest)
#include "port_map_test.moc"
