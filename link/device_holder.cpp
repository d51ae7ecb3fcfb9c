#include "link/device_holder.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tarvex {

namespace {

// The PID a /proc entry names; -1 for any other entry.
pid_t pid_of(const char* name) {
    char* end = nullptr;
    errno = 0;
    const long pid = std::strtol(name, &end, 10);
    if (errno != 0 || end == name || *end != '\0' || pid <= 0 || pid > INT_MAX)
        return -1;
    return static_cast<pid_t>(pid);
}

// Whether one of process `pid`'s descriptors is the device `rdev`.
bool holds(pid_t pid, dev_t rdev) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return false; // gone, or not ours to read
    bool found = false;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string link = dir + "/" + e->d_name;
        // Only device nodes are looked at: a stat() through the link would
        // otherwise reach any file system, a hung network mount too.
        char target[PATH_MAX];
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n < 5 || std::string_view(target, 5) != "/dev/")
            continue;
        struct stat st {};
        if (::stat(link.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

// The parent of process `pid` (from /proc/<pid>/stat); 0 when unknown.
pid_t parent_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // "pid (comm) state ppid ...": the name may hold spaces and ")".
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &ppid) != 2 || ppid < 0 ||
        ppid > INT_MAX)
        return 0;
    return static_cast<pid_t>(ppid);
}

} // namespace

std::string device_holder(dev_t rdev) {
    std::vector<pid_t> ours{::getpid()};
    for (pid_t p = ::getppid(); p > 0 && ours.size() < 4096; p = parent_of(p))
        ours.push_back(p);
    pid_t lowest = -1;
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* e = ::readdir(proc)) {
            const pid_t pid = pid_of(e->d_name);
            if (pid < 0 || (lowest >= 0 && pid > lowest) ||
                std::find(ours.begin(), ours.end(), pid) != ours.end())
                continue;
            if (holds(pid, rdev))
                lowest = pid;
        }
        ::closedir(proc);
    }
    if (lowest < 0)
        return {};
    std::string name;
    std::ifstream comm("/proc/" + std::to_string(lowest) + "/comm");
    std::getline(comm, name);
    // Any process may name itself: no control byte of its name is passed on.
    for (char& c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    return "PID " + std::to_string(lowest) + " (" + (name.empty() ? "?" : name) + ")";
}

std::string device_holder(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
        return {};
    return device_holder(st.st_rdev);
}

} // namespace tarvex
