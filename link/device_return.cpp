/*
 * Recognises a device's return by comparing the path itself with a snapshot, using inotify only to
 * learn when to look. The constructor takes the snapshot and sets the first watches; check() then
 * drains the descriptor, tests the path and moves the watches to the folders that matter now. The
 * watch list and the seen-gone flag carry over between calls without a lock, so calls on one
 * object must not overlap.
 */
#include "link/device_return.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvex {

namespace {

namespace fs = std::filesystem;

// A folder's entries made, removed, renamed or given other owners or modes.
constexpr uint32_t kFolderEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0; // a dangling link does not
}

bool is_folder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string parent_of(const std::string& path) {
    const fs::path parent = fs::path(path).parent_path();
    return parent.empty() ? std::string("/") : parent.string();
}

} // namespace

PathIdentity path_identity(const std::string& path) {
    struct stat own {};
    struct stat target {};
    // lstat() describes the link and stat() its target, so remaking either one changes the result.
    // For a plain node both halves are equal.
    if (::lstat(path.c_str(), &own) != 0 || ::stat(path.c_str(), &target) != 0)
        return {};
    const auto ns = [](const timespec& t) {
        return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
    };
    return {own.st_dev, own.st_ino, ns(own.st_ctim), target.st_dev, target.st_ino,
            ns(target.st_ctim)};
}

bool path_usable(const std::string& path) {
    return ::access(path.c_str(), R_OK | W_OK) == 0;
}

std::string existing_folder(std::string dir) {
    while (!is_folder(dir)) {
        const std::string up = parent_of(dir);
        // With /dev/serial/by-id and /dev/serial both gone, the climb ends at /dev. The root is
        // its own parent, which stops the loop there at the latest.
        if (up == dir)
            break;
        dir = up;
    }
    return dir;
}

DeviceReturn::DeviceReturn(const std::string& path, Since since) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    path_ = ec ? path : absolute.lexically_normal().string();
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
        error_ = std::string("cannot watch for ") + path_ + ": " + std::strerror(errno);
        return;
    }
    // A path missing at the start counts as seen gone even with Since::Now; left_ is then all
    // zeros.
    seen_gone_ = since == Since::Gone || !exists(path_);
    left_ = path_identity(path_);
    watch_folders();
    if (watched_.empty())
        error_ = std::string("cannot watch the folder of ") + path_ + ": " + std::strerror(errno);
}

DeviceReturn::~DeviceReturn() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool DeviceReturn::check() {
    if (fd_ < 0)
        return false;
    // What was told is only a cue to look: the path itself is the truth.
    // A folder that went has lost its watch (IN_IGNORED): forget it, so that
    // it is watched again when it returns.
    alignas(inotify_event) char buf[4096];
    ssize_t n = 0;
    // The descriptor is non-blocking, so read() fails once it is drained. Events left behind would
    // make the caller's poll() return at once.
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            inotify_event event{};
            std::memcpy(&event, buf + at, sizeof event);
            if (event.mask & IN_IGNORED) {
                const int wd = event.wd;
                std::erase_if(watched_, [wd](const auto& w) { return w.first == wd; });
            }
            // Records vary in length: a fixed header, then event.len bytes of name.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
        }
    }
    // A folder newly watched may already hold the path: look once more.
    for (int look = 0; look < 8; ++look) {
        // The identity test catches a node replaced between two calls, when its absence was not
        // observed. A path that is back but not yet usable falls through, and a later IN_ATTRIB
        // brings the next look.
        if (!exists(path_))
            seen_gone_ = true;
        else if ((seen_gone_ || path_identity(path_) != left_) && path_usable(path_))
            return true;
        if (!watch_folders())
            return false; // nothing new to watch: the next change tells
    }
    return false;
}

bool DeviceReturn::watch_folders() {
    std::vector<std::string> wanted{existing_folder(parent_of(path_))};
    std::error_code ec;
    // This asks about the link itself, so a dangling link still gets its target's folder watched.
    if (fs::is_symlink(path_, ec)) {
        fs::path target = fs::read_symlink(path_, ec);
        if (!ec) {
            // A relative target counts from the link's folder: ../../ttyUSB0 in /dev/serial/by-id
            // becomes /dev/ttyUSB0, so /dev is watched.
            if (target.is_relative())
                target = fs::path(parent_of(path_)) / target;
            const std::string dir = existing_folder(parent_of(target.lexically_normal().string()));
            if (std::find(wanted.begin(), wanted.end(), dir) == wanted.end())
                wanted.push_back(dir);
        }
    }
    for (auto it = watched_.begin(); it != watched_.end();) {
        if (std::find(wanted.begin(), wanted.end(), it->second) == wanted.end()) {
            ::inotify_rm_watch(fd_, it->first);
            it = watched_.erase(it);
        } else {
            ++it;
        }
    }
    bool added = false;
    for (const std::string& dir : wanted) {
        const bool known = std::any_of(watched_.begin(), watched_.end(),
                                       [&dir](const auto& w) { return w.second == dir; });
        if (known)
            continue;
        const int wd = ::inotify_add_watch(fd_, dir.c_str(), kFolderEvents);
        if (wd >= 0) {
            watched_.emplace_back(wd, dir);
            added = true;
        }
    }
    // True makes check() look again, since an entry made before the new watch raised no event.
    return added;
}

} // namespace tarvex
