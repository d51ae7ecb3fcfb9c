// Grabs the main window with each command page showing, for the README:
//   tarvex-screenshots DIR              writes DIR/screenshot-6b.png and screenshot-6c.png
//   tarvex-screenshots DIR SIMULATOR    also runs an inventory on the simulated
//                                       reader and writes DIR/screenshot-journal-lines.png
//                                       and screenshot-journal-tags.png, and
//                                       presses ARM_WR_EN for
//                                       screenshot-write-enable.png
// Run it under xvfb-run so that fonts and style are those of a desktop.

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFontInfo>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>
#include <clocale>

#include "tests/window/run_until.h"
#include "window/journal/journal.h"
#include "window/journal/journal_window.h"
#include "window/journal/tag_table.h"
#include "window/main/tag_pages.h"
#include "window/journal/tags_page.h"
#include "window/main/tform_main.h"

namespace {

using tarvex::run_until;

bool save(QWidget& w, const QString& dir, const char* file) {
    QApplication::processEvents();
    return w.grab().save(dir + QLatin1Char('/') + QLatin1String(file));
}

// An inventory on the simulated reader, then the journal's two tabs.
int journal_shots(TFormMain& window, const QString& dir, const QString& simulator) {
    QProcess sim;
    sim.start(simulator, {QStringLiteral("--tags"), QStringLiteral("6"), QStringLiteral("--rate"),
                          QStringLiteral("200")});
    if (!sim.waitForStarted(5000) || !sim.waitForReadyRead(5000))
        return 1;
    const QByteArray device = sim.readLine().trimmed();
    const QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    QDir().mkpath(config + QStringLiteral("/tarvex"));
    QFile ini(config + QStringLiteral("/tarvex/tarvex.conf"));
    if (!ini.open(QIODevice::WriteOnly) || ini.write("[ports]\nCOM1=" + device + "\n") < 0)
        return 1;
    ini.close();

    window.SpeedButtonARMClick(nullptr);
    if (!run_until([&] { return window.MemoARM_info->toPlainText().contains("ARM Open"); }, 5000))
        return 1;
    window.SEND_STRING_COMA(QStringLiteral("VERSION"));
    run_until([&] { return window.MemoARMRec->toPlainText().contains("VERSION"); }, 3000);
    // The write-enable code: sent, yet *** in the command box and the log.
    window.PageControlSRV->setCurrentIndex(1);
    window.pages()->BitBtnARM_WR_ENClick(nullptr);
    if (!run_until([&] { return window.MemoARMRec->toPlainText().contains("ARM_WR_EN"); }, 3000))
        return 1;
    // The log's scroll bar repaints at its own pace: grabbed only once it has.
    run_until([&] { return window.MemoARMRec->verticalScrollBar()->updatesEnabled(); }, 1000);
    if (!save(window, dir, "screenshot-write-enable.png"))
        return 1;
    window.SEND_STRING_COMA(QStringLiteral("TROV_EPC_INVENTORY_N_TIME 4 0 0 2"));
    tarvex::Journal& journal = window.journal();
    run_until(
        [&] {
            journal.flush();
            const tarvex::JournalModel& lines = journal.lines();
            return lines.rowCount() > 0 &&
                   lines.entry(lines.rowCount() - 1).text().contains(QStringLiteral(" END "));
        },
        10000);
    window.SEND_STRING_COMA(QStringLiteral("COLLISION_ARBITRATION 3 0 0"));
    run_until([&] { return window.MemoARMRec->toPlainText().contains("OK COLLISION"); }, 3000);
    window.SEND_STRING_COMA(QStringLiteral("GET_TEMPERATURE"));
    run_until([&] { return window.MemoARMRec->toPlainText().contains("TEMPERATURE"); }, 3000);
    journal.flush();

    tarvex::JournalWindow* jw = journal.show_window();
    jw->resize(900, 660);
    jw->findChild<QWidget*>(QStringLiteral("CheckBoxJournalHex"))->setProperty("checked", true);
    jw->lines_view()->setColumnWidth(2, 330);
    if (!save(*jw, dir, "screenshot-journal-lines.png"))
        return 1;
    // "Tags" during a stream: "Start" (M_AUTO 100), some seconds of the
    // chart, the picture, then "Stop".
    jw->tabs()->setCurrentIndex(1);
    jw->tags_page()->clear_button()->click();
    jw->tags_page()->start_button()->click();
    run_until([] { return false; }, 12000);
    if (!save(*jw, dir, "screenshot-journal-tags.png"))
        return 1;
    jw->tags_page()->stop_button()->click();
    run_until([&] { return window.MemoARMRec->toPlainText().contains("OK M_AUTO 0"); }, 3000);
    window.SpeedButtonARMClick(nullptr);
    run_until([&] { return window.MemoARM_info->toPlainText().contains("stop"); }, 3000);
    sim.terminate();
    sim.waitForFinished(3000);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    // Settings and journal of this run only.
    QTemporaryDir config, state;
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    qputenv("XDG_STATE_HOME", state.path().toLocal8Bit());
    QApplication app(argc, argv);
    const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    TFormMain window;
    window.show();
    QTextStream(stdout) << "font: " << QFontInfo(window.font()).family() << ' '
                        << QFontInfo(window.font()).styleName() << '\n';
    const struct {
        int page;
        const char* file;
    } shots[] = {{0, "screenshot-6b.png"}, {1, "screenshot-6c.png"}};
    for (const auto& shot : shots) {
        window.PageControlSRV->setCurrentIndex(shot.page);
        app.processEvents();
        if (!window.grab().save(dir + QLatin1Char('/') + QLatin1String(shot.file)))
            return 1;
    }
    if (argc > 2)
        return journal_shots(window, dir, QString::fromLocal8Bit(argv[2]));
    return 0;
}
