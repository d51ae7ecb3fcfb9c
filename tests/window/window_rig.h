#pragma once
// The rig every window test stands on: the main window on show, a port
// mapped to a device in the settings file (which TARVEX_TEST_MAIN keeps in a
// private folder), the logs read as lists of lines, and a connection on COM1
// made and waited for.

#include <QColor>
#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QToolButton>
#include <chrono>
#include <memory>
#include <string>

#include "tests/support/pty_pair.h"
#include "tests/window/temp_config_main.h"
#include "settings/settings_file.h"
#include "window/main/tform_main.h"

namespace tarvex::test {

inline const QString kStartLine = QStringLiteral("arm port service start..");
inline const QString kStopLine = QStringLiteral("arm port service stop");
inline const QString kOpenLine =
    QStringLiteral("ARM Open COM1: baud=115200 parity=N data=8 stop=2");

// Writes `port`=`device` into the [ports] group of the settings file.
// Returns false when the file could not be written.
inline bool map_port(const QString& port, const QString& device) {
    const auto settings = open_settings();
    settings->setValue(QStringLiteral("ports/") + port, device);
    return save_settings(*settings);
}

// Takes away whatever stands at the settings file's place, file or folder.
inline void remove_settings() {
    const QString path = settings_path();
    QDir(path).removeRecursively();
    QFile::remove(path);
}

// The bytes of a connection's first frame for `command_text`.
inline std::string frame(const char* command_text) {
    return std::string("\x01:00000001 ") + command_text + ";";
}

// A log's lines, empty ones left out.
inline QStringList lines(const QPlainTextEdit* memo) {
    return memo->toPlainText().split('\n', Qt::SkipEmptyParts);
}

// What the reader receives: at most `want` bytes within `timeout`. The
// commands of a click are posted once its turn of the event loop is over,
// so that turn is ended first.
inline std::string at_reader(PtyPair& reader, std::size_t want, std::chrono::milliseconds timeout) {
    QCoreApplication::sendPostedEvents();
    return reader.read(want, timeout);
}

// The caption colour of a flag button.
inline QColor caption(const QToolButton* button) {
    return button->palette().color(QPalette::ButtonText);
}

struct WindowRig {
    std::unique_ptr<PtyPair> peer; // the reader's end of COM1, once mapped
    std::unique_ptr<TFormMain> w;

    // Opens the main window and waits until it is on show. Returns false
    // when it did not show within 5 s.
    bool open() {
        w = std::make_unique<TFormMain>();
        w->show();
        return QTest::qWaitForWindowExposed(w.get());
    }

    // Maps COM1 to a fresh pty (peer) and opens the window. Returns false
    // when the pty, the settings file or the window failed.
    bool open_on_pty() {
        peer = std::make_unique<PtyPair>();
        return peer->ok() &&
               map_port(QStringLiteral("COM1"), QString::fromStdString(peer->path())) && open();
    }

    // The worker's status lines without their "[time]" stamps: the window's
    // own notes after them (notes()) are left out.
    QStringList status() const {
        QStringList out;
        for (const QString& line : all_status())
            if (!is_window_note(line))
                out << line;
        return out;
    }
    // The window's own status lines, without their stamps: a failure's
    // reason in words, what became of a stream at a reconnection.
    QStringList notes() const {
        QStringList out;
        for (const QString& line : all_status())
            if (is_window_note(line))
                out << line;
        return out;
    }
    // Every status line, without its stamp.
    QStringList all_status() const {
        QStringList out;
        for (const QString& line : lines(w->MemoARM_info))
            out << line.mid(line.indexOf(']') + 1);
        return out;
    }
    static bool is_window_note(const QString& line) {
        return line.startsWith(QLatin1String("could not open ")) ||
               line.startsWith(QLatin1String("lost ")) ||
               line.startsWith(QLatin1String("stream "));
    }

    // Clicks the connect button (COM1 selected) and waits up to 3 s for the
    // start and open lines. Returns false on time-out; status() shows what
    // came instead.
    bool connect_com1() {
        QTest::mouseClick(w->SpeedButtonARM, Qt::LeftButton);
        return QTest::qWaitFor(
            [this] {
                return status() == QStringList({kStartLine, kOpenLine});
            },
            3000);
    }

    // The window first (its worker closes the port), then the pty.
    void close() {
        w.reset();
        peer.reset();
    }
};

} // namespace tarvex::test
