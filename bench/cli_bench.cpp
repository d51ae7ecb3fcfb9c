// tarvex-cli as a program against a pty peer: the CPU of listen --json at
// the line rate, its intake flat out, and the time from its start to the
// first byte of "send VERSION" on the wire, beside stty + printf.
//
//   tarvex-cli-bench PATH-TO-tarvex-cli            full run (about 80 s)
//   tarvex-cli-bench PATH-TO-tarvex-cli --short    correctness only: no line lost

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "bench/reply_streamer.h"
#include "bench/bench_clock.h"

extern char** environ;

using namespace tarvex::bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// CPU time of every thread of `pid` so far, in seconds, as the scheduler
// counts it (nanoseconds in /proc/PID/task/TID/schedstat).
double cpu_seconds_of(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    double total = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            std::ifstream in(dir + "/" + e->d_name + "/schedstat");
            unsigned long long ns = 0;
            if (in >> ns)
                total += static_cast<double>(ns) / 1e9;
        }
        ::closedir(d);
    }
    return total;
}

// Starts `argv` with standard output on `out_fd` (-1: /dev/null).
pid_t spawn(const std::vector<std::string>& args, int out_fd) {
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    if (out_fd >= 0)
        posix_spawn_file_actions_adddup2(&files, out_fd, STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&files);
    return pid;
}

// Waits until the program has made the peer's terminal raw (connected):
// the master in packet mode wakes when flow control is switched, which
// going raw does. Returns false after `timeout`.
bool wait_connected(ReplyStreamer& peer, int slave, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    for (;;) {
        termios t{};
        ::tcgetattr(slave, &t);
        if (cfgetospeed(&t) == B115200 && (t.c_lflag & ICANON) == 0)
            return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left <= 0ms)
            return false;
        pollfd p{peer.master(), POLLIN | POLLPRI, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
            char packet[256];
            [[maybe_unused]] const ssize_t n = ::read(peer.master(), packet, sizeof packet);
        }
    }
}

struct Intake {
    int64_t sent = 0;
    int64_t received = 0;  // REC_ID lines printed
    int64_t out_of_order = 0;
    double seconds = 0;    // from the first line sent to the last printed
    double cpu = 0;        // the program's CPU over that time, seconds
};

// listen --json for `seconds` of numbered lines at `bytes_per_second` (0:
// flat out). With `count`, its output is read and checked here; without,
// it goes to /dev/null. With `journal`, it keeps its journal (in the
// XDG_STATE_HOME the caller set), else --no-journal.
Intake run_listen(const std::string& cli, double seconds, double bytes_per_second, bool count,
                  bool journal = false) {
    Intake r;
    ReplyStreamer peer;
    const int slave = ::open(peer.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    int on = 1;
    ::ioctl(peer.master(), TIOCPKT, &on);
    int out[2] = {-1, -1};
    if (count && ::pipe2(out, O_CLOEXEC) != 0)
        return r;
    std::vector<std::string> args = {cli, "-p", peer.path(), "listen", "--json"};
    if (!journal)
        args.push_back("--no-journal");
    const pid_t pid = spawn(args, out[1]);
    if (out[1] >= 0)
        ::close(out[1]);
    if (pid <= 0 || !wait_connected(peer, slave, 10s)) {
        std::fprintf(stderr, "tarvex-cli did not connect\n");
        return r;
    }
    on = 0;
    ::ioctl(peer.master(), TIOCPKT, &on);
    std::string pending;
    if (count) {
        // The port is raw before the program empties its queues; the open
        // line comes after that. Lines sent earlier would be purged.
        while (pending.find("ARM Open") == std::string::npos) {
            pollfd p{out[0], POLLIN, 0};
            char chunk[4096];
            const ssize_t n = ::poll(&p, 1, 10000) > 0 ? ::read(out[0], chunk, sizeof chunk) : 0;
            if (n <= 0) {
                std::fprintf(stderr, "tarvex-cli printed no open line\n");
                return r;
            }
            pending.append(chunk, static_cast<std::size_t>(n));
        }
    }
    const auto start = Clock::now();
    const double cpu_start = cpu_seconds_of(pid);
    peer.stream_in_child(seconds, bytes_per_second);

    int64_t expected = 0;
    auto take = [&](const char* data, std::size_t n) {
        pending.append(data, n);
        std::size_t begin = 0;
        for (std::size_t nl; (nl = pending.find('\n', begin)) != std::string::npos; begin = nl + 1) {
            const std::string_view line(pending.data() + begin, nl - begin);
            const std::size_t text = line.find("\"text\":\"");
            if (text == std::string_view::npos || line.find(" REC_ID ") == std::string_view::npos)
                continue;
            const int64_t n = line_number(line.substr(text + 8));
            ++r.received;
            if (n != expected)
                ++r.out_of_order;
            expected = n + 1;
        }
        pending.erase(0, begin);
    };
    char buf[65536];
    if (count) {
        // Read while the peer streams, until the peer is done and every
        // line it wrote is in, or nothing comes for two seconds.
        bool peer_done = false;
        while (!peer_done || r.received < r.sent) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, peer_done ? 2000 : 100) == 0 && peer_done)
                break;
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n > 0)
                take(buf, static_cast<std::size_t>(n));
            if (!peer_done && seconds_since(start) >= seconds) {
                r.sent = peer.wait_child();
                peer_done = true;
            }
        }
    } else {
        r.sent = peer.wait_child();
    }
    r.seconds = seconds_since(start);
    r.cpu = cpu_seconds_of(pid) - cpu_start;
    ::kill(pid, SIGTERM);
    if (count) {
        ssize_t n = 0;
        while ((n = ::read(out[0], buf, sizeof buf)) > 0)
            take(buf, static_cast<std::size_t>(n));
        ::close(out[0]);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(slave);
    return r;
}

