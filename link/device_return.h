#pragma once
// Waits, without polling, for a device path that went away to come back:
// an inotify watch on the folder that holds the path, and on the folder of
// its target when the path is a symbolic link, as the names under
// /dev/serial/by-id are. The caller blocks in poll() on fd() (with whatever
// else it waits for) and calls check() when it is readable.
//
// The path counts as back once it has been seen gone, or is another node or
// link than when the wait began, and can be opened for reading and writing
// by this user (udev may set a new node's group a moment after the node
// appears). A folder that goes too (udev removes an empty
// /dev/serial/by-id) is replaced by the nearest one above it that exists,
// until it returns. Qt-free.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvex {

// Device number, inode number and change time of a path and of what it
// leads to; zeros for a path that does not lead anywhere.
using PathIdentity = std::array<uint64_t, 6>;

// The identity of `path` now: a node or link made anew differs even under
// the old name and where the file system hands out a freed inode again.
PathIdentity path_identity(const std::string& path);

// True when `path` leads to something this user may open for reading and
// writing.
bool path_usable(const std::string& path);

// `dir` if it is a folder, otherwise the nearest folder above it that is.
std::string existing_folder(std::string dir);

class DeviceReturn {
public:
    // From when the path counts as gone: now (a path that still exists must
    // go, or be made anew, before it counts as back), or already (it was
    // lost earlier, so a path that exists now counts as back).
    enum class Since { Now, Gone };

    // Starts waiting for `path` (made absolute against the working folder).
    DeviceReturn(const std::string& path, Since since);
    ~DeviceReturn();
    DeviceReturn(const DeviceReturn&) = delete;
    DeviceReturn& operator=(const DeviceReturn&) = delete;

    // Empty when the watch was set up; else why not (then fd() is -1).
    const std::string& error() const { return error_; }
    // Readable when something changed in a folder watched.
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

    // Takes what the watch has told and looks at the path. Returns true
    // when it is back (the wait is then over).
    bool check();

private:
    // Watches the folders the path needs now. Returns true when it added one.
    bool watch_folders();

    std::string path_;
    std::string error_;
    int fd_ = -1;
    std::vector<std::pair<int, std::string>> watched_; // watch descriptor, folder
    bool seen_gone_ = false;
    PathIdentity left_{}; // the path as it was when the wait began
};

} // namespace tarvex
