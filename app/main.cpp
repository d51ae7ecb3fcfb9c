// The program: one window, run until it closes.

#include <QApplication>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "window/main/cursor_blink_rest.h"
#include "app/quit_signals.h"
#include "window/main/tform_main.h"

int main(int argc, char* argv[]) {
    // A file-size limit (ulimit -f, a quota) makes a write fail with EFBIG,
    // told like any other write error, instead of ending the program.
    std::signal(SIGXFSZ, SIG_IGN);
    // Before anything of the window system: --help and --version need no display.
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const tarvex::CommandLine options = tarvex::parse_command_line(args);
    switch (options.action) {
    case tarvex::CommandLine::Action::Help:
        std::fputs(tarvex::usage_text().c_str(), stdout);
        return 0;
    case tarvex::CommandLine::Action::Version:
        std::fputs(tarvex::version_text().c_str(), stdout);
        return 0;
    case tarvex::CommandLine::Action::Error:
        std::fprintf(stderr, "tarvex: %s\nTry 'tarvex --help'.\n", options.error.c_str());
        return 2;
    case tarvex::CommandLine::Action::Run:
        break;
    }

    // The status log's time stamps follow the user's locale.
    std::setlocale(LC_ALL, "");
    // Every argument has been taken above; Qt gets none of them.
    int qt_argc = 1;
    QApplication application(qt_argc, argv);
    QApplication::setApplicationName(QStringLiteral("tarvex"));
    QApplication::setOrganizationName(QStringLiteral("tarvex"));
    // The command box's cursor stops blinking after a spell without input.
    tarvex::CursorBlinkRest cursor_rest(&application);
    TFormMain window;
    FormMain = &window;
    // A signal to quit closes the window as its close button does, which
    // ends the connection; then the program ends, whatever else is open.
    tarvex::QuitSignals quit_signals([&window] {
        window.close();
        QApplication::exit(0);
    });
    window.show();
    if (options.connect)
        window.connect_to(options.port);
    return QApplication::exec();
}
