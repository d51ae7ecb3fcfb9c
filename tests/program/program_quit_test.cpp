// The real program as a child process: its options without a display, and
// how it ends on SIGTERM, SIGINT and SIGHUP, connected to a pty with
// --connect or not connected at all.

#include "tests/support/process_stats.h"
#include "tests/support/pty_pair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A quit signal ends the program within a second. Under the sanitizers the
// program runs several times slower, at its start (which a signal may
// meet) and at its exit (the leak check), so they get three.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kQuitDeadline = 3000ms;
#else
constexpr auto kQuitDeadline = 1000ms;
#endif
// Start-up of a Qt program on a busy machine, with room to spare.
constexpr auto kStartDeadline = 20s;

std::chrono::milliseconds left_until(Clock::time_point end) {
    return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
}

// A folder of its own under the temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "tarvex-program-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty())
            fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

struct Ending {
    bool ended = false;  // false: still running at the deadline (then killed)
    int exit_code = -1;  // when it exited
    int signal = 0;      // when a signal ended it
    std::chrono::milliseconds took{}; // from the start of the wait
};

// The program started as a child, with stdout and stderr in pipes when asked.
class Child {
public:
    // `unset` names environment variables the child does not get; `set`
    // adds or replaces some ("NAME=value"). `file_limit`, when not
    // negative, is the child's RLIMIT_FSIZE in bytes, set in the child
    // before it runs the program (as ulimit -f does).
    Child(std::vector<std::string> args, const std::vector<std::string>& unset,
          const std::vector<std::string>& set, bool capture, long file_limit = -1) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            bool keep = true;
            for (const std::string& u : unset)
                keep = keep && name != u;
            for (const std::string& s : set)
                keep = keep && name != s.substr(0, s.find('='));
            if (keep)
                env.push_back(entry);
        }
        env.insert(env.end(), set.begin(), set.end());

        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        int out[2] = {-1, -1};
        int err[2] = {-1, -1};
        if (capture && ::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(err, O_CLOEXEC) == 0) {
            posix_spawn_file_actions_adddup2(&files, out[1], STDOUT_FILENO);
            posix_spawn_file_actions_adddup2(&files, err[1], STDERR_FILENO);
        }
        // The child starts with the three signals at their default action
        // and unblocked, whatever the test runner set.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t defaults;
        sigemptyset(&defaults);
        // SIGXFSZ too: a test runner that ignores it would hide a program
        // that does not.
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGXFSZ})
            sigaddset(&defaults, sig);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

        args.insert(args.begin(), TARVEX_PROGRAM);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        if (file_limit >= 0) {
            // posix_spawn cannot set a limit: fork, and in the child only
            // what is safe between fork and exec.
            pid_ = ::fork();
            if (pid_ == 0) {
                const rlimit limit{static_cast<rlim_t>(file_limit), static_cast<rlim_t>(file_limit)};
                struct sigaction dfl {};
                dfl.sa_handler = SIG_DFL;
                for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGXFSZ})
                    ::sigaction(sig, &dfl, nullptr);
                ::sigprocmask(SIG_SETMASK, &none, nullptr);
                if (::setrlimit(RLIMIT_FSIZE, &limit) != 0 ||
                    (out[1] >= 0 && (::dup2(out[1], STDOUT_FILENO) < 0 ||
                                     ::dup2(err[1], STDERR_FILENO) < 0)))
                    ::_exit(127);
                ::execve(TARVEX_PROGRAM, argv.data(), envp.data());
                ::_exit(127);
            }
        } else if (::posix_spawn(&pid_, TARVEX_PROGRAM, &files, &attr, argv.data(),
                                 envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&files);
        for (int fd : {out[1], err[1]})
            if (fd >= 0)
                ::close(fd);
        out_ = out[0];
        err_ = err[0];
        if (pid_ > 0)
            pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    }

    ~Child() {
        if (running()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : {pidfd_, out_, err_})
            if (fd >= 0)
                ::close(fd);
    }

    bool started() const { return pid_ > 0 && pidfd_ >= 0; }
    pid_t pid() const { return pid_; }
    int pidfd() const { return pidfd_; }
    bool running() const { return pid_ > 0 && !reaped_; }

    // Waits up to `timeout` for the child to end; kills it when it has not.
    Ending wait(std::chrono::milliseconds timeout) {
        Ending r;
        const auto start = Clock::now();
        pollfd p{pidfd_, POLLIN, 0};
        const bool ended = ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
        r.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        if (!ended)
            ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        r.ended = ended;
        if (WIFEXITED(status))
            r.exit_code = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            r.signal = WTERMSIG(status);
        return r;
    }

    // What the child wrote to stdout or stderr; call after it has ended.
    std::string out() const { return read_all(out_); }
    std::string err() const { return read_all(err_); }

