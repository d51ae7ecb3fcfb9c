#pragma once
// SIGTERM, SIGINT and SIGHUP as a request to quit, heard on the window's
// thread: the handler only writes the signal's number into a pipe, and a
// QSocketNotifier reads it from the event loop.

#include <QObject>
#include <functional>

class QSocketNotifier;

namespace tarvex {

class QuitSignals : public QObject {
    Q_OBJECT
public:
    // Catches SIGTERM, SIGINT and SIGHUP, except those ignored when the
    // program started (as under nohup). The first such signal calls `quit`
    // once, from the event loop of the thread that made this object. From
    // then on the three signals have their default action again, so that a
    // second one ends the program at once, killed by it; one caught while
    // `quit` ran, or together with the first, does the same as soon as it
    // is read. Make only one.
    explicit QuitSignals(std::function<void()> quit, QObject* parent = nullptr);
    // Gives the caught signals their default action and closes the pipe.
    ~QuitSignals() override;
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

private:
    void take();
    void end_if_signalled_again();

    std::function<void()> quit_;
    int read_fd_ = -1;
    int write_fd_ = -1;
    int caught_[3] = {}; // the signals given our handler; 0 for none
    QSocketNotifier* notifier_ = nullptr;
    bool quitting_ = false;
};

} // namespace tarvex
