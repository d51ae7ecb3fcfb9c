// The window under faults, with the real worker and a pty playing the
// reader: a port that fails (missing, held by another process, vanishing
// while replies flow), the window closed mid-stream, a hundred quick
// reconnections, a command too long to frame, and a settings file that
// cannot be used.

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

#include "link/serial_port.h"
#include "tests/support/process_stats.h"
#include "tests/window/window_rig.h"
#include "settings/port_map.h"
#include "window/main/tag_pages.h"

using namespace tarvex::test;
using namespace std::chrono_literals;

namespace {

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
    void failingPortEndsTheConnectionAndTheHintSaysWhy_data();
    void failingPortEndsTheConnectionAndTheHintSaysWhy();
    void closingMidStreamReleasesThePortAndLeavesNoWorker();
    void hundredQuickReconnectionsOpenEveryTimeAndLeaveNothingBehind();
    void commandTooLongIsRefusedAndKeptInTheCommandBox();
    void unusableSettingsFileLeavesEveryDefault_data();
    void unusableSettingsFileLeavesEveryDefault();

private:
    WindowRig rig;
};

void WindowFaultTest::init() {
    remove_settings();
}

void WindowFaultTest::cleanup() {
    rig.close();
    remove_settings();
}

enum class PortFault { Missing, Held, Vanishing };

void WindowFaultTest::failingPortEndsTheConnectionAndTheHintSaysWhy_data() {
    QTest::addColumn<PortFault>("fault");
    QTest::addColumn<QStringList>("lines"); // the status log, without stamps
    QTest::addColumn<QString>("why");       // in the hint, with the device
    const QString error = QStringLiteral("ARM Error COM1");
    QTest::newRow("no such device")
        << PortFault::Missing << QStringList({kStartLine, error, kStopLine})
        << "No such device";
    QTest::newRow("held by another process")
        << PortFault::Held << QStringList({kStartLine, error, kStopLine})
        << "is busy: held by PID";
    QTest::newRow("vanishing while replies flow")
        << PortFault::Vanishing << QStringList({kStartLine, kOpenLine, error, kStopLine})
        << "went away";
}

void WindowFaultTest::failingPortEndsTheConnectionAndTheHintSaysWhy() {
    QFETCH(PortFault, fault);
    QFETCH(QStringList, lines);
    QFETCH(QString, why);
    QVERIFY(rig.open_on_pty());
    std::string device = rig.peer->path();
    const Census before;

    std::unique_ptr<PortHolder> other;
    switch (fault) {
    case PortFault::Missing:
        device = "/dev/no-such-tty";
        QVERIFY(map_port(QStringLiteral("COM1"), QString::fromStdString(device)));
        QTest::mouseClick(rig.w->SpeedButtonARM, Qt::LeftButton);
        break;
    case PortFault::Held:
        other = std::make_unique<PortHolder>(device);
        QVERIFY2(other->held(), "the other process has the port");
        QTest::mouseClick(rig.w->SpeedButtonARM, Qt::LeftButton);
        break;
    case PortFault::Vanishing: {
        QVERIFY2(rig.connect_com1(), qPrintable(rig.status().join(" | ")));
        ReplyStream stream(*rig.peer);
        QTRY_VERIFY_WITH_TIMEOUT(rig.w->rec_lines_total() >= 40, 3000);
        stream.stop();
        rig.peer->close_master(); // the adapter is pulled while replies are on their way
        break;
    }
    }
    // A worker spinning on a dead port would never log its stop line; once
    // it has, nothing may keep a core busy.
    QTRY_COMPARE_WITH_TIMEOUT(rig.status().size(), lines.size(), 3000);
    const double cpu0 = cpu_seconds();
    QElapsedTimer wall;
    wall.start();
    QTest::qWait(1000);
    const double cpu = cpu_seconds() - cpu0;
    const double seconds = wall.elapsed() / 1000.0;

    QCOMPARE(rig.status(), lines);
    QCOMPARE(caption(rig.w->SpeedButtonARM), QColor(Qt::black));
    const QString hint = rig.w->SpeedButtonARM->toolTip();
    QVERIFY2(hint.contains(why), qPrintable(hint));
    QVERIFY2(hint.contains(QString::fromStdString(device)), qPrintable(hint));
    QCOMPARE(rig.w->SpeedButtonARM->accessibleDescription(), hint);
    QVERIFY2(cpu < 0.05 * seconds, qPrintable(QStringLiteral("%1 s of CPU in %2 s after the failure")
                                                  .arg(cpu, 0, 'f', 3)
                                                  .arg(seconds, 0, 'f', 3)));
    QVERIFY2(!holds(rig.peer->path()), "the port is closed");
    QTRY_COMPARE_WITH_TIMEOUT(Census().tasks, before.tasks, 1000); // the worker has ended

    if (other) {
        // Once the other program lets go, the same button connects.
        other->release();
        QVERIFY2(rig.connect_com1(), qPrintable(rig.status().join(" | ")));
        QVERIFY2(rig.w->SpeedButtonARM->toolTip().startsWith(QStringLiteral("connected to COM1")),
                 qPrintable(rig.w->SpeedButtonARM->toolTip())); // the old reason is gone
    }
}

