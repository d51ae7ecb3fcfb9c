// Grabs the main window with each command page showing, for the README:
//   tarvex-screenshots DIR   writes DIR/screenshot-6b.png and screenshot-6c.png
// Run it under xvfb-run so that fonts and style are those of a desktop.

#include <QApplication>
#include <QFontInfo>
#include <QPushButton>
#include <QTabWidget>
#include <QTextStream>
#include <clocale>

#include "window/tform_main.h"

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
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
    return 0;
}
