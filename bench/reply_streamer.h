#pragma once
// The reader's side of a pty for the benchmarks: numbered REC_ID lines
// written as fast as the pty takes them or paced at the line rate, from a
// thread of this process or from a child process (so that its CPU time is
// not counted as ours).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "tests/support/pty_pair.h"

namespace tarvex::bench {

// 115200 baud, 8 data bits, no parity, 2 stop bits: 11 bits a byte.
inline constexpr double kLineBytesPerSecond = 115200.0 / 11.0;

// "\r\n:SSSSSSSS REC_ID S UXXXXXXXXXXXXXXXX;" with S the line's number.
std::string numbered_line(uint32_t seq);
// The number of a line made by numbered_line, or -1.
int64_t line_number(std::string_view line);

class ReplyStreamer {
public:
    ReplyStreamer();
    ~ReplyStreamer();
    ReplyStreamer(const ReplyStreamer&) = delete;
    ReplyStreamer& operator=(const ReplyStreamer&) = delete;

    const std::string& path() const { return pty_.path(); }
    int master() const { return pty_.master(); }

    // Writes numbered lines for `seconds`, at most `bytes_per_second` (0: as
    // fast as the pty takes them), in a child process. Returns at once; the
    // count of lines written is returned by wait_child().
    void stream_in_child(double seconds, double bytes_per_second);
    // Waits for the child; returns how many lines it wrote, or -1.
    int64_t wait_child();

    // Writes raw bytes from this process, waiting while the pty is full.
    bool write_all(const std::string& bytes);
    // Waits up to `timeout` for a readable byte. Returns false on time-out.
    bool wait_readable(std::chrono::milliseconds timeout);
    // Reads and drops whatever is waiting.
    void drain();

private:
    test::PtyPair pty_;
    pid_t child_ = -1;
    int count_pipe_ = -1; // read end: the child's count of lines written
};

} // namespace tarvex::bench
