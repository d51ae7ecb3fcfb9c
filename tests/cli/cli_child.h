#pragma once
// tarvex-cli run as a child process: its arguments and environment, a
// standard input to read, and its standard output and error gathered while
// it runs.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tarvex::test {

struct CliEnding {
    bool ended = false; // false: still running at the deadline (then killed)
    int exit_code = -1;
    int signal = 0;
};

class CliChild {
public:
    // Runs `program` with `args`; `set` adds or replaces environment
    // variables ("NAME=value"); `input` is its standard input (then closed).
    // `stdin_fd` and `stdout_fd`, when given, stand in for the pipes (a
    // pipeline between two children); the child gets its own copy. So does
    // `stderr_fd` (a terminal's), and err() then stays empty.
    // `file_limit`, when not negative, is the child's RLIMIT_FSIZE in bytes
    // (set in the child before it runs the program, as ulimit -f does).
    CliChild(const std::string& program, std::vector<std::string> args,
             const std::vector<std::string>& set, const std::string& input = {},
             int stdin_fd = -1, int stdout_fd = -1, long file_limit = -1, int stderr_fd = -1) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            bool keep = true;
            for (const std::string& s : set)
                keep = keep && entry.substr(0, entry.find('=')) != s.substr(0, s.find('='));
            if (keep)
                env.push_back(entry);
        }
        env.insert(env.end(), set.begin(), set.end());
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
            ::pipe2(err, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_adddup2(&files, stdin_fd >= 0 ? stdin_fd : in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&files, stdout_fd >= 0 ? stdout_fd : out[1],
                                         STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&files, stderr_fd >= 0 ? stderr_fd : err[1],
                                         STDERR_FILENO);
        // The quit signals at their default and unblocked, whatever the
        // test runner set.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t defaults, none;
        sigemptyset(&defaults);
        sigemptyset(&none);
        // SIGXFSZ too: a test runner that ignores it would hide a program
        // that does not.
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGXFSZ})
            sigaddset(&defaults, sig);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        args.insert(args.begin(), program);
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
            const int child_in = stdin_fd >= 0 ? stdin_fd : in[0];
            const int child_out = stdout_fd >= 0 ? stdout_fd : out[1];
            const int child_err = stderr_fd >= 0 ? stderr_fd : err[1];
            pid_ = ::fork();
            if (pid_ == 0) {
                const rlimit limit{static_cast<rlim_t>(file_limit), static_cast<rlim_t>(file_limit)};
                struct sigaction dfl {};
                dfl.sa_handler = SIG_DFL;
                for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGXFSZ})
                    ::sigaction(sig, &dfl, nullptr);
                ::sigprocmask(SIG_SETMASK, &none, nullptr);
                if (::setrlimit(RLIMIT_FSIZE, &limit) != 0 ||
                    ::dup2(child_in, STDIN_FILENO) < 0 || ::dup2(child_out, STDOUT_FILENO) < 0 ||
                    ::dup2(child_err, STDERR_FILENO) < 0)
                    ::_exit(127);
                ::execve(program.c_str(), argv.data(), envp.data());
                ::_exit(127);
            }
        } else if (::posix_spawn(&pid_, program.c_str(), &files, &attr, argv.data(),
                                 envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&files);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
        for (int fd : {out_, err_})
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        // Small inputs fit the pipe; a script is a few lines.
        if (!input.empty())
            [[maybe_unused]] const ssize_t n = ::write(in[1], input.data(), input.size());
        ::close(in[1]);
        if (pid_ > 0)
            pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    }

    ~CliChild() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : {pidfd_, out_, err_})
            if (fd >= 0)
                ::close(fd);
    }
    CliChild(const CliChild&) = delete;
    CliChild& operator=(const CliChild&) = delete;

    bool started() const { return pid_ > 0 && pidfd_ >= 0; }
    pid_t pid() const { return pid_; }

    // Gathers output until standard output holds `text` or `timeout`
    // passes. Returns whether it does.
    bool wait_output(const std::string& text, std::chrono::milliseconds timeout) {
        return wait_for(out_text_, text, timeout);
    }
    // The same for standard error.
    bool wait_error(const std::string& text, std::chrono::milliseconds timeout) {
        return wait_for(err_text_, text, timeout);
    }

    // Waits up to `timeout` for the end, gathering output; kills the child
    // when it has not ended.
    CliEnding wait(std::chrono::milliseconds timeout) {
        CliEnding r;
        const auto end = std::chrono::steady_clock::now() + timeout;
        bool ended = false;
        while (!ended) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            ended = !gather(static_cast<int>(left.count()), true) || exited_;
        }
        if (!exited_)
            ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        gather(0, false); // what is left in the pipes
        r.ended = exited_;
        if (WIFEXITED(status))
            r.exit_code = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            r.signal = WTERMSIG(status);
        return r;
    }

    const std::string& out() const { return out_text_; }
    const std::string& err() const { return err_text_; }

private:
    bool wait_for(const std::string& gathered, const std::string& text,
                  std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (gathered.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !gather(static_cast<int>(left.count()), false))
                return gathered.find(text) != std::string::npos;
        }
        return true;
    }

    // Polls the pipes (and the child's end when `watch_end`) up to
    // `timeout_ms` once and reads what came. Returns false on a time-out.
    bool gather(int timeout_ms, bool watch_end) {
        pollfd p[3] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}, {watch_end ? pidfd_ : -1, POLLIN, 0}};
        const int n = ::poll(p, 3, timeout_ms);
        if (n <= 0)
            return false;
        read_into(out_, out_text_);
        read_into(err_, err_text_);
        if (p[2].revents & POLLIN)
            exited_ = true;
        return true;
    }
    static void read_into(int fd, std::string& text) {
        char buf[65536];
        ssize_t n = 0;
        while ((n = ::read(fd, buf, sizeof buf)) > 0)
            text.append(buf, static_cast<std::size_t>(n));
    }

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int out_ = -1;
    int err_ = -1;
    bool exited_ = false;
    bool reaped_ = false;
    std::string out_text_;
    std::string err_text_;
};

} // namespace tarvex::test
