#include "link/serial_port.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace tarvex {

namespace {

using Clock = std::chrono::steady_clock;

int ms_until(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace

SerialPort::~SerialPort() {
    close();
}

int SerialPort::open(const std::string& path) {
    close();
    // O_NOCTTY: the reader must never become our controlling terminal.
    // O_NONBLOCK: opening must not wait for carrier; reads are bounded by poll.
    // O_CLOEXEC: the port is not inherited by anything we start.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int err = 0;
    if (!::isatty(fd)) {
        err = ENOTTY;
    } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Another open file holds the port: the link never shares it.
        err = errno == EWOULDBLOCK ? EBUSY : errno;
    } else if (::ioctl(fd, TIOCEXCL) != 0) {
        // Refuse further opens of the device by other programs.
        err = errno;
    }
    if (err != 0) {
        ::close(fd);
        return err;
    }
    fd_ = fd;
    return 0;
}

int SerialPort::configure() {
    termios tio{};
    if (::tcgetattr(fd_, &tio) != 0)
        return errno;
    // Raw bytes: no line editing, no echo, no translation of CR/LF.
    ::cfmakeraw(&tio);
    // 8 data bits, 2 stop bits, receiver on, modem lines ignored.
    tio.c_cflag |= CLOCAL | CREAD | CS8 | CSTOPB;
    // No parity, no hardware flow control, keep the lines up on close.
    tio.c_cflag &= ~(PARENB | PARODD | CMSPAR | CRTSCTS | HUPCL);
    // No software flow control.
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    // read() never waits by itself; poll() does the timing.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, B115200);
    ::cfsetospeed(&tio, B115200);
    if (::tcsetattr(fd_, TCSANOW, &tio) != 0)
        return errno;
    return 0;
}

ReadResult SerialPort::read(uint8_t* buf, std::size_t n) {
    ReadResult r;
    if (fd_ < 0 || n == 0)
        return r;
    const auto start = Clock::now();
    const auto total_deadline = start + std::chrono::milliseconds(timeouts_.total_multiplier * n +
                                                                  timeouts_.total_constant);
    Clock::time_point interval_deadline = Clock::time_point::max();
    bool reported_data = false;
    while (r.count < n) {
        const auto deadline = std::min(total_deadline, interval_deadline);
        // Read first: bytes that are already waiting are taken even when the
        // limit has just passed.
        const ssize_t got = ::read(fd_, buf + r.count, n - r.count);
        if (got > 0) {
            r.count += static_cast<std::size_t>(got);
            reported_data = false;
            interval_deadline = Clock::now() + std::chrono::milliseconds(timeouts_.interval);
            continue;
        }
        if (got == 0) {
            // With VMIN = 0 an empty terminal reads as 0; but 0 right after
            // poll() reported data means the device has gone.
            if (reported_data) {
                r.gone = true;
                return r;
            }
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EAGAIN) {
            r.gone = true;
            return r;
        }
        const int wait = ms_until(deadline);
        if (wait <= 0 && Clock::now() >= deadline)
            return r;
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, wait);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            r.gone = true;
            return r;
        }
        if (ready == 0)
            return r;
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
            // Take what is still buffered before reporting the hang-up.
            const ssize_t last = ::read(fd_, buf + r.count, n - r.count);
            if (last > 0) {
                r.count += static_cast<std::size_t>(last);
                return r;
            }
            r.gone = true;
            return r;
        }
        reported_data = true;
    }
    return r;
}

std::size_t SerialPort::write(const uint8_t* buf, std::size_t n) {
    std::size_t done = 0;
    while (fd_ >= 0 && done < n) {
        const ssize_t w = ::write(fd_, buf + done, n - done);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno != EAGAIN)
            break;
        pollfd p{fd_, POLLOUT, 0};
        const int ready = ::poll(&p, 1, 1000);
        if (ready < 0 && errno == EINTR)
            continue;
        // No room for a second, or the device failed: give up rather than
        // hold the worker forever.
        if (ready <= 0 || (p.revents & (POLLHUP | POLLERR | POLLNVAL)))
            break;
    }
    // Done means on the line, not just queued: a purge before the next frame
    // must not cut this one short.
    if (fd_ >= 0 && done > 0)
        ::tcdrain(fd_);
    return done;
}

void SerialPort::purge() {
    if (fd_ >= 0)
        ::tcflush(fd_, TCIOFLUSH);
}

void SerialPort::close() {
    if (fd_ < 0)
        return;
    ::ioctl(fd_, TIOCNXCL);
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
}

} // namespace tarvex
