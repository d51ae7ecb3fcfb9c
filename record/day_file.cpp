#include "record/day_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "record/journal_days.h"

namespace tarvex::record {

namespace {

// Writers of one day beyond this many are refused.
constexpr int kMaxInstances = 99;

std::string reason_text(int error) {
    switch (error) {
    case ELOOP:
        return "a symbolic link, not ours to write";
    default:
        return std::strerror(error);
    }
}

std::string failure_of(const std::string& path, const std::string& reason) {
    return path + ": " + reason;
}

// Makes the missing folders of `folder`, each 0700. Returns 0 or an errno.
int make_folders(const std::string& folder) {
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = folder.find('/', pos + 1);
        const std::string part = folder.substr(0, pos);
        if (part.empty())
            continue;
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return errno;
    }
    return 0;
}

} // namespace

int open_journal_folder(const std::string& folder, bool make, std::string& error) {
    if (folder.empty()) {
        error = "no journal folder: neither XDG_STATE_HOME nor HOME is set";
        return -1;
    }
    if (folder[0] != '/') {
        error = failure_of(folder, "not an absolute path");
        return -1;
    }
    std::vector<std::string> names;
    for (std::size_t pos = 0; pos < folder.size();) {
        std::size_t end = folder.find('/', pos);
        if (end == std::string::npos)
            end = folder.size();
        const std::string name = folder.substr(pos, end - pos);
        if (name == "..") {
            error = failure_of(folder, "a path through \"..\"");
            return -1;
        }
        if (!name.empty() && name != ".")
            names.push_back(name);
        pos = end + 1;
    }
    // The state folder and the two below it are checked.
    const std::size_t state = names.size() >= 3 ? names.size() - 3 : 0;
    std::string path;
    for (std::size_t k = 0; k < state; ++k)
        path += "/" + names[k];
    if (make && state > 0) {
        if (const int e = make_folders(path); e != 0) {
            error = failure_of(path, reason_text(e));
            return -1;
        }
    }
    int dir = ::open(path.empty() ? "/" : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        error = failure_of(path.empty() ? "/" : path, reason_text(errno));
        return -1;
    }
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    for (std::size_t k = state; k < names.size(); ++k) {
        path += "/" + names[k];
        int next = ::openat(dir, names[k].c_str(), kFlags);
        if (next < 0 && errno == ENOENT && make) {
            if (::mkdirat(dir, names[k].c_str(), 0700) != 0 && errno != EEXIST) {
                error = failure_of(path, reason_text(errno));
                ::close(dir);
                return -1;
            }
            next = ::openat(dir, names[k].c_str(), kFlags);
        }
        if (next < 0) {
            const int e = errno;
            struct stat st {};
            if (::fstatat(dir, names[k].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode))
                error = failure_of(path, "a symbolic link, not a folder of ours");
            else
                error = failure_of(path, reason_text(e));
            ::close(dir);
            return -1;
        }
        ::close(dir);
        dir = next;
        struct stat st {};
        std::string reason;
        if (::fstat(dir, &st) != 0)
            reason = reason_text(errno);
        else if (st.st_uid != ::geteuid() && st.st_uid != 0)
            reason = "a folder owned by someone else";
        else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
                 !(k == state && (st.st_mode & S_ISVTX) != 0))
            reason = "a folder others can write to";
        if (!reason.empty()) {
            ::close(dir);
            error = failure_of(path, reason);
            return -1;
        }
    }
    return dir;
}

DayFile::~DayFile() {
    close();
}

void DayFile::close() {
    if (fd_ >= 0)
        ::close(fd_); // the lock goes with it
    if (dir_fd_ >= 0)
        ::close(dir_fd_);
    fd_ = -1;
    dir_fd_ = -1;
}

std::string DayFile::failure(int error) const {
    return failure_of(path_, reason_text(error));
}

