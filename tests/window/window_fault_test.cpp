// The window under faults, with the real worker and a pty playing the
// reader: the device vanishing while replies flow, the port held by another
// process, the window closed mid-stream, a hundred quick reconnections, a
// command too long to frame, and a settings file that cannot be used.

#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPlainTextEdit>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "window/port_map.h"
#include "tests/support/process_stats.h"
#include "tests/support/pty_pair.h"
#include "link/serial_port.h"
#include "window/settings_file.h"
#include "window/tag_pages.h"
#include "tests/window/temp_config_main.h"
#include "window/tform_main.h"

using tarvex::test::PtyPair;
using namespace std::chrono_literals;

namespace {

const QString kOpenLine = QStringLiteral("ARM Open COM1: baud=115200 parity=N data=8 stop=2");
const QString kStart = QStringLiteral("arm port service start..");
const QString kStop = QStringLiteral("arm port service stop");

QString settings_path() {
    return tarvex::open_settings()->fileName();
}

// Takes away whatever stands at the settings file's place, file or folder.
void remove_settings() {
    const QString path = settings_path();
    QDir(path).removeRecursively();
    QFile::remove(path);
}

void map_port(const QString& port, const QString& device) {
    const auto settings = tarvex::open_settings();
    settings->setValue(QStringLiteral("ports/") + port, device);
    QVERIFY(tarvex::save_settings(*settings));
}

// The status log's lines without their "[time]" stamps.
QStringList status(const TFormMain& w) {
    QStringList out;
    for (const QString& line : w.MemoARM_info->toPlainText().split('\n', Qt::SkipEmptyParts))
        out << line.mid(line.indexOf(']') + 1);
    return out;
}

QColor caption(const QToolButton* button) {
    return button->palette().color(QPalette::ButtonText);
}

double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
           u.ru_stime.tv_usec / 1e6;
}

// Descriptors and threads of this process.
struct Census {
    std::size_t fds = tarvex::test::proc_entries("/proc/self/fd");
    std::size_t tasks = tarvex::test::proc_entries("/proc/self/task");
    bool operator==(const Census&) const = default;
};

char* toString(const Census& c) {
    return QTest::toString(QStringLiteral("%1 descriptors, %2 threads").arg(c.fds).arg(c.tasks));
}

// True while a descriptor of this process refers to `path`.
bool holds(const std::string& path) {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code link_ec;
        const std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
        if (!link_ec && target.rfind(path, 0) == 0)
            return true;
    }
    return false;
}

// Threads of this process named `name` (the worker names its thread).
int threads_named(const std::string& name) {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::ifstream comm(it->path() / "comm");
        std::string line;
        n += std::getline(comm, line) && line == name;
    }
    return n;
}

// Numbered REC_ID replies written to the pty every 10 ms from the window's
// thread, a little above the line rate, until stopped.
class ReplyStream {
public:
    explicit ReplyStream(PtyPair& peer) : peer_(peer) {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            std::string batch;
            for (int i = 0; i < 4; ++i, ++seq_)
                batch += QStringLiteral("\r\n:%1 REC_ID %2 UE0040000%3;")
                             .arg(seq_, 8, 10, QLatin1Char('0'))
                             .arg(seq_)
                             .arg(seq_, 8, 16, QLatin1Char('0'))
                             .toStdString();
            peer_.write(batch);
        });
        timer_.start(10);
    }
    void stop() { timer_.stop(); }

private:
    PtyPair& peer_;
    QTimer timer_;
    uint32_t seq_ = 1;
};

// Another process that opens the port and takes its lock, as a second
// program on the same adapter would, until released.
class PortHolder {
public:
    explicit PortHolder(const std::string& path) {
        int ready[2], release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0)
            return;
        const char* device = path.c_str();
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls from here on.
            ::close(ready[0]);
            ::close(release[1]);
            const int fd = ::open(device, O_RDWR | O_NOCTTY | O_NONBLOCK);
            const char ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? '1' : '0';
            (void)!::write(ready[1], &ok, 1);
            char c;
            (void)!::read(release[0], &c, 1); // end of file: released
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char ok = '0';
        held_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == '1';
        ::close(ready[0]);
    }
    ~PortHolder() { release(); }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

    bool held() const { return held_; }

    // Lets the other process end; returns when it has.
    void release() {
        if (release_ >= 0)
            ::close(release_);
        release_ = -1;
        if (pid_ > 0)
            ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

} // namespace

class WindowFaultTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void deviceVanishingMidStreamEndsTheConnectionWithoutSpinning();
    void portHeldByAnotherProcessFailsAndTheHintSaysItIsInUse();
    void closingMidStreamReleasesThePortAndLeavesNoWorker();
    void hundredQuickReconnectionsOpenEveryTimeAndLeaveNothingBehind();
    void commandTooLongIsRefusedAndKeptInTheCommandBox();
    void unusableSettingsFileLeavesEveryDefault_data();
    void unusableSettingsFileLeavesEveryDefault();

private:
    // A fresh pty mapped to COM1 and the window on show.
    void open_window();
    // Connects on COM1 and waits for the open line.
    void connect_com1();

    std::unique_ptr<PtyPair> peer;
    std::unique_ptr<TFormMain> w;
};

void WindowFaultTest::init() {
    remove_settings();
}

void WindowFaultTest::cleanup() {
    w.reset();
    peer.reset();
    remove_settings();
}

void WindowFaultTest::open_window() {
    peer = std::make_unique<PtyPair>();
    QVERIFY(peer->ok());
    map_port(QStringLiteral("COM1"), QString::fromStdString(peer->path()));
    w = std::make_unique<TFormMain>();
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
}

void WindowFaultTest::connect_com1() {
    QTest::mouseClick(w->SpeedButtonARM, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(status(*w), QStringList({kStart, kOpenLine}), 3000);
}

void WindowFaultTest::deviceVanishingMidStreamEndsTheConnectionWithoutSpinning() {
    open_window();
    const Census before;
    connect_com1();
    ReplyStream stream(*peer);
    QTRY_VERIFY_WITH_TIMEOUT(w->rec_lines_total() >= 40, 3000);

    stream.stop();
    peer->close_master(); // the adapter is pulled while replies are on their way
    // A worker spinning on the dead port would never log its stop line; once
    // it has, nothing may keep a core busy.
    QTRY_COMPARE_WITH_TIMEOUT(status(*w).size(), qsizetype(4), 3000);
    const double cpu0 = cpu_seconds();
    QElapsedTimer wall;
    wall.start();
    QTest::qWait(1000);
    const double cpu = cpu_seconds() - cpu0;
    const double seconds = wall.elapsed() / 1000.0;

    QCOMPARE(status(*w), QStringList({kStart, kOpenLine, "ARM Error COM1", kStop}));
    QCOMPARE(caption(w->SpeedButtonARM), QColor(Qt::black));
    QVERIFY2(w->SpeedButtonARM->toolTip().contains(QStringLiteral("went away")),
             qPrintable(w->SpeedButtonARM->toolTip()));
    QVERIFY2(cpu < 0.05 * seconds, qPrintable(QStringLiteral("%1 s of CPU in %2 s after the loss")
                                                  .arg(cpu, 0, 'f', 3)
                                                  .arg(seconds, 0, 'f', 3)));
    QVERIFY2(!holds(peer->path()), "the port is closed");
    QTRY_COMPARE_WITH_TIMEOUT(Census().tasks, before.tasks, 1000); // the worker has ended
}

void WindowFaultTest::portHeldByAnotherProcessFailsAndTheHintSaysItIsInUse() {
    open_window();
    PortHolder other(peer->path());
    QVERIFY2(other.held(), "the other process has the port");

    QTest::mouseClick(w->SpeedButtonARM, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(status(*w), QStringList({kStart, "ARM Error COM1", kStop}), 2000);
    QCOMPARE(caption(w->SpeedButtonARM), QColor(Qt::black));
    const QString hint = w->SpeedButtonARM->toolTip();
    QVERIFY2(hint.contains(QStringLiteral("in use by another program")), qPrintable(hint));
    QVERIFY2(hint.contains(QString::fromStdString(peer->path())), qPrintable(hint));

    // Once the other program lets go, the same button connects.
    other.release();
    connect_com1();
    QVERIFY2(w->SpeedButtonARM->toolTip().startsWith(QStringLiteral("connected to COM1")),
             qPrintable(w->SpeedButtonARM->toolTip())); // the old reason is gone
}

void WindowFaultTest::closingMidStreamReleasesThePortAndLeavesNoWorker() {
    open_window();
    const Census before;
    connect_com1();
    ReplyStream stream(*peer);
    QTRY_VERIFY_WITH_TIMEOUT(w->rec_lines_total() >= 40, 3000);

    QVERIFY(w->close()); // replies still arriving
    QCOMPARE(status(*w).last(), kStop);
    w.reset();
    stream.stop();

    QCOMPARE(threads_named("arm_com"), 0);
    QTRY_COMPARE_WITH_TIMEOUT(Census().tasks, before.tasks, 1000);
    tarvex::SerialPort port;
    QCOMPARE(port.open(peer->path()), 0); // free at once
}

void WindowFaultTest::hundredQuickReconnectionsOpenEveryTimeAndLeaveNothingBehind() {
    open_window();
    // One connection first, so that lazily created state is not counted.
    connect_com1();
    QTest::mouseClick(w->SpeedButtonARM, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(status(*w).last(), kStop, 2000);
    QTRY_COMPARE_WITH_TIMEOUT(threads_named("arm_com"), 0, 1000);
    const Census before;

    QTest::mouseClick(w->SpeedButtonARM, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(status(*w), QStringList({kStart, kOpenLine}), 3000);
    for (int cycle = 1; cycle <= 100; ++cycle) {
        // The old lines go, so that only this cycle's open line can match.
        w->MemoARM_info->clear();
        QTest::mouseClick(w->SpeedButtonARM, Qt::LeftButton); // disconnect
        QTest::mouseClick(w->SpeedButtonARM, Qt::LeftButton); // and connect again at once
        // The new worker's start line and the line after it: open or error.
        QVERIFY(QTest::qWaitFor(
            [&] {
                const QStringList s = status(*w);
                return s.size() >= 2 && s.first() == kStart;
            },
            3000));
        QVERIFY2(status(*w) == QStringList({kStart, kOpenLine}),
                 qPrintable(QStringLiteral("cycle %1: %2").arg(cycle).arg(status(*w).join(" | "))));
    }
    QTest::mouseClick(w->SpeedButtonARM, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(status(*w).last(), kStop, 2000);
    QTRY_COMPARE_WITH_TIMEOUT(Census(), before, 1000);
}

void WindowFaultTest::commandTooLongIsRefusedAndKeptInTheCommandBox() {
    open_window();
    connect_com1();
    const QString text(9990, QLatin1Char('A'));
    w->SEND_STRING_COMA(text);
    QTRY_COMPARE_WITH_TIMEOUT(
        status(*w), QStringList({kStart, kOpenLine, "ARM Error command too long 9990"}), 2000);
    QTRY_COMPARE_WITH_TIMEOUT(caption(w->SpeedButtonARMSend), QColor(Qt::black), 2000);
    QCOMPARE(peer->read(1, 300ms), std::string());
    QVERIFY(w->MemoARMSend->document()->isEmpty());
    QCOMPARE(w->ComboBoxARMSend->currentText(), text);
}

void WindowFaultTest::unusableSettingsFileLeavesEveryDefault_data() {
    QTest::addColumn<bool>("folder");     // a folder in the file's place
    QTest::addColumn<QByteArray>("file"); // otherwise the file's content

    // chmod 000 does not stop root, and tests often run as root: a folder
    // where the file should be cannot be read as a file by anyone.
    QTest::newRow("a folder in its place") << true << QByteArray();
    QTest::newRow("empty") << false << QByteArray("");

    std::mt19937 random(7);
    QByteArray bytes(64 * 1024, '\0');
    for (char& b : bytes)
        b = static_cast<char>(random() & 0xff);
    QTest::newRow("random bytes") << false << bytes;

    QTest::newRow("broken INI") << false
                                << QByteArray("[ports\n=/dev/ttyUSB0\nCOM1\n[[reader]]\n"
                                              "write_enable_code\n\\\n]=[\n\"COM1=/dev/ttyUSB1");
    QTest::newRow("huge values") << false
                                 << "[ports]\nCOM1=" + QByteArray(1 << 20, '9') +
                                        "\n[reader]\nwrite_enable_code=" +
                                        QByteArray(1 << 20, '7') + "\n";
    QTest::newRow("values of the wrong kind")
        << false
        << QByteArray("[ports]\nCOM1=@ByteArray(/dev/ttyUSB0)\n"
                      "[reader]\nwrite_enable_code=@Variant(\\0\\0\\0\\x7f\\xff\\xff\\xff)\n");
}

void WindowFaultTest::unusableSettingsFileLeavesEveryDefault() {
    QFETCH(bool, folder);
    QFETCH(QByteArray, file);

    // What COM1 opens with no settings at all.
    QTemporaryDir none;
    QSettings empty(none.filePath(QStringLiteral("none.conf")), QSettings::IniFormat);
    const QString com1 = tarvex::PortMap::load(empty).device(QStringLiteral("COM1"));

    const QString path = settings_path();
    QVERIFY(QDir().mkpath(folder ? path : QFileInfo(path).path()));
    if (!folder) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(file), file.size());
    }

    w = std::make_unique<TFormMain>();
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    QCOMPARE(w->SpeedButtonARMPort->toolTip(), QStringLiteral("COM1 opens ") + com1);
    QCOMPARE(w->pages()->write_enable_code(), QStringLiteral("381"));
}

TARVEX_TEST_MAIN(WindowFaultTest)
#include "window_fault_test.moc"
