#pragma once
// A child process that holds a device open without any lock, as cat or a
// terminal program would, until the test lets it go.

#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarvex::test {

class HoldingChild {
public:
    // Forks a child named `name` (its /proc comm) that opens `path` and
    // keeps it open. ok() tells whether it holds it.
    HoldingChild(const std::string& path, const char* name) {
        int ready[2], release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return;
        if (::pipe2(release, O_CLOEXEC) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls from here on.
            ::close(ready[0]);
            ::close(release[1]);
            ::prctl(PR_SET_NAME, name, 0, 0, 0);
            const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
            const char state = fd >= 0 ? 'y' : 'n';
            (void)!::write(ready[1], &state, 1);
            char c;
            while (::read(release[0], &c, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char state = 0;
        ok_ = pid_ > 0 && ::read(ready[0], &state, 1) == 1 && state == 'y';
        ::close(ready[0]);
    }
    ~HoldingChild() { release(); }
    HoldingChild(const HoldingChild&) = delete;
    HoldingChild& operator=(const HoldingChild&) = delete;

    bool ok() const { return ok_; }
    pid_t pid() const { return pid_; }

    // Lets the child close the device and end, and waits for it.
    void release() {
        if (release_ >= 0) {
            ::close(release_);
            release_ = -1;
        }
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool ok_ = false;
};

} // namespace tarvex::test
