#include "link/serial_port.h"

#include "link/device_holder.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvex {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds from now until `deadline`, rounded up, at least 0.
int ms_until(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
}

enum class Wait { Ready, Failed, TimedOut, Cancelled };

// Waits up to `timeout_ms` for `events` on `fd` (none when fd < 0) or for
// the interrupt's descriptor. Ready when fd is ready, TimedOut when the time
// passed, Cancelled when the interrupt asked to give up.
Wait wait_for(int fd, short events, int timeout_ms, const Interrupt& interrupt) {
    const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        pollfd p[2] = {{fd, events, 0}, {interrupt.fd, POLLIN, 0}};
        const int ready = ::poll(p, 2, ms_until(until));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return Wait::Failed;
        }
        if (ready == 0)
            return Wait::TimedOut;
        if (p[1].revents & POLLIN) {
            if (interrupt.clear)
                interrupt.clear();
            if (interrupt.asked && interrupt.asked())
                return Wait::Cancelled;
        }
        if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL))
            return Wait::Failed;
        if (p[0].revents & events)
            return Wait::Ready;
        if (Clock::now() >= until)
            return Wait::TimedOut;
    }
}

} // namespace

bool is_raw_115200_8n2(const termios& tio) {
    return ::cfgetispeed(&tio) == B115200 && ::cfgetospeed(&tio) == B115200 &&
           (tio.c_cflag & CSIZE) == CS8 && (tio.c_cflag & CSTOPB) &&
           !(tio.c_cflag & (PARENB | CRTSCTS)) && (tio.c_cflag & CREAD) &&
           !(tio.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT | PARMRK)) &&
           !(tio.c_oflag & OPOST) && !(tio.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN)) &&
           tio.c_cc[VMIN] == 0 && tio.c_cc[VTIME] == 0;
}

namespace {

int ioctl_get_closing_wait(int fd, unsigned& wait) {
    serial_struct ss{};
    if (::ioctl(fd, TIOCGSERIAL, &ss) != 0)
        return errno;
    wait = ss.closing_wait;
    return 0;
}

int ioctl_set_closing_wait(int fd, unsigned wait) {
    serial_struct ss{};
    if (::ioctl(fd, TIOCGSERIAL, &ss) != 0)
        return errno;
    ss.closing_wait = static_cast<decltype(ss.closing_wait)>(wait);
    return ::ioctl(fd, TIOCSSERIAL, &ss) == 0 ? 0 : errno;
}

} // namespace

int TermiosAccess::get_closing_wait(int fd, unsigned& wait) {
    return ioctl_get_closing_wait(fd, wait);
}

int TermiosAccess::set_closing_wait(int fd, unsigned wait) {
    return ioctl_set_closing_wait(fd, wait);
}

SerialPort::~SerialPort() {
    close();
}

int SerialPort::get(termios& tio) {
    if (termios_)
        return termios_->get(fd_, tio);
    return ::tcgetattr(fd_, &tio) == 0 ? 0 : errno;
}

int SerialPort::set(const termios& tio) {
    if (termios_)
        return termios_->set(fd_, tio);
    return ::tcsetattr(fd_, TCSANOW, &tio) == 0 ? 0 : errno;
}

int SerialPort::get_closing_wait(unsigned& wait) {
    return termios_ ? termios_->get_closing_wait(fd_, wait) : ioctl_get_closing_wait(fd_, wait);
}

int SerialPort::set_closing_wait(unsigned wait) {
    return termios_ ? termios_->set_closing_wait(fd_, wait) : ioctl_set_closing_wait(fd_, wait);
}

int SerialPort::open(const std::string& path) {
    close();
    holder_.clear();
    // O_NOCTTY: the reader must never become our controlling terminal.
    // O_NONBLOCK: opening must not wait for carrier, and no read or write
    // ever blocks; poll() does all waiting.
    // O_CLOEXEC: the port is not inherited by anything we start.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == EBUSY) // TIOCEXCL of another program
            holder_ = device_holder(path);
        return err;
    }
    int err = 0;
    if (!::isatty(fd)) {
        err = ENOTTY;
    } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Another open file holds the port: the link never shares it.
        err = errno == EWOULDBLOCK ? EBUSY : errno;
    } else if (::ioctl(fd, TIOCEXCL) != 0 && errno != EINVAL && errno != ENOTTY) {
        // Refuse further opens of the device by other programs. A driver
        // without TIOCEXCL still leaves the flock.
        err = errno;
    }
    if (err == 0) {
        // A program that took no lock (cat, a terminal program) and had
        // the device open before us; or any program at all when we run
        // privileged, past TIOCEXCL. It would take the replies.
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode)) {
            holder_ = device_holder(st.st_rdev);
            if (!holder_.empty())
                err = EBUSY;
        }
    } else if (err == EBUSY) {
        holder_ = device_holder(path);
    }
    if (err != 0) {
        ::close(fd);
        return err;
    }
    fd_ = fd;
    have_saved_ = get(saved_) == 0;
    // A USB adapter that stops taking bytes would otherwise hold close()
    // for its closing wait (30 s by default). No such setting (a pty, most
    // USB drivers answer ENOTTY or EINVAL), or none for us to change (many
    // drivers want CAP_SYS_ADMIN: EPERM), is fine: close() then still
    // discards what is queued first.
    have_closing_wait_ = get_closing_wait(saved_closing_wait_) == 0 &&
                         saved_closing_wait_ != ASYNC_CLOSING_WAIT_NONE &&
                         set_closing_wait(ASYNC_CLOSING_WAIT_NONE) == 0;
    return 0;
}