// Start of `args` to the first byte at the peer, `runs` times; the peer
// answers each VERSION frame so that the program ends at once.
std::vector<double> first_byte_ms(const std::vector<std::string>& args, int runs) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        ReplyStreamer peer;
        const int slave = ::open(peer.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        std::vector<std::string> a = args;
        for (std::string& s : a)
            if (s == "PTY")
                s = peer.path();
        const auto start = Clock::now();
        const pid_t pid = spawn(a, -1);
        if (pid > 0 && peer.wait_readable(5s)) {
            ms.push_back(seconds_since(start) * 1000);
            std::string frame;
            char c = 0;
            while (frame.find(';') == std::string::npos && ::read(peer.master(), &c, 1) == 1)
                frame += c;
            peer.write_all("\r\n:00000001 VERSION SIM-1.0;");
        }
        int status = 0;
        if (pid > 0)
            ::waitpid(pid, &status, 0);
        ::close(slave);
    }
    return ms;
}

void print_intake(const char* what, const Intake& r, double line_rate_lines) {
    if (r.received == 0) { // output not counted: the CPU only
        std::printf("%-34s %9lld sent  CPU %.2f %% of a core\n", what,
                    static_cast<long long>(r.sent), 100.0 * r.cpu / std::max(r.seconds, 1e-9));
        return;
    }
    const double rate = r.received / std::max(r.seconds, 1e-9);
    std::printf("%-34s %9lld sent %9lld printed %6lld lost %4lld out of order  %9.0f lines/s "
                "(%.1fx the line rate)  CPU %.2f %% of a core\n",
                what, static_cast<long long>(r.sent), static_cast<long long>(r.received),
                static_cast<long long>(r.sent - r.received), static_cast<long long>(r.out_of_order),
                rate, rate / line_rate_lines, 100.0 * r.cpu / std::max(r.seconds, 1e-9));
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: tarvex-cli-bench PATH-TO-tarvex-cli [--short]\n");
        return 2;
    }
    const std::string cli = argv[1];
    const bool short_run = argc > 2 && std::strcmp(argv[2], "--short") == 0;
    // Lines of numbered_line() average about 43 bytes.
    const double line_bytes = (numbered_line(1).size() + numbered_line(99999).size()) / 2.0;
    const double line_rate_lines = kLineBytesPerSecond / line_bytes;

    if (short_run) {
        const Intake r = run_listen(cli, 2, 0, true);
        print_intake("listen --json, flat out, 2 s", r, line_rate_lines);
        return r.sent > 0 && r.received == r.sent && r.out_of_order == 0 ? 0 : 1;
    }

    // The journal goes to a folder of the run's own, removed at the end.
    char state[] = "/tmp/tarvex-cli-bench-XXXXXX";
    if (::mkdtemp(state) == nullptr)
        return 1;
    ::setenv("XDG_STATE_HOME", state, 1);
    std::printf("tarvex-cli benchmark (line rate: %.0f bytes/s, %.0f lines/s)\n",
                kLineBytesPerSecond, line_rate_lines);
    const Intake slow = run_listen(cli, 20, kLineBytesPerSecond, false);
    print_intake("listen --json >/dev/null, line rate", slow, line_rate_lines);
    const Intake kept = run_listen(cli, 20, kLineBytesPerSecond, false, true);
    print_intake("  the same, journal kept", kept, line_rate_lines);
    const Intake counted = run_listen(cli, 20, kLineBytesPerSecond, true);
    print_intake("listen --json | counter, line rate", counted, line_rate_lines);
    const Intake fast = run_listen(cli, 10, 0, true);
    print_intake("listen --json | counter, flat out", fast, line_rate_lines);

    const std::vector<double> cli_ms =
        first_byte_ms({cli, "-p", "PTY", "--no-journal", "send", "VERSION"}, 50);
    const std::vector<double> sh_ms = first_byte_ms(
        {"/bin/sh", "-c",
         "stty -F \"$0\" 115200 cs8 -parenb cstopb raw -echo -ixon && "
         "printf '\\001:00000001 VERSION;' > \"$0\"",
         "PTY"},
        50);
    std::printf("start to first byte, send VERSION:  tarvex-cli p50 %.2f ms p99 %.2f ms (%zu runs); "
                "stty + printf p50 %.2f ms p99 %.2f ms (%zu runs)\n",
                percentile(cli_ms, 50), percentile(cli_ms, 99), cli_ms.size(),
                percentile(sh_ms, 50), percentile(sh_ms, 99), sh_ms.size());
    std::error_code ignored;
    std::filesystem::remove_all(state, ignored);
    return 0;
}