private:
    static std::string read_all(int fd) {
        std::string text;
        char buf[4096];
        ssize_t n = 0;
        while (fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0)
            text.append(buf, static_cast<std::size_t>(n));
        return text;
    }

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int out_ = -1;
    int err_ = -1;
    bool reaped_ = false;
};

bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b) &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

bool connected_settings(const termios& t) {
    return cfgetospeed(&t) == B115200 && (t.c_lflag & ICANON) == 0 && (t.c_iflag & IXON) == 0 &&
           (t.c_cflag & CSTOPB) != 0;
}

// The last line of the one journal file under `state`; empty when none.
std::string last_journal_line(const fs::path& state) {
    const fs::path folder = state / "tarvex" / "journal";
    std::error_code error;
    std::string last;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (entry.path().extension() != ".log")
            continue;
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);)
            last = line;
    }
    return last;
}

// The program with its own settings and state folders, COMn mapped to a pty
// the test plays the reader on.
class ProgramQuit : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.ok());
        ASSERT_FALSE(config.path().empty());
        ASSERT_FALSE(state.path().empty());
        // Our own descriptor on the terminal: its settings stay readable,
        // and the master sees no hang-up while the program has it closed.
        slave = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(slave, 0);
        ASSERT_EQ(::tcgetattr(slave, &before), 0);
        // Packet mode: the master wakes when software flow control is switched
        // on or off, which going raw and coming back both do.
        int on = 1;
        ASSERT_EQ(::ioctl(pty.master(), TIOCPKT, &on), 0);
    }

    void TearDown() override {
        if (slave >= 0)
            ::close(slave);
    }

    // Maps `port` to the pty in a fresh settings file.
    void map_port(const std::string& port) {
        fs::create_directories(config.path() / "tarvex");
        std::ofstream(config.path() / "tarvex" / "tarvex.conf")
            << "[ports]\n" << port << "=" << pty.path() << "\n";
    }

    std::unique_ptr<Child> start(const std::vector<std::string>& args, long file_limit = -1) {
        return std::make_unique<Child>(
            args, std::vector<std::string>{},
            std::vector<std::string>{"QT_QPA_PLATFORM=offscreen",
                                     "XDG_CONFIG_HOME=" + config.path().string(),
                                     "XDG_STATE_HOME=" + state.path().string()},
            false, file_limit);
    }

    termios settings() const {
        termios t{};
        ::tcgetattr(slave, &t);
        return t;
    }

    // Waits until the program has made the pty raw 115200 8N2 (connected).
    // Returns false when it ended or the deadline passed first.
    bool wait_connected(const Child& child) {
        const auto end = Clock::now() + kStartDeadline;
        while (!connected_settings(settings())) {
            const auto left = left_until(end);
            if (left <= 0ms)
                return false;
            pollfd p[2] = {{pty.master(), POLLIN | POLLPRI, 0}, {child.pidfd(), POLLIN, 0}};
            if (::poll(p, 2, static_cast<int>(left.count())) < 0 && errno != EINTR)
                return false;
            if (p[1].revents != 0)
                return false; // the program ended
            if (p[0].revents != 0) {
                char packet[256];
                [[maybe_unused]] const ssize_t n = ::read(pty.master(), packet, sizeof packet);
            }
        }
        return true;
    }

    // Waits until the program catches SIGTERM. The kernel announces no change
    // of a signal's disposition, so this looks at /proc while waiting on the
    // child's end in short steps. Returns false when it ended or the
    // deadline passed first.
    static bool wait_catching(const Child& child) {
        const auto end = Clock::now() + kStartDeadline;
        const std::string status = "/proc/" + std::to_string(child.pid()) + "/status";
        while (left_until(end) > 0ms) {
            std::ifstream in(status);
            for (std::string line; std::getline(in, line);) {
                if (line.rfind("SigCgt:", 0) == 0 &&
                    (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1) & 1) != 0)
                    return true;
            }
            pollfd p{child.pidfd(), POLLIN, 0};
            if (::poll(&p, 1, 5) != 0)
                return false;
        }
        return false;
    }

    // Starts the program with `args` and `port` mapped to the pty, sends
    // `sig` once it has connected and waits for the end. Returns nothing when
    // it did not connect.
    std::optional<Ending> connect_and_signal(const std::string& port,
                                             const std::vector<std::string>& args, int sig) {
        map_port(port);
        const std::unique_ptr<Child> child = start(args);
        if (!child->started() || !wait_connected(*child))
            return std::nullopt;
        ::kill(child->pid(), sig);
        return child->wait(kQuitDeadline);
    }

    test::PtyPair pty;
    TempDir config;
    TempDir state;
    int slave = -1;
    termios before{};
};

