#pragma once
// The journal's file of one day, opened only when it is our own: a regular
// file the user owns, in a folder that is no link, that the user owns and
// that no one else can write to. Each writer locks its file; a second
// writer of the same day takes the next instance's name. Writes go in
// whole lines only.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvex::record {

// Opens `folder` for use as the journal folder, making it 0700, with its
// missing parents 0700, when it is absent and `make` is true. The folder is
// <state>/tarvex/journal: the state folder (its grandparent) and each
// folder below it is opened relative to its parent without following a
// link, and must be owned by the user or root and writable by no one else
// (the state folder may be a shared sticky folder, as /tmp is: others
// cannot move what is ours in it). The folders above the state folder are
// the system's and the user's own, taken as they are. Returns the
// descriptor (>= 0), or -1 with `error` set to "<folder>: <reason>",
// naming the folder that failed.
int open_journal_folder(const std::string& folder, bool make, std::string& error);

class DayFile {
public:
    DayFile() = default;
    ~DayFile();
    DayFile(const DayFile&) = delete;
    DayFile& operator=(const DayFile&) = delete;

    // Opens the file of `day` (as local_day() counts) in `folder` for
    // appending: the first of YYYY-MM-DD.log, YYYY-MM-DD-2.log, ... that no
    // other writer has locked, made 0600 when absent. A FIFO or a device at
    // that name is refused without blocking. Returns an empty string on
    // success, else "<path>: <reason>" and nothing is open.
    std::string open(const std::string& folder, int64_t day);
    void close();

    bool is_open() const { return fd_ >= 0; }
    int64_t day() const { return day_; }
    // The path of the open file, or of the one that failed to open.
    const std::string& path() const { return path_; }
    // Whether the open file still has a name (it was not removed, nor its
    // folder); false when nothing is open.
    bool still_named() const;
    // The open folder's descriptor, -1 when nothing is open.
    int folder_fd() const { return dir_fd_; }

    struct Written {
        std::size_t lines = 0; // whole lines of the text now in the file
        std::string error;     // empty when all went in, else "<path>: <reason>"
    };
    // Appends `lines`, whole lines each ending in "\n" (after a line break
    // of our own when the file was found ending inside a line). A write
    // cut short is taken back to the end of the last whole line it wrote,
    // and the file is closed. Returns what went in.
    Written write(std::string_view lines);

    // fdatasync. Returns an empty string on success, else
    // "<path>: <reason>".
    std::string sync();

private:
    std::string failure(int error) const;

    int dir_fd_ = -1;
    int fd_ = -1;
    int64_t day_ = 0;
    std::string path_;
    bool torn_tail_ = false; // the file ends inside a line
};

} // namespace tarvex::record
