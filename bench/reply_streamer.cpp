/*
 * Feeds numbered lines into a pty from a forked child, so the receiving side can check count and
 * order. stream_in_child() leaves the child's pid and a pipe's read end behind, and wait_child()
 * uses both to fetch the count and reap the child. Each stream therefore needs its wait_child()
 * before the next one starts.
 */
#include "bench/reply_streamer.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tarvex::bench {

using Clock = std::chrono::steady_clock;

std::string numbered_line(uint32_t seq) {
    char buf[64];
    // A ten-digit seq gives the longest text, 50 characters, so buf never truncates and n is the
    // true length.
    const int n =
        std::snprintf(buf, sizeof buf, "\r\n:%08u REC_ID %u UE0040000%08X;", seq, seq, seq);
    return std::string(buf, static_cast<std::size_t>(n));
}

int64_t line_number(std::string_view line) {
    // ":SSSSSSSS REC_ID ..."
    if (line.size() < 10 || line[0] != ':')
        return -1;
    int64_t n = 0;
    for (std::size_t i = 1; i < line.size() && line[i] != ' '; ++i) {
        if (line[i] < '0' || line[i] > '9')
            return -1;
        n = n * 10 + (line[i] - '0');
    }
    return n;
}

ReplyStreamer::ReplyStreamer() {
    ::fcntl(pty_.master(), F_SETFD, FD_CLOEXEC);
}

ReplyStreamer::~ReplyStreamer() {
    // A stream still running is killed, not waited out; wait_child() then reaps it and closes the
    // pipe.
    if (child_ > 0) {
        ::kill(child_, SIGKILL);
        wait_child();
    }
}

bool ReplyStreamer::write_all(const std::string& bytes) {
    return pty_.write(bytes);
}

bool ReplyStreamer::wait_readable(std::chrono::milliseconds timeout) {
    pollfd p{pty_.master(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0 && (p.revents & POLLIN);
}

void ReplyStreamer::drain() {
    char buf[4096];
    while (::read(pty_.master(), buf, sizeof buf) > 0) {
    }
}

void ReplyStreamer::stream_in_child(double seconds, double bytes_per_second) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return;
    child_ = ::fork();
    if (child_ != 0) {
        ::close(fds[1]);
        count_pipe_ = fds[0];
        return;
    }
    // Child: write numbered lines until the time is up, then send the count
    // of lines written back through the pipe.
    ::close(fds[0]);
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    uint64_t sent_bytes = 0;
    uint32_t seq = 0;
    std::string batch;
    while (Clock::now() < end) {
        batch.clear();
        // At full speed a few lines per write keeps the syscalls down.
        for (int i = 0; i < (bytes_per_second > 0 ? 1 : 16); ++i)
            batch += numbered_line(seq++);
        if (!write_all(batch))
            ::_exit(2);
        sent_bytes += batch.size();
        if (bytes_per_second > 0) {
            // Due times count from the start, so late wake-ups don't add up: at 10472.7 bytes/s,
            // 390 bytes are due at 37.2 ms.
            const auto due =
                start + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(sent_bytes / bytes_per_second));
            std::this_thread::sleep_until(due);
        }
    }
    // Numbering starts at 0, so seq now equals the number of lines written.
    const ssize_t w = ::write(fds[1], &seq, sizeof seq);
    ::_exit(w == sizeof seq ? 0 : 3);
}

int64_t ReplyStreamer::wait_child() {
    if (child_ <= 0)
        return -1;
    uint32_t count = 0;
    // Blocks until the child writes its count or exits; end-of-file can arrive only because the
    // parent closed its own write end after the fork.
    const bool got = ::read(count_pipe_, &count, sizeof count) == sizeof count;
    ::close(count_pipe_);
    count_pipe_ = -1;
    int status = 0;
    ::waitpid(child_, &status, 0);
    child_ = -1;
    return got && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? count : -1;
}

} // namespace tarvex::bench
