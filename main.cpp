// The program: one window, run until it closes.

#include <QApplication>
#include <clocale>

#include "window/tform_main.h"

int main(int argc, char* argv[]) {
    // The status log's time stamps follow the user's locale.
    std::setlocale(LC_ALL, "");
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tarvex"));
    QApplication::setOrganizationName(QStringLiteral("tarvex"));
    TFormMain window;
    FormMain = &window;
    window.show();
    return QApplication::exec();
}