void WindowFaultTest::closingMidStreamReleasesThePortAndLeavesNoWorker() {
    QVERIFY(rig.open_on_pty());
    const Census before;
    QCOMPARE(threads_named("tarvex-journal"), 1);
    QVERIFY2(rig.connect_com1(), qPrintable(rig.status().join(" | ")));
    ReplyStream stream(*rig.peer);
    QTRY_VERIFY_WITH_TIMEOUT(rig.w->rec_lines_total() >= 40, 3000);

    QVERIFY(rig.w->close()); // replies still arriving
    QCOMPARE(rig.status().last(), kStopLine);
    rig.w.reset();
    stream.stop();

    QCOMPARE(threads_named("arm_com"), 0);
    // No worker, and the journal's writer thread has ended with the window.
    QCOMPARE(threads_named("tarvex-journal"), 0);
    QTRY_COMPARE_WITH_TIMEOUT(Census().tasks, before.tasks - 1, 1000);
    tarvex::SerialPort port;
    QCOMPARE(port.open(rig.peer->path()), 0); // free at once
}

void WindowFaultTest::hundredQuickReconnectionsOpenEveryTimeAndLeaveNothingBehind() {
    QVERIFY(rig.open_on_pty());
    // One connection first, so that lazily created state is not counted.
    QVERIFY2(rig.connect_com1(), qPrintable(rig.status().join(" | ")));
    QTest::mouseClick(rig.w->SpeedButtonARM, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(rig.status().last(), kStopLine, 2000);
    QTRY_COMPARE_WITH_TIMEOUT(threads_named("arm_com"), 0, 1000);
    const Census before;

    QTest::mouseClick(rig.w->SpeedButtonARM, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(rig.status(), QStringList({kStartLine, kOpenLine}), 3000);
    for (int cycle = 1; cycle <= 100; ++cycle) {
        // The old lines go, so that only this cycle's open line can match.
        rig.w->MemoARM_info->clear();
        QTest::mouseClick(rig.w->SpeedButtonARM, Qt::LeftButton); // disconnect
        QTest::mouseClick(rig.w->SpeedButtonARM, Qt::LeftButton); // and connect again at once
        // The new worker's start line and the line after it: open or error.
        QVERIFY(QTest::qWaitFor(
            [&] {
                const QStringList s = rig.status();
                return s.size() >= 2 && s.first() == kStartLine;
            },
            3000));
        QVERIFY2(rig.status() == QStringList({kStartLine, kOpenLine}),
                 qPrintable(QStringLiteral("cycle %1: %2").arg(cycle).arg(rig.status().join(" | "))));
    }
    QTest::mouseClick(rig.w->SpeedButtonARM, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(rig.status().last(), kStopLine, 2000);
    QTRY_COMPARE_WITH_TIMEOUT(Census(), before, 1000);
}

void WindowFaultTest::commandTooLongIsRefusedAndKeptInTheCommandBox() {
    QVERIFY(rig.open_on_pty());
    QVERIFY2(rig.connect_com1(), qPrintable(rig.status().join(" | ")));
    const QString text(9990, QLatin1Char('A'));
    rig.w->SEND_STRING_COMA(text);
    QTRY_COMPARE_WITH_TIMEOUT(
        rig.status(), QStringList({kStartLine, kOpenLine, "ARM Error command too long 9990"}), 2000);
    QTRY_COMPARE_WITH_TIMEOUT(caption(rig.w->SpeedButtonARMSend), QColor(Qt::black), 2000);
    QCOMPARE(at_reader(*rig.peer, 1, 300ms), std::string());
    QVERIFY(rig.w->MemoARMSend->document()->isEmpty());
    QCOMPARE(rig.w->ComboBoxARMSend->currentText(), text);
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

    const QString path = tarvex::settings_path();
    QVERIFY(QDir().mkpath(folder ? path : QFileInfo(path).path()));
    if (!folder) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(file), file.size());
    }

    QVERIFY(rig.open());
    QCOMPARE(rig.w->SpeedButtonARMPort->toolTip(), QStringLiteral("COM1 opens ") + com1);
    QCOMPARE(rig.w->pages()->write_enable_code(), QStringLiteral("381"));
}

TARVEX_TEST_MAIN(WindowFaultTest)
#include "window_fault_test.moc"