TEST_F(ProgramQuit, aQuitSignalEndsTheConnectionAndExitsZeroWithinASecond) {
    struct Row {
        int sig;
        std::string port;
        std::vector<std::string> args;
    };
    const std::vector<Row> rows = {
        {SIGTERM, "COM1", {"--connect"}},
        {SIGINT, "COM3", {"--connect=COM3"}},
        {SIGHUP, "COM10", {"--connect", "COM10"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(strsignal(row.sig));
        const std::optional<Ending> ending = connect_and_signal(row.port, row.args, row.sig);
        ASSERT_TRUE(ending) << "not connected through " << row.port;
        const Ending& e = *ending;
        EXPECT_TRUE(e.ended) << "still running " << kQuitDeadline.count() << " ms after the signal";
        EXPECT_EQ(e.signal, 0);
        EXPECT_EQ(e.exit_code, 0);
        std::printf("%s: ended %lld ms after the signal\n", strsignal(row.sig),
                    static_cast<long long>(e.took.count()));
        // The next row starts from the settings before the connection.
        ASSERT_EQ(::tcsetattr(slave, TCSANOW, &before), 0);
    }
}

TEST_F(ProgramQuit, aQuitSignalGivesThePortItsSettingsBack) {
    const std::optional<Ending> e = connect_and_signal("COM1", {"--connect"}, SIGTERM);
    ASSERT_TRUE(e) << "not connected";
    EXPECT_EQ(e->exit_code, 0);
    EXPECT_TRUE(same_settings(settings(), before));
}

// The stop line reaches the journal file before the program ends.
TEST_F(ProgramQuit, aQuitSignalLeavesTheStopLineLastInTheJournal) {
    const std::optional<Ending> e = connect_and_signal("COM1", {"--connect"}, SIGTERM);
    ASSERT_TRUE(e) << "not connected";
    EXPECT_EQ(e->exit_code, 0);
    const std::string line = last_journal_line(state.path());
    // time, direction "-" for a status line, text
    const std::size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << "no journal line: " << line;
    EXPECT_EQ(line.substr(tab + 1, 2), "-\t") << line;
    EXPECT_TRUE(line.ends_with("arm port service stop")) << line;
}

// A FIFO nobody reads where today's journal file should be: the journal
// says it cannot write, and neither the window nor the quit waits on it.
TEST_F(ProgramQuit, aFifoAtTheDayFileHoldsUpNeitherTheConnectionNorTheQuit) {
    const fs::path folder = state.path() / "tarvex" / "journal";
    fs::create_directories(folder);
    fs::permissions(state.path() / "tarvex", fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char name[32];
    std::strftime(name, sizeof name, "%Y-%m-%d.log", &local);
    ASSERT_EQ(::mkfifo((folder / name).c_str(), 0600), 0);
    const std::optional<Ending> e = connect_and_signal("COM1", {"--connect"}, SIGTERM);
    ASSERT_TRUE(e) << "not connected";
    EXPECT_TRUE(e->ended);
    EXPECT_EQ(e->signal, 0);
    EXPECT_EQ(e->exit_code, 0);
}

// The day file under the state folder of today, local time.
fs::path today_file(const fs::path& state) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char name[32];
    std::strftime(name, sizeof name, "%Y-%m-%d.log", &local);
    return state / "tarvex" / "journal" / name;
}

// A file-size limit (ulimit -f, a full quota) fails the journal's writes,
// not the window: it keeps whole lines up to the limit and quits as usual.
TEST_F(ProgramQuit, aFileSizeLimitFailsTheJournalNotTheWindow) {
    constexpr long kLimit = 4096;
    map_port("COM1");
    const std::unique_ptr<Child> child = start({"--connect"}, kLimit);
    ASSERT_TRUE(child->started());
    ASSERT_TRUE(wait_connected(*child));
    std::string burst;
    for (int i = 0; i < 300; ++i)
        burst += "\r\n:00000000 LINE " + std::to_string(i) + " " + std::string(40, 'x') + ";";
    ASSERT_TRUE(pty.write(burst));
    // Until the file has reached the limit, or the program has ended.
    const fs::path day = today_file(state.path());
    const auto end = Clock::now() + kStartDeadline;
    std::error_code error;
    while (Clock::now() < end && fs::file_size(day, error) + 100 < kLimit) {
        pollfd p{child->pidfd(), POLLIN, 0};
        if (::poll(&p, 1, 20) != 0)
            break; // it ended
    }
    EXPECT_GE(fs::file_size(day, error) + 100, kLimit);
    ::kill(child->pid(), SIGTERM);
    const Ending e = child->wait(kQuitDeadline + kStartDeadline);
    EXPECT_TRUE(e.ended);
    EXPECT_EQ(e.signal, 0) << strsignal(e.signal);
    EXPECT_EQ(e.exit_code, 0);
    std::ifstream in(day, std::ios::binary);
    const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(kept.empty());
    EXPECT_LE(kept.size(), static_cast<std::size_t>(kLimit));
    EXPECT_EQ(kept.back(), '\n') << "whole lines only";
}

// A FIFO as the settings file holds up neither the start nor the quit: it
// is looked at without blocking and left alone.
TEST_F(ProgramQuit, aFifoAsTheSettingsFileHoldsUpNeitherTheStartNorTheQuit) {
    fs::create_directories(config.path() / "tarvex");
    ASSERT_EQ(::mkfifo((config.path() / "tarvex" / "tarvex.conf").c_str(), 0600), 0);
    const std::unique_ptr<Child> child = start({});
    ASSERT_TRUE(child->started());
    ASSERT_TRUE(wait_catching(*child)) << "the window did not come up";
    ::kill(child->pid(), SIGTERM);
    const Ending e = child->wait(kQuitDeadline);
    EXPECT_TRUE(e.ended);
    EXPECT_EQ(e.signal, 0);
    EXPECT_EQ(e.exit_code, 0);
}

TEST_F(ProgramQuit, withoutAConnectionAQuitSignalExitsZeroAtOnce) {
    const std::unique_ptr<Child> child = start({});
    ASSERT_TRUE(child->started());
    ASSERT_TRUE(wait_catching(*child));
    ::kill(child->pid(), SIGTERM);
    const Ending e = child->wait(kQuitDeadline);
    EXPECT_TRUE(e.ended);
    EXPECT_EQ(e.signal, 0);
    EXPECT_EQ(e.exit_code, 0);
    std::printf("not connected: ended %lld ms after the signal\n",
                static_cast<long long>(e.took.count()));
}

TEST_F(ProgramQuit, aSecondSignalBeforeTheEndEndsTheProgramAtOnce) {
    map_port("COM1");
    const std::unique_ptr<Child> child = start({"--connect"});
    ASSERT_TRUE(child->started());
    ASSERT_TRUE(wait_connected(*child));
    // Both arrive together when the program goes on.
    ::kill(child->pid(), SIGSTOP);
    ::kill(child->pid(), SIGTERM);
    ::kill(child->pid(), SIGINT);
    ::kill(child->pid(), SIGCONT);
    const Ending e = child->wait(kQuitDeadline);
    EXPECT_TRUE(e.ended);
    EXPECT_TRUE(e.signal == SIGTERM || e.signal == SIGINT)
        << "exit " << e.exit_code << ", signal " << e.signal;
}

// Whether the day file under `state` ends in a line holding `text` (its
// last 4 KiB are looked at).
bool journal_ends_with(const fs::path& state, const std::string& text) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(state / "tarvex" / "journal", error)) {
        std::ifstream in(entry.path(), std::ios::binary | std::ios::ate);
        const std::streamoff size = in.tellg();
        in.seekg(std::max<std::streamoff>(0, size - 4096));
        std::string tail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (tail.find(text) != std::string::npos)
            return true;
    }
    return false;
}

