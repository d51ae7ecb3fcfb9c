// The real program on a real pseudo-terminal.

#include "tests/sim/program_frames.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

// POSIX leaves this declaration to the program. It is used to give the child the test's own
// environment.
extern char** environ;

namespace tarvex::sim {
namespace {

using namespace std::chrono_literals;
using testing::program_frame;

// Reads from fd until `done` says the text is complete or `timeout` passes.
template <typename Done>
std::string read_until(int fd, Done done, std::chrono::milliseconds timeout) {
    std::string text;
    const auto end = std::chrono::steady_clock::now() + timeout;
    // On a time-out, an error or the end of input the text read so far is returned, so callers
    // have to check the content and can't take it as complete.
    while (!done(text)) {
        // The cast rounds down, so less than a millisecond left counts as none and poll is never
        // given a negative time, which would make it wait forever.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left <= 0ms)
            break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buf[256];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

// Waits for the child to end; returns its exit status, or -1 on a time-out
// (the child is then killed).
int wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    // Asks every five milliseconds without blocking, so a child that hangs can't hang the test. A
    // normal exit gives its own status and a signal gives 128 plus its number, for example 143 for
    // SIGTERM.
    while (std::chrono::steady_clock::now() < end) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        ::usleep(5000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

// Owns one running program and the read end of its output pipe, and cleans both up even when a
// test stops early at a failed assertion.
class SimProgram : public ::testing::Test {
protected:
    // Starts the program with `args`; returns the device path it prints.
    std::string start(std::vector<std::string> args) {
        int out[2];
        EXPECT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        // The program's path goes in front, as the first entry of argv is by custom the program
        // name.
        args.insert(args.begin(), TARVEX_SIM_PROGRAM);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        // posix_spawn finds the end of the list by this null pointer. The other entries point into
        // args, which must not change until the call is done.
        argv.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&pid_, TARVEX_SIM_PROGRAM, &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        // Kept open until TearDown, because a program writing to a pipe that nobody can read would
        // be ended by SIGPIPE.
        out_ = out[0];
        // Waiting for the first whole line also tells the test that the device exists and can be
        // opened.
        std::string line = read_until(
            out_, [](const std::string& t) { return t.find('\n') != std::string::npos; }, 5000ms);
        return line.substr(0, line.find('\n'));
    }

    // Opens the device raw, as the program's serial port does.
    static int open_raw(const std::string& path) {
        // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0)
            return fd;
        // In the default mode the terminal would echo bytes and hold input back until a newline,
        // but a reply ends with a semicolon.
        termios t{};
        ::tcgetattr(fd, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(fd, TCSANOW, &t);
        return fd;
    }

    // Returns what has arrived once a semicolon is in it. While a stream runs, that can be more
    // than the one reply.
    static std::string ask(int fd, int32_t n, std::string_view command) {
        const std::string frame = program_frame(n, command);
        EXPECT_EQ(::write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
        return read_until(
            fd, [](const std::string& t) { return t.find(';') != std::string::npos; }, 5000ms);
    }

    void TearDown() override {
        // A result of 0 means the child still runs. If wait_exit has already collected it, waitpid
        // fails and no signal goes to a process number that may be in use again.
        if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            ::close(out_);
    }

    pid_t pid_ = -1;
    int out_ = -1;
};

TEST_F(SimProgram, answersVersionOnItsTerminalAndRemovesItsLinkOnSigterm) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("tarvex-sim-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto link = dir / "COM1";
    const std::string path = start({"--link", link.string()});
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(std::filesystem::read_symlink(link), path);

    // Opened through the link and not the printed path, so the link is shown to lead to a working
    // terminal.
    const int fd = open_raw(link.string());
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(ask(fd, 1, "VERSION"), "\r\n:00000001 VERSION SIM-1.0;");
    ::close(fd);

    ::kill(pid_, SIGTERM);
    // Status 0 means the program caught the signal and ended by itself; killed by it, the result
    // would be 143.
    EXPECT_EQ(wait_exit(pid_, 5000ms), 0);
    // symlink_status looks at the link itself. A plain exists would follow it and also report
    // false for a link left behind whose terminal is gone.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
    std::filesystem::remove_all(dir);
}

TEST_F(SimProgram, exitsOnceTheOtherSideClosesAfterUse) {
    const std::string path = start({"--exit-on-close", "--rate", "0"});
    ASSERT_FALSE(path.empty());
    const int fd = open_raw(path);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // At rate 0 the lines are not held back, so stream lines may arrive with the reply. That is
    // why the check searches the text and doesn't compare it whole.
    const std::string reply = ask(fd, 1, "M_AUTO 10");
    EXPECT_NE(reply.find(":00000001 OK M_AUTO 10;"), std::string::npos) << reply;
    ::close(fd);
    // The stream is still running when the device closes, and the program must nevertheless end
    // with status 0.
    EXPECT_EQ(wait_exit(pid_, 5000ms), 0);
}

} // namespace
} // namespace tarvex::sim
