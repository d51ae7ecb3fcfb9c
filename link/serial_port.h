#pragma once
// The serial port: a small POSIX termios layer with the behaviour the reader
// link expects of a port (exclusive open, raw 115200 8N2 checked after it is
// set, reads that never wait, writes and closes bounded in time).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <termios.h>

namespace tarvex {

// configure()'s result when the port took the settings without an error but
// reads back different ones (speed, character format or raw mode). Not an
// errno value.
inline constexpr int kSettingsNotTaken = -1000;

// How the port reads and applies its settings. The real port calls
// tcgetattr and tcsetattr; a test may stand in a device whose settings do
// not take.
class TermiosAccess {
public:
    // Each returns 0 or the errno value of the failure.
    virtual int get(int fd, termios& tio) = 0;
    virtual int set(int fd, const termios& tio) = 0;
    // The serial driver's closing wait (how long close() lets queued output
    // drain, in hundredths of a second; ASYNC_CLOSING_WAIT_NONE for none),
    // through TIOCGSERIAL and TIOCSSERIAL unless a test stands in. Each
    // returns 0 or the errno value: ENOTTY or EINVAL where the driver has
    // no such setting (a pseudo-terminal).
    virtual int get_closing_wait(int fd, unsigned& wait);
    virtual int set_closing_wait(int fd, unsigned wait);

protected:
    ~TermiosAccess() = default;
};

// What may cut a wait in write() short: a descriptor that turns readable
// and, each time it does, the question whether to give up. `clear` empties
// the descriptor before `asked` is put.
struct Interrupt {
    int fd = -1;
    std::function<void()> clear;
    std::function<bool()> asked;
};

struct ReadResult {
    std::size_t count = 0; // bytes delivered, possibly 0
    bool gone = false;     // the device hung up or failed (POLLHUP, POLLERR, EIO)
};

enum class WriteResult {
    Done,      // every byte written and gone from the driver's queue
    Failed,    // the device failed (an error, POLLHUP or POLLERR)
    TimedOut,  // the bytes did not move before the deadline
    Cancelled, // the interrupt asked to give up
};

class SerialPort {
public:
    // `termios` stands in for tcgetattr/tcsetattr when given; it must
    // outlive the port.
    explicit SerialPort(TermiosAccess* termios = nullptr) : termios_(termios) {}
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens `path` for reading and writing, takes it exclusively (flock;
    // TIOCEXCL where the driver has it), saves its settings for close() and
    // sets the driver's closing wait to none where it has one. Neither the
    // lock nor TIOCEXCL keeps out a program that takes no lock and has the
    // device open already (TIOCEXCL does not stop a privileged one either):
    // another process seen holding the device (link/device_holder.h) makes
    // the port busy as well.
    // Returns 0 on success, otherwise the errno value of the failing step:
    // ENOTTY when the path is not a terminal, EBUSY when another descriptor
    // or process holds the port. On failure nothing stays open.
    int open(const std::string& path);

    // After open() returned EBUSY: the process seen holding the device, as
    // "PID 4242 (cat)"; empty when none was seen (a lock of this process, or
    // a process this one may not look into).
    const std::string& busy_holder() const { return holder_; }

    // Raw mode, 115200 baud both ways, 8 data bits, no parity, 2 stop bits,
    // no flow control, VMIN = VTIME = 0; then reads the settings back.
    // Returns 0 when they took, the errno value of a failing call, or
    // kSettingsNotTaken when the port reports other settings.
    int configure();

    // Reads what has arrived, at most n bytes, without waiting. Returns the
    // count (0 when nothing waits) and whether the device has gone.
    ReadResult read(uint8_t* buf, std::size_t n);

    // Writes all n bytes and waits until they have left the driver's queue,
    // at most until `deadline`; a wait also ends early when `interrupt`
    // asks to give up. Returns Done only when every byte went out.
    WriteResult write(const uint8_t* buf, std::size_t n, std::chrono::steady_clock::time_point deadline,
                      const Interrupt& interrupt = {});

    // Discards both the driver's input and output queues.
    void purge();

    // Discards what is still queued for output, puts back the settings and
    // (when nothing is left to drain) the closing wait the port had when it
    // was opened, drops the exclusive lock and closes.
    // Never waits for output. Safe to call when not open.
    void close();

    // True from a successful open() until close().
    bool is_open() const { return fd_ >= 0; }
    // The open descriptor, for poll(); -1 when closed.
    int fd() const { return fd_; }

private:
    int get(termios& tio);
    int set(const termios& tio);
    int get_closing_wait(unsigned& wait);
    int set_closing_wait(unsigned wait);

    TermiosAccess* termios_;
    int fd_ = -1;
    std::string holder_;
    termios saved_{};
    bool have_saved_ = false;
    unsigned saved_closing_wait_ = 0;
    bool have_closing_wait_ = false; // saved_closing_wait_ is to be put back
};

// Whether `tio` holds raw 115200 8N2 without flow control, as configure()
// sets it. Returns false when any of those differs.
bool is_raw_115200_8n2(const termios& tio);

} // namespace tarvex
