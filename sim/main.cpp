// tarvex-reader-sim: a reader module played on a pseudo-terminal.

#include "sim/pty_peer.h"
#include "sim/sim_loop.h"
#include "sim/sim_options.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A handler may portably write only a volatile sig_atomic_t or a lock-free atomic; the loop gets
// the address of this one.
volatile std::sig_atomic_t g_stop = 0;

extern "C" void on_stop_signal(int) {
    g_stop = 1;
}

// Makes the symbolic link `link` to `target`, replacing an existing symbolic
// link. Returns 0 or the errno value.
int make_link(const std::string& link, const std::string& target) {
    struct stat st {};
    // lstat() looks at the link itself, so a link whose target is gone is still found and
    // replaced. If lstat() fails, symlink() is tried anyway and its errno tells what is wrong.
    if (::lstat(link.c_str(), &st) == 0) {
        // Anything but a symbolic link is left alone, so a mistyped name cannot delete a file.
        if (!S_ISLNK(st.st_mode))
            return EEXIST;
        if (::unlink(link.c_str()) != 0)
            return errno;
    }
    return ::symlink(target.c_str(), link.c_str()) == 0 ? 0 : errno;
}

} // namespace

int main(int argc, char** argv) {
    using namespace tarvex::sim;

    std::vector<std::string_view> args(argv + 1, argv + argc);
    const ParsedOptions parsed = parse_options(args);
    if (parsed.help) {
        std::fputs(usage_text().c_str(), stdout);
        return 0;
    }
    if (parsed.version) {
        std::puts("tarvex-reader-sim " TARVEX_VERSION);
        return 0;
    }
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "tarvex-reader-sim: %s\nTry --help.\n", parsed.error.c_str());
        return 2;
    }
    const SimOptions& options = parsed.options;

    // The stopping signals stay blocked except while the loop waits, so that
    // one arriving between two waits is not missed.
    sigset_t stop_set;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGINT);
    sigaddset(&stop_set, SIGTERM);
    sigaddset(&stop_set, SIGHUP);
    sigset_t wait_mask;
    // wait_mask receives the mask from before the blocking; the loop gets it for use while it
    // waits. Blocking first also means that no stopping signal runs the handler during the setup
    // below.
    sigprocmask(SIG_BLOCK, &stop_set, &wait_mask);
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &sa, nullptr);
    // A write to a closed pipe then fails with EPIPE instead of ending the process before the link
    // is removed.
    std::signal(SIGPIPE, SIG_IGN);

    PtyPeer pty;
    if (const int err = pty.open(); err != 0) {
        std::fprintf(stderr, "tarvex-reader-sim: cannot make a pseudo-terminal: %s\n",
                     std::strerror(err));
        return 1;
    }
    if (!options.link.empty()) {
        if (const int err = make_link(options.link, pty.slave_path()); err != 0) {
            std::fprintf(stderr, "tarvex-reader-sim: cannot make the link %s: %s\n",
                         options.link.c_str(), std::strerror(err));
            return 1;
        }
    }
    // Printed only once the link exists, so a script that waits for this line can use either name.
    std::printf("%s\n", pty.slave_path().c_str());
    // Into a pipe stdout is fully buffered, and the line would otherwise stay unseen while the
    // loop runs.
    std::fflush(stdout);

    const int rc = run_sim_loop(pty, options, &g_stop, &wait_mask);

    // The returns above need no such step, because making the link is the last part of the setup
    // that can fail.
    if (!options.link.empty())
        ::unlink(options.link.c_str());
    return rc;
}
