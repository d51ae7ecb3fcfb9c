#include "app/quit_signals.h"

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace tarvex {

namespace {

// The pipe's write end for the handler; -1 while no handler is installed.
volatile std::sig_atomic_t g_write_fd = -1;

extern "C" void on_quit_signal(int sig) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(sig);
    // A full pipe already holds more signals than it takes to quit.
    [[maybe_unused]] const ssize_t n = ::write(g_write_fd, &byte, 1);
    errno = saved;
}

constexpr int kQuitSignals[3] = {SIGTERM, SIGINT, SIGHUP};

void set_default(int sig) {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
}

// Ends the program as `sig` does by default.
void end_by(int sig) {
    set_default(sig);
    ::raise(sig);
    ::_exit(128 + sig); // not reached: the three signals end a process
}

// Reads what the pipe holds; returns the number of signals read and the
// last one in `last`.
int drain(int fd, int& last) {
    int count = 0;
    unsigned char bytes[64];
    for (;;) {
        const ssize_t n = ::read(fd, bytes, sizeof bytes);
        if (n > 0) {
            count += static_cast<int>(n);
            last = bytes[n - 1];
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return count;
    }
}

} // namespace

QuitSignals::QuitSignals(std::function<void()> quit, QObject* parent)
    : QObject(parent), quit_(std::move(quit)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    g_write_fd = write_fd_;

    notifier_ = new QSocketNotifier(read_fd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { take(); });

    struct sigaction sa {};
    sa.sa_handler = on_quit_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : kQuitSignals)
        sigaddset(&sa.sa_mask, sig); // one handler at a time
    sa.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kQuitSignals); ++i) {
        const int sig = kQuitSignals[i];
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN)
            continue; // started with it ignored: so it stays
        if (::sigaction(sig, &sa, nullptr) == 0)
            caught_[i] = sig;
    }
}

QuitSignals::~QuitSignals() {
    for (int sig : caught_) {
        if (sig != 0)
            set_default(sig);
    }
    g_write_fd = -1;
    if (read_fd_ >= 0) {
        ::close(read_fd_);
        ::close(write_fd_);
    }
}

void QuitSignals::take() {
    int last = 0;
    const int count = drain(read_fd_, last);
    if (count == 0)
        return;
    if (quitting_ || count > 1) {
        // A second signal before the program has ended: no more waiting.
        end_by(last);
        return;
    }
    quitting_ = true;
    // From here on a signal ends the program at once, whatever quit_ waits for.
    for (int sig : caught_) {
        if (sig != 0)
            set_default(sig);
    }
    quit_();
    end_if_signalled_again(); // caught before the default action was back
}

void QuitSignals::end_if_signalled_again() {
    if (read_fd_ < 0)
        return;
    int last = 0;
    if (drain(read_fd_, last) > 0)
        end_by(last);
}

} // namespace tarvex