int SerialPort::configure() {
    termios tio{};
    if (const int err = get(tio))
        return err;
    // Raw bytes: no line editing, no echo, no translation of CR/LF.
    ::cfmakeraw(&tio);
    // 8 data bits, 2 stop bits, receiver on, modem lines ignored.
    tio.c_cflag |= CLOCAL | CREAD | CS8 | CSTOPB;
    // No parity, no hardware flow control, no hang-up of our own (at close
    // the port gets its saved settings back, and they decide).
    tio.c_cflag &= ~(PARENB | PARODD | CMSPAR | CRTSCTS | HUPCL);
    // No software flow control.
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    // read() never waits by itself; poll() does the timing.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, B115200);
    ::cfsetospeed(&tio, B115200);
    if (const int err = set(tio))
        return err;
    // tcsetattr succeeds when any one of the changes took: read them back.
    termios now{};
    if (const int err = get(now))
        return err;
    return is_raw_115200_8n2(now) ? 0 : kSettingsNotTaken;
}

ReadResult SerialPort::read(uint8_t* buf, std::size_t n) {
    ReadResult r;
    if (fd_ < 0 || n == 0)
        return r;
    // Two looks at most: bytes that arrive between an empty read and the
    // poll() below make the port readable, and the second read takes them.
    for (int look = 0; look < 2; ++look) {
        for (;;) {
            const ssize_t got = ::read(fd_, buf, n);
            if (got > 0) {
                r.count = static_cast<std::size_t>(got);
                return r;
            }
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && errno != EAGAIN) {
                r.gone = true; // EIO: the device went away
                return r;
            }
            break;
        }
        // Nothing came. With VMIN = 0 an empty terminal reads as 0 as well
        // as a hung-up one; poll() tells them apart (readable yet empty, on
        // a second look too: hung up).
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0)
            return r;
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
            r.gone = true;
            return r;
        }
        if (!(p.revents & POLLIN))
            return r;
    }
    r.gone = true;
    return r;
}

WriteResult SerialPort::write(const uint8_t* buf, std::size_t n, Clock::time_point deadline,
                              const Interrupt& interrupt) {
    if (fd_ < 0)
        return WriteResult::Failed;
    const auto result = [](Wait w) {
        return w == Wait::Cancelled  ? WriteResult::Cancelled
               : w == Wait::TimedOut ? WriteResult::TimedOut
                                     : WriteResult::Failed;
    };
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(fd_, buf + done, n - done);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno != EAGAIN)
            return WriteResult::Failed;
        // The queue is full: wait for room, not past the deadline.
        const Wait room = wait_for(fd_, POLLOUT, ms_until(deadline), interrupt);
        if (room != Wait::Ready)
            return result(room);
    }
    // Done means on the line, not just queued. The driver gives no event
    // for an empty queue: look at it as often as its bytes take to go out.
    for (;;) {
        int queued = 0;
        if (::ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued <= 0)
            return WriteResult::Done;
        const int left = ms_until(deadline);
        if (left <= 0)
            return WriteResult::TimedOut;
        // 11 bits a byte at 115200 baud: about 96 us.
        const int drain_ms = std::clamp((queued * 96 + 999) / 1000, 1, left);
        const Wait w = wait_for(-1, 0, drain_ms, interrupt);
        if (w == Wait::Cancelled || w == Wait::Failed)
            return result(w);
    }
}

void SerialPort::purge() {
    if (fd_ >= 0)
        ::tcflush(fd_, TCIOFLUSH);
}

void SerialPort::close() {
    if (fd_ < 0)
        return;
    // Whatever is still queued would make close() wait for it to drain, for
    // as long as the driver's closing wait (seconds) on a wedged adapter.
    // Nothing queued, nothing to discard: a flush would also drop what a
    // pseudo-terminal has not yet handed to its other side.
    int queued = 0;
    if (::ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued > 0)
        ::tcflush(fd_, TCOFLUSH);
    if (have_saved_)
        set(saved_);
    // The driver applies its closing wait in close() itself: the old one
    // goes back only when nothing is left to drain, so a wedged adapter
    // never holds this close for it (the setting then stays none, as the
    // port was left).
    if (have_closing_wait_ && ::ioctl(fd_, TIOCOUTQ, &queued) == 0 && queued == 0)
        set_closing_wait(saved_closing_wait_);
    ::ioctl(fd_, TIOCNXCL);
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
    have_saved_ = false;
    have_closing_wait_ = false;
}

} // namespace tarvex