std::string DayFile::open(const std::string& folder, int64_t day) {
    close();
    day_ = day;
    path_ = folder;
    std::string error;
    dir_fd_ = open_journal_folder(folder, true, error);
    if (dir_fd_ < 0)
        return error;
    // O_NONBLOCK: a FIFO or a device at the name cannot hold up the open;
    // it is refused below and the flag is cleared for a regular file.
    constexpr int kFlags = O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    for (int instance = 1; instance <= kMaxInstances; ++instance) {
        const std::string name = day_file_name(day, instance);
        path_ = folder + "/" + name;
        int fd = ::openat(dir_fd_, name.c_str(), kFlags);
        bool made = false;
        for (int tries = 0; fd < 0 && errno == ENOENT && tries < 3; ++tries) {
            // 0600 from creation (the umask can only take bits away).
            fd = ::openat(dir_fd_, name.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
            made = fd >= 0;
            if (fd < 0 && errno == EEXIST)
                fd = ::openat(dir_fd_, name.c_str(), kFlags); // made meanwhile
        }
        if (fd < 0) {
            // ENXIO: a FIFO that no one reads.
            error = errno == ENXIO ? failure_of(path_, "not a regular file") : failure(errno);
            close();
            return error;
        }
        struct stat st {};
        std::string reason;
        if (::fstat(fd, &st) != 0)
            reason = reason_text(errno);
        else if (!S_ISREG(st.st_mode))
            reason = "not a regular file";
        else if (st.st_uid != ::geteuid())
            reason = "a file owned by someone else";
        else if (::fcntl(fd, F_SETFL, O_APPEND) != 0) // clears O_NONBLOCK
            reason = reason_text(errno);
        if (!reason.empty()) {
            ::close(fd);
            close();
            return failure_of(path_, reason);
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && (errno == EWOULDBLOCK || errno == EINTR)) {
            ::close(fd); // another writer's: the next name
            continue;
        }
        // Other lock errors (a file system without locks) leave the file
        // usable, as it was before locks.
        if (made)
            ::fsync(dir_fd_); // the new name survives a power loss with its lines
        torn_tail_ = false;
        if (st.st_size > 0) {
            char last = '\n';
            if (::pread(fd, &last, 1, st.st_size - 1) == 1)
                torn_tail_ = last != '\n';
        }
        fd_ = fd;
        return {};
    }
    close();
    return failure_of(folder + "/" + day_file_name(day, 1),
                      "locked by " + std::to_string(kMaxInstances) + " other writers");
}

DayFile::Written DayFile::write(std::string_view lines) {
    Written result;
    if (fd_ < 0) {
        result.error = failure(EBADF);
        return result;
    }
    std::string joined;
    std::string_view text = lines;
    const bool repair = torn_tail_;
    if (repair) {
        joined.reserve(lines.size() + 1);
        joined += '\n';
        joined += lines;
        text = joined;
    }
    // With our lock and O_APPEND no other writer of ours appends here: the
    // size now is where this write begins.
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        result.error = failure(errno);
        close();
        return result;
    }
    const off_t start = st.st_size;
    std::size_t done = 0;
    int error = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Whole lines that went in: up to the last line break written.
    const std::size_t last_break = done == 0 ? std::string_view::npos : text.rfind('\n', done - 1);
    const std::size_t whole = last_break == std::string_view::npos ? 0 : last_break + 1;
    std::size_t breaks = 0;
    for (std::size_t i = 0; i < whole; ++i)
        breaks += text[i] == '\n';
    if (repair && whole > 0) {
        --breaks; // our own line break, not a line
        torn_tail_ = false;
    }
    result.lines = breaks;
    if (error == 0)
        return result;
    result.error = failure(error);
    if (whole < done && ::ftruncate(fd_, start + static_cast<off_t>(whole)) != 0) {
        // The torn line stays; the next open finds it and breaks it off.
    }
    close(); // opened afresh, its tail looked at, on the next write
    return result;
}

bool DayFile::still_named() const {
    struct stat st {};
    return fd_ >= 0 && ::fstat(fd_, &st) == 0 && st.st_nlink > 0;
}

std::string DayFile::sync() {
    if (fd_ < 0)
        return {};
    if (::fdatasync(fd_) != 0 && errno != EINVAL && errno != EROFS)
        return failure(errno);
    return {};
}

} // namespace tarvex::record