// The size of the journal files under `state` together.
std::uintmax_t journal_bytes(const fs::path& state) {
    std::uintmax_t bytes = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(state / "tarvex" / "journal", error))
        bytes += entry.file_size(error);
    return bytes;
}

// 100 MiB without a terminator: the window passes the line on in cut
// pieces and its memory stays within 16 MiB of what it was once connected.
// The reader here is as fast as the window takes the pieces (the next MiB
// goes once the piece before it is in the journal file): a feed that
// outruns it fills the queues made for that, which at the line's 11.5 kB/s
// never happens.
TEST_F(ProgramQuit, aStreamWithoutATerminatorKeepsTheWindowsMemoryBounded) {
    map_port("COM1");
    const std::unique_ptr<Child> child = start({"--connect", "COM1"});
    ASSERT_TRUE(child->started());
    ASSERT_TRUE(wait_connected(*child));
    // Writes MiB `i` (from 1) and waits until the piece before it is kept.
    const std::string mib(1 << 20, 'A');
    const auto feed = [&](std::uintmax_t i) {
        if (!pty.write(mib, kStartDeadline))
            return false;
        const auto end = Clock::now() + kStartDeadline;
        while (journal_bytes(state.path()) < ((i - 1) << 20)) {
            pollfd p{child->pidfd(), POLLIN, 0};
            if (Clock::now() >= end || ::poll(&p, 1, 10) != 0)
                return false;
        }
        return true;
    };
    // First pieces settle what any line costs (fonts, layouts); then the
    // measure starts.
    for (std::uintmax_t i = 1; i <= 3; ++i)
        ASSERT_TRUE(feed(i)) << "MiB " << i;
    const long before = test::status_kib(child->pid(), "VmRSS:");
    ASSERT_GT(before, 0);
    for (std::uintmax_t i = 4; i <= 103; ++i)
        ASSERT_TRUE(feed(i)) << "MiB " << i;
    ASSERT_TRUE(pty.write(";\r\n:00000001 OK;", kStartDeadline));
    // The window has taken every line once the last is in its journal.
    const auto end = Clock::now() + 4 * kStartDeadline;
    while (!journal_ends_with(state.path(), "\t<\t:00000001 OK;")) {
        ASSERT_LT(Clock::now(), end) << "the last line never reached the journal";
        pollfd p{child->pidfd(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 20), 0) << "the program ended";
    }
    const long peak = test::status_kib(child->pid(), "VmHWM:");
    RecordProperty("rss_kib_once_connected", static_cast<int>(before));
    RecordProperty("rss_kib_peak", static_cast<int>(peak));
    ::kill(child->pid(), SIGTERM);
    const Ending e = child->wait(kStartDeadline);
    EXPECT_EQ(e.exit_code, 0);
#if !defined(__SANITIZE_ADDRESS__)
    // (AddressSanitizer holds freed memory in quarantine, 256 MiB of it: the
    // bound is the program's as built, not the sanitizer's.)
    EXPECT_LE(peak - before, 16 * 1024)
        << "KiB: " << before << " once connected, " << peak << " at the peak";
#endif
}

