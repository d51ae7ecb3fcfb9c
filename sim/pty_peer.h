#pragma once
// The simulator's end of a pseudo-terminal: the master side, raw and
// non-blocking, whose slave side the program opens as its serial port.

#include <cstddef>
#include <string>

namespace tarvex::sim {

class PtyPeer {
public:
    PtyPeer() = default;
    ~PtyPeer();
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    // Makes a new pseudo-terminal pair, puts it into raw mode and makes the
    // master non-blocking. Returns 0, or the errno value of the failing step
    // (nothing stays open then).
    int open();

    // Raw mode again (8 bits, no echo, no line editing, no translation), for
    // a fresh start after the other side has closed. Returns 0 or errno.
    int make_raw();

    // The slave's device path, e.g. /dev/pts/3; empty before open().
    const std::string& slave_path() const { return slave_path_; }
    int fd() const { return fd_; }

    // Reads at most n bytes. Returns the count (0 when nothing is waiting),
    // or -1 when the slave side is closed or the read failed.
    long read_some(char* buf, std::size_t n);

    // Writes at most n bytes without blocking. Returns the count written,
    // 0 when the terminal's buffer is full or the write failed.
    std::size_t write_some(const char* buf, std::size_t n);

private:
    int fd_ = -1;
    std::string slave_path_;
};

} // namespace tarvex::sim
