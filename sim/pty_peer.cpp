/*
 * Owns the master side of a pseudo-terminal and wraps its setup, reads and writes. open() must
 * succeed before the other calls, which all work on fd_; the destructor closes it.
 */
#include "sim/pty_peer.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace tarvex::sim {

PtyPeer::~PtyPeer() {
    if (fd_ >= 0)
        ::close(fd_);
}

int PtyPeer::open() {
    const int fd = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (fd < 0)
        return errno;
    const char* name = nullptr;
    if (::grantpt(fd) != 0 || ::unlockpt(fd) != 0 || (name = ::ptsname(fd)) == nullptr) {
        // Saved first because close() may overwrite errno.
        const int err = errno;
        ::close(fd);
        return err;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
        ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    // Stored before make_raw(), which works on fd_; if that fails, both members go back to their
    // unopened state.
    fd_ = fd;
    slave_path_ = name;
    if (const int err = make_raw(); err != 0) {
        ::close(fd_);
        fd_ = -1;
        slave_path_.clear();
        return err;
    }
    return 0;
}

int PtyPeer::make_raw() {
    // Termios requests on the master act on the slave's line settings.
    termios t{};
    if (::tcgetattr(fd_, &t) != 0)
        return errno;
    ::cfmakeraw(&t);
    // A slave read that blocks returns as soon as one byte is there, with no timer.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (::tcsetattr(fd_, TCSANOW, &t) != 0)
        return errno;
    return 0;
}

long PtyPeer::read_some(char* buf, std::size_t n) {
    for (;;) {
        const ssize_t got = ::read(fd_, buf, n);
        // A read of 0 bytes means end of file and becomes -1, because 0 already tells the caller
        // that nothing is waiting.
        if (got >= 0)
            return got == 0 ? -1 : static_cast<long>(got);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        return -1;
    }
}

std::size_t PtyPeer::write_some(const char* buf, std::size_t n) {
    for (;;) {
        const ssize_t put = ::write(fd_, buf, n);
        if (put >= 0)
            return static_cast<std::size_t>(put);
        // Only an interrupted write is retried; a full buffer gives 0, so the caller keeps its
        // bytes and tries later.
        if (errno != EINTR)
            return 0;
    }
}

} // namespace tarvex::sim