TEST(ProgramOptions, helpVersionAndWrongOptionsNeedNoDisplay) {
    struct Row {
        std::vector<std::string> args;
        int exit_code;
        std::string out; // what stdout starts with
        std::string err; // what stderr holds; "" for nothing
    };
    const std::vector<Row> rows = {
        {{"--help"}, 0, "Usage: tarvex", ""},
        {{"--version"}, 0, std::string("tarvex ") + TARVEX_VERSION + "\n", ""},
        {{"--connect", "--version"}, 0, std::string("tarvex ") + TARVEX_VERSION + "\n", ""},
        {{"--bogus"}, 2, "", "tarvex: unknown option: --bogus\n"},
        {{"--connect", "COM11"}, 2, "",
         "tarvex: --connect: not a port from COM1 to COM10: COM11\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args.back());
        Child child(row.args, {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}, {}, true);
        ASSERT_TRUE(child.started());
        const Ending e = child.wait(kStartDeadline);
        EXPECT_EQ(e.signal, 0);
        EXPECT_EQ(e.exit_code, row.exit_code);
        const std::string out = child.out();
        const std::string err = child.err();
        // Nothing where nothing is expected; else what is expected, first.
        EXPECT_EQ(row.out.empty() ? out : out.substr(0, row.out.size()), row.out);
        EXPECT_EQ(row.err.empty() ? err : err.substr(0, row.err.size()), row.err);
    }
}

} // namespace
} // namespace tarvex
