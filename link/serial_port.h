#pragma once
// The serial port: a small POSIX termios layer with the behaviour the reader
// link expects of a port (exclusive open, raw 115200 8N2, reads bounded by a
// total and an inter-byte time-out, synchronous writes).

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvex {

// Read time-outs in milliseconds, as the link sets them: a read of n bytes
// may last at most total_multiplier * n + total_constant from the call, and
// at most `interval` between two bytes once one has arrived.
struct ReadTimeouts {
    uint32_t interval = 100;
    uint32_t total_multiplier = 1;
    uint32_t total_constant = 1;
};

struct ReadResult {
    std::size_t count = 0; // bytes delivered, possibly 0
    bool gone = false;     // the device hung up or failed (POLLHUP, POLLERR, EIO)
};

class SerialPort {
public:
    SerialPort() = default;
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens `path` for reading and writing and takes it exclusively. Returns
    // 0 on success, otherwise the errno value of the failing step: ENOTTY
    // when the path is not a terminal, EBUSY when another descriptor holds
    // the port. On failure nothing stays open.
    int open(const std::string& path);

    // Raw mode, 115200 baud both ways, 8 data bits, no parity, 2 stop bits,
    // no flow control, VMIN = VTIME = 0. Returns 0 or the errno value.
    int configure();

    void set_timeouts(const ReadTimeouts& t) { timeouts_ = t; }

    // Reads at most n bytes into buf. Returns as soon as n bytes are there or
    // a time-out passes, with what has arrived (0 when nothing did).
    ReadResult read(uint8_t* buf, std::size_t n);

    // Writes all n bytes and waits until they have left the driver's queue.
    // Returns the count written: less than n when the device failed or took
    // nothing for a second (no flow control is used, so a working line
    // always drains).
    std::size_t write(const uint8_t* buf, std::size_t n);

    // Discards both the driver's input and output queues.
    void purge();

    // Drops the exclusive lock and closes. Safe to call when not open.
    void close();

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    ReadTimeouts timeouts_;
};

} // namespace tarvex
